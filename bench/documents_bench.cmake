pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
target_link_libraries(${TAVRIN_BENCH_TARGET} PRIVATE PkgConfig::LIBXML2)
