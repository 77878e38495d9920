# The coturn launcher and the TURN endpoint of the interop tests, the
# scripted server of the client tests, and the counting operator new.
find_package(GTest REQUIRED)
target_sources(${TAVRIN_BENCH_TARGET} PRIVATE
  ${PROJECT_SOURCE_DIR}/tests/interop/coturn_stun/coturn_peer.cpp
  ${PROJECT_SOURCE_DIR}/tests/interop/coturn_stun/turn_endpoint.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/udp_socket.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/peer_programs.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/allocation_counter.cpp)
target_include_directories(${TAVRIN_BENCH_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/tests
  ${PROJECT_SOURCE_DIR}/tests/interop/coturn_stun ${PROJECT_SOURCE_DIR}/tests/nat)
target_link_libraries(${TAVRIN_BENCH_TARGET} PRIVATE GTest::gtest)
