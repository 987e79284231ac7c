# Cross-build for Linux on 64-bit little-endian POWER (POWER8 and later) with
# Debian's g++-powerpc64le-linux-gnu, linked statically against musl:
#   cmake -S . -B build-ppc64le -DCMAKE_TOOLCHAIN_FILE=cmake/linux-ppc64le.cmake
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(CMPCPY_CROSS_TRIPLET powerpc64le-linux-gnu)
set(CMPCPY_DEBIAN_ARCH ppc64el)
set(CMPCPY_MUSL_TRIPLET powerpc64le-linux-musl)
set(CMPCPY_EXPECTED_LIBC musl)
# The emulator that runs its programs on another machine (qemu-user).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
