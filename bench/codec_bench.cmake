# spandsp (G.722) and speexdsp (resampler) are measured on the same input.
pkg_check_modules(SPANDSP REQUIRED IMPORTED_TARGET spandsp)
pkg_check_modules(SPEEXDSP REQUIRED IMPORTED_TARGET speexdsp)
target_link_libraries(${TAVRIN_BENCH_TARGET} PRIVATE PkgConfig::SPANDSP PkgConfig::SPEEXDSP)
