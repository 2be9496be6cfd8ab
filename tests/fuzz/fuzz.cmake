# libFuzzer targets, built with clang when VASKORY_FUZZ is on.
set(VASKORY_FUZZ_FLAGS -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer)

# The units under test get coverage feedback and the same sanitizers.
foreach(unit vk_base vk_config vk_metrics vk_handler vk_cli vk_wire)
  if(TARGET ${unit})
    target_compile_options(${unit} PRIVATE -fsanitize=fuzzer-no-link,address,undefined
                           -fno-omit-frame-pointer)
  endif()
endforeach()

# vk_fuzz(name source libs...): one fuzz executable named name.
function(vk_fuzz name source)
  add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/${source})
  target_compile_options(${name} PRIVATE ${VASKORY_WARNINGS} ${VASKORY_FUZZ_FLAGS})
  target_link_options(${name} PRIVATE ${VASKORY_FUZZ_FLAGS})
  target_link_libraries(${name} PRIVATE ${ARGN})
endfunction()

vk_fuzz(fuzz_decode tests/fuzz/fuzz_decode.cpp vk_config)
vk_fuzz(fuzz_negotiate tests/fuzz/fuzz_negotiate.cpp vk_handler)
vk_fuzz(fuzz_cli tests/fuzz/fuzz_cli.cpp vk_cli)
vk_fuzz(fuzz_request tests/fuzz/fuzz_request.cpp vk_wire)
# zlib inflates what the handler's compressor writes, as a client would.
vk_fuzz(fuzz_gzip tests/fuzz/fuzz_gzip.cpp vk_handler ZLIB::ZLIB)
target_include_directories(fuzz_gzip PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/unit)
