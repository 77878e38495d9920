# spandsp is the peer G.711 coder measured beside ours.
pkg_check_modules(SPANDSP REQUIRED IMPORTED_TARGET spandsp)
target_link_libraries(${TAVRIN_BENCH_TARGET} PRIVATE PkgConfig::SPANDSP)
