# zlib's crc32 computes the fingerprints of the hand-written peer case
# (libcrypto has no CRC-32).
find_package(ZLIB REQUIRED)
target_link_libraries(${TAVRIN_BENCH_TARGET} PRIVATE ZLIB::ZLIB)
