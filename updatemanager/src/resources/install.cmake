# Install thread and install run, disk images, privileged and manual install:
# members of the installer record, added to its library.
target_sources(norvale_installer PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/InstallThread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/InstallRun.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DiskImage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PrivilegedInstall.cpp
)
target_link_libraries(norvale_installer PUBLIC platform_system platform_privileges norvale_ipc Boost::headers Threads::Threads)
