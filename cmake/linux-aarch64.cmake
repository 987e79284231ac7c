# Cross-build for Linux on aarch64 with Debian's g++-aarch64-linux-gnu, linked
# statically against musl:
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/linux-aarch64.cmake
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMPCPY_CROSS_TRIPLET aarch64-linux-gnu)
set(CMPCPY_DEBIAN_ARCH arm64)
set(CMPCPY_MUSL_TRIPLET aarch64-linux-musl)
set(CMPCPY_EXPECTED_LIBC musl)
# The emulator that runs its programs on another machine (qemu-user).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
