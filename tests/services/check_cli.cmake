# Runs PROGRAM with ARGS (a ;-list) and checks its exit status (EXPECT_STATUS)
# and that its standard output (STDOUT_MATCH) or standard error (STDERR_MATCH)
# holds a regular expression.
#   cmake -DPROGRAM=... -DARGS=... -DEXPECT_STATUS=0 -DSTDOUT_MATCH=usage -P check_cli.cmake
execute_process(COMMAND ${PROGRAM} ${ARGS} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err
  TIMEOUT 60)
if(NOT "${status}" STREQUAL "${EXPECT_STATUS}")
  message(FATAL_ERROR "${PROGRAM} ${ARGS}: exit status ${status}, expected ${EXPECT_STATUS}\n--- stdout ---\n${out}\n--- stderr ---\n${err}")
endif()
if(DEFINED STDOUT_MATCH AND NOT out MATCHES "${STDOUT_MATCH}")
  message(FATAL_ERROR "${PROGRAM} ${ARGS}: standard output lacks \"${STDOUT_MATCH}\":\n${out}")
endif()
if(DEFINED STDERR_MATCH AND NOT err MATCHES "${STDERR_MATCH}")
  message(FATAL_ERROR "${PROGRAM} ${ARGS}: standard error lacks \"${STDERR_MATCH}\":\n${err}")
endif()
