find_package(GTest REQUIRED)

# tests/unit/<name>_test.cpp becomes the test executable <name>_test.
function(vk_test name)
  set(src ${CMAKE_CURRENT_SOURCE_DIR}/tests/unit/${name}_test.cpp)
  if(NOT EXISTS ${src})
    return()
  endif()
  add_executable(${name}_test ${src})
  target_compile_options(${name}_test PRIVATE ${VASKORY_WARNINGS})
  target_link_libraries(${name}_test PRIVATE ${ARGN} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name}_test PRIVATE
    TESTDATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/testdata")
  add_test(NAME ${name} COMMAND ${name}_test)
endfunction()

vk_test(format vk_base)
vk_test(log vk_base)
vk_test(cli vk_cli)
vk_test(config vk_config)
vk_test(fragments vk_config)
vk_test(loader vk_config)
vk_test(yaml_decode vk_config)
vk_test(registry vk_metrics)
vk_test(process_collector vk_metrics)
vk_test(metrics vk_metrics)
vk_test(exposition vk_metrics)
vk_test(negotiate vk_handler)
vk_test(metrics_handler vk_handler)
vk_test(router vk_handler)
vk_test(march vk_daemon)
vk_test(daemon vk_daemon)
vk_test(http_server vk_server)

# End-to-end tests of the real binary, with Debian's python3 and pytest.
add_test(NAME e2e
  COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e)
set_tests_properties(e2e PROPERTIES
  ENVIRONMENT "VASKORY_BINARY=$<TARGET_FILE:tq-vaskory>;VASKORY_SOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR};VASKORY_BUILD_DIR=${CMAKE_CURRENT_BINARY_DIR};VASKORY_STATIC=${VASKORY_STATIC}"
  TIMEOUT 900)
