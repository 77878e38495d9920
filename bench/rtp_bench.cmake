# spandsp is the peer G.711 coder measured beside ours.
pkg_check_modules(SPANDSP REQUIRED IMPORTED_TARGET spandsp)
target_link_libraries(${TAVRIN_BENCH_TARGET} PRIVATE PkgConfig::SPANDSP)
# The counting operator new that reports allocations per iteration.
target_sources(${TAVRIN_BENCH_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/allocation_counter.cpp)
target_include_directories(${TAVRIN_BENCH_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
