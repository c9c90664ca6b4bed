# CMake toolchain for the arm64 build (make arm64): Debian's cross compiler,
# programs linked statically so that qemu-aarch64-static runs them with no
# arm64 libraries installed, and run through it wherever the build runs
# one (GoogleTest's discovery of test names, ctest). The programs see
# TARNWELL_EMULATOR set, so that a test can skip the one check that qemu's
# user mode cannot support, and say so.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -E TARNWELL_EMULATOR=qemu-aarch64)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
# Libraries and packages for the target only, never the host's; programs
# from the host.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
