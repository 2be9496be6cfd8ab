# cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake: a static armhf
# executable, run elsewhere under qemu-arm-static.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(VASKORY_CROSS_TRIPLET arm-linux-gnueabihf)
set(VASKORY_CROSS_EMULATOR qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/DebianCross.cmake)
# 64-bit file offsets, inode numbers and times, as on 64-bit machines:
# without them readdir and stat fail with EOVERFLOW on a file system that hands
# out 64-bit directory offsets or inode numbers (so conf.d looked empty), and
# times end in 2038. Every object is built by this one compiler, so GCC's
# notes on argument passing changed in GCC 7.1 concern no interface of ours.
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64 -Wno-psabi")
