# The updater application: a thin JUCE executable on top of the engine.
juce_add_gui_app(updater
  PRODUCT_NAME "updater"
  COMPANY_NAME "Norvale"
  VERSION ${PROJECT_VERSION}
)
target_sources(updater PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/Main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Relaunch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UpdaterApp.cpp
)
target_compile_definitions(updater PRIVATE
  JUCE_WEB_BROWSER=0
  JUCE_USE_CURL=0
  JUCE_DISPLAY_SPLASH_SCREEN=0
  JUCE_REPORT_APP_USAGE=0
  JUCE_STANDALONE_APPLICATION=1
  JUCE_APPLICATION_NAME_STRING="$<TARGET_PROPERTY:updater,JUCE_PRODUCT_NAME>"
  JUCE_APPLICATION_VERSION_STRING="$<TARGET_PROPERTY:updater,JUCE_VERSION>"
)
target_link_libraries(updater PRIVATE
  juce::juce_gui_basics
  updater_engine
  norvale_basictools
  juce::juce_recommended_config_flags
)
# JUCE's own module sources trip GCC 12's -Wdangling-pointer false positives; they are
# not our code, so they are compiled quietly while ours keeps every warning.
foreach(module juce_core juce_events juce_data_structures juce_graphics juce_gui_basics)
  set_source_files_properties(${JUCE_MODULES_DIR}/${module}/${module}.cpp PROPERTIES COMPILE_OPTIONS "-w")
endforeach()
