# Runs one trace through the replay and compares what it prints with the
# trace's expected output and its exit code (0 unless -DRC= gives one).
# -DREPLAY= -DCLUSTER= -DTRACE= -DEXPECTED= [-DRC=]
# The replay's scratch files go into a folder of this trace's own, which
# must be left empty.
get_filename_component(trace_name ${TRACE} NAME_WE)
set(scratch ${CMAKE_CURRENT_BINARY_DIR}/scratch.${trace_name})
file(REMOVE_RECURSE ${scratch})
file(MAKE_DIRECTORY ${scratch})
set(ENV{TMPDIR} ${scratch})
execute_process(COMMAND ${REPLAY} ${CLUSTER} ${TRACE}
                OUTPUT_VARIABLE got ERROR_VARIABLE log RESULT_VARIABLE rc)
file(GLOB_RECURSE left LIST_DIRECTORIES true RELATIVE ${scratch} ${scratch}/*)
if(left)
  message(FATAL_ERROR "${TRACE}: the replay left in its scratch folder: ${left}")
endif()
file(REMOVE_RECURSE ${scratch})
file(READ ${EXPECTED} want)
if(NOT got STREQUAL want)
  string(REPLACE "\n" "\n  | " shown "${got}")
  string(LENGTH "${log}" log_length)
  if(log_length GREATER 4000)
    math(EXPR from "${log_length} - 4000")
    string(SUBSTRING "${log}" ${from} -1 log)
  endif()
  message(FATAL_ERROR "${TRACE}: the output differs from ${EXPECTED}; it was:\n  | ${shown}\nthe end of its log:\n${log}")
endif()
if(NOT DEFINED RC)
  set(RC 0)
endif()
if(NOT rc EQUAL RC)
  message(FATAL_ERROR "${TRACE}: the replay ended with ${rc}, not ${RC}")
endif()
