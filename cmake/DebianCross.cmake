# Cross-compiling with Debian's cross toolchains (crossbuild-essential-ARCH)
# against the ARCH -dev packages of multiarch (dpkg --add-architecture ARCH).
# The including toolchain file sets VASKORY_CROSS_TRIPLET and
# CMAKE_SYSTEM_PROCESSOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${VASKORY_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VASKORY_CROSS_TRIPLET}-g++)
set(CMAKE_AR ${VASKORY_CROSS_TRIPLET}-ar)
set(CMAKE_RANLIB ${VASKORY_CROSS_TRIPLET}-ranlib)
set(CMAKE_STRIP ${VASKORY_CROSS_TRIPLET}-strip)
set(CMAKE_LIBRARY_ARCHITECTURE ${VASKORY_CROSS_TRIPLET})

# Multiarch puts the target's libraries beside the build machine's, under
# the same prefix: search only the target's directories for them.
set(CMAKE_FIND_ROOT_PATH /usr/${VASKORY_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${VASKORY_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)

# Binaries of the target run under qemu-user; try_run and tests use this.
set(CMAKE_CROSSCOMPILING_EMULATOR ${VASKORY_CROSS_EMULATOR})
