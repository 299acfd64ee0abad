# Local version scanner: definition files, version finders, location tokens, bundle versions.
add_library(norvale_scanner STATIC
  ${CMAKE_CURRENT_LIST_DIR}/Scanner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VersionFinder.cpp
  ${PROJECT_SOURCE_DIR}/basictools/location.cpp
  ${PROJECT_SOURCE_DIR}/basictools/sharedobject_bundle.cpp)
target_link_libraries(norvale_scanner
  PUBLIC norvale_basictools norvale_status Boost::filesystem Boost::system Boost::headers
  PRIVATE platform_bundle norvale_json)
# The JSON reader pulls in boost/bind.hpp, which otherwise prints a deprecation note.
target_compile_definitions(norvale_scanner PRIVATE BOOST_BIND_GLOBAL_PLACEHOLDERS)
