# A layer is a static library of every .cpp file directly in its directories.
function(wyn_add_layer name)
  cmake_parse_arguments(L "" "" "DIRS" ${ARGN})
  set(srcs)
  foreach(d ${L_DIRS})
    file(GLOB s CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${d}/*.cpp)
    list(APPEND srcs ${s})
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
  else()
    add_library(${name} STATIC ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
endfunction()

# Appends text to the value that follows key in the property list named
# list; found says whether the key was there.
function(wyn_property_append list key text found)
  list(FIND ${list} ${key} at)
  set(${found} FALSE PARENT_SCOPE)
  if(at GREATER -1)
    math(EXPR at "${at} + 1")
    list(GET ${list} ${at} value)
    list(REMOVE_AT ${list} ${at})
    list(INSERT ${list} ${at} "${value}${text}")
    set(${list} "${${list}}" PARENT_SCOPE)
    set(${found} TRUE PARENT_SCOPE)
  endif()
endfunction()

# A test and its twin for the one-core pass: the same command pinned to one
# processor, labelled one-core, one such twin at a time so that the pass
# keeps a single processor busy beside the rest of the suite. ENV is a list
# of NAME=VALUE; PROPERTIES are further test properties for both.
function(wyn_add_test name)
  cmake_parse_arguments(T "" "" "COMMAND;ENV;PROPERTIES" ${ARGN})
  add_test(NAME ${name} COMMAND ${T_COMMAND})
  # A pass pattern overrides the exit status, and a sanitizer reports after
  # the run printed its verdict (leaks at exit) or goes on (halt_on_error=0):
  # its report fails the test whatever else the output says.
  list(FIND T_PROPERTIES PASS_REGULAR_EXPRESSION has_pass)
  if(has_pass GREATER -1)
    set(sanitizer_fail "ERROR: AddressSanitizer|ERROR: LeakSanitizer|WARNING: ThreadSanitizer|runtime error:")
    wyn_property_append(T_PROPERTIES FAIL_REGULAR_EXPRESSION "|${sanitizer_fail}" found)
    if(NOT found)
      list(APPEND T_PROPERTIES FAIL_REGULAR_EXPRESSION "${sanitizer_fail}")
    endif()
  endif()
  # The twin writes its captures beside the test's own (the two may run at
  # once, and a check reads the test's file), and its fixtures are the
  # twins' own: sharing the test's, a fixture's check would pull the twin
  # into every run, and a twin check, ordered only after the test's
  # capture, could read its twin's before it was written.
  string(REGEX REPLACE "(${CMAKE_BINARY_DIR}/[^;]*)\\.pcap" "\\1.one-core.pcap" twin_command "${T_COMMAND}")
  add_test(NAME ${name}/one-core COMMAND ${CMAKE_SOURCE_DIR}/scripts/one-core ${twin_command})
  set(twin_properties ${T_PROPERTIES})
  wyn_property_append(twin_properties FIXTURES_SETUP /one-core found)
  wyn_property_append(twin_properties FIXTURES_REQUIRED /one-core found)
  if(T_PROPERTIES)
    set_tests_properties(${name} PROPERTIES ${T_PROPERTIES})
  endif()
  if(twin_properties)
    set_tests_properties(${name}/one-core PROPERTIES ${twin_properties})
  endif()
  foreach(t ${name} ${name}/one-core)
    if(T_ENV)
      set_tests_properties(${t} PROPERTIES ENVIRONMENT "${T_ENV}")
    endif()
  endforeach()
  set_tests_properties(${name}/one-core PROPERTIES LABELS one-core RESOURCE_LOCK one-core)
endfunction()
