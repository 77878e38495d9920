# libsrtp2 opens the copies the stack sends to the recording server.
pkg_check_modules(SRTP2 REQUIRED IMPORTED_TARGET libsrtp2)
target_link_libraries(${TAVRIN_TEST_TARGET} PRIVATE PkgConfig::SRTP2)
