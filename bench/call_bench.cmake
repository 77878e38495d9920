# GNU oSIP's transaction machines and dialogs are the peer of the call
# signalling benchmark.
pkg_check_modules(OSIP2 REQUIRED IMPORTED_TARGET libosip2)
target_link_libraries(${TAVRIN_BENCH_TARGET} PRIVATE PkgConfig::OSIP2)
# The counting operator new that reports allocations per call.
target_sources(${TAVRIN_BENCH_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/allocation_counter.cpp)
target_include_directories(${TAVRIN_BENCH_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
# One call-second of media: spandsp's G.711, libsrtp2 and speexdsp's jitter
# buffer composed are the peer of the stack's media through tavrin.h.
find_package(PkgConfig REQUIRED)
pkg_check_modules(SPANDSP REQUIRED IMPORTED_TARGET spandsp)
pkg_check_modules(SRTP2 REQUIRED IMPORTED_TARGET libsrtp2)
pkg_check_modules(SPEEXDSP REQUIRED IMPORTED_TARGET speexdsp)
target_link_libraries(${TAVRIN_BENCH_TARGET} PRIVATE PkgConfig::SPANDSP PkgConfig::SRTP2 PkgConfig::SPEEXDSP)
