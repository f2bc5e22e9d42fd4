# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (the posix thread
# model, which std::thread and std::mutex need).
#   cmake -S . -B build/windows -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw.cmake \
#         -DCMAKE_PREFIX_PATH=<libcurl and gumbo built for Windows>
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KERBDAY_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KERBDAY_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KERBDAY_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KERBDAY_MINGW_TRIPLE}-windres)

# Look for libraries and headers of the target only, programs of the host;
# the target's are mingw-w64's own and those under CMAKE_PREFIX_PATH.
set(CMAKE_FIND_ROOT_PATH /usr/${KERBDAY_MINGW_TRIPLE} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Self-contained programs: no libstdc++, libgcc or winpthread DLLs to ship.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
