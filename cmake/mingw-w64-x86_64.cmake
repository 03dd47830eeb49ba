# Cross-build for 64-bit Windows with Debian's MinGW-w64 (g++-mingw-w64-x86-64-posix):
#   cmake -S . -B build-windows --toolchain cmake/mingw-w64-x86_64.cmake \
#         -DKORVANE_WINDOWS_DEPS=<prefix of the MinGW builds of libzip and GoogleTest> \
#         -DKORVANE_WINDOWS_QT=<prefix of the MinGW build of Qt, for the window>
# (tools/windows/build-deps.sh makes both prefixes; ./run.sh windows does all of it).
# The posix thread model is needed for std::thread and std::mutex in the tests.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KORVANE_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KORVANE_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KORVANE_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KORVANE_MINGW_TRIPLET}-windres)

# Libraries and headers come only from the MinGW sysroot and the prefixes given; programs
# (pkg-config, wine) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${KORVANE_MINGW_TRIPLET})
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KORVANE_WINDOWS_DEPS KORVANE_WINDOWS_QT)
if(KORVANE_WINDOWS_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${KORVANE_WINDOWS_DEPS})
  set(ENV{PKG_CONFIG_LIBDIR} ${KORVANE_WINDOWS_DEPS}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
endif()
if(KORVANE_WINDOWS_QT)
  # Qt for Windows was cross-built with the build machine's Qt (same version) as its host
  # Qt: moc, uic and rcc come from there.
  list(APPEND CMAKE_FIND_ROOT_PATH ${KORVANE_WINDOWS_QT})
  execute_process(COMMAND dpkg-architecture -qDEB_BUILD_MULTIARCH
                  OUTPUT_VARIABLE korvane_build_multiarch OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(QT_HOST_PATH /usr)
  set(QT_HOST_PATH_CMAKE_DIR /usr/lib/${korvane_build_multiarch}/cmake)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C++ run-time (libstdc++, libgcc, winpthread) is the compiler's DLLs, one for the programs
# and the Qt they load; the packages carry them beside the programs, and tools/windows/wine-run
# finds them here for the build's own programs. Code that nothing calls (of CLI11, libzip,
# libsodium) is left out of the programs.
set(CMAKE_C_FLAGS_INIT "-ffunction-sections -fdata-sections")
set(CMAKE_CXX_FLAGS_INIT "-ffunction-sections -fdata-sections")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--gc-sections")

# Windows programs built here run under Wine: test discovery, the demo image's generator and
# CTest all go through it. tools/windows/wine-run sets up a quiet, headless Wine.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tools/windows/wine-run)
endif()
