# Installer record and its .confirm file. The install run, disk images and the
# privileged/manual install add their sources to this target (install.cmake).
add_library(norvale_installer STATIC
  ${CMAKE_CURRENT_LIST_DIR}/Installer.cpp
)
target_link_libraries(norvale_installer
  PUBLIC norvale_catalogue norvale_download norvale_status norvale_basictools Boost::headers Boost::filesystem
)
set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/Installer.cpp APPEND PROPERTY COMPILE_DEFINITIONS BOOST_BIND_GLOBAL_PLACEHOLDERS)
