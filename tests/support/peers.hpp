// What a test does when an independent peer program or package it needs is
// missing: it reports itself skipped, or, when TAVRIN_REQUIRE_PEERS=1 (as
// scripts/test sets it, so in CI), it fails, since there a missing peer means
// a broken install step. Never a pass.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace tavrin::test {

inline bool peers_required() {
  const char* value = std::getenv("TAVRIN_REQUIRE_PEERS");
  return value != nullptr && std::string_view(value) == "1";
}

}  // namespace tavrin::test

// Ends the current test function as skipped, or failed when peers are required.
#define TAVRIN_PEER_MISSING(why)                                                            \
  do {                                                                                      \
    if (::tavrin::test::peers_required()) {                                                 \
      GTEST_FAIL() << why << " (TAVRIN_REQUIRE_PEERS=1: every peer must be installed)";     \
    } else {                                                                                \
      GTEST_SKIP() << why;                                                                  \
    }                                                                                       \
  } while (0)
