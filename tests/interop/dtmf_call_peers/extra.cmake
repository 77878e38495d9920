# Keypad digits between the tavrin_call example and its peers: the example
# program, and spandsp's DTMF receiver for what baresip decoded.
if(TARGET tavrin_call)
  add_dependencies(${TAVRIN_TEST_TARGET} tavrin_call)
  target_compile_definitions(${TAVRIN_TEST_TARGET} PRIVATE TAVRIN_CALL_PROGRAM="$<TARGET_FILE:tavrin_call>")
endif()
pkg_check_modules(SPANDSP REQUIRED IMPORTED_TARGET spandsp)
target_link_libraries(${TAVRIN_TEST_TARGET} PRIVATE PkgConfig::SPANDSP)
