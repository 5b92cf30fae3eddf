# Runs one trace through the replay and compares what it prints with the
# trace's expected output and its exit code (0 unless -DRC= gives one).
# -DREPLAY= -DCLUSTER= -DTRACE= -DEXPECTED= [-DRC=]
execute_process(COMMAND ${REPLAY} ${CLUSTER} ${TRACE}
                OUTPUT_VARIABLE got ERROR_VARIABLE log RESULT_VARIABLE rc)
file(READ ${EXPECTED} want)
if(NOT got STREQUAL want)
  string(REPLACE "\n" "\n  | " shown "${got}")
  message(FATAL_ERROR "${TRACE}: the output differs from ${EXPECTED}; it was:\n  | ${shown}")
endif()
if(NOT DEFINED RC)
  set(RC 0)
endif()
if(NOT rc EQUAL RC)
  message(FATAL_ERROR "${TRACE}: the replay ended with ${rc}, not ${RC}")
endif()
