# One golden test: runs zklog on a log of fixtures/ and compares its whole output with the
# expected file. With ZKLOG_UPDATE=1 in the environment it writes the expected file instead.
#   cmake -DZKLOG=... -DDIR=... -DLOG=... -DEXPECTED=... [-DOPTION=--json] [-DEMULATOR=...] -P golden.cmake
# Several logs or options are given separated by commas (LOG=a.log,b.log OPTION=--agrupar,--json).
string(REPLACE "," ";" LOG "${LOG}")
string(REPLACE "," ";" OPTION "${OPTION}")
execute_process(COMMAND ${EMULATOR} ${ZKLOG} ${OPTION} ${LOG} WORKING_DIRECTORY ${DIR}
                OUTPUT_VARIABLE actual RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "zklog ${OPTION} ${LOG} ended with ${status}")
endif()
string(REPLACE "\r\n" "\n" actual "${actual}")
if(DEFINED ENV{ZKLOG_UPDATE})
  file(WRITE ${DIR}/${EXPECTED} "${actual}")
  return()
endif()
file(READ ${DIR}/${EXPECTED} expected)
if(NOT actual STREQUAL expected)
  get_filename_component(name ${EXPECTED} NAME)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/actual_${name} "${actual}")
  message(FATAL_ERROR "zklog ${OPTION} ${LOG} differs from ${EXPECTED}: "
          "diff ${DIR}/${EXPECTED} ${CMAKE_CURRENT_BINARY_DIR}/actual_${name}")
endif()
