// Fuzz target for the four SIP header accessors of the C interface. The first
// byte is the length of the header name that follows it; the rest is the
// message. Aborts when an accessor panics, answers a value outside the
// message, or its counts disagree with what the index functions find.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tavrin.h"

namespace {

constexpr size_t kMostIndexes = 64;

void check_status(uint32_t status) {
  if (status != TAVRIN_STATUS_OK && status != TAVRIN_STATUS_INVALID_ARGUMENT) std::abort();
}

// Walks the index function up to `count` (at most kMostIndexes), checking each
// answer lies inside the message, and that the index just past the count fails.
template <class Index>
void walk(Index index, size_t count, size_t message_len) {
  size_t last = count < kMostIndexes ? count : kMostIndexes;
  for (size_t i = 0; i <= last; ++i) {
    size_t offset = SIZE_MAX;
    size_t length = SIZE_MAX;
    uint32_t status = index(i, &offset, &length);
    check_status(status);
    if (i < count) {
      if (status != TAVRIN_STATUS_OK) std::abort();
      if (offset > message_len || length > message_len - offset) std::abort();
    } else if (status == TAVRIN_STATUS_OK || offset != SIZE_MAX || length != SIZE_MAX) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t name_len = data[0];
  if (name_len > size - 1) name_len = size - 1;
  const char* name = reinterpret_cast<const char*>(data + 1);
  const uint8_t* message = data + 1 + name_len;
  size_t message_len = size - 1 - name_len;

  size_t fields = SIZE_MAX;
  uint32_t status = tavrin_message_header_count(message, message_len, name, name_len, &fields);
  check_status(status);
  if (status == TAVRIN_STATUS_OK) {
    walk([&](size_t i, size_t* offset, size_t* length) {
      return tavrin_message_header(message, message_len, name, name_len, i, offset, length);
    }, fields, message_len);
  }
  size_t elements = SIZE_MAX;
  uint32_t element_status = tavrin_message_header_element_count(message, message_len, name, name_len, &elements);
  check_status(element_status);
  if (element_status != status) std::abort();
  if (element_status == TAVRIN_STATUS_OK) {
    // Every field holds at least one element, an empty value holding one empty element.
    if (elements < fields) std::abort();
    walk([&](size_t i, size_t* offset, size_t* length) {
      return tavrin_message_header_element(message, message_len, name, name_len, i, offset, length);
    }, elements, message_len);
  }
  return 0;
}
