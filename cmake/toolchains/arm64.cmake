# 64-bit Arm (Debian arm64), run under qemu-aarch64:
#   cmake -S . -B build-arm64 --toolchain cmake/toolchains/arm64.cmake
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(picratio_compiler_triplet aarch64-linux-gnu)
set(picratio_multiarch aarch64-linux-gnu)
set(picratio_qemu qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
