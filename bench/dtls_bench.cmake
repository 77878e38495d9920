# libssl runs the same DTLS-SRTP handshake between two of its endpoints.
find_package(OpenSSL REQUIRED)
target_link_libraries(${TAVRIN_BENCH_TARGET} PRIVATE OpenSSL::SSL)
