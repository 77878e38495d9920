# Our full ICE agent against libnice's, over real UDP sockets: a small
# libnice program built here against libnice-dev takes its host addresses,
# role, nomination mode, consent freshness and TURN server on its command
# line. Without libnice the program is not built and the tests report
# themselves skipped (or failed when peers are required).
find_package(PkgConfig REQUIRED)
pkg_check_modules(NICE IMPORTED_TARGET nice)
if(NICE_FOUND)
  add_executable(nice_ice_peer ${CMAKE_CURRENT_LIST_DIR}/data/nice_ice_peer.c)
  target_link_libraries(nice_ice_peer PRIVATE PkgConfig::NICE)
  add_dependencies(${TAVRIN_TEST_TARGET} nice_ice_peer)
  target_compile_definitions(${TAVRIN_TEST_TARGET} PRIVATE TAVRIN_NICE_ICE_PEER="$<TARGET_FILE:nice_ice_peer>")
endif()
