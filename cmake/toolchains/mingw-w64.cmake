# Cross-builds the engine for 64-bit Windows with Debian's mingw-w64 (the
# posix thread model, which std::thread and std::mutex need).
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64.cmake
#         -DORVANEL_WINDOWS_PREFIX=<folder of the cross-built libraries>
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ORVANEL_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ORVANEL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORVANEL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ORVANEL_MINGW_TRIPLE}-windres)

# Handed on to try_compile projects, which read the toolchain file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORVANEL_WINDOWS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${ORVANEL_MINGW_TRIPLE})
if(ORVANEL_WINDOWS_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${ORVANEL_WINDOWS_PREFIX})
  # Only the cross-built libraries' pkg-config files, never the build machine's.
  set(ENV{PKG_CONFIG_LIBDIR}
      "${ORVANEL_WINDOWS_PREFIX}/lib/pkgconfig:/usr/${ORVANEL_MINGW_TRIPLE}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
# Static libraries: pkg-config must name their own dependencies too.
set(PKG_CONFIG_ARGN --static)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Debian's JUCE CMake package lives on the build machine; juceaide stays a
# host program.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# No runtime DLL beside the engine: libgcc, libstdc++ and winpthreads linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

find_program(ORVANEL_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(ORVANEL_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVANEL_WINE64})
endif()
