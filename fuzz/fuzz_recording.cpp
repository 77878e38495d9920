// Fuzz target for the reader of stack recordings: whatever reads must write a
// text that reads back to the same seed, note, entries and bytes, and that
// text must be a fixed point of reading and writing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "diag/stack_recording.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrin;
  auto read = diag::read_recording(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!read) return 0;
  for (const diag::RecordingEntry& entry : read->entries) {
    check(entry.data_offset <= read->data.size() && entry.data_size <= read->data.size() - entry.data_offset);
    check(read->input_of(entry).has_value() == (entry.kind != diag::RecordingEntry::Kind::Wake));
  }
  util::SecretBuffer written = diag::write_recording(*read);
  auto again = diag::read_recording(written.text());
  check(again.has_value());
  check(again->seed == read->seed && again->note == read->note);
  check(again->entries.size() == read->entries.size());
  for (size_t i = 0; i < read->entries.size(); ++i) {
    const auto& a = read->entries[i];
    const auto& b = again->entries[i];
    check(a.kind == b.kind && a.offset == b.offset && a.transport == b.transport && a.from == b.from &&
          a.to == b.to && a.remote == b.remote && a.protocol == b.protocol && a.reason == b.reason);
    check(read->data_of(a) == again->data_of(b));
  }
  check(diag::write_recording(*again).text() == written.text());
  return 0;
}
