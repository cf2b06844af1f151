# How many frames of an air capture a display filter passes: one line each
# as tshark prints them. Further arguments go to tshark as they stand (keys
# to decrypt with, -V for what only the whole tree shows). Needs TSHARK and
# PCAP.
#   include(tshark_count.cmake)
#   tshark_count(var filter [tshark arguments...])
function(tshark_count var filter)
  execute_process(COMMAND ${TSHARK} -n -r ${PCAP} ${ARGN} -Y "${filter}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "tshark could not read ${PCAP} (${rc}):\n${err}")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${out}")
  list(LENGTH lines n)
  set(${var} ${n} PARENT_SCOPE)
endfunction()
