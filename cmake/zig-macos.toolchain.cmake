# Cross-builds for macOS 14 from Linux with zig's clang, which carries
# macOS's libc and libc++ headers and libSystem's stubs. One architecture a
# build folder; llvm-lipo joins two into a universal file.
#
#   cmake -S . -B DIR -DCMAKE_TOOLCHAIN_FILE=cmake/zig-macos.toolchain.cmake \
#     -DRAVLO_ZIG=PATH/zig -DRAVLO_MACOS_ARCH=arm64|x86_64 [-DRAVLO_MACOS_SYSROOT=DIR]
#
# RAVLO_MACOS_SYSROOT holds the macOS build's dependencies (usr/include,
# usr/share/cmake): find_package and find_path look there alone, so that
# no Linux header of the building machine ever reaches a macOS object.
# Set ZIG_GLOBAL_CACHE_DIR and ZIG_LOCAL_CACHE_DIR for configure and build
# alike to keep zig's caches in the build folder.

set(CMAKE_SYSTEM_NAME Darwin)
# Darwin 23 is macOS 14.
set(CMAKE_SYSTEM_VERSION 23)
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES RAVLO_ZIG RAVLO_MACOS_ARCH RAVLO_MACOS_SYSROOT)

if(NOT RAVLO_ZIG)
  message(FATAL_ERROR "set RAVLO_ZIG to zig's path (npm ci --prefix tests/macos installs one)")
endif()
if(RAVLO_MACOS_ARCH STREQUAL "arm64")
  set(zig_arch aarch64)
elseif(RAVLO_MACOS_ARCH STREQUAL "x86_64")
  set(zig_arch x86_64)
else()
  message(FATAL_ERROR "RAVLO_MACOS_ARCH is '${RAVLO_MACOS_ARCH}': arm64 or x86_64")
endif()
set(CMAKE_SYSTEM_PROCESSOR ${RAVLO_MACOS_ARCH})

# The target names the oldest macOS as well, so LC_BUILD_VERSION's minos
# comes from here; CMAKE_OSX_DEPLOYMENT_TARGET must agree.
set(CMAKE_C_COMPILER "${RAVLO_ZIG}" cc -target ${zig_arch}-macos.14.0)
set(CMAKE_CXX_COMPILER "${RAVLO_ZIG}" c++ -target ${zig_arch}-macos.14.0)
# zig ar is not a command CMake knows how to drive; Debian's llvm-ar is.
find_program(CMAKE_AR NAMES llvm-ar llvm-ar-14 REQUIRED)
find_program(CMAKE_RANLIB NAMES llvm-ranlib llvm-ranlib-14 REQUIRED)

# There is no SDK here: zig brings the headers and stubs itself.
set(CMAKE_OSX_SYSROOT "" CACHE PATH "" FORCE)

if(RAVLO_MACOS_SYSROOT)
  set(CMAKE_FIND_ROOT_PATH "${RAVLO_MACOS_SYSROOT}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
