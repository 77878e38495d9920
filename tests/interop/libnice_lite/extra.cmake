# libnice's agent checks our ICE-lite responder from a small C program built
# here against libnice-dev. Without libnice the program is not built and the
# test reports itself skipped (or failed when peers are required).
find_package(PkgConfig REQUIRED)
pkg_check_modules(NICE IMPORTED_TARGET nice)
if(NICE_FOUND)
  add_executable(nice_checker ${CMAKE_CURRENT_LIST_DIR}/data/nice_checker.c)
  target_link_libraries(nice_checker PRIVATE PkgConfig::NICE)
  add_dependencies(${TAVRIN_TEST_TARGET} nice_checker)
  target_compile_definitions(${TAVRIN_TEST_TARGET} PRIVATE TAVRIN_NICE_CHECKER="$<TARGET_FILE:nice_checker>")
endif()
