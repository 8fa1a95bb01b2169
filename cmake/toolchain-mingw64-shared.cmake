# Cross-compiling the whole program and its libraries on Linux with mingw-w64 (posix thread model),
# linked against DLLs: Qt and the other libraries ship beside quorax.exe together with the toolchain's
# runtime DLLs. QUORAX_WIN_DEPS (environment) names the prefix that scripts/win-deps made.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
if(DEFINED ENV{QUORAX_WIN_DEPS})
    list(PREPEND CMAKE_FIND_ROOT_PATH "$ENV{QUORAX_WIN_DEPS}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
