# The capture path's peers: spandsp's G.711 encoder and libsrtp2's protect;
# the receive path's add speexdsp's jitter buffer.
find_package(PkgConfig REQUIRED)
pkg_check_modules(SPANDSP REQUIRED IMPORTED_TARGET spandsp)
pkg_check_modules(SRTP2 REQUIRED IMPORTED_TARGET libsrtp2)
pkg_check_modules(SPEEXDSP REQUIRED IMPORTED_TARGET speexdsp)
target_link_libraries(${TAVRIN_BENCH_TARGET} PRIVATE PkgConfig::SPANDSP PkgConfig::SRTP2 PkgConfig::SPEEXDSP)
# The counting operator new that reports allocations per iteration.
target_sources(${TAVRIN_BENCH_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/allocation_counter.cpp)
target_include_directories(${TAVRIN_BENCH_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
