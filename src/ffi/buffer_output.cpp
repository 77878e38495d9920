// Copying variable-size answers into caller buffers.
#include "ffi/buffer_output.hpp"

#include <cstring>
#include <limits>

#include "util/text.hpp"

namespace tavrin::ffi {

Outcome copy_out(std::string_view bytes, void* buffer, size_t capacity, size_t* out_len, Terminator terminator) {
  if (buffer == nullptr && capacity != 0) {
    return refuse(TavrinStatus::InvalidArgument, "buffer is null and capacity is not zero");
  }
  const bool nul = terminator == Terminator::Nul;
  size_t needed = bytes.size();
  if (nul) needed = needed == std::numeric_limits<size_t>::max() ? needed : needed + 1;
  if (out_len != nullptr) *out_len = needed;
  if (capacity < needed) {
    return refuse(TavrinStatus::BufferTooSmall,
                  util::format("{} bytes are needed to hold this and {} were given", {needed, capacity}));
  }
  if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
  if (nul) static_cast<char*>(buffer)[bytes.size()] = '\0';
  return {};
}

}  // namespace tavrin::ffi
