# Run by CPack once the Debian package is made: adds the control field Static-Built-Using
# (CPACK_PICRATIO_STATIC_BUILT_USING: the source packages linked in, with their versions),
# which CPack does not write, just before Description, by unpacking the package with
# dpkg-deb and building it again from the same tree, owned by root as CPack makes it.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  set(tree ${deb}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb -R ${deb} ${tree} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-deb could not unpack ${deb}")
  endif()
  file(READ ${tree}/DEBIAN/control control)
  string(REGEX REPLACE "\nStatic-Built-Using:[^\n]*" "" control "${control}")
  string(REPLACE "\nDescription:" "\nStatic-Built-Using: ${CPACK_PICRATIO_STATIC_BUILT_USING}\nDescription:"
    control "${control}")
  file(WRITE ${tree}/DEBIAN/control "${control}")
  execute_process(COMMAND dpkg-deb --root-owner-group -b ${tree} ${deb} OUTPUT_QUIET RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-deb could not build ${deb} again")
  endif()
  file(REMOVE_RECURSE ${tree})
endforeach()
