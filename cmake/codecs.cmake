# How the command gets libgd and libjpeg. Everything built here links `picratio_codecs`, so
# that the command, the tests, the sample drawer, the benchmark and the fuzz targets all use
# the same codec code:
#
#   PICRATIO_STATIC_CODECS=ON (the default): both from their static archives, libgd.a and
#     libjpeg.a, plus libm. The command then loads only the C library and libm at start-up
#     instead of the fifty-odd that libgd's shared library brings (PNG, TIFF, WebP, AVIF, HEIF,
#     fontconfig, X11...), none of which it calls. One copy of libjpeg serves libgd and the
#     command's own libjpeg calls.
#   PICRATIO_STATIC_CODECS=OFF: the shared libraries, libgd through pkg-config and libjpeg
#     through CMake's FindJPEG.
#
# `picratio_codecs_shared` is always the shared pair, and `picratio_codecs_static` the
# archives when they are found; the tests build the command both ways to show that the link
# changes no output byte.
#
# The archives are looked for in the target's library folders (pkg-config's libdir for gdlib
# first, then CMake's usual search, which follows CMAKE_LIBRARY_ARCHITECTURE and the
# toolchain's find root in a cross build), never at a fixed path.

option(PICRATIO_STATIC_CODECS "Link libgd and libjpeg from their static archives" ON)

if(NOT TARGET PkgConfig::GD)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(GD REQUIRED IMPORTED_TARGET gdlib)
endif()
find_package(JPEG REQUIRED)

add_library(picratio_codecs_shared INTERFACE)
target_link_libraries(picratio_codecs_shared INTERFACE PkgConfig::GD JPEG::JPEG)

find_library(PICRATIO_GD_ARCHIVE NAMES libgd.a HINTS ${GD_LIBDIR} DOC "libgd's static archive")
find_library(PICRATIO_JPEG_ARCHIVE NAMES libjpeg.a HINTS ${GD_LIBDIR} DOC "libjpeg's static archive")

if(PICRATIO_GD_ARCHIVE AND PICRATIO_JPEG_ARCHIVE)
  add_library(picratio_codecs_static INTERFACE)
  # libgd.a before libjpeg.a, since the linker takes from an archive only what is already
  # wanted; libm last, for libgd's resampling.
  target_link_libraries(picratio_codecs_static INTERFACE ${PICRATIO_GD_ARCHIVE} ${PICRATIO_JPEG_ARCHIVE} m)
  target_include_directories(picratio_codecs_static INTERFACE ${GD_INCLUDE_DIRS} ${JPEG_INCLUDE_DIRS})
  target_compile_options(picratio_codecs_static INTERFACE ${GD_CFLAGS_OTHER})
endif()

add_library(picratio_codecs INTERFACE)
set(picratio_archive_variables PICRATIO_GD_ARCHIVE PICRATIO_JPEG_ARCHIVE)
set(picratio_archive_files libgd.a libjpeg.a)
set(picratio_archive_packages libgd-dev libjpeg62-turbo-dev)
if(PICRATIO_STATIC_CODECS)
  foreach(archive file package IN ZIP_LISTS picratio_archive_variables picratio_archive_files picratio_archive_packages)
    if(NOT ${archive})
      message(FATAL_ERROR "PICRATIO_STATIC_CODECS is ON, but ${file} was not found (looked in "
        "${GD_LIBDIR} and the usual library folders). Install ${package}, which ships it, set "
        "${archive} to its path, or configure with -DPICRATIO_STATIC_CODECS=OFF to link the "
        "shared libraries.")
    endif()
  endforeach()
  target_link_libraries(picratio_codecs INTERFACE picratio_codecs_static)
  message(STATUS "Codecs: static, ${PICRATIO_GD_ARCHIVE} and ${PICRATIO_JPEG_ARCHIVE}")
else()
  target_link_libraries(picratio_codecs INTERFACE picratio_codecs_shared)
  message(STATUS "Codecs: shared libraries")
endif()
