# The beacons of one network in an air capture: at least `count` of them,
# one at each target beacon time (a TSF that is a multiple of the interval)
# of its BSSID, late by no more than the medium kept it waiting (under a
# quarter of the interval), the TSF it carries rising exactly as the time
# it went out. Appends what is wrong to `problems_var`; the number
# seen goes to `count_var`. Needs TSHARK and PCAP.
#   include(beacon_check.cmake)
#   check_beacons(ssid count count_var problems_var)
function(check_beacons ssid count count_var problems_var)
  set(problems "${${problems_var}}")
  # BSSID, capture time (tshark's epoch seconds), TSF and interval (TU) of
  # each, in the order they went out.
  execute_process(COMMAND ${TSHARK} -n -r ${PCAP} -Y "wlan.fc.type_subtype == 8 && wlan.ssid == \"${ssid}\""
    -T fields -e wlan.bssid -e frame.time_epoch -e wlan.fixed.timestamp -e wlan.fixed.beacon
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "tshark could not read ${PCAP} (${rc}):\n${err}")
  endif()
  string(REGEX MATCHALL "[^\n]+" beacons "${out}")
  list(LENGTH beacons nbeacons)
  if(nbeacons LESS count)
    string(APPEND problems "${nbeacons} beacons of ${ssid} on the air, expected at least ${count}\n")
  endif()
  foreach(line IN LISTS beacons)
    if(NOT line MATCHES "^([0-9a-f:]+)\t([0-9]+)\\.([0-9]+)\t([0-9]+)\t([0-9]+)$")
      string(APPEND problems "a beacon line tshark printed unreadably: ${line}\n")
      break()
    endif()
    string(REPLACE ":" "" bss "${CMAKE_MATCH_1}")
    set(secs "${CMAKE_MATCH_2}")
    set(tsf "${CMAKE_MATCH_4}")
    math(EXPR interval_us "${CMAKE_MATCH_5} * 1024")
    string(SUBSTRING "${CMAKE_MATCH_3}000000" 0 6 frac)
    # A replace anchored at the start strips again after each match ("090463"
    # became "9463"): the leading 1 keeps math from reading leading zeros.
    math(EXPR frac "1${frac} - 1000000")
    math(EXPR now_us "${secs} * 1000000 + ${frac}")
    math(EXPR late "${tsf} % ${interval_us}")
    math(EXPR quarter "${interval_us} / 4")
    if(NOT late LESS quarter)
      string(APPEND problems "a beacon of ${ssid} (${CMAKE_MATCH_1}) at TSF ${tsf}, ${late} us after its target "
        "beacon time\n")
    endif()
    if(DEFINED last_us_${bss})
      math(EXPR dt "${now_us} - ${last_us_${bss}}")
      math(EXPR dtsf "${tsf} - ${last_tsf_${bss}}")
      math(EXPR low "${interval_us} / 2")
      math(EXPR high "${interval_us} * 3 / 2")
      if(NOT dt EQUAL dtsf OR NOT dtsf GREATER low OR NOT dtsf LESS high)
        string(APPEND problems "beacons of ${ssid} (${CMAKE_MATCH_1}) ${dt} us apart on the air and ${dtsf} us "
          "by their TSF, not one interval of ${interval_us} us\n")
      endif()
    endif()
    set(last_us_${bss} "${now_us}")
    set(last_tsf_${bss} "${tsf}")
  endforeach()
  set(${count_var} "${nbeacons}" PARENT_SCOPE)
  set(${problems_var} "${problems}" PARENT_SCOPE)
endfunction()

# A protected network announces itself so: every beacon and probe response
# of `ssid` that carries an RSN element has the Privacy capability bit set
# (a station refuses or mis-lists a network whose RSN element stands beside
# "data confidentiality not required"), and there is at least one. Appends
# what is wrong to `problems_var`. Needs TSHARK and PCAP.
#   check_privacy(ssid problems_var)
function(check_privacy ssid problems_var)
  set(problems "${${problems_var}}")
  set(ours "(wlan.fc.type_subtype == 8 || wlan.fc.type_subtype == 5) && wlan.ssid == \"${ssid}\" && wlan.rsn.version")
  foreach(kind all private)
    set(filter "${ours}")
    if(kind STREQUAL "private")
      string(APPEND filter " && wlan.fixed.capabilities.privacy == 1")
    endif()
    execute_process(COMMAND ${TSHARK} -n -r ${PCAP} -Y "${filter}"
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "tshark could not read ${PCAP} (${rc}):\n${err}")
    endif()
    string(REGEX MATCHALL "[^\n]+" lines "${out}")
    list(LENGTH lines n_${kind})
  endforeach()
  if(n_all EQUAL 0)
    string(APPEND problems "no beacon or probe response of ${ssid} with an RSN element\n")
  elseif(NOT n_private EQUAL n_all)
    math(EXPR open "${n_all} - ${n_private}")
    string(APPEND problems "${open} of ${n_all} beacons and probe responses of ${ssid} carry an RSN element "
      "without the Privacy capability bit\n")
  endif()
  set(${problems_var} "${problems}" PARENT_SCOPE)
endfunction()
