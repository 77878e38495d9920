// Helpers of the configuration tables: setting a text member from a literal,
// and one row's expectation (accepted, or refused with a status and text).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "ffi/arguments.hpp"
#include "ffi/status.hpp"

namespace config_test {

// Points a text member (pointer and length) at a literal; nullptr clears it.
template <class Char>
void set(const Char*& pointer, size_t& length, const char* text) {
  pointer = reinterpret_cast<const Char*>(text);
  length = text == nullptr ? 0 : std::strlen(text);
}

// A row: one mutation of a valid base record and what it gives. A status of
// Ok means accepted.
template <class Record>
struct Row {
  const char* what;
  std::function<void(Record&)> mutate;
  tavrin::ffi::TavrinStatus status;
  std::string text;
};

template <class T>
void expect_row(const tavrin::ffi::Read<T>& read, tavrin::ffi::TavrinStatus status, const std::string& text) {
  if (status == tavrin::ffi::TavrinStatus::Ok) {
    EXPECT_TRUE(read.has_value()) << (read ? "" : read.error().text);
    return;
  }
  ASSERT_FALSE(read.has_value()) << "accepted";
  EXPECT_EQ(read.error().status, status);
  EXPECT_EQ(read.error().text, text);
}

inline void expect_row(const tavrin::ffi::Outcome& outcome, tavrin::ffi::TavrinStatus status,
                       const std::string& text) {
  if (status == tavrin::ffi::TavrinStatus::Ok) {
    EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error().text);
    return;
  }
  ASSERT_FALSE(outcome.has_value()) << "accepted";
  EXPECT_EQ(outcome.error().status, status);
  EXPECT_EQ(outcome.error().text, text);
}

}  // namespace config_test
