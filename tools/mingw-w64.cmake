# Cross build for Windows x64 with Debian's mingw-w64 (POSIX thread model,
# so that std::thread works), statically linked so that the programs need
# no DLL beyond the system's. Programs run under wine64: CMake and CTest
# start them through it (discovery of GoogleTest cases included).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
# Beside the system's root, the GoogleTest built for this target
# (-DTW_TARGET_PREFIX=dir).
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${TW_TARGET_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# The static zlib, not the import library of zlib1.dll.
set(ZLIB_LIBRARY /usr/x86_64-w64-mingw32/lib/libz.a CACHE FILEPATH "")
set(ZLIB_INCLUDE_DIR /usr/x86_64-w64-mingw32/include CACHE PATH "")
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
