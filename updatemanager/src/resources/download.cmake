# Download engine: worker thread, resumable HTTP(S) client, download job, checks.
add_library(norvale_download STATIC
  ${CMAKE_CURRENT_LIST_DIR}/Active.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HttpBody.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HttpClient.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ProxySettings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RetrySpacing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Downloader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Check.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Md5.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TextTools.cpp
)
if(NOT TARGET OpenSSL::Crypto)
  find_package(OpenSSL REQUIRED)
endif()
target_link_libraries(norvale_download
  PUBLIC norvale_basictools Poco::Net Poco::NetSSL Poco::Foundation Boost::filesystem Threads::Threads
  PRIVATE Poco::Crypto OpenSSL::Crypto)
