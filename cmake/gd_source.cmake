# libgd compiled here from Debian's own source package, of the same version as the installed
# libgd-dev, with Debian's patches applied: the default with the static codecs
# (PICRATIO_GD_FROM_SOURCE=ON). Debian's build of libgd lets the compiler fuse a multiply and
# an add into one instruction on some processors (arm64) and keeps float intermediates in the
# x87's 80 bits on i386, so gdImageCopyResampled's float arithmetic, and so the pixels of a
# copy, differ from one processor to another. Compiled here with contraction off, and on
# 32-bit x86 with SSE2 arithmetic, it gives the same bytes on every processor, and on amd64
# the same bytes as Debian's build.
#
# The source is unpacked once, by tools/fetch-sources.sh, into PICRATIO_GD_SOURCE_ROOT
# (build-deps/ beside this project's folders by default, so that the native and every cross
# build share one tree), as SOURCE-VERSION. Configuring stops, with the command to run, when
# it is missing, and when the installed libgd-dev is of another version than a tree there.
#
# Defines `picratio_gd` (the archive, from cmake/libgd) and sets picratio_gd_source_dir,
# picratio_gd_source_package and picratio_gd_source_version for the packaging.

set(PICRATIO_GD_SOURCE_ROOT ${PROJECT_SOURCE_DIR}/build-deps CACHE PATH
  "Where tools/fetch-sources.sh unpacks Debian's source of libgd")
# -O2, as Debian builds it: -O3 gives the same bytes but was no faster (a 640 x 480 and a
# 24-megapixel photo at 0.5 the same, at 2 about 3 % slower).
set(PICRATIO_GD_OPTIMISATION -O2 CACHE STRING "The optimisation flag libgd is compiled with")

option(PICRATIO_GD_ROWS_PATCH "Compile libgd with cmake/libgd/gd-rows-block.patch (a truecolor image's rows \
in one block, populated at once)" ON)
option(PICRATIO_GD_JPEG_READ_PATCH "Compile libgd's gd_jpeg.c with cmake/libgd/gd-jpeg-read.patch (its loader \
decoding straight into the rows)" ON)
option(PICRATIO_GD_JPEG_WRITE_PATCH "Compile libgd's gd_jpeg.c with cmake/libgd/gd-jpeg-write.patch (its writer \
encoding straight from the rows)" ON)
option(PICRATIO_GD_RESAMPLE_PATCH "Compile libgd's gd.c with cmake/libgd/gd-resample.patch (a faster, \
bit-exact gdImageCopyResampled)" ON)

# The installed libgd-dev of the target's architecture (cmake/installed_versions.cmake), which
# the source must match.
set(picratio_gd_dev ${picratio_gd_dev_package})
if(picratio_gd_dev_source STREQUAL "")
  message(FATAL_ERROR "PICRATIO_GD_FROM_SOURCE is ON, but dpkg knows no installed ${picratio_gd_dev}, whose "
    "version picks the libgd source to build: install it, or configure with -DPICRATIO_GD_FROM_SOURCE=OFF "
    "to link Debian's libgd.a.")
endif()
set(picratio_gd_source_package ${picratio_gd_dev_source})
set(picratio_gd_source_version ${picratio_gd_dev_source_version})
string(REGEX REPLACE "^[0-9]+:" "" picratio_gd_plain_version "${picratio_gd_source_version}")
set(picratio_gd_source_dir ${PICRATIO_GD_SOURCE_ROOT}/${picratio_gd_source_package}-${picratio_gd_plain_version})
set(picratio_gd_fetch "${PROJECT_SOURCE_DIR}/tools/fetch-sources.sh ${PICRATIO_GD_SOURCE_ROOT}")
if(NOT EXISTS ${picratio_gd_source_dir}/src/gd.h OR NOT EXISTS ${picratio_gd_source_dir}/src/CMakeLists.txt)
  file(GLOB picratio_gd_other_trees LIST_DIRECTORIES true ${PICRATIO_GD_SOURCE_ROOT}/${picratio_gd_source_package}-*)
  string(CONCAT picratio_gd_why "Debian's source of ${picratio_gd_source_package} ${picratio_gd_source_version}, "
    "the installed ${picratio_gd_dev}'s version, is not unpacked in ${PICRATIO_GD_SOURCE_ROOT}")
  if(picratio_gd_other_trees)
    list(JOIN picratio_gd_other_trees ", " picratio_gd_other_trees)
    string(APPEND picratio_gd_why ", which holds another version's (${picratio_gd_other_trees}): "
      "libgd-dev has changed since it was fetched")
  endif()
  message(FATAL_ERROR "PICRATIO_GD_FROM_SOURCE is ON (libgd compiled here, for the same pixels on every "
    "processor), but ${picratio_gd_why}. Fetch it, at the installed version, with\n"
    "  ${picratio_gd_fetch}\n"
    "and configure again, or configure with -DPICRATIO_GD_FROM_SOURCE=OFF to link Debian's libgd.a.")
endif()
message(STATUS "libgd: compiled from Debian's ${picratio_gd_source_package} ${picratio_gd_source_version}, "
  "${picratio_gd_source_dir}")

add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/libgd ${CMAKE_BINARY_DIR}/libgd)
