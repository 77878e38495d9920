# Three tavrin_call processes registered at kamailio: the example program and
# the kamailio starter of the kamailio_auth tests (with that folder's
# configuration and users).
if(TARGET tavrin_call)
  add_dependencies(${TAVRIN_TEST_TARGET} tavrin_call)
  target_compile_definitions(${TAVRIN_TEST_TARGET} PRIVATE TAVRIN_CALL_PROGRAM="$<TARGET_FILE:tavrin_call>")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/../kamailio_auth/kamailio_peer.cmake)
