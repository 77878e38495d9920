# The two stacks of the media tests' in-memory link (a header of the test
# support, on tavrin.h alone).
target_include_directories(${TAVRIN_BENCH_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/tests/support)
