# libsrtp2 opens the packets of the DTLS-SRTP call against openssl.
pkg_check_modules(SRTP2 REQUIRED IMPORTED_TARGET libsrtp2)
target_link_libraries(${TAVRIN_TEST_TARGET} PRIVATE PkgConfig::SRTP2)
