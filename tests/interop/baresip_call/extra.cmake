# Calls between the tavrin_call example and baresip, direct and through
# kamailio: the example program, libsrtp2 to read the captured SRTP, and the
# kamailio starter of the kamailio_auth tests (with that folder's
# configuration and users).
if(TARGET tavrin_call)
  add_dependencies(${TAVRIN_TEST_TARGET} tavrin_call)
  target_compile_definitions(${TAVRIN_TEST_TARGET} PRIVATE TAVRIN_CALL_PROGRAM="$<TARGET_FILE:tavrin_call>")
endif()
pkg_check_modules(SRTP2 REQUIRED IMPORTED_TARGET libsrtp2)
target_link_libraries(${TAVRIN_TEST_TARGET} PRIVATE PkgConfig::SRTP2)
include(${CMAKE_CURRENT_LIST_DIR}/../kamailio_auth/kamailio_peer.cmake)
