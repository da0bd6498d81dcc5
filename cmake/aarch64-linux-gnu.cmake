# Cross build for 64-bit Arm Linux with Debian's aarch64 toolchain; binaries run under qemu user mode.
#
#   cmake -S . -B build/arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DVUSK_GTEST_FROM_SOURCE=ON
#
# Needs the Debian packages g++-aarch64-linux-gnu and qemu-user. The target's libraries live under
# /usr/aarch64-linux-gnu; header-only packages such as nlohmann-json come from the host's /usr/include,
# which the cross compiler searches last. GoogleTest has no arm64 build on the host, so the tests build
# it from the sources that libgtest-dev ships (VUSK_GTEST_FROM_SOURCE).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(VUSK_CROSS_PREFIX aarch64-linux-gnu-)
set(CMAKE_C_COMPILER ${VUSK_CROSS_PREFIX}gcc)
set(CMAKE_CXX_COMPILER ${VUSK_CROSS_PREFIX}g++)

set(VUSK_ARM64_SYSROOT /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH ${VUSK_ARM64_SYSROOT})
# Tools run on the host; libraries must be the target's. Package configs stay visible on the host so
# header-only packages are found; packages with binaries must not be taken from there (hence GoogleTest
# from source).
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# ctest and gtest_discover_tests run every target binary through this; -L points qemu at the target's
# dynamic loader and shared libraries.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L ${VUSK_ARM64_SYSROOT})
