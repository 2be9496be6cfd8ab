# End-to-end tests of the real binary, with Debian's python3 and pytest: one
# ctest entry per file, so they run side by side and a failure names its file.
# A cross build runs the binary under its toolchain's emulator; ctest prefixes
# only commands that are targets, so the tests are told it.
list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " VASKORY_EMULATOR)
file(GLOB VASKORY_E2E_FILES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/test_*.py)
foreach(file ${VASKORY_E2E_FILES})
  get_filename_component(stem ${file} NAME_WE)
  string(REGEX REPLACE "^test_" "e2e_" name ${stem})
  add_test(NAME ${name}
    COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider ${file})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "VASKORY_BINARY=$<TARGET_FILE:tq-vaskory>;VASKORY_SOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR};VASKORY_BUILD_DIR=${CMAKE_CURRENT_BINARY_DIR};VASKORY_STATIC=${VASKORY_STATIC};VASKORY_EMULATOR=${VASKORY_EMULATOR}"
    TIMEOUT 900)
endforeach()
# Files about the build, the packages, the release and the
# configuration-management tools rather than the running service: the
# sanitizer runs leave them out, since what they run of the binary the
# service's own files run already (e2e_build_stamp builds a scratch clone of
# its own).
foreach(name e2e_build_stamp e2e_packaging e2e_rpm e2e_repositories e2e_release e2e_container
        e2e_ansible e2e_puppet)
  if(TEST ${name})
    set_tests_properties(${name} PROPERTIES LABELS packaging)
  endif()
endforeach()

# The unit tests, unless only the end-to-end entries were asked for (a cross
# build, whose tests run under the emulator).
if(NOT VASKORY_TESTS)
  return()
endif()

find_package(GTest REQUIRED)

# tests/unit/<name>_test.cpp becomes the test executable <name>_test.
function(vk_test name)
  set(src ${CMAKE_CURRENT_SOURCE_DIR}/tests/unit/${name}_test.cpp)
  if(NOT EXISTS ${src})
    message(FATAL_ERROR "vk_test(${name}): no test source ${src}")
  endif()
  add_executable(${name}_test ${src})
  target_compile_options(${name}_test PRIVATE ${VASKORY_WARNINGS})
  target_link_libraries(${name}_test PRIVATE ${ARGN} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name}_test PRIVATE
    TESTDATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/testdata")
  add_test(NAME ${name} COMMAND ${name}_test)
endfunction()

vk_test(format vk_base)
vk_test(text vk_base)
vk_test(clean_path vk_base)
vk_test(log vk_base)
vk_test(process_logger vk_base)
vk_test(unix_time vk_base)
vk_test(thread vk_base)
vk_test(error_text vk_base)
vk_test(host_port vk_base)
vk_test(file_system vk_base)
vk_test(descriptor_reserve vk_base)
vk_test(memory_trim vk_base)
vk_test(cli vk_cli)
vk_test(config vk_config)
vk_test(fragments vk_config)
vk_test(loader vk_config)
# The unreadable conf.d, which runs as a uid of its own when the suite runs
# as root (as CI does), also on a line of its own, so a log shows it ran.
add_test(NAME loader_unreadable_conf_d COMMAND loader_test --gtest_filter=LoadTest.UnreadableConfD)
vk_test(yaml_decode vk_config)
vk_test(registry vk_metrics)
vk_test(process_collector vk_metrics)
vk_test(metrics vk_metrics)
vk_test(exposition vk_metrics)

# The reference protocol-buffer runtime, for tests only: the program writes
# the protocol-buffer formats itself, and this test holds its bytes to the
# runtime's for the same messages.
set(Protobuf_USE_STATIC_LIBS ON)
find_package(Protobuf REQUIRED)
protobuf_generate_cpp(PROTO_SRCS PROTO_HDRS proto/metrics.proto)
add_library(vk_proto STATIC ${PROTO_SRCS})
target_include_directories(vk_proto PUBLIC ${CMAKE_CURRENT_BINARY_DIR})
target_link_libraries(vk_proto PUBLIC protobuf::libprotobuf)
vk_test(proto_exposition vk_metrics vk_proto)
vk_test(negotiate vk_handler)
# zlib for the tests that inflate what the handler compressed (gunzip.h).
vk_test(gzip vk_handler ZLIB::ZLIB)
vk_test(metrics_handler vk_handler ZLIB::ZLIB)
vk_test(router vk_handler)
vk_test(url_decode vk_handler)
vk_test(march vk_daemon)
vk_test(daemon vk_daemon)
vk_test(status_line vk_daemon)
vk_test(lifecycle vk_service)
vk_test(request_reader vk_wire)
vk_test(idle_connections vk_server)
vk_test(http_server vk_server ZLIB::ZLIB)
vk_test(listen vk_server)
