# Product table, catalogue refresh and state processing.
add_library(norvale_updatemanager STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ProductModel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UpdateManager.cpp
)
target_link_libraries(norvale_updatemanager PUBLIC
  norvale_status
  norvale_download
  norvale_catalogue
  norvale_installer
  norvale_scanner
  Boost::filesystem
  Boost::system
)
