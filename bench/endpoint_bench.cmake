# The INVITE exchange runs on the two-endpoint link of the tests.
target_sources(${TAVRIN_BENCH_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/endpoint_pair.cpp)
target_include_directories(${TAVRIN_BENCH_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
