# Cross build for Linux on 64-bit Arm with Debian's cross compiler (g++-aarch64-linux-gnu)
# and the arm64 development packages installed through multi-arch, as Debian's own cross
# builds do: headers in /usr/include and /usr/include/aarch64-linux-gnu, libraries in
# /usr/lib/aarch64-linux-gnu, pkg-config's aarch64-linux-gnu personality (pkgconf:arm64).
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# The build runs what it builds (the release-notes embedder, the layer check, the manual
# page's --help, the unit tests' discovery) under qemu-user; the arm64 loader and
# libraries come from multi-arch (libc6:arm64), so qemu needs no prefix of its own.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "pkg-config for the arm64 packages")
find_program(KESTREL_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTREL_QEMU_AARCH64})
