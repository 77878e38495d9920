# spandsp (G.722), speexdsp and libsoxr (the resampler) are measured on the
# same input; libopus comes with the library itself.
pkg_check_modules(SPANDSP REQUIRED IMPORTED_TARGET spandsp)
pkg_check_modules(SPEEXDSP REQUIRED IMPORTED_TARGET speexdsp)
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
target_link_libraries(${TAVRIN_BENCH_TARGET} PRIVATE PkgConfig::SPANDSP PkgConfig::SPEEXDSP PkgConfig::SOXR)
