# version and revision are fixed when the build is configured. The stamp is
# the time of the commit, not of the build, so every build of one commit
# carries the same version; SOURCE_DATE_EPOCH, when set, wins.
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

# string(TIMESTAMP) formats only the present or SOURCE_DATE_EPOCH: lend it
# the commit's time for this one call. Outside a checkout, the build's time.
set(stamp_epoch "$ENV{SOURCE_DATE_EPOCH}")
if(stamp_epoch STREQUAL "")
  execute_process(
    COMMAND git log -1 --format=%ct HEAD
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    OUTPUT_VARIABLE commit_epoch
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE epoch_status
    ERROR_QUIET)
  if(epoch_status EQUAL 0 AND commit_epoch MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} "${commit_epoch}")
    string(TIMESTAMP VASKORY_STAMP "%Y.%m.%d.%H.%M.%S" UTC)
    unset(ENV{SOURCE_DATE_EPOCH})
  endif()
endif()
if(NOT VASKORY_STAMP)
  string(TIMESTAMP VASKORY_STAMP "%Y.%m.%d.%H.%M.%S" UTC)
endif()
set(VASKORY_VERSION "${VASKORY_STAMP}+g${VASKORY_REVISION}")
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/build_info.h.in
               ${CMAKE_CURRENT_BINARY_DIR}/generated/build_info.h @ONLY)
message(STATUS "tq-vaskory ${VASKORY_VERSION}")
