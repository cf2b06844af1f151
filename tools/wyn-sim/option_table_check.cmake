# The runner's runs against its options: which run takes which option is
# written down here, apart from the runner's own table, and checked both
# ways without running any job:
#   - the runs --help gives each option are the runs below;
#   - every option given to a run that does not take it, and every two runs
#     at once, end the runner with status 2 and a reason before any work
#     (nothing of DriverEntry printed, no file created).
# That a taken option works is for the runs' own tests. A refusal costs
# milliseconds: a run that starts instead is cut off and reported.
#   cmake -DWYN_SIM=path -DSAMPLE=oid-script -DSCRATCH=dir -P option_table_check.cmake
cmake_minimum_required(VERSION 3.24)
file(MAKE_DIRECTORY "${SCRATCH}")
set(registry "${SCRATCH}/registry.txt")
file(WRITE "${registry}" "periodicScanEnable = 1\n")

# Each run: its name, as the runner names it, and its arguments.
set(run_names "the main job" --layers --oid-script --recovery --power-save --tessel-map --soft-ap --amp --wifi-direct)
set(run_args "" --layers "--oid-script ${SAMPLE}" --recovery --power-save "--tessel-map 0" --soft-ap --amp --wifi-direct)
# Each option: its arguments (FILE stands for a fresh file name) and the
# runs that take it (by their place above; "all" for every run).
set(options
  "--tessel|0"
  "--ndis-version 6001E|all"
  "--registry REGISTRY|all"
  "--pcap-usb FILE|all"
  "--pcap-air FILE|0 1 3 4 6 7 8"
  "--pktlog FILE|0"
  "--spectral FILE|0"
  "--bcd-device 0108|1"
  "--regdomain 60|1"
  "--eeprom-layout 1|1"
  "--fail-at 11|1"
  "--verbose|all")

set(problems "")
execute_process(COMMAND ${WYN_SIM} --help RESULT_VARIABLE rc OUTPUT_VARIABLE help)
if(NOT rc EQUAL 0)
  string(APPEND problems "--help: exit status ${rc}\n")
endif()
set(refused 0)
foreach(row IN LISTS options)
  string(REPLACE "|" ";" parts "${row}")
  list(GET parts 0 args)
  list(GET parts 1 takers)
  separate_arguments(args UNIX_COMMAND "${args}")
  list(GET args 0 name)
  # What --help says: the bracket after the option's entry, its lines joined.
  string(FIND "${help}" "\n  ${name} " at)
  set(said "")
  if(at GREATER -1)
    string(SUBSTRING "${help}" ${at} -1 rest)
    string(FIND "${rest}" "[" open)
    string(FIND "${rest}" "]" close)
    if(open GREATER -1 AND close GREATER open)
      math(EXPR from "${open} + 1")
      math(EXPR n "${close} - ${from}")
      string(SUBSTRING "${rest}" ${from} ${n} said)
      string(REGEX REPLACE "\n *" " " said "${said}")
    endif()
  endif()
  if(takers STREQUAL "all")
    set(want "every run")
    set(takers 0 1 2 3 4 5 6 7 8)
  else()
    separate_arguments(takers UNIX_COMMAND "${takers}")
    set(want "")
    foreach(k IN LISTS takers)
      list(GET run_names ${k} r)
      if(want STREQUAL "")
        set(want "${r}")
      else()
        string(APPEND want ", ${r}")
      endif()
    endforeach()
  endif()
  if(NOT said STREQUAL want)
    string(APPEND problems "${name}: --help says it is taken by [${said}], expected [${want}]\n")
  endif()
  foreach(k RANGE 8)
    list(FIND takers ${k} taken)
    if(taken GREATER -1)
      continue()
    endif()
    list(GET run_args ${k} ra)
    separate_arguments(ra UNIX_COMMAND "${ra}")
    set(file "${SCRATCH}/run${k}${name}")
    string(REPLACE "FILE" "${file}" given "${args}")
    string(REPLACE "REGISTRY" "${registry}" given "${given}")
    execute_process(COMMAND ${WYN_SIM} ${ra} ${given} TIMEOUT 20 RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    list(GET run_names ${k} rn)
    string(REPLACE ";" " " shown "${ra};${given}")
    if(NOT rc EQUAL 2 OR NOT err MATCHES "wyn-sim: ${name}[^\n]*: not taken by" OR out MATCHES "DriverEntry"
       OR EXISTS "${file}")
      string(APPEND problems "wyn-sim ${shown}: exit status ${rc}, expected 2 before any work:\n${err}")
    endif()
    math(EXPR refused "${refused} + 1")
  endforeach()
endforeach()
# Two runs at once.
foreach(i RANGE 1 8)
  foreach(j RANGE 1 8)
    if(j EQUAL i)
      continue()
    endif()
    list(GET run_args ${i} a)
    list(GET run_args ${j} b)
    separate_arguments(both UNIX_COMMAND "${a} ${b}")
    execute_process(COMMAND ${WYN_SIM} ${both} TIMEOUT 20 RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 2 OR NOT err MATCHES "is a run of its own" OR out MATCHES "DriverEntry")
      string(REPLACE ";" " " shown "${both}")
      string(APPEND problems "wyn-sim ${shown}: exit status ${rc}, expected 2 before any work:\n${err}")
    endif()
    math(EXPR refused "${refused} + 1")
  endforeach()
endforeach()
file(REMOVE_RECURSE "${SCRATCH}")
if(problems)
  message(FATAL_ERROR "${problems}")
endif()
message("${refused} refusals checked")
