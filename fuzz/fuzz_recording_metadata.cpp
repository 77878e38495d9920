// Fuzz target for the recording metadata reader and writer. Whatever the
// reader accepts stays within its limits; when the writer writes it (the
// references hold, or the model is partial, and every value can be written),
// reading the written document gives the same model back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ua/documents/recording_metadata.hpp"

using namespace tavrin;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto read = ua::read_recording_metadata(input);
  if (!read) {
    check(!read.error().message().empty());
    return 0;
  }
  const ua::RecordingMetadata& m = *read;
  const size_t items = m.groups.size() + m.sessions.size() + m.participants.size() + m.streams.size() +
                       m.session_recording_assocs.size() + m.participant_session_assocs.size() +
                       m.participant_stream_assocs.size();
  check(items <= ua::kMaxRecordingMetadataItems);
  for (const auto& assoc : m.participant_stream_assocs) {
    check(assoc.send.size() + assoc.recv.size() <= ua::kMaxStreamReferences);
  }
  const auto written = ua::write_recording_metadata(m);
  if (!written) return 0;
  const auto again = ua::read_recording_metadata(*written);
  check(again.has_value() && *again == m);
  return 0;
}
