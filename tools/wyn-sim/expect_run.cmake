# Runs wyn-sim once and checks its exit code and output (ctest entries of
# the root CMakeLists.txt; a table there holds the cases):
#   cmake -DWYN_SIM=path -DARGS="a b" -DRC=n -DEXPECT=regex [-DREFUSED=1] -P expect_run.cmake
# REFUSED: the run must stop before any work (nothing of DriverEntry or later
# printed). FILE_BLOCKS: files the run writes may not grow past that many
# 512-byte blocks (writes beyond fail). FORBID: a regex the output must
# not match. In ARGS, @UNREADABLE@ stands for a
# file that exists but cannot be read (where the user reads every file anyway
# the case is skipped), @SCRATCH@ for a fresh file name.
separate_arguments(args UNIX_COMMAND "${ARGS}")
if(args MATCHES "@SCRATCH@")
  string(RANDOM LENGTH 8 tag)
  set(scratch "${CMAKE_CURRENT_BINARY_DIR}/wyn_sim_scratch_${tag}")
  string(REPLACE "@SCRATCH@" "${scratch}" args "${args}")
endif()
if(args MATCHES "@UNREADABLE@")
  # A name of its own: two cases running at once must not remove each
  # other's file.
  string(RANDOM LENGTH 8 tag)
  set(locked "${CMAKE_CURRENT_BINARY_DIR}/wyn_sim_unreadable_${tag}.txt")
  file(WRITE "${locked}" "query OID_GEN_SUPPORTED_LIST 0\n")
  file(CHMOD "${locked}" PERMISSIONS OWNER_WRITE)
  execute_process(COMMAND cat "${locked}" RESULT_VARIABLE readable OUTPUT_QUIET ERROR_QUIET)
  if(readable EQUAL 0)
    file(REMOVE "${locked}")
    message("SKIPPED: this user reads files without read permission")
    return()
  endif()
  string(REPLACE "@UNREADABLE@" "${locked}" args "${args}")
endif()

set(command ${WYN_SIM} ${args})
if(FILE_BLOCKS)
  # An ignored SIGXFSZ stays ignored across exec: the write fails instead.
  # (No ';' in the script: it would split the list.)
  set(command sh -c "trap '' XFSZ && ulimit -f ${FILE_BLOCKS} && exec \"$0\" \"$@\"" ${command})
endif()
execute_process(COMMAND ${command} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
foreach(f "${locked}" "${scratch}")
  if(f)
    file(REMOVE "${f}")
  endif()
endforeach()
set(all "${out}${err}")
set(problems "")
if(NOT "${rc}" STREQUAL "${RC}")
  string(APPEND problems "exit code ${rc}, expected ${RC}\n")
endif()
if(NOT all MATCHES "${EXPECT}")
  string(APPEND problems "output does not match \"${EXPECT}\"\n")
endif()
if(FORBID AND all MATCHES "${FORBID}")
  string(APPEND problems "output matches \"${FORBID}\"\n")
endif()
if(REFUSED AND all MATCHES "NDIS version reported|DriverEntry")
  string(APPEND problems "work started before the refusal\n")
endif()
if(problems)
  string(REPLACE ";" " " shown "${args}")
  message(FATAL_ERROR "wyn-sim ${shown}:\n${problems}--- stdout\n${out}\n--- stderr\n${err}")
endif()
