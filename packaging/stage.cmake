# Run by CPack on the staged tree of the Debian package, just before it is packed: the steps
# that concern the package only, not `cmake --install`.
set(root "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")

# CPack has stripped the command; like Debian's own packaging tools, also drop the
# compilers' identification notes, of no use in an installed binary.
execute_process(COMMAND ${CPACK_PICRATIO_OBJCOPY} --remove-section=.comment --remove-section=.note
  ${root}/bin/picratio RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${CPACK_PICRATIO_OBJCOPY} could not drop the notes of ${root}/bin/picratio")
endif()

# lintian's errors that are the intended result: with the codecs linked in, embedded-library;
# in every build, a Maintainer named in words when none was given.
file(READ ${CPACK_PICRATIO_SOURCE_DIR}/packaging/lintian-overrides overrides)
if(NOT CPACK_PICRATIO_STATIC_CODECS)
  string(REGEX REPLACE "picratio: embedded-library [^\n]*\n" "" overrides "${overrides}")
endif()
file(MAKE_DIRECTORY ${root}/share/lintian/overrides)
file(WRITE ${root}/share/lintian/overrides/picratio "${overrides}")
file(CHMOD ${root}/share/lintian/overrides/picratio PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# Every folder 0755, whatever the umask of the build was (installed files have their modes).
file(GLOB_RECURSE entries LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(entry IN LISTS entries)
  if(IS_DIRECTORY ${entry} AND NOT IS_SYMLINK ${entry})
    file(CHMOD ${entry} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
