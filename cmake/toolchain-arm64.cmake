# cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake: a static arm64
# executable, run elsewhere under qemu-aarch64-static.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(VASKORY_CROSS_TRIPLET aarch64-linux-gnu)
set(VASKORY_CROSS_EMULATOR qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/DebianCross.cmake)
