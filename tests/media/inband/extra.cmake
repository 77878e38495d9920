# spandsp's DTMF sender and receiver are the independent side of the DTMF tests.
pkg_check_modules(SPANDSP REQUIRED IMPORTED_TARGET spandsp)
target_link_libraries(${TAVRIN_TEST_TARGET} PRIVATE PkgConfig::SPANDSP)
