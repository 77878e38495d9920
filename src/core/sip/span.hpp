// Span: a pair of 32-bit offsets into a shared buffer, the unit every parsed
// SIP value is stored in. A span reads as a slice of its buffer through
// `slice`, which yields an empty slice (never a failure) for a span that ends
// before it starts or past the end of the buffer.
#pragma once

#include <cstdint>
#include <string_view>

namespace tavrin::sip {

struct Span {
  uint32_t start = 0;
  uint32_t end = 0;

  constexpr uint32_t size() const { return end > start ? end - start : 0; }
  constexpr bool empty() const { return end <= start; }
  friend constexpr bool operator==(const Span&, const Span&) = default;
};

// The bytes of `span` within `bytes`, or an empty slice when the span is not
// inside them.
constexpr std::string_view slice(std::string_view bytes, Span span) {
  if (span.end < span.start || span.end > bytes.size()) return {};
  return bytes.substr(span.start, span.end - span.start);
}

// An offset computed in 64 bits, saturated to what a span can hold.
constexpr uint32_t saturate_offset(uint64_t offset) {
  return offset > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(offset);
}

// The span of `part` inside `whole`; `part` must be a sub-view of `whole`.
constexpr Span span_of(std::string_view whole, std::string_view part) {
  uint64_t start = static_cast<uint64_t>(part.data() - whole.data());
  return Span{saturate_offset(start), saturate_offset(start + part.size())};
}

}  // namespace tavrin::sip
