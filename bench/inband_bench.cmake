# spandsp's DTMF receiver and tone generator are measured on the same audio.
pkg_check_modules(SPANDSP REQUIRED IMPORTED_TARGET spandsp)
target_link_libraries(${TAVRIN_BENCH_TARGET} PRIVATE PkgConfig::SPANDSP)
