# Update states, product key and the update manager's event records.
add_library(norvale_status STATIC
  ${CMAKE_CURRENT_LIST_DIR}/UpdateStatus.cpp
)
target_link_libraries(norvale_status PUBLIC norvale_basictools)
