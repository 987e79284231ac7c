# Cross-build for Linux on i686 with Debian's g++-i686-linux-gnu, linked
# statically against musl:
#   cmake -S . -B build-i686 -DCMAKE_TOOLCHAIN_FILE=cmake/linux-i686.cmake
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMPCPY_CROSS_TRIPLET i686-linux-gnu)
set(CMPCPY_DEBIAN_ARCH i386)
set(CMPCPY_MUSL_TRIPLET i386-linux-musl)
set(CMPCPY_EXPECTED_LIBC musl)
# The emulator that runs its programs on another machine (qemu-user).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-i386)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
