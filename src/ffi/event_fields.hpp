// Small writers shared by the event converters: durations as whole
// milliseconds, text members as a pointer and a length (null when empty),
// and handles found or minted in a stack's tables.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "ffi/handles.hpp"
#include "util/time.hpp"

namespace tavrin::ffi {

// Seconds x 1000 + nanoseconds / 1,000,000, saturating.
inline uint64_t millis(util::Duration d) { return d.as_millis(); }
inline uint32_t millis32(util::Duration d) { return static_cast<uint32_t>(std::min<uint64_t>(d.as_millis(), UINT32_MAX)); }
inline uint32_t clamp32(uint64_t value) { return static_cast<uint32_t>(std::min<uint64_t>(value, UINT32_MAX)); }

template <class Char>
void set_text(const Char*& pointer, size_t& length, std::string_view text) {
  pointer = text.empty() ? nullptr : reinterpret_cast<const Char*>(text.data());
  length = text.size();
}

// The handle of an internal id, minted on first sight; none when the table
// is exhausted.
inline uint64_t handle_of(HandleTable& table, uint32_t id) {
  auto handle = table.find_or_mint(id);
  return handle ? *handle : 0;
}

}  // namespace tavrin::ffi
