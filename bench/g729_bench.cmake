# bcg729 is the independent G.729 Annex A/B coder measured on the same
# frames; without it only our own cases are built.
pkg_check_modules(BCG729 IMPORTED_TARGET libbcg729)
if(BCG729_FOUND)
  target_link_libraries(${TAVRIN_BENCH_TARGET} PRIVATE PkgConfig::BCG729)
  target_compile_definitions(${TAVRIN_BENCH_TARGET} PRIVATE TAVRIN_HAVE_BCG729=1)
endif()
