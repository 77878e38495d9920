# libsrtp2 is the independent SRTP implementation the interoperation tests
# exchange packets with.
pkg_check_modules(SRTP2 REQUIRED IMPORTED_TARGET libsrtp2)
target_link_libraries(${TAVRIN_TEST_TARGET} PRIVATE PkgConfig::SRTP2)
