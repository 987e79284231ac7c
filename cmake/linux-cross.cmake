# Shared part of the Linux cross toolchain files (linux-<arch>.cmake), which
# set, before including it:
#   CMAKE_SYSTEM_PROCESSOR   the target's processor, as uname -m names it
#   CMPCPY_CROSS_TRIPLET     prefix of Debian's cross compiler (g++-<triplet>)
#   CMPCPY_DEBIAN_ARCH       Debian's name of the architecture (packages, musl-dev:<arch>)
#   CMPCPY_MUSL_TRIPLET      where Debian's musl-dev for it lives, or empty
#   CMPCPY_EXPECTED_LIBC     "musl" where Debian ships musl-dev for it, else "glibc"
#   CMAKE_CROSSCOMPILING_EMULATOR  the qemu-user program that runs it here
# packaging/architectures lists them for packaging/release and CI.
# CMakeLists.txt stops configure when the static build cannot link against
# the C library named here, so a missing musl-dev never yields a glibc binary
# unnoticed.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${CMPCPY_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${CMPCPY_CROSS_TRIPLET}-g++)
# Debian installs the target's glibc and libstdc++ below /usr/<triplet>.
set(CMAKE_FIND_ROOT_PATH /usr/${CMPCPY_CROSS_TRIPLET})
# Programs come from the build machine, everything else from the target.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(CMPCPY_MUSL_TRIPLET)
  # Searched outside the root path above (see CMakeLists.txt).
  set(CMPCPY_MUSL_LIBDIR /usr/lib/${CMPCPY_MUSL_TRIPLET})
endif()
