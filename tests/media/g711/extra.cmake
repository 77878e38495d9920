# spandsp serves as the independent G.711 coder the tests compare with.
pkg_check_modules(SPANDSP REQUIRED IMPORTED_TARGET spandsp)
target_link_libraries(${TAVRIN_TEST_TARGET} PRIVATE PkgConfig::SPANDSP)
