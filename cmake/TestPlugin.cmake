# orvanel_add_test_plugin(<target> CODE <4 letters> SOURCES <files...>
#                         [EFFECT] [DEFINITIONS <definitions...>])
#
# A VST3 instrument (or with EFFECT an effect) built with JUCE's own plug-in
# tooling, as a third party would build it, for the tests. Every such target compiles the JUCE modules
# again, so keep their number small. The bundle lands at
#   ${PROJECT_BINARY_DIR}/test-plugins/VST3/<target>.vst3
function(orvanel_add_test_plugin target)
  cmake_parse_arguments(PLUGIN "EFFECT" "CODE" "SOURCES;DEFINITIONS" ${ARGN})
  if(PLUGIN_EFFECT)
    set(synth FALSE)
    set(categories Fx)
  else()
    set(synth TRUE)
    set(categories Instrument Synth)
  endif()
  juce_add_plugin(${target}
    PRODUCT_NAME "${target}"
    COMPANY_NAME "Orvanel Test Labs"
    PLUGIN_MANUFACTURER_CODE Orvt
    PLUGIN_CODE ${PLUGIN_CODE}
    FORMATS VST3
    IS_SYNTH ${synth}
    NEEDS_MIDI_INPUT TRUE
    NEEDS_MIDI_OUTPUT FALSE
    VST3_CATEGORIES ${categories}
    COPY_PLUGIN_AFTER_BUILD FALSE)
  target_sources(${target} PRIVATE ${PLUGIN_SOURCES})
  target_compile_definitions(${target} PUBLIC
    JUCE_WEB_BROWSER=0 JUCE_USE_CURL=0 JUCE_VST3_CAN_REPLACE_VST2=0
    JUCE_DISPLAY_SPLASH_SCREEN=0 JUCE_USE_DARK_SPLASH_SCREEN=1 ${PLUGIN_DEFINITIONS})
  target_link_libraries(${target}
    PRIVATE juce::juce_audio_processors
    PUBLIC juce::juce_recommended_config_flags PkgConfig::JUCE_SYSTEM_LIBS)
  set_target_properties(${target} PROPERTIES
    ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/shared-code
    LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/test-plugins)
endfunction()
