# Debian's name for the target's architecture, in picratio_deb_arch: the build machine's, or
# in a cross build the one that owns the target's multiarch library folder. The codecs'
# version checks, the build line and the package ask dpkg about the target's packages with
# it (libgd-dev:arm64, say). Empty where there is no dpkg.
if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE)
  execute_process(COMMAND dpkg-architecture -t${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
    OUTPUT_VARIABLE picratio_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
else()
  execute_process(COMMAND dpkg --print-architecture
    OUTPUT_VARIABLE picratio_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
