// The size rule of versioned records.
#include "ffi/versioned.hpp"

#include <algorithm>

#include "util/text.hpp"

namespace tavrin::ffi {

namespace {
size_t declared_size(const void* record) {
  size_t size = 0;
  std::memcpy(&size, record, sizeof size);
  return size;
}
}  // namespace

Outcome check_record_size(std::string_view name, const void* record, size_t oldest) {
  if (record == nullptr) return refuse(TavrinStatus::InvalidArgument, util::format("{} is null", {name}));
  size_t size = declared_size(record);
  if (size < oldest) {
    return refuse(TavrinStatus::UnsupportedVersion,
                  util::format("{} says it is {} bytes and this build needs at least {}", {name, size, oldest}));
  }
  if (size > kLargestRecordSize) {
    return refuse(TavrinStatus::UnsupportedVersion,
                  util::format("{} says it is {} bytes, which is not a size any version of it has", {name, size}));
  }
  return {};
}

Outcome read_record_bytes(std::string_view name, const void* record, void* out, size_t current, size_t oldest) {
  Outcome checked = check_record_size(name, record, oldest);
  if (!checked) return checked;
  size_t size = declared_size(record);
  size_t copied = std::min(size, current);
  std::memcpy(out, record, copied);
  std::memcpy(out, &copied, sizeof copied);
  if (size > current) {
    const auto* tail = static_cast<const unsigned char*>(record) + current;
    bool zero = std::all_of(tail, tail + (size - current), [](unsigned char b) { return b == 0; });
    if (!zero) {
      return refuse(TavrinStatus::NotSupported,
                    util::format("{} carries {} bytes this build does not know, and they are not zero, so something "
                                 "was set that nothing here reads",
                                 {name, size - current}));
    }
  }
  return {};
}

Outcome write_record_bytes(std::string_view name, void* record, const void* ours, size_t current, size_t oldest) {
  Outcome checked = check_record_size(name, record, oldest);
  if (!checked) return checked;
  size_t size = declared_size(record);
  size_t filled = std::min(size, current);
  auto* bytes = static_cast<unsigned char*>(record);
  std::memcpy(bytes, ours, filled);
  std::memcpy(bytes, &filled, sizeof filled);
  if (size > current) std::memset(bytes + current, 0, size - current);
  return {};
}

}  // namespace tavrin::ffi
