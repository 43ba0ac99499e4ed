# Cross build for Windows on x86-64 with Debian's MinGW-w64 cross compiler (the posix
# thread model, g++-mingw-w64-x86-64-posix), run here under Wine:
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/x86_64-w64-mingw32.cmake
# Libraries come from two places only: Debian's MinGW packages (/usr/x86_64-w64-mingw32,
# zlib) and one prefix of our own (KESTREL_WINDOWS_PREFIX) that holds what Debian ships for
# Linux alone, built from Debian's source packages, and a view of the header-only
# packages. That view is a folder of links to their include and CMake folders, never
# /usr/include itself: the glibc headers there would shadow MinGW's.
# The program is linked statically, so the .exe needs nothing beside it. The build runs
# what it builds (the release-notes embedder, the layer check, the unit tests' discovery)
# under Wine; a wine server kept running for the build makes each start cost ~0.2 s
# instead of the server's 3 s linger.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(KESTREL_WINDOWS_PREFIX "${CMAKE_CURRENT_LIST_DIR}/../build-windows-deps"
    CACHE PATH "The prefix of the Windows libraries built from Debian's source packages")
get_filename_component(KESTREL_WINDOWS_PREFIX "${KESTREL_WINDOWS_PREFIX}" ABSOLUTE)
# try_compile projects see only the variables named here.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KESTREL_WINDOWS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${KESTREL_WINDOWS_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config has no MinGW personality in Debian: the search path is set to the two
# prefixes alone, so that no Linux .pc file answers for a Windows library.
set(ENV{PKG_CONFIG_LIBDIR} "${KESTREL_WINDOWS_PREFIX}/lib/pkgconfig:/usr/x86_64-w64-mingw32/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Debian's MinGW zlib ships a DLL import library beside the static one.
set(ZLIB_USE_STATIC_LIBS ON)

# Each tree has its own Wine prefix (a Windows user's profile and registry), so that a
# build or a test run never reads or leaves state in the person's own ~/.wine.
find_program(KESTREL_WINE wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR env WINEDEBUG=-all WINEPREFIX=${CMAKE_BINARY_DIR}/wine ${KESTREL_WINE})
