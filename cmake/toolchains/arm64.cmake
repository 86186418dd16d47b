# Debian arm64 (Pi 3, 4, 5, Zero 2 W on a 64-bit system).
# cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm64.cmake
set(TAGWATCH_TRIPLET aarch64-linux-gnu)
set(TAGWATCH_PROCESSOR aarch64)
set(TAGWATCH_DEB_ARCH arm64)
set(TAGWATCH_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
