# The Debian package, made from what cmake/install.cmake installs:
#
#   cmake --build build --target package    # writes build/picratio_VERSION_ARCH.deb
#
# and the copyright file that both install, in Debian's machine-readable format. With the
# static codecs that file also carries libgd's and libjpeg-turbo's copyright and licence
# paragraphs, taken from the copyright files that Debian ships with them, and names the
# versions linked in: their licences ask for their notices to go with the binary, wherever it
# is installed. tests/package_test.sh checks the package (label `package`).

# Where the package's users report bugs (the manual's REPORTING BUGS sends them here): whoever
# builds the package for others gives their name and address, "Name <address>"; without one,
# the package names its builder in words rather than an address nobody reads.
set(PICRATIO_MAINTAINER "whoever built this package (no address given)"
  CACHE STRING "The Debian package's Maintainer, and the copyright file's contact: Name <address>")

set(picratio_copyright_inputs ${PROJECT_SOURCE_DIR}/packaging/copyright.pl ${PROJECT_SOURCE_DIR}/LICENSE)
set(picratio_copyright_libraries "")
if(PICRATIO_STATIC_CODECS)
  set(PICRATIO_GD_COPYRIGHT /usr/share/doc/libgd3/copyright CACHE FILEPATH
    "libgd's copyright file, whose notices go with the static command")
  set(PICRATIO_JPEG_COPYRIGHT /usr/share/doc/libjpeg62-turbo/copyright CACHE FILEPATH
    "libjpeg-turbo's copyright file, whose notices go with the static command")
  # Each library's name, the -dev package its archive comes from, pkg-config's version for
  # when dpkg knows none, and its copyright file. The version is asked of dpkg when the file
  # is written, which is again whenever an archive changes, as after an upgrade.
  set(picratio_codec_names libgd libjpeg-turbo)
  set(picratio_codec_packages libgd-dev libjpeg62-turbo-dev)
  set(picratio_codec_fallbacks "${GD_VERSION}" "${PICRATIO_JPEG_PC_VERSION}")
  set(picratio_codec_copyrights "${PICRATIO_GD_COPYRIGHT}" "${PICRATIO_JPEG_COPYRIGHT}")
  if(picratio_jpeg_from_source)  # libjpeg-turbo compiled here, with this project's patch: its source's file
    set(picratio_codec_packages libgd-dev source+patch:${picratio_jpeg_source_package})
    set(picratio_codec_fallbacks "${GD_VERSION}" "${picratio_jpeg_source_version}")
    set(picratio_codec_copyrights "${PICRATIO_GD_COPYRIGHT}" "${picratio_jpeg_source_dir}/debian/copyright")
  endif()
  if(picratio_gd_from_source)  # libgd compiled here: its source's own copyright file
    set(picratio_gd_source_kind source)
    if(PICRATIO_GD_RESAMPLE_PATCH)  # and this project's patch to its gd.c
      set(picratio_gd_source_kind source+patch)
    endif()
    list(GET picratio_codec_packages 1 picratio_jpeg_kind)
    set(picratio_codec_packages ${picratio_gd_source_kind}:${picratio_gd_source_package} ${picratio_jpeg_kind})
    list(GET picratio_codec_fallbacks 1 picratio_jpeg_fallback)
    set(picratio_codec_fallbacks "${picratio_gd_source_version}" "${picratio_jpeg_fallback}")
    list(GET picratio_codec_copyrights 1 picratio_jpeg_copyright)
    set(picratio_codec_copyrights "${picratio_gd_source_dir}/debian/copyright" "${picratio_jpeg_copyright}")
  endif()
  foreach(picratio_name picratio_package picratio_fallback picratio_copyright
    IN ZIP_LISTS picratio_codec_names picratio_codec_packages picratio_codec_fallbacks picratio_codec_copyrights)
    if(NOT EXISTS "${picratio_copyright}")
      message(FATAL_ERROR "PICRATIO_STATIC_CODECS is ON, but ${picratio_name}'s copyright file "
        "${picratio_copyright}, whose notices must go with the command, is missing: install "
        "${picratio_package}, or point PICRATIO_GD_COPYRIGHT / PICRATIO_JPEG_COPYRIGHT at it.")
    endif()
    if(picratio_deb_arch AND NOT picratio_package MATCHES "^source(\\+patch)?:")
      string(APPEND picratio_package :${picratio_deb_arch})
    endif()
    if(picratio_fallback STREQUAL "")
      set(picratio_fallback "(version unknown)")
    endif()
    list(APPEND picratio_copyright_libraries
      ${picratio_name} ${picratio_package} ${picratio_fallback} ${picratio_copyright})
    list(APPEND picratio_copyright_inputs ${picratio_copyright})
  endforeach()
  if(NOT picratio_gd_from_source)
    list(APPEND picratio_copyright_inputs ${PICRATIO_GD_ARCHIVE})
  endif()
  if(NOT picratio_jpeg_from_source)
    list(APPEND picratio_copyright_inputs ${PICRATIO_JPEG_ARCHIVE})
  endif()
