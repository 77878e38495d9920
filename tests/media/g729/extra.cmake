# bcg729 is the independent G.729 Annex A/B implementation the decoder is
# compared with, sample for sample. Without it the comparison tests report
# themselves skipped (failed when TAVRIN_REQUIRE_PEERS=1).
pkg_check_modules(BCG729 IMPORTED_TARGET libbcg729)
if(BCG729_FOUND)
  target_link_libraries(${TAVRIN_TEST_TARGET} PRIVATE PkgConfig::BCG729)
  target_compile_definitions(${TAVRIN_TEST_TARGET} PRIVATE TAVRIN_HAVE_BCG729=1)
endif()
