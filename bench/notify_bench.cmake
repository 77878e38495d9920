# sofia-sip's parser with libxml2 reading the body are the NOTIFY benchmark's peer.
pkg_check_modules(SOFIA_SIP REQUIRED IMPORTED_TARGET sofia-sip-ua)
pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
target_link_libraries(${TAVRIN_BENCH_TARGET} PRIVATE PkgConfig::SOFIA_SIP PkgConfig::LIBXML2)
