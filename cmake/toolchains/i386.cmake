# 32-bit x86 (Debian i386), run under qemu-i386, so that it is tested the same way as the
# other targets even on a machine whose kernel could run it directly:
#   cmake -S . -B build-i386 --toolchain cmake/toolchains/i386.cmake
set(CMAKE_SYSTEM_PROCESSOR i686)
set(picratio_compiler_triplet i686-linux-gnu)
set(picratio_multiarch i386-linux-gnu)
set(picratio_qemu qemu-i386)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
