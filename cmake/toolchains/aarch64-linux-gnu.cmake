# Cross-build of the card-host half for aarch64 with Debian's cross compiler
# (g++-aarch64-linux-gnu) and the arm64 multiarch packages
# (cmake/packages-aarch64.apt); the tests run under qemu-user.
#
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
#
# `make test-aarch64` does this, builds and runs the C++ unit tests.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Debian multiarch: arm64 libraries in /usr/lib/aarch64-linux-gnu, their
# configuration headers in /usr/include/aarch64-linux-gnu, CMake package files
# in /usr/lib/aarch64-linux-gnu/cmake. The host's own x86-64 copies of the
# same packages sit beside them and must never be taken.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu /usr/include/x86_64-linux-gnu
                      /usr/lib/x86_64-linux-gnu/cmake)
# Programs (ffmpeg, bash, pkg-config) are the host's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config reads only the arm64 .pc files (and the architecture-independent
# ones). Set here for configuration; the build itself calls no pkg-config.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
unset(ENV{PKG_CONFIG_PATH})

# Test programs (and build tools such as hx_embed) run under qemu-user with
# the host's root as their root: the loader, the C library and the C++ runtime
# all come from the arm64 multiarch packages (libc6:arm64, libstdc++6:arm64).
# Never the cross compiler's own copies in /usr/aarch64-linux-gnu (-L there):
# its loader is another build of glibc than the libc.so.6 it then finds in
# /lib/aarch64-linux-gnu, and a loader and C library of two builds do not go
# together (programs spun at start-up, before main).
find_program(SUITE_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${SUITE_QEMU_AARCH64};-L;/)
