// Library-level exports that need no stack.
#include <cstring>

#include "ffi/last_error.hpp"
#include "ffi/panic.hpp"
#include "ffi/status.hpp"
#include "tavrin.h"

using tavrin::ffi::last_error;
using tavrin::ffi::status_text;
using tavrin::ffi::to_u32;
using Status = tavrin::ffi::TavrinStatus;

extern "C" TAVRIN_EXPORT const char* tavrin_status_name(uint32_t status) { return status_text(status); }

extern "C" TAVRIN_EXPORT uint32_t tavrin_last_error_message(char* buffer, size_t capacity, size_t* needed) {
  // Runs without run_export: this is the one export that leaves the text alone.
  try {
    if (buffer == nullptr && capacity > 0) return to_u32(Status::InvalidArgument);
    const std::string& text = last_error();
    size_t length = text.size() + 1;
    if (needed != nullptr) *needed = length;
    if (capacity < length) return to_u32(Status::BufferTooSmall);
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return to_u32(Status::Ok);
  } catch (...) {
    return to_u32(Status::Panic);
  }
}
