# Cross-build for Linux on s390x with Debian's g++-s390x-linux-gnu, linked
# statically against musl:
#   cmake -S . -B build-s390x -DCMAKE_TOOLCHAIN_FILE=cmake/linux-s390x.cmake
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CMPCPY_CROSS_TRIPLET s390x-linux-gnu)
set(CMPCPY_DEBIAN_ARCH s390x)
set(CMPCPY_MUSL_TRIPLET s390x-linux-musl)
set(CMPCPY_EXPECTED_LIBC musl)
# The emulator that runs its programs on another machine (qemu-user).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
