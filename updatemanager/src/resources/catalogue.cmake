# The guarded JSON reader for everything read from the network or from disk;
# the scanner shares it without pulling in the HTTP client.
add_library(norvale_json STATIC ${CMAKE_CURRENT_LIST_DIR}/JsonReader.cpp)
target_link_libraries(norvale_json PUBLIC Boost::headers)
target_compile_definitions(norvale_json PRIVATE BOOST_BIND_GLOBAL_PLACEHOLDERS)

# Product catalogue client: the resources request and its envelope, product
# descriptions with comparable versions, and the process-wide settings.
add_library(norvale_catalogue STATIC
  ${CMAKE_CURRENT_LIST_DIR}/HttpResourceClient.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ProductDescription.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ProductResources.cpp
  ${PROJECT_SOURCE_DIR}/basictools/resources.cpp
)
target_link_libraries(norvale_catalogue
  PUBLIC norvale_json norvale_download norvale_status norvale_basictools platform_os Boost::headers Boost::filesystem
  PRIVATE Poco::Foundation
)
# Boost's JSON reader pulls in the old bind header, which otherwise prints a
# deprecation note in every file that parses JSON.
target_compile_definitions(norvale_catalogue PRIVATE BOOST_BIND_GLOBAL_PLACEHOLDERS)
