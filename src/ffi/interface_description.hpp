// The description the library carries of its own interface: every interface
// record with its documentation, members (name, declared type, documentation,
// offset), size, whether it is the one union, and for the records that begin
// with `size`, the oldest size accepted and which way the record travels. The
// table is generated from src/ffi/interface.records together with the
// records' declarations in tavrin.h, so the two cannot drift.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tavrin::ffi {

enum class RecordDirection : uint8_t {
  None,      // no size member: a payload, the union, an array element
  In,        // the application fills it for the library
  Out,       // the library fills it for the application
  InOut,     // the application fills its buffers, the library the rest
  Callback,  // the library fills it for a callback, size set to its own size
};

struct MemberDescription {
  std::string_view name;
  std::string_view type;
  std::span<const std::string_view> doc;
  uint64_t offset;
};

struct RecordDescription {
  // The internal UpperCamelCase name (TavrinStackConfig).
  std::string_view name;
  std::span<const std::string_view> doc;
  std::span<const MemberDescription> members;
  uint64_t size;
  uint64_t is_union;
  // The smallest `size` the library accepts; 0 for records without `size`.
  uint64_t oldest_size;
  RecordDirection direction;
};

// The 70 records in declaration order.
std::span<const RecordDescription> interface_records();

// The C name of an UpperCamelCase name: lower snake case with "_t" appended
// (TavrinStackConfig -> tavrin_stack_config_t).
std::string c_record_name(std::string_view upper_camel);

// The description whose C name is `c_name` (case-sensitive), or nullptr.
const RecordDescription* find_record(std::string_view c_name);

// How many records begin with a `size` member.
size_t versioned_record_count();

// Texts of enumeration values: tavrin_event_kind_name and tavrin_codec_name.
const char* event_kind_text(uint32_t kind);
const char* codec_text(uint32_t codec);

}  // namespace tavrin::ffi
