# spandsp's G.711 decoder, DTMF sender and receiver and tone generator are
# the independent side of the digit, consent tone and progress tests.
pkg_check_modules(SPANDSP REQUIRED IMPORTED_TARGET spandsp)
target_link_libraries(${TAVRIN_TEST_TARGET} PRIVATE PkgConfig::SPANDSP)
