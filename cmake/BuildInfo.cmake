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
# the commit's time, then the stamp's own seconds, so the stamp and the epoch
# are one instant. Outside a checkout, the build's time.
set(given_epoch "$ENV{SOURCE_DATE_EPOCH}")
if(given_epoch STREQUAL "")
  execute_process(
    COMMAND git log -1 --format=%ct HEAD
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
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
set(ENV{SOURCE_DATE_EPOCH} "${given_epoch}")
set(VASKORY_VERSION "${VASKORY_STAMP}+g${VASKORY_REVISION}")

# The executable's Debian architecture, as the packages name it.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64|AMD64)$")
  set(VASKORY_ARCH amd64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(VASKORY_ARCH arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(VASKORY_ARCH armhf)
else()
  set(VASKORY_ARCH "")
  message(STATUS "no Debian architecture for ${CMAKE_SYSTEM_PROCESSOR}: not packaged")
endif()

configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/build_info.h.in
               ${CMAKE_CURRENT_BINARY_DIR}/generated/build_info.h @ONLY)
# The same values for the packaging, beside the executable: scripts read this
# instead of running the executable.
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/tq-vaskory.buildinfo.in
               ${CMAKE_CURRENT_BINARY_DIR}/tq-vaskory.buildinfo @ONLY)
message(STATUS "tq-vaskory ${VASKORY_VERSION}")
