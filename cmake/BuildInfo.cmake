# The build's identity: version, revision and stamp come from the commit each
# time the build runs (cmake/StampBuildInfo.cmake, run by the target
# vk_build_info), never from when the build was configured, so every build
# names the commit it holds. The architecture is the configuration's.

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

configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/build_info.h
               ${CMAKE_CURRENT_BINARY_DIR}/generated/build_info.h COPYONLY)

set(VASKORY_BUILD_INFO_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/generated/build_info.cpp)
set(VASKORY_BUILD_INFO_FILE ${CMAKE_CURRENT_BINARY_DIR}/generated/tq-vaskory.buildinfo)
# Always out of date, so it runs on every build; the files it writes change
# only with the commit or SOURCE_DATE_EPOCH (BYPRODUCTS: ninja looks at them
# again after it ran, and rebuilds nothing for a file left alone).
add_custom_target(vk_build_info
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}
          -DOUT_DIR=${CMAKE_CURRENT_BINARY_DIR}/generated -DARCH=${VASKORY_ARCH}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/StampBuildInfo.cmake
  BYPRODUCTS ${VASKORY_BUILD_INFO_SOURCE} ${VASKORY_BUILD_INFO_FILE}
  COMMENT "Stamping the build from the commit"
  VERBATIM)

# The executable's part: the values compiled in, and the same values beside
# the executable for the packaging (scripts read tq-vaskory.buildinfo instead
# of running it), copied by the link that made the executable, so the file
# always describes the executable next to it.
function(vk_stamp_executable target)
  add_dependencies(${target} vk_build_info)
  target_sources(${target} PRIVATE ${VASKORY_BUILD_INFO_SOURCE})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${VASKORY_BUILD_INFO_FILE}
            $<TARGET_FILE_DIR:${target}>/tq-vaskory.buildinfo
    VERBATIM)
endfunction()
