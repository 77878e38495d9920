# Warning set for our own code, and helpers that turn folders into targets.
# -Werror holds for the GCC builds; the clang fuzz build only warns.
set(TAVRIN_WARNINGS -Wall -Wextra -Wpedantic)
if(NOT TAVRIN_LIBFUZZER)
  list(APPEND TAVRIN_WARNINGS -Werror)
endif()
# GCC 12's -Wrestrict misfires on std::string concatenation (GCC bug 105329),
# and its -Wmaybe-uninitialized on std::optional once optimised: warn, never fail.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND TAVRIN_WARNINGS -Wno-error=restrict -Wno-error=maybe-uninitialized)
endif()

# tavrin_area_tests(AREA DIR): one GoogleTest executable test_<AREA> from every
# .cpp in DIR. A file extra.cmake in DIR may add peers to link (target name in
# TAVRIN_TEST_TARGET).
function(tavrin_area_tests area dir)
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  if(NOT sources)
    return()
  endif()
  set(target test_${area})
  add_executable(${target} ${sources})
  target_compile_options(${target} PRIVATE ${TAVRIN_WARNINGS})
  target_link_libraries(${target} PRIVATE tavrin_test_support tavrin_static GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    TAVRIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}" TAVRIN_TEST_DATA_DIR="${dir}/data")
  set(TAVRIN_TEST_TARGET ${target})
  if(EXISTS ${dir}/extra.cmake)
    include(${dir}/extra.cmake)
  endif()
  # A test that skipped itself (GTEST_SKIP, e.g. a missing peer) shows in ctest
  # as skipped, not passed.
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300
    SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endfunction()
