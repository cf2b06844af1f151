# A group owner's Notice of Absence in an air capture: every beacon of the
# group `ssid` carries it with opportunistic power save, a CTWindow and one
# absence schedule (count, duration, interval and start), the same in every
# beacon, and a probe response of the group carries it too; then, on the
# owner's TSF (each frame's capture time plus what its beacons' timestamps
# run ahead of theirs), no frame that anyone sends the owner, and no frame of
# the owner, begins inside an absence of the schedule. At least `count`
# frames to the owner must lie in the schedule's time. Appends what is wrong
# to `problems_var`. Needs TSHARK and PCAP.
#   include(absence_check.cmake)
#   check_absences(ssid count problems_var)

# Microseconds of a capture time tshark prints as epoch seconds.
function(absence_time_us text out_var)
  string(REGEX MATCH "^([0-9]+)\\.([0-9]+)$" m "${text}")
  string(SUBSTRING "${CMAKE_MATCH_2}000000" 0 6 frac)
  # The leading 1 keeps math from reading leading zeros.
  math(EXPR frac "1${frac} - 1000000")
  math(EXPR us "${CMAKE_MATCH_1} * 1000000 + ${frac}")
  set(${out_var} "${us}" PARENT_SCOPE)
endfunction()

# Where the owner's TSF tsf lies against the schedule (start, duration,
# interval): since_var gets its distance from the start, signed on the
# 32-bit TSF as the attribute gives the start; inside_var whether it falls
# inside an absence.
function(absence_inside tsf start duration interval since_var inside_var)
  math(EXPR since "${tsf} % 4294967296 - ${start}")
  if(since LESS -2147483648)
    math(EXPR since "${since} + 4294967296")
  elseif(NOT since LESS 2147483648)
    math(EXPR since "${since} - 4294967296")
  endif()
  set(inside FALSE)
  if(NOT since LESS 0)
    math(EXPR phase "${since} % ${interval}")
    if(phase LESS duration)
      set(inside TRUE)
    endif()
  endif()
  set(${since_var} ${since} PARENT_SCOPE)
  set(${inside_var} ${inside} PARENT_SCOPE)
endfunction()

function(check_absences ssid count problems_var)
  set(problems "${${problems_var}}")
  execute_process(COMMAND ${TSHARK} -n -r ${PCAP} -Y "wlan.fc.type_subtype == 8 && wlan.ssid == \"${ssid}\""
    -T fields -e wlan.bssid -e frame.time_epoch -e wlan.fixed.timestamp -e wifi_p2p.noa.params.opp_ps
    -e wifi_p2p.noa.params.ctwindow -e wifi_p2p.noa.count_type -e wifi_p2p.noa.duration -e wifi_p2p.noa.interval
    -e wifi_p2p.noa.start_time
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "tshark could not read ${PCAP} (${rc}):\n${err}")
  endif()
  string(REGEX MATCHALL "[^\n]+" beacons "${out}")
  set(schedule "")
  set(bssid "")
  foreach(line IN LISTS beacons)
    # One Notice of Absence with one descriptor: a second would print its
    # fields comma-separated and not read as one schedule.
    if(NOT line MATCHES "^([0-9a-f:]+)\t([0-9.]+)\t([0-9]+)\t1\t([0-9]+)\t([0-9]+)\t([0-9]+)\t([0-9]+)\t([0-9]+)$")
      string(APPEND problems "a beacon of ${ssid} without a Notice of Absence of OppPS and one absence schedule: "
        "${line}\n")
      continue()
    endif()
    set(bssid "${CMAKE_MATCH_1}")
    absence_time_us("${CMAKE_MATCH_2}" at_us)
    math(EXPR ahead "${CMAKE_MATCH_3} - ${at_us}")
    set(ctwindow "${CMAKE_MATCH_4}")
    set(this "${CMAKE_MATCH_5} ${CMAKE_MATCH_6} ${CMAKE_MATCH_7} ${CMAKE_MATCH_8}")
    if(ctwindow EQUAL 0 OR CMAKE_MATCH_5 EQUAL 0 OR CMAKE_MATCH_6 EQUAL 0 OR CMAKE_MATCH_7 EQUAL 0)
      string(APPEND problems "a beacon of ${ssid} announces CTWindow ${ctwindow} TU and count/duration/interval "
        "${CMAKE_MATCH_5}/${CMAKE_MATCH_6}/${CMAKE_MATCH_7}: no CTWindow or no absence\n")
    endif()
    if(schedule STREQUAL "")
      set(schedule "${this}")
      set(duration "${CMAKE_MATCH_6}")
      set(interval "${CMAKE_MATCH_7}")
      set(start "${CMAKE_MATCH_8}")
    elseif(NOT schedule STREQUAL this)
      string(APPEND problems "beacons of ${ssid} announce the absences \"${schedule}\" and \"${this}\"\n")
    endif()
  endforeach()
  if(bssid STREQUAL "" OR interval EQUAL 0 OR duration EQUAL 0)
    string(APPEND problems "no beacon of ${ssid} announced its absences\n")
    set(${problems_var} "${problems}" PARENT_SCOPE)
    return()
  endif()
  tshark_count(answered "wlan.fc.type_subtype == 5 && wlan.ta == ${bssid} && wifi_p2p.noa.params.opp_ps == 1")
  if(answered EQUAL 0)
    string(APPEND problems "no probe response of ${ssid} carried its Notice of Absence\n")
  endif()
  # Every frame to the owner (from anyone else) and every frame of the owner.
  execute_process(COMMAND ${TSHARK} -n -r ${PCAP}
    -Y "(wlan.ra == ${bssid} && wlan.ta && wlan.ta != ${bssid}) || wlan.ta == ${bssid}"
    -T fields -e frame.time_epoch -e wlan.ta
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "tshark could not read ${PCAP} (${rc}):\n${err}")
  endif()
  string(REGEX MATCHALL "[^\n]+" frames "${out}")
  set(to_owner 0)
  set(in_to 0)
  set(in_from 0)
  foreach(line IN LISTS frames)
    if(NOT line MATCHES "^([0-9.]+)\t([0-9a-f:]+)$")
      continue()
    endif()
    absence_time_us("${CMAKE_MATCH_1}" at_us)
    math(EXPR tsf "${at_us} + ${ahead}")
    absence_inside(${tsf} ${start} ${duration} ${interval} since inside)
    if(since LESS 0)
      continue()
    endif()
    if(CMAKE_MATCH_2 STREQUAL bssid)
      if(inside)
        math(EXPR in_from "${in_from} + 1")
      endif()
    else()
      math(EXPR to_owner "${to_owner} + 1")
      if(inside)
        math(EXPR in_to "${in_to} + 1")
        if(in_to LESS 4)
          string(APPEND problems "a frame of ${CMAKE_MATCH_2} to the owner of ${ssid} at its TSF ${tsf}, inside an "
            "absence\n")
        endif()
      endif()
    endif()
  endforeach()
  if(in_to GREATER 0)
    string(APPEND problems "${in_to} of ${to_owner} frames to the owner of ${ssid} began inside its absences\n")
  endif()
  if(in_from GREATER 0)
    string(APPEND problems "${in_from} frames of the owner of ${ssid} began inside its absences\n")
  endif()
  if(to_owner LESS count)
    string(APPEND problems "${to_owner} frames to the owner of ${ssid} since its absences began, expected at least "
      "${count}\n")
  endif()
  set(${problems_var} "${problems}" PARENT_SCOPE)
endfunction()