endif()

add_custom_command(OUTPUT ${picratio_packaging_dir}/copyright
  COMMAND ${CMAKE_COMMAND} -E make_directory ${picratio_packaging_dir}
  COMMAND perl ${PROJECT_SOURCE_DIR}/packaging/copyright.pl ${picratio_packaging_dir}/copyright
    ${PROJECT_SOURCE_DIR}/LICENSE ${PICRATIO_MAINTAINER} ${picratio_copyright_libraries}
  DEPENDS ${picratio_copyright_inputs}
  COMMENT "Writing the copyright file"
  VERBATIM)
add_custom_target(picratio_copyright ALL DEPENDS ${picratio_packaging_dir}/copyright)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME picratio)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the picratio developers")
set(CPACK_PACKAGE_CONTACT ${PICRATIO_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
if(picratio_deb_arch)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${picratio_deb_arch})
endif()
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${PICRATIO_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
if(PICRATIO_STATIC_CODECS AND picratio_gd_from_source)
  set(picratio_link_note "\n\nlibgd, compiled from Debian's source package ${picratio_gd_source_package} ${picratio_gd_source_version}\nso that the pixels are the same on every processor, and libjpeg-turbo are\nlinked in statically, so a fix to either in Debian reaches picratio only when\nthe package is rebuilt.")
elseif(PICRATIO_STATIC_CODECS)
  set(picratio_link_note "\n\nlibgd and libjpeg-turbo are linked in statically, so a fix to either in Debian\nreaches picratio only when the package is rebuilt.")
else()
  set(picratio_link_note "")
endif()
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "write a scaled copy of a JPEG picture")
set(CPACK_PACKAGE_DESCRIPTION "picratio IN.jpg OUT.jpg RATIO decodes a JPEG picture, scales it by RATIO on
both axes by area averaging, each new pixel being the mean of the source
pixels under it, and writes the copy as a baseline JPEG at the JPEG library's
default quality.

The size of the copy follows one exact rule, computed with a 64-bit
significand in integer arithmetic, so that the same ratio gives the same size
on every machine. An existing output file is left untouched unless the scaled
picture is ready to be written. The EXIF orientation and an RGB colour profile
are carried into the copy; all other metadata is dropped.${picratio_link_note}")
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/stage.cmake)
set(CPACK_PICRATIO_OBJCOPY ${CMAKE_OBJCOPY})
set(CPACK_PICRATIO_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_PICRATIO_STATIC_CODECS ${PICRATIO_STATIC_CODECS})
# The source packages whose code is linked in, with their versions, in the control field
# Static-Built-Using, for the tools that track statically linked code. CPack has no field
# of its name, so packaging/built_using.cmake adds it to the package once it is made.
# libgd and libjpeg-turbo compiled here are the sources of the installed libgd-dev's and
# libjpeg62-turbo-dev's versions (cmake/gd_source.cmake and cmake/libjpeg check it), so the
# installed packages name both sources either way.
if(PICRATIO_STATIC_CODECS)
  set(picratio_built_using "")
  foreach(picratio_dev IN ITEMS picratio_gd_dev picratio_jpeg_dev)
    if(${picratio_dev}_source STREQUAL "")
      message(FATAL_ERROR "dpkg knows no installed ${${picratio_dev}_package}, whose source package the Debian "
        "package's Static-Built-Using field must name")
    endif()
    list(APPEND picratio_built_using "${${picratio_dev}_source} (= ${${picratio_dev}_source_version})")
  endforeach()
  list(JOIN picratio_built_using ", " CPACK_PICRATIO_STATIC_BUILT_USING)
  set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/built_using.cmake)
endif()
include(CPack)
