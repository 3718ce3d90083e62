# Runs PROGRAM with ARGUMENT and fails unless it exits with EXPECTED_CODE.
execute_process(COMMAND ${PROGRAM} ${ARGUMENT} RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT code STREQUAL EXPECTED_CODE)
  message(FATAL_ERROR "${PROGRAM} ${ARGUMENT} exited with ${code}, expected ${EXPECTED_CODE}\n${out}${err}")
endif()
if(NOT err MATCHES "usage:")
  message(FATAL_ERROR "${PROGRAM} ${ARGUMENT} printed no usage on standard error\n${err}")
endif()
