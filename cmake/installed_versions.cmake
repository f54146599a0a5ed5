# What dpkg says about the target: its architecture's Debian name, and the installed codec
# packages the build links, asked once here for the codecs' version check, the usage
# message's build line and the package.
#
#   picratio_deb_arch    the build machine's architecture, or in a cross build the one that
#                        owns the target's multiarch library folder; empty without dpkg
#   picratio_gd_dev_*    libgd-dev of that architecture, and
#   picratio_jpeg_dev_*  libjpeg62-turbo-dev: `package` (the name dpkg knows it by, with
#                        its architecture), `version`, `source` and `source_version` (the
#                        source package it was built from); empty where dpkg knows none
#
# CMake runs again whenever dpkg reinstalls either package (it rewrites the package's file
# list), so that a build after an upgrade sees the new versions.
if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE)
  execute_process(COMMAND dpkg-architecture -t${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
    OUTPUT_VARIABLE picratio_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
else()
  execute_process(COMMAND dpkg --print-architecture
    OUTPUT_VARIABLE picratio_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()

function(picratio_installed_package prefix package)
  set(list_files /var/lib/dpkg/info/${package}.list)
  if(picratio_deb_arch)
    set(package ${package}:${picratio_deb_arch})
    list(PREPEND list_files /var/lib/dpkg/info/${package}.list)
  endif()
  execute_process(COMMAND dpkg-query -W "-f=\${Version} \${source:Package} \${source:Version}" ${package}
    OUTPUT_VARIABLE query RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  set(version "")
  set(source "")
  set(source_version "")
  if(status EQUAL 0 AND query MATCHES "^([^ ]+) ([^ ]+) ([^ ]+)$")
    set(version "${CMAKE_MATCH_1}")
    set(source "${CMAKE_MATCH_2}")
    set(source_version "${CMAKE_MATCH_3}")
  endif()
  foreach(field IN ITEMS version source source_version)
    set(${prefix}_${field} "${${field}}" PARENT_SCOPE)
  endforeach()
  set(${prefix}_package ${package} PARENT_SCOPE)
  # A package of only one architecture names its list without it.
  foreach(list_file IN LISTS list_files)
    if(EXISTS ${list_file})
      set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list_file})
      break()
    endif()
  endforeach()
endfunction()

picratio_installed_package(picratio_gd_dev libgd-dev)
picratio_installed_package(picratio_jpeg_dev libjpeg62-turbo-dev)
