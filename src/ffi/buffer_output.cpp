// Copying variable-size answers into caller buffers.
#include "ffi/buffer_output.hpp"

#include <cstring>

#include "util/text.hpp"

namespace tavrin::ffi {

Outcome copy_out(std::string_view bytes, void* buffer, size_t capacity, size_t* out_len, Terminator terminator) {
  if (buffer == nullptr && capacity != 0) {
    return refuse(TavrinStatus::InvalidArgument, "buffer is null and capacity is not zero");
  }
  const bool nul = terminator == Terminator::Nul;
  // A view's size stays below its max_size, far under SIZE_MAX: the byte for
  // the terminator cannot wrap.
  const size_t needed = bytes.size() + (nul ? 1 : 0);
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
