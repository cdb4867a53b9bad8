cmake_minimum_required(VERSION 3.25)
# Compares libkelo.so with the committed ABI baseline. abidiff's exit status
# is a bit set: 1 error, 2 usage error, 4 change, 8 incompatible change.
# Errors of the tool fail the gate as well as incompatible changes; a
# compatible change is reported and passes. abidiff reports some breaking
# changes (vtable slots moved, a type's size or a member's offset changed)
# with status 4 only, saying so in the report; those fail too.
# Usage: cmake -DABIDIFF=... -DBASELINE=... -DLIBRARY=... -DHEADERS=... -P CheckAbi.cmake
execute_process(COMMAND ${ABIDIFF} --headers-dir2 ${HEADERS} ${BASELINE} ${LIBRARY}
                RESULT_VARIABLE rc OUTPUT_VARIABLE report ERROR_VARIABLE errors)
if(NOT rc MATCHES "^[0-9]+$")
  message(FATAL_ERROR "abidiff did not run: ${rc}\n${errors}")
endif()
math(EXPR tool_error "${rc} & 3")
math(EXPR changed "${rc} & 4")
math(EXPR incompatible "${rc} & 8")
if(tool_error)
  message(FATAL_ERROR "abidiff failed (status ${rc}):\n${errors}${report}")
endif()
if(changed AND report MATCHES "ABI incompatible|size changed|offset changed")
  set(incompatible 1)
endif()
if(incompatible)
  message(FATAL_ERROR "incompatible ABI change against ${BASELINE}:\n${report}")
endif()
if(changed)
  message(STATUS "compatible ABI change against ${BASELINE} (refresh the baseline if intended):\n${report}")
else()
  message(STATUS "ABI matches ${BASELINE}")
endif()
