# Compiles the JUCE modules once into one position-independent static library
# that the engine, the tests and the tools all link. Debian's JUCE leaves the
# image, codec and compression libraries to the system, so they come from
# pkg-config.
find_package(JUCE CONFIG REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(JUCE_SYSTEM_LIBS REQUIRED IMPORTED_TARGET
  libpng libjpeg flac vorbis vorbisfile vorbisenc ogg zlib freetype2 alsa)

add_library(orvanel_juce STATIC)
target_link_libraries(orvanel_juce
  PRIVATE
    juce::juce_core juce::juce_events juce::juce_data_structures
    juce::juce_graphics juce::juce_gui_basics juce::juce_gui_extra
    juce::juce_audio_basics juce::juce_audio_devices juce::juce_audio_processors
  PUBLIC
    juce::juce_recommended_config_flags
    PkgConfig::JUCE_SYSTEM_LIBS ${CMAKE_DL_LIBS})
target_compile_definitions(orvanel_juce
  PUBLIC
    JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
    JUCE_PLUGINHOST_VST3=1
    JUCE_PLUGINHOST_LADSPA=0
    JUCE_PLUGINHOST_LV2=1
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=0
    JUCE_JACK=1
    # The engine's client as the JACK graph shows it (JUCE's default is "JUCEJack").
    JUCE_JACK_CLIENT_NAME="OrvanelAudioEngine"
    JUCE_ALSA=1
    JUCE_STANDALONE_APPLICATION=0
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_USE_DARK_SPLASH_SCREEN=1
    JUCE_MODAL_LOOPS_PERMITTED=0
    JUCE_STRICT_REFCOUNTEDPOINTER=1
  INTERFACE
    $<TARGET_PROPERTY:orvanel_juce,COMPILE_DEFINITIONS>)
target_include_directories(orvanel_juce SYSTEM INTERFACE
  $<TARGET_PROPERTY:orvanel_juce,INCLUDE_DIRECTORIES>)
set_target_properties(orvanel_juce PROPERTIES
  POSITION_INDEPENDENT_CODE ON
  C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
