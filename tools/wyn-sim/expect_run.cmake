# Runs wyn-sim once and checks its exit code and output (ctest entries of
# the root CMakeLists.txt; a table there holds the cases):
#   cmake -DWYN_SIM=path -DARGS="a b" -DRC=n -DEXPECT=regex [-DREFUSED=1] -P expect_run.cmake
# REFUSED: the run must stop before any work (nothing of DriverEntry or later
# printed). In ARGS, @UNREADABLE@ stands for a file that exists but cannot be
# read; where the user reads every file anyway the case is skipped.
separate_arguments(args UNIX_COMMAND "${ARGS}")
if(args MATCHES "@UNREADABLE@")
  set(locked "${CMAKE_CURRENT_BINARY_DIR}/wyn_sim_unreadable_${RC}.txt")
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

execute_process(COMMAND ${WYN_SIM} ${args} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(locked)
  file(REMOVE "${locked}")
endif()
set(all "${out}${err}")
set(problems "")
if(NOT "${rc}" STREQUAL "${RC}")
  string(APPEND problems "exit code ${rc}, expected ${RC}\n")
endif()
if(NOT all MATCHES "${EXPECT}")
  string(APPEND problems "output does not match \"${EXPECT}\"\n")
endif()
if(REFUSED AND all MATCHES "NDIS version reported|DriverEntry")
  string(APPEND problems "work started before the refusal\n")
endif()
if(problems)
  string(REPLACE ";" " " shown "${args}")
  message(FATAL_ERROR "wyn-sim ${shown}:\n${problems}--- stdout\n${out}\n--- stderr\n${err}")
endif()
