# Compiles the JUCE modules once into one position-independent static library
# that the engine, the tests and the tools all link. Debian's JUCE leaves the
# image, codec and compression libraries to the system, so they come from
# pkg-config.
find_package(JUCE CONFIG REQUIRED)
find_package(PkgConfig REQUIRED)
if(WIN32)
  # Fonts come from the system, audio from WASAPI and DirectSound.
  pkg_check_modules(JUCE_SYSTEM_LIBS REQUIRED IMPORTED_TARGET
    libpng libjpeg flac vorbis vorbisfile vorbisenc ogg zlib)
else()
  pkg_check_modules(JUCE_SYSTEM_LIBS REQUIRED IMPORTED_TARGET
    libpng libjpeg flac vorbis vorbisfile vorbisenc ogg zlib freetype2 alsa)
endif()

add_library(orvanel_juce STATIC)
target_link_libraries(orvanel_juce
  PRIVATE
    juce::juce_core juce::juce_events juce::juce_data_structures
    juce::juce_graphics juce::juce_gui_basics juce::juce_gui_extra
    juce::juce_audio_basics juce::juce_audio_devices juce::juce_audio_processors
  PUBLIC
    juce::juce_recommended_config_flags
    PkgConfig::JUCE_SYSTEM_LIBS ${CMAKE_DL_LIBS})
if(WIN32)
  target_link_libraries(orvanel_juce PUBLIC
    ole32 oleaut32 winmm uuid ws2_32 shlwapi version imm32 comdlg32 wininet rpcrt4
    shell32 user32 gdi32 advapi32 comctl32 dsound dxgi vfw32 wsock32 msimg32 synchronization
    # Opus and FLAC are built with stack protection and fortified string
    # calls: their runtime is linked in (libssp.a, no DLL).
    ssp)
endif()
target_compile_definitions(orvanel_juce
  PUBLIC
    JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
    JUCE_PLUGINHOST_VST3=1
    JUCE_PLUGINHOST_LADSPA=0
    JUCE_PLUGINHOST_LV2=1
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=0
    $<$<NOT:$<BOOL:${WIN32}>>:JUCE_JACK=1>
    # The engine's client as the JACK graph shows it (JUCE's default is "JUCEJack").
    $<$<NOT:$<BOOL:${WIN32}>>:JUCE_JACK_CLIENT_NAME="OrvanelAudioEngine">
    $<$<NOT:$<BOOL:${WIN32}>>:JUCE_ALSA=1>
    # Windows: WASAPI and DirectSound; ASIO needs Steinberg's SDK, which is
    # not part of the build.
    $<$<BOOL:${WIN32}>:JUCE_WASAPI=1>
    $<$<BOOL:${WIN32}>:JUCE_DIRECTSOUND=1>
    $<$<BOOL:${WIN32}>:JUCE_ASIO=0>
    $<$<BOOL:${WIN32}>:JUCE_USE_WINRT_MIDI=0>
    $<$<BOOL:${WIN32}>:FLAC__NO_DLL>
    # lilv is compiled into JUCE, not imported from a DLL.
    $<$<BOOL:${WIN32}>:LILV_STATIC>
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
