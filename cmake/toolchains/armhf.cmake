# 32-bit Arm with hardware floating point (Debian armhf), run under qemu-arm:
#   cmake -S . -B build-armhf --toolchain cmake/toolchains/armhf.cmake
set(CMAKE_SYSTEM_PROCESSOR arm)
set(picratio_compiler_triplet arm-linux-gnueabihf)
set(picratio_multiarch arm-linux-gnueabihf)
set(picratio_qemu qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
