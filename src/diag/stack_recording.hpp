// StackRecording: everything the application fed into a stack while a
// recording ran (each poll and each transport input with its offset from the
// first), and the seed the identifier generator ran from, so that a replay
// can feed the same inputs at the same offsets into a new stack whose
// generator starts from that seed and watch it do the same.
//
// The recording is text (format version 3):
//
//   tavrin-recording 3
//   seed <64 lowercase hex digits>
//   note <one line>                          (when a note was given)
//   +<seconds>.<9 digits> wake
//   +<seconds>.<9 digits> datagram <transport> <from> <to>
//   | <data line>                            (one per line of the data)
//   +<seconds>.<9 digits> stream <transport>
//   | <data line>
//   +<seconds>.<9 digits> closed <transport>
//   +<seconds>.<9 digits> bound <transport> <UDP|TCP|TLS|WS|WSS> <local> <remote or ->
//   +<seconds>.<9 digits> failed <transport> <refused|reset|unreachable|timed-out|closed|other>
//
// Data is split at its line feeds (which are not written); in a data line a
// tab is "\t", a carriage return "\r" and a backslash "\\". Data that does
// not end in a line feed (a stream read that stopped mid-line, a body without
// one) is followed by the line "\ no line feed at the end", so that every
// input reads back to exactly its bytes.
//
// A recording holds received input verbatim, far ends' keys and credentials
// included: its data lives in wiped buffers, and its text is a secret.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/endpoint/seeded_rng.hpp"
#include "core/endpoint/transport_input.hpp"
#include "util/secret.hpp"
#include "util/time.hpp"

namespace tavrin::diag {

inline constexpr uint32_t kRecordingFormatVersion = 3;

class RecordingError {
 public:
  enum Kind : uint8_t { Note = 0, NotText = 1 };

  static RecordingError note() { return RecordingError(Note, 0); }
  static RecordingError not_text(uint64_t frame) { return RecordingError(NotText, frame); }
  Kind kind() const { return kind_; }
  // The number of the entry that was not text: the entries recorded before it.
  uint64_t frame() const { return frame_; }
  // "a note and a cue label are one line of text", or
  // "frame {} is not text, and a recording is text".
  std::string text() const;

  friend bool operator==(const RecordingError&, const RecordingError&) = default;

 private:
  RecordingError(Kind kind, uint64_t frame) : kind_(kind), frame_(frame) {}
  Kind kind_;
  uint64_t frame_;
};

// One entry: a poll, or one transport input, at its offset from the first.
struct RecordingEntry {
  enum class Kind : uint8_t { Wake, Datagram, Stream, Closed, Bound, Failed };

  Kind kind = Kind::Wake;
  util::Duration offset;
  endpoint::TransportId transport = 0;
  // Datagram: the sender and the address it arrived on. Bound: the local
  // address and the remote one, if any.
  util::SocketAddress from;
  util::SocketAddress to;
  std::optional<util::SocketAddress> remote;
  sip::TransportProtocol protocol = sip::TransportProtocol::Udp;
  endpoint::TransportFailure reason = endpoint::TransportFailure::Other;
  // Datagram and stream: where the bytes lie in the recording's data.
  size_t data_offset = 0;
  size_t data_size = 0;
};

// A recording that ended well, or one read back from its text.
struct FinishedRecording {
  endpoint::SeededRng::Seed seed{};
  std::optional<std::string> note;
  std::vector<RecordingEntry> entries;
  // The bytes of every datagram and stream entry, one after the other.
  util::SecretBuffer data;

  std::string_view data_of(const RecordingEntry& entry) const {
    return data.text().substr(entry.data_offset, entry.data_size);
  }
  // The transport input an entry stands for, borrowing this recording's
  // bytes; none for a wake.
  std::optional<endpoint::TransportInput> input_of(const RecordingEntry& entry) const;
};

class StackRecording {
 public:
  // A running recording from the seed; a note that is not one line of text
  // (an empty one included) fails it, which shows when it is taken.
  static StackRecording start(const endpoint::SeededRng::Seed& seed, std::optional<std::string_view> note);

  // A poll of the stack.
  void note_tick(util::Instant now);
  // One transport input, before the stack handles it. Data that is not text
  // fails the recording (the input is still handled by the stack).
  void note_input(const endpoint::TransportInput& input, util::Instant now);

  // The finished recording, or why it cannot be produced (its entries are
  // then dropped).
  std::expected<FinishedRecording, RecordingError> take() &&;

  bool failed() const { return error_.has_value(); }
  size_t entry_count() const { return recording_.entries.size(); }

 private:
  void append(RecordingEntry entry, util::Instant now);

  FinishedRecording recording_;
  std::optional<RecordingError> error_;
  std::optional<util::Instant> start_;
};

// Input bytes a recording can hold: UTF-8 with no control character but tab,
// line feed and carriage return, and none in U+007F to U+009F.
bool is_recordable_text(std::string_view bytes);
// A note: not empty, no control character at all (tab, CR and LF included).
bool is_one_line_of_text(std::string_view text);

// The recording's text, in a wiped buffer.
util::SecretBuffer write_recording(const FinishedRecording& recording);

// Reads a recording's text back; the error names the line (from 1) and what
// was wrong with it.
struct RecordingReadError {
  uint64_t line = 0;
  std::string what;
  std::string text() const;
};
std::expected<FinishedRecording, RecordingReadError> read_recording(std::string_view text);

}  // namespace tavrin::diag
