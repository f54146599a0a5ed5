# What every toolchain file here shares: a Debian cross compiler, the target's libraries
# from Debian's multiarch packages (libgd-dev:ARCH and the like, in /usr/lib/TRIPLET), and
# qemu-user to run what the build makes, so that ctest runs the whole suite on this machine.
# Set before including it: picratio_compiler_triplet (the cross compiler's prefix),
# picratio_multiarch (the library folder's name) and picratio_qemu (the qemu-user program).

set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${picratio_compiler_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${picratio_compiler_triplet}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${picratio_multiarch})

# Debian's pkg-config for the target: it looks in /usr/lib/TRIPLET/pkgconfig and
# /usr/share/pkgconfig, never in the build machine's own folders.
set(PKG_CONFIG_EXECUTABLE /usr/bin/${picratio_compiler_triplet}-pkg-config CACHE FILEPATH "pkg-config for the target")

# Libraries, headers and package files only for the target: the prefixes are the cross
# compiler's own folder and /, whose lib/TRIPLET folders hold the multiarch packages.
set(CMAKE_FIND_ROOT_PATH /usr/${picratio_compiler_triplet} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The programs built here run under qemu-user with / as their root: the target's loader and
# C library come from libc6:ARCH (/lib/ld-linux-*.so, /lib/TRIPLET), the same installation as
# libgd's, rather than the cross compiler's copy in /usr/TRIPLET, which is built apart from it.
set(CMAKE_CROSSCOMPILING_EMULATOR ${picratio_qemu} -L /)
