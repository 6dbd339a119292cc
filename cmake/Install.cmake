# Installation of the public pieces, by Linux conventions: the versioned shared
# library with its SONAME link (and the development link), the C header, a
# pkg-config file, a CMake package with an imported target, and the demo
# host. `cpack -G DEB` turns the same into a Debian package. The static
# layers and the tests are not installed.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ORVANEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/OrvanelAudioEngine)

install(TARGETS OrvanelAudioEngine EXPORT OrvanelAudioEngineTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/OrvanelAudioEngine.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

# The plug-in scans' probe program, in a folder of the library's own beside
# it, where the library looks for it.
install(TARGETS orvanel-plugin-probe
  RUNTIME DESTINATION ${CMAKE_INSTALL_LIBDIR}/orvanel-audio-engine COMPONENT runtime)
# The plug-in sandbox program beside it, where it is built.
if(TARGET orvanel-plugin-host)
  install(TARGETS orvanel-plugin-host
    RUNTIME DESTINATION ${CMAKE_INSTALL_LIBDIR}/orvanel-audio-engine COMPONENT runtime)
endif()

if(TARGET orvanel-demo)
  install(TARGETS orvanel-demo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
endif()

# pkg-config: paths relative to the .pc file, so the installed tree can be
# moved (a DESTDIR staging, a temporary prefix) and still points at itself.
file(RELATIVE_PATH ORVANEL_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" ORVANEL_PC_TO_PREFIX "${ORVANEL_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/install/orvanel-audio-engine.pc.in
  ${PROJECT_BINARY_DIR}/install/orvanel-audio-engine.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/install/orvanel-audio-engine.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# CMake package: find_package(OrvanelAudioEngine) ->
# OrvanelAudioEngine::OrvanelAudioEngine.
install(EXPORT OrvanelAudioEngineTargets NAMESPACE OrvanelAudioEngine::
  DESTINATION ${ORVANEL_CMAKE_DIR} COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/install/OrvanelAudioEngineConfig.cmake.in
  ${PROJECT_BINARY_DIR}/install/OrvanelAudioEngineConfig.cmake INSTALL_DESTINATION ${ORVANEL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/install/OrvanelAudioEngineConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/install/OrvanelAudioEngineConfig.cmake
  ${PROJECT_BINARY_DIR}/install/OrvanelAudioEngineConfigVersion.cmake
  DESTINATION ${ORVANEL_CMAKE_DIR} COMPONENT development)

# Debian package (cpack -G DEB): one package holding everything above, with
# its library dependencies found by dpkg-shlibdeps and a shlibs file.
set(CPACK_PACKAGE_NAME "liborvanelaudioengine")
set(CPACK_PACKAGE_VENDOR "OrvanelAudioEngine")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Native audio engine with a flat C interface")
set(CPACK_PACKAGE_DESCRIPTION "OrvanelAudioEngine opens an audio device (JACK, ALSA or its own virtual
device), plays sampled instruments (WAV, SFZ, SoundFont 2, GF1 patch) and hosted VST3
plug-ins on numbered tracks, schedules notes and clips on a timeline, mixes and meters.
This package holds the shared library, its C header, pkg-config and CMake files and the
orvanel-demo host, with the plug-in scans' probe program.")
set(CPACK_PACKAGE_CONTACT "OrvanelAudioEngine developers <orvanel@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# JACK and X11 (plug-in editors) are loaded at run time when present.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libjack-jackd2-0 | libjack0, libx11-6")
set(CPACK_STRIP_FILES ON)
include(CPack)
