# The NAT run drives the tavrin_register example against kamailio and
# coturn, whose test peers live beside their own suites (kamailio's
# configuration is read through data/, a link to kamailio_auth's).
target_sources(${TAVRIN_TEST_TARGET} PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/../kamailio_auth/kamailio_peer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../coturn_stun/coturn_peer.cpp)
target_include_directories(${TAVRIN_TEST_TARGET} PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/../kamailio_auth ${CMAKE_CURRENT_LIST_DIR}/../coturn_stun)
if(TARGET tavrin_register)
  add_dependencies(${TAVRIN_TEST_TARGET} tavrin_register)
  target_compile_definitions(${TAVRIN_TEST_TARGET} PRIVATE
    TAVRIN_REGISTER_PROGRAM="$<TARGET_FILE:tavrin_register>")
endif()
