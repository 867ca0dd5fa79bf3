# Cross-building kvarc.dll and kvarc.exe for 32-bit Windows with mingw-w64
# (Debian's g++-mingw-w64-i686-posix: the -posix compilers, whose C++ run-time
# has std::thread and std::mutex). Test programs run under wine:
#
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-w64-mingw32.cmake
#   cmake --build build-win32 && ctest --test-dir build-win32
#
# Everything is linked -static, so no compiler run-time DLL is needed.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(KVARC_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${KVARC_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KVARC_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KVARC_MINGW_TRIPLE}-windres)
set(CMAKE_OBJDUMP ${KVARC_MINGW_TRIPLE}-objdump)
set(CMAKE_DLLTOOL ${KVARC_MINGW_TRIPLE}-dlltool)

set(CMAKE_FIND_ROOT_PATH /usr/${KVARC_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs (and GoogleTest's discovery, where used) run under wine.
find_program(KVARC_WINE NAMES wine wine-stable REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KVARC_WINE})
