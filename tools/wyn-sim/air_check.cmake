# Reads an air capture of the main job with tshark, decrypting with the
# network's passphrase: the four EAPOL-Key messages of the handshake and
# data frames that open to IPv4, nothing malformed.
#   cmake -DPCAP=file -DPASSPHRASE=text -DSSID=name -P air_check.cmake
# A capture of several networks with the same passphrase names them all
# (-DSSIDS=a,b) and the handshakes it holds (-DHANDSHAKES=n); -DDATAGRAMS=n
# also asks for n protected frames that open to the jobs' whole 64-byte
# UDP datagrams; -DBEACON_SSID=name -DBEACONS=n for at least n beacons of
# that network, one at each of its target beacon times (beacon_check.cmake);
# -DPRIVATE_SSID=name that each beacon and probe response of that network
# with an RSN element has the Privacy capability bit. The time stamps rise
# with the air: no two frames at one instant (air_time_check.cmake). Every
# protected frame must open, and no string (a P2P attribute's country
# string among them) may carry stray bytes.
# A Wi-Fi Direct capture names the group whose owner's beacons must each
# carry a P2P element with the group-owner capability (-DOWNER_BEACONS=ssid),
# and asks for a Notice of Absence with OppPS and an absence in some group
# owner's beacons (-DABSENCES=1); with both, every beacon of that owner
# announces OppPS, a CTWindow and one absence schedule, a probe response of
# it does too, and neither the owner nor anyone sending it begins a frame
# inside an absence, on the owner's TSF, with at least -DOWNER_FRAMES=n
# frames to the owner in the schedule's time (absence_check.cmake).
# -DLEGACY_ONLY=1 asks that every frame went out at an 802.11a/b/g rate:
# no HT MCS on the air.
find_program(TSHARK tshark)
if(NOT TSHARK)
  message("SKIPPED: tshark is not installed; the capture was not checked")
  return()
endif()
include(${CMAKE_CURRENT_LIST_DIR}/air_time_check.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/beacon_check.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/tshark_count.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/absence_check.cmake)
if(SSIDS)
  string(REPLACE "," ";" networks "${SSIDS}")
else()
  set(networks "${SSID}")
endif()
if(NOT HANDSHAKES)
  set(HANDSHAKES 1)
endif()
set(keys "")
foreach(ssid IN LISTS networks)
  list(APPEND keys -o "uat:80211_keys:\"wpa-pwd\",\"${PASSPHRASE}:${ssid}\"")
endforeach()
execute_process(COMMAND ${TSHARK} -n -r ${PCAP} -o wlan.enable_decryption:TRUE ${keys}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "tshark could not read ${PCAP} (${rc}):\n${err}")
endif()
set(problems "")
foreach(n 1 2 3 4)
  string(REGEX MATCHALL "Key \\(Message ${n} of 4\\)" seen "${out}")
  list(LENGTH seen nseen)
  if(nseen LESS HANDSHAKES)
    string(APPEND problems "EAPOL-Key message ${n} of 4 seen ${nseen} times, expected ${HANDSHAKES}\n")
  endif()
endforeach()
if(DATAGRAMS)
  execute_process(COMMAND ${TSHARK} -n -r ${PCAP} -o wlan.enable_decryption:TRUE ${keys}
    -Y "wlan.fc.type == 2 && wlan.fc.protected == 1 && ip.len == 64 && udp.length == 44 && !_ws.malformed"
    RESULT_VARIABLE rc OUTPUT_VARIABLE whole ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "tshark could not read ${PCAP} (${rc}):\n${err}")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${whole}")
  list(LENGTH lines nwhole)
  if(nwhole LESS DATAGRAMS)
    string(APPEND problems "${nwhole} protected frames opened to whole datagrams, expected ${DATAGRAMS}\n")
  endif()
endif()
set(decrypt -o wlan.enable_decryption:TRUE ${keys})
tshark_count(sealed "wlan.fc.protected == 1 && !llc" ${decrypt})
if(sealed GREATER 0)
  string(APPEND problems "${sealed} protected frames did not open with the passphrase\n")
endif()
# Expert items are read from the whole tree.
tshark_count(stray "_ws.expert.message == \"Trailing stray characters\"" -V -T fields -e frame.number)
if(stray GREATER 0)
  string(APPEND problems "${stray} frames with a string that has stray bytes (a country string?)\n")
endif()
if(OWNER_BEACONS)
  set(ours "wlan.fc.type_subtype == 8 && wlan.ssid == \"${OWNER_BEACONS}\"")
  tshark_count(nbeacons "${ours}")
  tshark_count(nowner "${ours} && wifi_p2p.p2p_capability.group_capability.group_owner == 1")
  if(nbeacons EQUAL 0 OR NOT nowner EQUAL nbeacons)
    string(APPEND problems
      "${nbeacons} beacons of ${OWNER_BEACONS}, ${nowner} with a group owner's P2P element; expected every one\n")
  endif()
endif()
if(ABSENCES)
  tshark_count(nabsent "wlan.fc.type_subtype == 8 && wifi_p2p.noa.params.opp_ps == 1 && wifi_p2p.noa.duration > 0")
  if(nabsent EQUAL 0)
    string(APPEND problems "no beacon announced a Notice of Absence with OppPS and an absence\n")
  endif()
  if(OWNER_BEACONS)
    if(NOT OWNER_FRAMES)
      set(OWNER_FRAMES 1)
    endif()
    check_absences("${OWNER_BEACONS}" "${OWNER_FRAMES}" problems)
  endif()
endif()
if(LEGACY_ONLY)
  execute_process(COMMAND ${TSHARK} -n -r ${PCAP} -T fields -e radiotap.datarate -e radiotap.mcs.index
    -Y "wlan.fc.type == 2 || radiotap.present.mcs == 1"
    RESULT_VARIABLE rc OUTPUT_VARIABLE rates ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "tshark could not read ${PCAP} (${rc}):\n${err}")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${rates}")
  set(legacy 0)
  set(other 0)
  foreach(line IN LISTS lines)
    if(line MATCHES "^(1|2|5\\.5|11|6|9|12|18|24|36|48|54)[ \t]*$")
      math(EXPR legacy "${legacy} + 1")
    else()
      math(EXPR other "${other} + 1")
    endif()
  endforeach()
  if(other GREATER 0)
    string(APPEND problems "${other} frames not at an 802.11a/b/g rate\n")
  endif()
  if(legacy LESS 100)
    string(APPEND problems "${legacy} data frames at an 802.11a/b/g rate, expected at least 100\n")
  endif()
endif()
string(REGEX MATCHALL "\n[^\n]* IPv4 [^\n]*" data "${out}")
list(LENGTH data ndata)
if(ndata LESS 100)
  string(APPEND problems "${ndata} data frames decrypted to IPv4, expected at least 100\n")
endif()
if(out MATCHES "[Mm]alformed")
  string(APPEND problems "malformed frames in the capture\n")
endif()
if(BEACON_SSID)
  check_beacons("${BEACON_SSID}" "${BEACONS}" nbeacons problems)
endif()
if(PRIVATE_SSID)
  check_privacy("${PRIVATE_SSID}" problems)
endif()
check_air_times(nframes problems)
if(problems)
  message(FATAL_ERROR "${PCAP}:\n${problems}")
endif()
message("air capture: handshake and ${ndata} decrypted data frames, every protected frame opened")
