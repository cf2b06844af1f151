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
  add_test(NAME ${name}/one-core COMMAND ${CMAKE_SOURCE_DIR}/scripts/one-core ${T_COMMAND})
  foreach(t ${name} ${name}/one-core)
    if(T_PROPERTIES)
      set_tests_properties(${t} PROPERTIES ${T_PROPERTIES})
    endif()
    if(T_ENV)
      set_tests_properties(${t} PROPERTIES ENVIRONMENT "${T_ENV}")
    endif()
  endforeach()
  set_tests_properties(${name}/one-core PROPERTIES LABELS one-core RESOURCE_LOCK one-core)
endfunction()
