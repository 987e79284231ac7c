# Build the DOS .COM program with the build machine's own g++:
#   cmake -S . -B build-dos -DCMAKE_TOOLCHAIN_FILE=cmake/dos.cmake
#   cmake --build build-dos
# gives build-dos/cmpcpy.com (a 386 or later, any DOS from 3.0 on).  The
# compiler makes 32-bit code that runs in real mode (-m16); the C library
# and start-up are the project's own DOS host layer in src/dos, so no
# header or library of the build machine takes part.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR i386)
set(CMPCPY_DOS ON)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
# No start files or libraries to link a test program against.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
# No unwinding tables, exceptions, run-time type information, guard
# variables for statics, stack protector, branch-protection opcodes or
# position-independent code: none has a place in a small real-mode program.
set(CMAKE_CXX_FLAGS_INIT "-m16 -march=i386 -ffreestanding -nostdinc -nostdinc++ \
-fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-asynchronous-unwind-tables \
-fno-stack-protector -fcf-protection=none -fno-pic -fno-pie \
-U__linux__ -U__linux -Ulinux -U__gnu_linux__ -U__unix__ -U__unix -Uunix -D__MSDOS__")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m16 -nostdlib -static -no-pie -Wl,--build-id=none \
-Wl,--no-warn-rwx-segments")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
