# The run's confinement (src/confinement.cpp): Landlock and a seccomp filter, both through
# the kernel's own calls, so that it needs no library.
#
#   PICRATIO_CONFINE=OFF          no confinement at all (the benchmark's baseline); always off
#                                 with the sanitizers and for fuzzing, whose runtimes need
#                                 what the filter forbids
#   PICRATIO_CONFINEMENT_AUDIT=ON a call the filter would refuse is written, by number, to
#                                 confinement-refusals.log in the build folder and answers
#                                 ENOSYS; the suite's last test checks that nothing was
#                                 written there

option(PICRATIO_CONFINE "Confine each run with Landlock and seccomp once its input is open" ON)
option(PICRATIO_CONFINEMENT_AUDIT "Record the calls the filter would refuse instead of refusing them" OFF)

set(picratio_confined OFF)
if(PICRATIO_CONFINE AND NOT PICRATIO_SANITIZE AND NOT PICRATIO_FUZZ)
  set(picratio_confined ON)
endif()
set(picratio_audit_log "")
if(picratio_confined AND PICRATIO_CONFINEMENT_AUDIT)
  set(picratio_audit_log ${PROJECT_BINARY_DIR}/confinement-refusals.log)
endif()

# A run under valgrind leaves the confinement out (valgrind can't run its own calls under the
# filter), which it learns from valgrind's client request, a no-op on a real processor.
if(picratio_confined)
  include(CheckIncludeFileCXX)
  check_include_file_cxx(valgrind/valgrind.h picratio_have_valgrind_header)
  if(NOT picratio_have_valgrind_header)
    # Asked again at the next configure, once the package is installed.
    unset(picratio_have_valgrind_header CACHE)
    message(FATAL_ERROR "The confinement needs valgrind's header valgrind/valgrind.h (apt-get install valgrind), "
      "or configure with -DPICRATIO_CONFINE=OFF")
  endif()
endif()

add_library(picratio_confinement INTERFACE)
target_compile_definitions(picratio_confinement INTERFACE PICRATIO_CONFINE=$<BOOL:${picratio_confined}>
  $<$<BOOL:${picratio_audit_log}>:PICRATIO_CONFINEMENT_AUDIT_LOG="${picratio_audit_log}">)
if(picratio_audit_log)
  message(STATUS "Confinement: Landlock and seccomp, refusals recorded in ${picratio_audit_log}")
elseif(picratio_confined)
  message(STATUS "Confinement: Landlock and seccomp")
else()
  message(STATUS "Confinement: none")
endif()
