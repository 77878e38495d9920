# The registration test runs the tavrin_register example program.
if(TARGET tavrin_register)
  add_dependencies(${TAVRIN_TEST_TARGET} tavrin_register)
  target_compile_definitions(${TAVRIN_TEST_TARGET} PRIVATE
    TAVRIN_REGISTER_PROGRAM="$<TARGET_FILE:tavrin_register>")
endif()
