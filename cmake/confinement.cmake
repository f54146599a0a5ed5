# The run's confinement (src/confinement.cpp): Landlock through the kernel's own calls, and a
# seccomp filter built with Debian's libseccomp, linked in from its static archive so that
# the command still loads only the C library and libm. `picratio_confinement` carries the
# definitions and the archive for the command's library.
#
#   PICRATIO_CONFINE=OFF          no confinement at all (the benchmark's baseline); always off
#                                 with the sanitizers and for fuzzing, whose runtimes need
#                                 what the filter forbids
#   PICRATIO_CONFINEMENT_AUDIT=ON a call the filter would refuse is written, by number, to
#                                 confinement-refusals.log in the build folder and answers
#                                 ENOSYS, and the suite's last test checks that file is empty

option(PICRATIO_CONFINE "Confine each run with Landlock and seccomp once its input is open" ON)
option(PICRATIO_CONFINEMENT_AUDIT "Record the calls the filter would refuse instead of refusing them" OFF)

set(picratio_confined OFF)
if(PICRATIO_CONFINE AND NOT PICRATIO_SANITIZE AND NOT PICRATIO_FUZZ)
  set(picratio_confined ON)
endif()

add_library(picratio_confinement INTERFACE)
if(picratio_confined)
  find_library(PICRATIO_SECCOMP_ARCHIVE NAMES libseccomp.a DOC "libseccomp's static archive")
  find_path(PICRATIO_SECCOMP_INCLUDE_DIR seccomp.h DOC "libseccomp's header")
  if(NOT PICRATIO_SECCOMP_ARCHIVE OR NOT PICRATIO_SECCOMP_INCLUDE_DIR)
    message(FATAL_ERROR "PICRATIO_CONFINE is ON, but libseccomp.a or seccomp.h was not found: install "
      "libseccomp-dev (of the target's architecture), or configure with -DPICRATIO_CONFINE=OFF.")
  endif()
  target_include_directories(picratio_confinement INTERFACE ${PICRATIO_SECCOMP_INCLUDE_DIR})
  target_link_libraries(picratio_confinement INTERFACE ${PICRATIO_SECCOMP_ARCHIVE})
  target_compile_definitions(picratio_confinement INTERFACE PICRATIO_CONFINE=1)
  if(PICRATIO_CONFINEMENT_AUDIT)
    set(picratio_audit_log ${PROJECT_BINARY_DIR}/confinement-refusals.log)
    target_compile_definitions(picratio_confinement INTERFACE PICRATIO_CONFINEMENT_AUDIT_LOG="${picratio_audit_log}")
  endif()
  message(STATUS "Confinement: Landlock and seccomp, with ${PICRATIO_SECCOMP_ARCHIVE}; audit ${PICRATIO_CONFINEMENT_AUDIT}")
else()
  target_compile_definitions(picratio_confinement INTERFACE PICRATIO_CONFINE=0)
  message(STATUS "Confinement: none")
endif()
