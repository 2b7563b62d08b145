# The device build: Debian's aarch64 cross compiler, with qemu-user running what it builds.
# `make test-device` configures build-device/ with this file; the top-level CMakeLists.txt then
# builds runtime/ alone, as the device variants of QXDK_DEVICE_ARCH, and the runtime's tests.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QXDK_DEVICE_ARCH aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Libraries, headers and packages of the target only; programs (the emulator, python) of the host.
set(QXDK_DEVICE_SYSROOT /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH ${QXDK_DEVICE_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# CTest and the test discovery run every device program through the emulator, which finds the
# target's shared libraries under the sysroot.
find_program(QXDK_DEVICE_QEMU qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QXDK_DEVICE_QEMU} -L ${QXDK_DEVICE_SYSROOT})
