# The GNU oSIP parser and sofia-sip's parser are the peers of the SIP parse
# benchmarks.
pkg_check_modules(OSIP2 REQUIRED IMPORTED_TARGET libosip2)
pkg_check_modules(SOFIA_SIP REQUIRED IMPORTED_TARGET sofia-sip-ua)
target_link_libraries(${TAVRIN_BENCH_TARGET} PRIVATE PkgConfig::OSIP2 PkgConfig::SOFIA_SIP)
