# version and revision are fixed when the build is configured.
execute_process(
  COMMAND git rev-parse --short=7 HEAD
  WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
  OUTPUT_VARIABLE VASKORY_REVISION
  OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE rev_status
  ERROR_QUIET)
if(NOT rev_status EQUAL 0 OR NOT VASKORY_REVISION MATCHES "^[0-9a-f]+$")
  set(VASKORY_REVISION "0000000")
endif()
# string(TIMESTAMP) honours SOURCE_DATE_EPOCH.
string(TIMESTAMP VASKORY_STAMP "%Y.%m.%d.%H.%M.%S" UTC)
set(VASKORY_VERSION "${VASKORY_STAMP}+g${VASKORY_REVISION}")
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/build_info.h.in
               ${CMAKE_CURRENT_BINARY_DIR}/generated/build_info.h @ONLY)
message(STATUS "tq-vaskory ${VASKORY_VERSION}")
