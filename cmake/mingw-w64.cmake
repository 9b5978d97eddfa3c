# Toolchain for the Windows build: the mingw-w64 cross compilers of Debian
# (g++-mingw-w64-x86-64-posix), every program linked statically so it runs without any mingw
# DLL, and wine as the emulator, so ctest and GoogleTest's test discovery run the .exe files.
#
# The -posix compilers are needed: their libstdc++ has std::thread and std::mutex, which
# GoogleTest uses.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(LATCH_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${LATCH_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LATCH_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${LATCH_MINGW_TRIPLET}-windres)

# Libraries and headers come only from the mingw sysroot; programs run during the build
# come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${LATCH_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No runtime DLLs (libstdc++, libgcc, winpthread) to ship or to find under wine.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Debian's wine64 package puts the 64-bit loader here; the `wine` wrapper is the fallback.
find_program(LATCH_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(LATCH_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${LATCH_WINE})
else()
    set(CMAKE_CROSSCOMPILING_EMULATOR wine)
endif()
