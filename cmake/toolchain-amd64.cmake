# cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-amd64.cmake: a static amd64
# executable built on a machine of another architecture.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VASKORY_CROSS_TRIPLET x86_64-linux-gnu)
set(VASKORY_CROSS_EMULATOR qemu-x86_64-static)
include(${CMAKE_CURRENT_LIST_DIR}/DebianCross.cmake)
