# Debian armhf: ARMv7 with hardware floating point (Pi 2 and later, Zero 2 W,
# on a 32-bit system).  cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake
set(TAGWATCH_TRIPLET arm-linux-gnueabihf)
set(TAGWATCH_PROCESSOR armv7l)
set(TAGWATCH_DEB_ARCH armhf)
set(TAGWATCH_QEMU qemu-arm-static)
# GCC notes on every std::vector iterator that its argument passing on ARM
# changed in GCC 7.1: no concern when everything is built by one compiler.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
