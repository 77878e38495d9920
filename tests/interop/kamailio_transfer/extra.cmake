# Three tavrin_call processes registered at kamailio: the example program and
# the kamailio starter of the kamailio_auth tests (with that folder's
# configuration and users).
if(TARGET tavrin_call)
  add_dependencies(${TAVRIN_TEST_TARGET} tavrin_call)
  target_compile_definitions(${TAVRIN_TEST_TARGET} PRIVATE TAVRIN_CALL_PROGRAM="$<TARGET_FILE:tavrin_call>")
endif()
if(NOT TARGET tavrin_test_kamailio_peer)
  add_library(tavrin_test_kamailio_peer OBJECT ${CMAKE_CURRENT_LIST_DIR}/../kamailio_auth/kamailio_peer.cpp)
  target_compile_options(tavrin_test_kamailio_peer PRIVATE ${TAVRIN_WARNINGS})
  target_link_libraries(tavrin_test_kamailio_peer PRIVATE tavrin_test_support)
  target_compile_definitions(tavrin_test_kamailio_peer PRIVATE
    TAVRIN_TEST_DATA_DIR="${CMAKE_CURRENT_LIST_DIR}/../kamailio_auth/data")
endif()
target_sources(${TAVRIN_TEST_TARGET} PRIVATE $<TARGET_OBJECTS:tavrin_test_kamailio_peer>)
target_include_directories(${TAVRIN_TEST_TARGET} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../kamailio_auth)
