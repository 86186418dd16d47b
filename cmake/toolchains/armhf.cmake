# Debian armhf: ARMv7 with hardware floating point (Pi 2 and later, Zero 2 W,
# on a 32-bit system).  cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake
set(TAGWATCH_TRIPLET arm-linux-gnueabihf)
set(TAGWATCH_PROCESSOR armv7l)
set(TAGWATCH_DEB_ARCH armhf)
set(TAGWATCH_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
