# spandsp's G.722 is the independent peer the G.722 tests compare with.
pkg_check_modules(SPANDSP REQUIRED IMPORTED_TARGET spandsp)
target_link_libraries(${TAVRIN_TEST_TARGET} PRIVATE PkgConfig::SPANDSP)
