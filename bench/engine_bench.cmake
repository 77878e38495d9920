# The engine's test doubles (a media session and an agent) live with the tests.
target_include_directories(${TAVRIN_BENCH_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
