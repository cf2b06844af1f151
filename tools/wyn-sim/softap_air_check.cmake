# Reads the air capture of the soft-AP job with tshark, decrypting with the
# AP's passphrase: both stations' four-way handshakes, every protected data
# frame opened to a whole IPv4 UDP datagram, no data frame malformed, and at
# least BEACONS beacons of the AP, one at each target beacon time, at least
# RELAY_BEACONS of them between its protected data frames (the relay takes
# time on the air), each of its beacons and probe responses with its RSN
# element announcing privacy, and the time stamps rising with the air.
#   cmake -DPCAP=file -DPASSPHRASE=text -DSSID=name -DFRAMES=n -DBEACONS=n -DRELAY_BEACONS=n -P softap_air_check.cmake
find_program(TSHARK tshark)
if(NOT TSHARK)
  message("SKIPPED: tshark is not installed; the capture was not checked")
  return()
endif()
include(${CMAKE_CURRENT_LIST_DIR}/air_time_check.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/beacon_check.cmake)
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
check_beacons("${SSID}" "${BEACONS}" nbeacons problems)
check_privacy("${SSID}" problems)
# The relay takes time on the air: the AP's beacons of that time go out
# between its data frames, at least RELAY_BEACONS of them.
tshark_lines(kinds "wlan.fc.type == 2 && wlan.fc.protected == 1 || wlan.fc.type_subtype == 8 && wlan.ssid == \"${SSID}\""
  -T fields -e wlan.fc.type_subtype)
set(between 0)
set(held 0)
set(seen_data 0)
foreach(kind IN LISTS kinds)
  if(kind STREQUAL "0x0008")
    if(seen_data)
      math(EXPR held "${held} + 1")
    endif()
  else()
    # Beacons counted since the last data frame fell between two.
    math(EXPR between "${between} + ${held}")
    set(held 0)
    set(seen_data 1)
  endif()
endforeach()
if(between LESS RELAY_BEACONS)
  string(APPEND problems "${between} beacons of ${SSID} between its protected data frames, expected at least "
    "${RELAY_BEACONS}\n")
endif()
check_air_times(nframes problems)
if(problems)
  message(FATAL_ERROR "${PCAP}:\n${problems}")
endif()
message("air capture: both handshakes, ${nwhole} protected data frames opened whole, "
  "${nbeacons} beacons one at each target beacon time, ${between} of them between data frames, "
  "${nframes} frames at rising instants")
