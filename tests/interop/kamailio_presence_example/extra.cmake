# Two tavrin_presence processes registered at kamailio: the example program
# and the kamailio starter of the kamailio_auth tests (with that folder's
# configuration and users).
if(TARGET tavrin_presence)
  add_dependencies(${TAVRIN_TEST_TARGET} tavrin_presence)
  target_compile_definitions(${TAVRIN_TEST_TARGET} PRIVATE TAVRIN_PRESENCE_PROGRAM="$<TARGET_FILE:tavrin_presence>")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/../kamailio_auth/kamailio_peer.cmake)
