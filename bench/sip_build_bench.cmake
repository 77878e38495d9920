# The GNU oSIP library builds and writes the same INVITE as the peer case.
pkg_check_modules(OSIP2 REQUIRED IMPORTED_TARGET libosip2)
target_link_libraries(${TAVRIN_BENCH_TARGET} PRIVATE PkgConfig::OSIP2)
