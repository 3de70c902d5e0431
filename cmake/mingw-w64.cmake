# Cross-build for 64-bit Windows with Debian's MinGW-w64 (posix thread model,
# needed for std::thread) and run the results with Wine.
#
# K418_WIN_DEPS: the prefix that holds yaml-cpp, libzip, GoogleTest built for
# MinGW and the CMake packages of the header-only libraries (scripts/windows.sh
# prepares it). Passed through the environment as well, since try_compile
# projects read this file again without the cache.
if(NOT K418_WIN_DEPS)
  if(DEFINED ENV{K418_WIN_DEPS})
    set(K418_WIN_DEPS $ENV{K418_WIN_DEPS})
  else()
    set(K418_WIN_DEPS ${CMAKE_CURRENT_LIST_DIR}/../build-win-deps/prefix)
  endif()
endif()
get_filename_component(K418_WIN_DEPS ${K418_WIN_DEPS} ABSOLUTE)
set(ENV{K418_WIN_DEPS} ${K418_WIN_DEPS})

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${triple} ${K418_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ZLIB_USE_STATIC_LIBS ON)

# Static programs that need nothing but the system's DLLs. libzip is linked
# as a static library (ZIP_STATIC: no dllimport) and needs zlib and bcrypt;
# the standard libraries come last on every link line, after the static ones.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# -Wno-restrict: GCC 12 warns falsely on string concatenation when optimising.
set(CMAKE_CXX_FLAGS_INIT "-DZIP_STATIC -Wno-restrict")
set(CMAKE_C_FLAGS_INIT "-DZIP_STATIC")
# (A cache entry: the platform's own _INIT value would replace a plain one.)
set(CMAKE_CXX_STANDARD_LIBRARIES "-lz -lbcrypt -lws2_32 -lmswsock -lkernel32 -luser32 -lshell32 -lole32 -ladvapi32"
  CACHE STRING "Libraries linked last into every program")

# CTest and gtest_discover_tests run the test programs through Wine, when
# there is one: building the programs needs none (tests/windows asks for it).
find_program(K418_WINE NAMES wine wine64)
if(K418_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${K418_WINE})
endif()
