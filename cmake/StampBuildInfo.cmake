# Run by every build, before the executable links (cmake -P, from the target
# vk_build_info that cmake/BuildInfo.cmake defines):
#   cmake -DSOURCE_DIR=... -DOUT_DIR=... -DARCH=... -P StampBuildInfo.cmake
# Writes OUT_DIR/build_info.cpp and OUT_DIR/tq-vaskory.buildinfo from the
# commit checked out now, each only when its text changes: a build of the
# same commit recompiles and relinks nothing, a build after a commit
# recompiles one file and relinks the executable.
#
# The stamp is the time of the commit, not of the build, so every build of
# one commit carries the same version; SOURCE_DATE_EPOCH in the build's
# environment, when set, wins.
foreach(var SOURCE_DIR OUT_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "StampBuildInfo.cmake: ${var} not given")
  endif()
endforeach()

execute_process(
  COMMAND git rev-parse --short=7 HEAD
  WORKING_DIRECTORY ${SOURCE_DIR}
  OUTPUT_VARIABLE VASKORY_REVISION
  OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE rev_status
  ERROR_QUIET)
if(NOT rev_status EQUAL 0 OR NOT VASKORY_REVISION MATCHES "^[0-9a-f]+$")
  set(VASKORY_REVISION "0000000")
endif()

# string(TIMESTAMP) formats only the present or SOURCE_DATE_EPOCH: lend it
# the commit's time, then the stamp's own seconds, so the stamp and the epoch
# are one instant. Outside a checkout, the build's time.
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  execute_process(
    COMMAND git log -1 --format=%ct HEAD
    WORKING_DIRECTORY ${SOURCE_DIR}
    OUTPUT_VARIABLE commit_epoch
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE epoch_status
    ERROR_QUIET)
  if(epoch_status EQUAL 0 AND commit_epoch MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} "${commit_epoch}")
  endif()
endif()
string(TIMESTAMP VASKORY_EPOCH "%s" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${VASKORY_EPOCH}")
string(TIMESTAMP VASKORY_STAMP "%Y.%m.%d.%H.%M.%S" UTC)
set(VASKORY_VERSION "${VASKORY_STAMP}+g${VASKORY_REVISION}")
set(VASKORY_ARCH "${ARCH}")

# configure_file leaves a file whose text is unchanged alone, time included.
set(info ${OUT_DIR}/tq-vaskory.buildinfo)
set(before "")
if(EXISTS ${info})
  file(READ ${info} before)
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_info.cpp.in ${OUT_DIR}/build_info.cpp @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/tq-vaskory.buildinfo.in ${info} @ONLY)
file(READ ${info} after)
if(NOT before STREQUAL after)
  message(STATUS "tq-vaskory ${VASKORY_VERSION}")
endif()
