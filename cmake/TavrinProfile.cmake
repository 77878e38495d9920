# Profile-guided optimisation of the library code (tavrin_static, and through
# it the shared library). A SIP call or a NOTIFY runs a long, flat path through
# many functions, so its speed depends on how much code it pulls through the
# instruction cache; the profile lets GCC move the blocks a workload never runs
# out of the hot functions, lay out the hot ones together and inline where the
# calls are. Only the library's own objects are built this way: tests,
# benchmarks and examples compile as usual and link the result.
#
# generate: instrumented objects; every program linking them adds its counts to
#           the .gcda files under TAVRIN_PROFILE_DIR when it exits.
# use:      objects optimised with those counts. Functions the training never
#           ran are optimised as in a plain build (-fprofile-partial-training),
#           and a source with no profile (one added since the training) builds
#           as usual.
# The object paths in the profile are relative to the build directory
# (-fprofile-prefix-path), so the two builds may live in different folders.
if(TAVRIN_PROFILE STREQUAL "")
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  message(FATAL_ERROR "TAVRIN_PROFILE needs GCC")
endif()
if(TAVRIN_PROFILE_DIR STREQUAL "")
  message(FATAL_ERROR "TAVRIN_PROFILE=${TAVRIN_PROFILE} needs TAVRIN_PROFILE_DIR")
endif()
cmake_path(ABSOLUTE_PATH TAVRIN_PROFILE_DIR BASE_DIRECTORY ${CMAKE_BINARY_DIR} NORMALIZE
  OUTPUT_VARIABLE tavrin_profile_dir)
if(TAVRIN_PROFILE STREQUAL "generate")
  # Atomic counters where the target has them: a few benchmarks and the
  # concurrency paths run the library on several threads.
  target_compile_options(tavrin_static PRIVATE
    -fprofile-generate=${tavrin_profile_dir} -fprofile-update=prefer-atomic
    -fprofile-prefix-path=${CMAKE_BINARY_DIR})
  target_link_options(tavrin_static INTERFACE -fprofile-generate)
elseif(TAVRIN_PROFILE STREQUAL "use")
  target_compile_options(tavrin_static PRIVATE
    -fprofile-use=${tavrin_profile_dir} -fprofile-partial-training
    -fprofile-prefix-path=${CMAKE_BINARY_DIR} -Wno-missing-profile
    # What the profile inlines makes GCC 12 see more std::optional and
    # std::variant members "maybe uninitialized" (never an error, see
    # TavrinHelpers.cmake); the plain Release build keeps the warning.
    -Wno-maybe-uninitialized)
else()
  message(FATAL_ERROR "TAVRIN_PROFILE is empty, generate or use, not '${TAVRIN_PROFILE}'")
endif()

# A use build needs the training's stamp, and its objects are rebuilt when a
# new training replaces the profile.
if(TAVRIN_PROFILE STREQUAL "use")
  if(NOT EXISTS ${tavrin_profile_dir}/trained)
    message(FATAL_ERROR "No trained profile in ${tavrin_profile_dir}: run scripts/profile-build, or a generate build's programs and then write ${tavrin_profile_dir}/trained")
  endif()
  set_property(SOURCE ${TAVRIN_SOURCES} APPEND PROPERTY OBJECT_DEPENDS ${tavrin_profile_dir}/trained)
endif()
