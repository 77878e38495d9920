// The size rule of versioned records. A record that begins with `size` is read
// from the application as a zero-extended copy in this build's layout, or
// written back to it filling no more than the smaller of the two sizes:
//   null pointer                          -> status 1 "{} is null"
//   size below the oldest layout          -> status 4
//   size above 65536                      -> status 4
//   input tail past this build's size set -> status 11
// `name` is the record's C name without "_t" (tavrin_call_config).
#pragma once

#include <cstddef>
#include <cstring>
#include <expected>
#include <string_view>

#include "ffi/status.hpp"

namespace tavrin::ffi {

inline constexpr size_t kLargestRecordSize = 65536;

// Steps 1 to 3: the pointer and its `size`. Every output record is checked
// with this before its export does anything else.
Outcome check_record_size(std::string_view name, const void* record, size_t oldest);

// Reads an input record of `current` bytes into `out` (which the caller has
// zeroed), copying the smaller of the two sizes and setting out's `size` to it.
Outcome read_record_bytes(std::string_view name, const void* record, void* out, size_t current, size_t oldest);

// Writes `ours` (a record of `current` bytes) into the application's record:
// the smaller of the two sizes is copied with `size` set to it, and the
// application's bytes from `current` up to its own size are zeroed.
Outcome write_record_bytes(std::string_view name, void* record, const void* ours, size_t current, size_t oldest);

template <class Record>
std::expected<Record, Refusal> read_record(std::string_view name, const Record* record, size_t oldest) {
  Record out;
  std::memset(&out, 0, sizeof out);
  Outcome read = read_record_bytes(name, record, &out, sizeof(Record), oldest);
  if (!read) return std::unexpected(read.error());
  return out;
}

template <class Record>
Outcome write_record(std::string_view name, Record* record, const Record& ours, size_t oldest) {
  return write_record_bytes(name, record, &ours, sizeof(Record), oldest);
}

}  // namespace tavrin::ffi
