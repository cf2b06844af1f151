# Reads the air capture of the soft-AP job with tshark, decrypting with the
# AP's passphrase: both stations' four-way handshakes, every protected data
# frame opened to a whole IPv4 UDP datagram, no data frame malformed, and at
# least BEACONS beacons of the AP one beacon interval apart, both in the
# time they went out and in their TSF.
#   cmake -DPCAP=file -DPASSPHRASE=text -DSSID=name -DFRAMES=n -DBEACONS=n -P softap_air_check.cmake
find_program(TSHARK tshark)
if(NOT TSHARK)
  message("SKIPPED: tshark is not installed; the capture was not checked")
  return()
endif()
set(keys "uat:80211_keys:\"wpa-pwd\",\"${PASSPHRASE}:${SSID}\"")
# The lines tshark prints for the frames the filter passes (further
# arguments: what to print of each).
function(tshark_lines var filter)
  execute_process(COMMAND ${TSHARK} -n -r ${PCAP} -o wlan.enable_decryption:TRUE -o ${keys} -Y "${filter}" ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "tshark could not read ${PCAP} (${rc}):\n${err}")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${out}")
  set(${var} "${lines}" PARENT_SCOPE)
endfunction()

set(problems "")
tshark_lines(keys_seen "eapol")
foreach(n 1 2 3 4)
  set(count 0)
  foreach(line IN LISTS keys_seen)
    if(line MATCHES "Key \\(Message ${n} of 4\\)")
      math(EXPR count "${count} + 1")
    endif()
  endforeach()
  if(count LESS 2)
    string(APPEND problems "EAPOL-Key message ${n} of 4 seen ${count} times, expected once per station\n")
  endif()
endforeach()
# Protected data frames: each opens, and what it opens to is the datagram
# the job sent, whole (a frame short of its tail reads as malformed or
# carries a UDP length its IP packet does not hold).
tshark_lines(prot "wlan.fc.type == 2 && wlan.fc.protected == 1")
list(LENGTH prot nprot)
tshark_lines(whole "wlan.fc.type == 2 && wlan.fc.protected == 1 && ip.len == 64 && udp.length == 44 && data.len == 36 && !_ws.malformed")
list(LENGTH whole nwhole)
if(nprot LESS FRAMES)
  string(APPEND problems "${nprot} protected data frames on the air, expected at least ${FRAMES}\n")
endif()
if(NOT nwhole EQUAL nprot)
  math(EXPR bad "${nprot} - ${nwhole}")
  string(APPEND problems "${bad} of ${nprot} protected data frames did not open to a whole datagram\n")
endif()
tshark_lines(malformed "wlan.fc.type == 2 && _ws.malformed")
list(LENGTH malformed nmal)
if(nmal GREATER 0)
  string(APPEND problems "${nmal} malformed data frames\n")
endif()
# The AP's beacons: capture time (ns, from tshark's epoch seconds), TSF and
# interval (TU) of each, in the order they went out.
tshark_lines(beacons "wlan.fc.type_subtype == 8 && wlan.ssid == \"${SSID}\""
  -T fields -e frame.time_epoch -e wlan.fixed.timestamp -e wlan.fixed.beacon)
list(LENGTH beacons nbeacons)
if(nbeacons LESS BEACONS)
  string(APPEND problems "${nbeacons} beacons of ${SSID} on the air, expected at least ${BEACONS}\n")
endif()
set(last_us "")
foreach(line IN LISTS beacons)
  if(NOT line MATCHES "^([0-9]+)\\.([0-9]+)\t([0-9]+)\t([0-9]+)$")
    string(APPEND problems "a beacon line tshark printed unreadably: ${line}\n")
    break()
  endif()
  set(secs "${CMAKE_MATCH_1}")
  set(tsf "${CMAKE_MATCH_3}")
  math(EXPR interval_us "${CMAKE_MATCH_4} * 1024")
  string(SUBSTRING "${CMAKE_MATCH_2}000000" 0 6 frac)
  string(REGEX REPLACE "^0+([0-9])" "\\1" frac "${frac}")
  math(EXPR now_us "${secs} * 1000000 + ${frac}")
  if(NOT last_us STREQUAL "")
    math(EXPR dt "${now_us} - ${last_us}")
    math(EXPR dtsf "${tsf} - ${last_tsf}")
    if(NOT dt EQUAL interval_us OR NOT dtsf EQUAL interval_us)
      string(APPEND problems
        "beacons ${dt} us apart on the air and ${dtsf} us by their TSF, not the interval of ${interval_us} us\n")
    endif()
  endif()
  set(last_us "${now_us}")
  set(last_tsf "${tsf}")
endforeach()
if(problems)
  message(FATAL_ERROR "${PCAP}:\n${problems}")
endif()
message("air capture: both handshakes, ${nwhole} protected data frames opened whole, "
  "${nbeacons} beacons one interval apart")
