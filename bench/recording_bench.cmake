# libopusenc (Ogg Opus over the same libopus) is measured on the same audio.
pkg_check_modules(OPUSENC REQUIRED IMPORTED_TARGET libopusenc)
target_link_libraries(${TAVRIN_BENCH_TARGET} PRIVATE PkgConfig::OPUSENC)
