# The updater application: a thin JUCE executable on top of the engine.

# JUCE's module sources, compiled once and shared by the application and the GUI
# tests. They trip GCC 12's -Wdangling-pointer false positives; they are not our
# code, so they are compiled quietly while ours keeps every warning.
add_library(norvale_juce STATIC)
target_link_libraries(norvale_juce
  PRIVATE juce::juce_gui_basics juce::pkgconfig_JUCE_IMG_LINUX_DEPS
  PUBLIC juce::juce_recommended_config_flags)
target_compile_definitions(norvale_juce PUBLIC
  JUCE_WEB_BROWSER=0
  JUCE_USE_CURL=0
  JUCE_DISPLAY_SPLASH_SCREEN=0
  JUCE_REPORT_APP_USAGE=0
  JUCE_STANDALONE_APPLICATION=1
  JUCE_MODAL_LOOPS_PERMITTED=1)
target_compile_options(norvale_juce PRIVATE -w)
# Users get the modules' definitions and headers, not their sources again.
target_compile_definitions(norvale_juce INTERFACE
  $<TARGET_PROPERTY:norvale_juce,COMPILE_DEFINITIONS>)
target_include_directories(norvale_juce SYSTEM INTERFACE ${JUCE_MODULES_DIR})

# The panel, the look-and-feel and the windows' refresh pacing: JUCE only, no engine.
add_library(norvale_updater_panel STATIC
  ${CMAKE_CURRENT_LIST_DIR}/RefreshPacing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UpdaterPanel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lookandfeel/UpdaterLookAndFeel.cpp)
target_link_libraries(norvale_updater_panel PUBLIC norvale_juce)

juce_add_gui_app(updater
  PRODUCT_NAME "updater"
  COMPANY_NAME "Norvale"
  VERSION ${PROJECT_VERSION}
)
target_sources(updater PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/Main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Relaunch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UpdaterApp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UpdaterWindow.cpp
)
target_compile_definitions(updater PRIVATE
  JUCE_APPLICATION_NAME_STRING="$<TARGET_PROPERTY:updater,JUCE_PRODUCT_NAME>"
  JUCE_APPLICATION_VERSION_STRING="$<TARGET_PROPERTY:updater,JUCE_VERSION>"
)
target_link_libraries(updater PRIVATE
  norvale_updater_panel
  updater_engine
  norvale_basictools
  platform_display
)
