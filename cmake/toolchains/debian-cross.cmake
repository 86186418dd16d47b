# Cross builds with Debian's cross compilers and multiarch libraries
# (scripts/setup-deps --cross ARCH installs them), tested under qemu-user.
# Included by ARCH.cmake, which sets TAGWATCH_TRIPLET, TAGWATCH_PROCESSOR,
# TAGWATCH_DEB_ARCH and TAGWATCH_QEMU.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${TAGWATCH_PROCESSOR})
set(CMAKE_C_COMPILER ${TAGWATCH_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TAGWATCH_TRIPLET}-g++)
# Libraries and CMake packages of the target from /usr/lib/TRIPLET.
set(CMAKE_LIBRARY_ARCHITECTURE ${TAGWATCH_TRIPLET})
# pkg-config finds the target's .pc files only, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${TAGWATCH_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
# ctest runs the target's programs through qemu-user, on the target's own C
# and C++ libraries (multiarch packages: the dynamic loader in /lib, the
# libraries in /lib/TRIPLET), as on the Pi.  Not the cross compiler's copies
# in /usr/TRIPLET: their loader would pick up the multiarch libc, and a
# forked child of the mixture hangs.
set(CMAKE_CROSSCOMPILING_EMULATOR ${TAGWATCH_QEMU})
# For the Debian packages: their Architecture field.
set(TAGWATCH_DEB_ARCH ${TAGWATCH_DEB_ARCH} CACHE STRING "Debian architecture of the packages")
