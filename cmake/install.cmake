# What `cmake --install` puts in place, and the Debian package with it (cmake/deb_package.cmake):
# the command, its manual page gzipped (gzip -9n: no name, no time stamp, so the same page
# gives the same bytes), and in share/doc/picratio the changelog in Debian's format and the
# batch recipes (docs/batch.md, which the manual page points to), gzipped the same way, and the
# copyright file that cmake/deb_package.cmake writes.
#
# Configuring stops when the changelog's newest entry or the manual page's .TH line names
# another version than the project's, so that neither can be released stale.

set(picratio_packaging_dir ${PROJECT_BINARY_DIR}/packaging)

file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog picratio_changelog_top LIMIT_COUNT 1)
if(NOT picratio_changelog_top MATCHES "^picratio \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog starts with \"${picratio_changelog_top}\": its newest entry "
    "must be for picratio ${PROJECT_VERSION}, the version in CMakeLists.txt")
endif()
file(STRINGS ${PROJECT_SOURCE_DIR}/man/picratio.1 picratio_manual_title REGEX "^\\.TH " LIMIT_COUNT 1)
if(NOT picratio_manual_title MATCHES "^\\.TH [^ ]+ 1 [^ ]+ \"picratio ${PROJECT_VERSION}\"")
  message(FATAL_ERROR "man/picratio.1's title line is \"${picratio_manual_title}\": it must name "
    "\"picratio ${PROJECT_VERSION}\", the version in CMakeLists.txt")
endif()

foreach(picratio_source IN ITEMS man/picratio.1 packaging/changelog docs/batch.md)
  get_filename_component(picratio_name ${picratio_source} NAME)
  add_custom_command(OUTPUT ${picratio_packaging_dir}/${picratio_name}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${picratio_packaging_dir}
    COMMAND sh -c "gzip -9n < \"$1\" > \"$2\"" sh ${PROJECT_SOURCE_DIR}/${picratio_source}
      ${picratio_packaging_dir}/${picratio_name}.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/${picratio_source}
    VERBATIM)
endforeach()
add_custom_target(picratio_gzipped_docs ALL
  DEPENDS ${picratio_packaging_dir}/picratio.1.gz ${picratio_packaging_dir}/changelog.gz
    ${picratio_packaging_dir}/batch.md.gz)

install(TARGETS picratio RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${picratio_packaging_dir}/picratio.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${picratio_packaging_dir}/copyright ${picratio_packaging_dir}/changelog.gz
  ${picratio_packaging_dir}/batch.md.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
