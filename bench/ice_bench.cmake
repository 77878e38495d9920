# libnice's ICE agent, linked in, is the far end of our agent and, on both
# sides, the peer measurement; our socket helper comes from the test support.
# Without libnice the paired cases report themselves skipped.
find_package(PkgConfig REQUIRED)
pkg_check_modules(NICE IMPORTED_TARGET nice)
if(NICE_FOUND)
  target_link_libraries(${TAVRIN_BENCH_TARGET} PRIVATE PkgConfig::NICE)
  target_compile_definitions(${TAVRIN_BENCH_TARGET} PRIVATE TAVRIN_HAVE_LIBNICE=1)
endif()
target_sources(${TAVRIN_BENCH_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/udp_socket.cpp)
target_include_directories(${TAVRIN_BENCH_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
