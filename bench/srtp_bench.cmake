# libsrtp2 protects and unprotects the same packets beside ours.
find_package(PkgConfig REQUIRED)
pkg_check_modules(SRTP2 REQUIRED IMPORTED_TARGET libsrtp2)
target_link_libraries(${TAVRIN_BENCH_TARGET} PRIVATE PkgConfig::SRTP2)
