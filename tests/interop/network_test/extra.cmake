# The network test and the STUN server list against coturn (the starter of the
# coturn_stun suites) and kamailio (the starter and configuration of the
# kamailio_auth suites).
target_sources(${TAVRIN_TEST_TARGET} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../coturn_stun/coturn_peer.cpp)
target_include_directories(${TAVRIN_TEST_TARGET} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../coturn_stun)
include(${CMAKE_CURRENT_LIST_DIR}/../kamailio_auth/kamailio_peer.cmake)
