# libosip2's SDP parser and writer as the peer.
pkg_check_modules(OSIP2 REQUIRED IMPORTED_TARGET libosip2)
target_link_libraries(${TAVRIN_BENCH_TARGET} PRIVATE PkgConfig::OSIP2)
