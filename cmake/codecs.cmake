# How the command gets libgd and libjpeg. Everything built here links `picratio_codecs`, so
# that the command, the tests, the sample drawer, the benchmark and the fuzz targets all use
# the same codec code:
#
#   PICRATIO_STATIC_CODECS=ON (the default): both from their static archives, libgd.a and
#     libjpeg.a, plus libm, each compiled here from Debian's source by default. The command
#     then loads only the C library and libm at start-up instead of the fifty-odd that libgd's
#     shared library brings (PNG, TIFF, WebP, AVIF, HEIF, fontconfig, X11...), none of which
#     it calls. One copy of libjpeg serves libgd and the command's own libjpeg calls.
#   PICRATIO_STATIC_CODECS=OFF: the shared libraries, libgd through pkg-config and libjpeg
#     through CMake's FindJPEG.
#
# `picratio_codecs_shared` is always the shared pair, and `picratio_codecs_static` Debian's
# two archives when they are found; the tests build the command both ways to show that the
# link changes no output byte (and, with libjpeg-turbo compiled here, that the corpus decodes
# as with Debian's library).
#
# The archives are looked for in the target's library folders (pkg-config's libdir for gdlib
# first, then CMake's usual search, which follows CMAKE_LIBRARY_ARCHITECTURE and the
# toolchain's find root in a cross build), never at a fixed path.

option(PICRATIO_STATIC_CODECS "Link libgd and libjpeg from their static archives" ON)
# With the static codecs, libgd compiled here from Debian's source instead of Debian's
# libgd.a, for the same pixels on every processor: see cmake/gd_source.cmake.
option(PICRATIO_GD_FROM_SOURCE "Compile libgd from Debian's source package (with the static codecs)" ON)
# With the static codecs, libjpeg-turbo compiled here from Debian's source, with a guarded
# IDCT, instead of Debian's libjpeg.a, for the same samples on every processor from damaged
# and crafted pictures too: see cmake/libjpeg.
option(PICRATIO_JPEG_FROM_SOURCE "Compile libjpeg-turbo from Debian's source package, with a guarded IDCT \
(with the static codecs)" ON)
set(PICRATIO_JPEG_SOURCE_ROOT ${PROJECT_SOURCE_DIR}/build-deps CACHE PATH
  "Where tools/fetch-sources.sh unpacks Debian's source of libjpeg-turbo")

if(NOT TARGET PkgConfig::GD)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(GD REQUIRED IMPORTED_TARGET gdlib)
endif()
find_package(JPEG REQUIRED)
pkg_check_modules(PICRATIO_JPEG_PC QUIET libjpeg)  # its version, where dpkg knows none

add_library(picratio_codecs_shared INTERFACE)
target_link_libraries(picratio_codecs_shared INTERFACE PkgConfig::GD JPEG::JPEG)

find_library(PICRATIO_GD_ARCHIVE NAMES libgd.a HINTS ${GD_LIBDIR} DOC "libgd's static archive")
find_library(PICRATIO_JPEG_ARCHIVE NAMES libjpeg.a HINTS ${GD_LIBDIR} DOC "libjpeg's static archive")
set(picratio_archive_variables PICRATIO_GD_ARCHIVE PICRATIO_JPEG_ARCHIVE)
set(picratio_archive_files libgd.a libjpeg.a)
set(picratio_archive_packages libgd-dev libjpeg62-turbo-dev)
set(picratio_from_source PICRATIO_GD_FROM_SOURCE PICRATIO_JPEG_FROM_SOURCE)

if(PICRATIO_GD_ARCHIVE AND PICRATIO_JPEG_ARCHIVE)
  add_library(picratio_codecs_static INTERFACE)
  # libgd.a before libjpeg.a, since the linker takes from an archive only what is already
  # wanted; libm last, for libgd's resampling.
  target_link_libraries(picratio_codecs_static INTERFACE ${PICRATIO_GD_ARCHIVE} ${PICRATIO_JPEG_ARCHIVE} m)
  target_include_directories(picratio_codecs_static INTERFACE ${GD_INCLUDE_DIRS} ${JPEG_INCLUDE_DIRS})
  target_compile_options(picratio_codecs_static INTERFACE ${GD_CFLAGS_OTHER})
endif()

# The archives the static codecs need from Debian: libgd.a unless libgd is compiled here,
# libjpeg.a unless libjpeg-turbo is.
set(picratio_gd_from_source OFF)
set(picratio_jpeg_from_source OFF)
if(PICRATIO_STATIC_CODECS)
  set(picratio_gd_from_source ${PICRATIO_GD_FROM_SOURCE})
  set(picratio_jpeg_from_source ${PICRATIO_JPEG_FROM_SOURCE})
  foreach(archive file package compiled IN ZIP_LISTS picratio_archive_variables picratio_archive_files
      picratio_archive_packages picratio_from_source)
    if(NOT ${archive} AND NOT ${compiled})
      message(FATAL_ERROR "PICRATIO_STATIC_CODECS is ON, but ${file} was not found (looked in "
        "${GD_LIBDIR} and the usual library folders). Install ${package}, which ships it, set "
        "${archive} to its path, or configure with -DPICRATIO_STATIC_CODECS=OFF to link the "
        "shared libraries.")
    endif()
  endforeach()
endif()

# The static codecs' libjpeg, `picratio_jpeg`: its archive and the headers that the command
# and libgd compiled here compile against. Compiled here (cmake/libjpeg), or Debian's.
if(picratio_jpeg_from_source)
  enable_language(C)
  add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/libjpeg ${CMAKE_BINARY_DIR}/libjpeg)
  set(picratio_jpeg_linked "libjpeg-turbo compiled here")
elseif(PICRATIO_STATIC_CODECS)
  add_library(picratio_jpeg INTERFACE)
  target_link_libraries(picratio_jpeg INTERFACE ${PICRATIO_JPEG_ARCHIVE})
  target_include_directories(picratio_jpeg INTERFACE ${JPEG_INCLUDE_DIRS})
  set(picratio_jpeg_linked ${PICRATIO_JPEG_ARCHIVE})
endif()

add_library(picratio_codecs INTERFACE)
if(picratio_gd_from_source)
  # libgd from source: its archive and headers, then libjpeg's.
  enable_language(C)
  include(${CMAKE_CURRENT_LIST_DIR}/gd_source.cmake)
  add_library(picratio_codecs_gd_source INTERFACE)
  target_link_libraries(picratio_codecs_gd_source INTERFACE picratio_gd picratio_jpeg m)
  target_link_libraries(picratio_codecs INTERFACE picratio_codecs_gd_source)
  message(STATUS "Codecs: static, libgd compiled here and ${picratio_jpeg_linked}")
elseif(PICRATIO_STATIC_CODECS)
  # Debian's libgd.a, then the libjpeg chosen above.
  add_library(picratio_codecs_debian_gd INTERFACE)
  target_link_libraries(picratio_codecs_debian_gd INTERFACE ${PICRATIO_GD_ARCHIVE} picratio_jpeg m)
  target_include_directories(picratio_codecs_debian_gd INTERFACE ${GD_INCLUDE_DIRS})
  target_compile_options(picratio_codecs_debian_gd INTERFACE ${GD_CFLAGS_OTHER})
  target_link_libraries(picratio_codecs INTERFACE picratio_codecs_debian_gd)
  message(STATUS "Codecs: static, ${PICRATIO_GD_ARCHIVE} and ${picratio_jpeg_linked}")
else()
  target_link_libraries(picratio_codecs INTERFACE picratio_codecs_shared)
  message(STATUS "Codecs: shared libraries")
endif()
