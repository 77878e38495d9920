# libogg's page checksum is the independent reference of the Ogg CRC.
pkg_check_modules(OGG REQUIRED IMPORTED_TARGET ogg)
target_link_libraries(${TAVRIN_TEST_TARGET} PRIVATE PkgConfig::OGG)
