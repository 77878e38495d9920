# Recordings read by independent programs: the tavrin_call example records a
# call with baresip.
if(TARGET tavrin_call)
  add_dependencies(${TAVRIN_TEST_TARGET} tavrin_call)
  target_compile_definitions(${TAVRIN_TEST_TARGET} PRIVATE TAVRIN_CALL_PROGRAM="$<TARGET_FILE:tavrin_call>")
endif()
