# The start of the second line of the command's usage message, which tells a user which
# build this is: its own version and the libgd and libjpeg-turbo linked in, as the target's
# Debian packages name them (a security update changes only the Debian revision), e.g.
#
#   picratio 1.0.0 (libgd 2.3.3-9+deb12u1, libjpeg-turbo 1:2.1.5-2 with the guarded IDCT)
#
# "with the guarded IDCT" when libjpeg-turbo is compiled here with its patch (cmake/libjpeg),
# from the source of the installed package's version.
# The run adds what the kernel confines it with (", confined: Landlock 6, seccomp").
# Written to build_line.h in the build folder. The versions are dpkg's, from
# cmake/installed_versions.cmake; without dpkg, pkg-config's.

set(picratio_line_dpkg "${picratio_gd_dev_version}" "${picratio_jpeg_dev_version}")
set(picratio_line_fallbacks "${GD_VERSION}" "${PICRATIO_JPEG_PC_VERSION}")
set(picratio_line_versions "")
foreach(version fallback IN ZIP_LISTS picratio_line_dpkg picratio_line_fallbacks)
  if(version STREQUAL "")
    set(version "${fallback}")
  endif()
  if(version STREQUAL "")
    set(version "(version unknown)")
  endif()
  list(APPEND picratio_line_versions "${version}")
endforeach()
list(GET picratio_line_versions 0 picratio_line_gd)
list(GET picratio_line_versions 1 picratio_line_jpeg)
if(picratio_jpeg_from_source)
  string(APPEND picratio_line_jpeg " with the guarded IDCT")
endif()
set(PICRATIO_BUILD_LINE "picratio ${PROJECT_VERSION} (libgd ${picratio_line_gd}, libjpeg-turbo ${picratio_line_jpeg})")
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/generated/build_line.h
  CONTENT "// Written by CMake from cmake/build_line.cmake.\n#define PICRATIO_BUILD_LINE \"@PICRATIO_BUILD_LINE@\"\n")
