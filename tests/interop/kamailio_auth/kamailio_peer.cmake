# The kamailio starter of the kamailio_auth tests (with that folder's
# configuration and users) for a suite of another folder: included from its
# extra.cmake, it builds the starter once and adds it to TAVRIN_TEST_TARGET.
if(NOT TARGET tavrin_test_kamailio_peer)
  add_library(tavrin_test_kamailio_peer OBJECT ${CMAKE_CURRENT_LIST_DIR}/kamailio_peer.cpp)
  target_compile_options(tavrin_test_kamailio_peer PRIVATE ${TAVRIN_WARNINGS})
  target_link_libraries(tavrin_test_kamailio_peer PRIVATE tavrin_test_support)
  target_compile_definitions(tavrin_test_kamailio_peer PRIVATE TAVRIN_TEST_DATA_DIR="${CMAKE_CURRENT_LIST_DIR}/data")
endif()
target_sources(${TAVRIN_TEST_TARGET} PRIVATE $<TARGET_OBJECTS:tavrin_test_kamailio_peer>)
target_include_directories(${TAVRIN_TEST_TARGET} PRIVATE ${CMAKE_CURRENT_LIST_DIR})
