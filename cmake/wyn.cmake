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
    list(FIND T_PROPERTIES FAIL_REGULAR_EXPRESSION at)
    if(at GREATER -1)
      math(EXPR at "${at} + 1")
      list(GET T_PROPERTIES ${at} fail)
      list(REMOVE_AT T_PROPERTIES ${at})
      list(INSERT T_PROPERTIES ${at} "${fail}|${sanitizer_fail}")
    else()
      list(APPEND T_PROPERTIES FAIL_REGULAR_EXPRESSION "${sanitizer_fail}")
    endif()
  endif()
  # The twin writes its captures beside the test's own (the two may run at
  # once, and a check reads the test's file). Its fixtures are the twins'
  # own: a check's twin reads the twin's capture, so it runs after the twin
  # that writes it (never before it, on a capture of an earlier build, or
  # with no capture at all), and a check pulls in only the run of its own
  # pass.
  string(REGEX REPLACE "(${CMAKE_BINARY_DIR}/[^;]*)\\.pcap" "\\1.one-core.pcap" twin_command "${T_COMMAND}")
  add_test(NAME ${name}/one-core COMMAND ${CMAKE_SOURCE_DIR}/scripts/one-core ${twin_command})
  set(twin_properties ${T_PROPERTIES})
  foreach(kind FIXTURES_SETUP FIXTURES_REQUIRED)
    list(FIND twin_properties ${kind} at)
    if(at GREATER -1)
      math(EXPR at "${at} + 1")
      list(GET twin_properties ${at} fixture)
      list(REMOVE_AT twin_properties ${at})
      list(INSERT twin_properties ${at} "${fixture}/one-core")
    endif()
  endforeach()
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
