# Cross-build for Linux on armhf with Debian's g++-arm-linux-gnueabihf, linked
# statically against musl:
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/linux-armhf.cmake
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMPCPY_CROSS_TRIPLET arm-linux-gnueabihf)
set(CMPCPY_DEBIAN_ARCH armhf)
set(CMPCPY_MUSL_TRIPLET arm-linux-musleabihf)
set(CMPCPY_EXPECTED_LIBC musl)
# The emulator that runs its programs on another machine (qemu-user).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
