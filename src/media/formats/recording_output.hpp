// RecordingOutput: the seekable byte sink a recording writer writes its file
// into (write every byte, flush, seek to an absolute position, tell the
// position), and IoError, the kind of a failed sink operation with the text
// the writer gives it. A recording keeps only the kind.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "engine/engine_errors.hpp"

namespace tavrin::media::formats {

using engine::IoErrorKind;

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  // The kind's standard description unless the writer has its own.
  std::string_view text;
  static IoError of(IoErrorKind kind) { return IoError{kind, engine::io_error_text(kind)}; }
  friend bool operator==(const IoError& a, const IoError& b) { return a.kind == b.kind && a.text == b.text; }
};

// A packet or page offered after the last Ogg page was written.
inline IoError ogg_stream_ended() { return IoError{IoErrorKind::Other, "the Ogg stream has already ended"}; }
// An inconsistency inside a writer (a rate the header cannot describe, an
// odd stereo sample count, a packet the encoder should not have made).
inline IoError invalid_input() { return IoError::of(IoErrorKind::InvalidInput); }

template <typename T = void>
using IoResult = std::expected<T, IoError>;

class RecordingOutput {
 public:
  virtual ~RecordingOutput() = default;
  // Writes every byte or fails.
  virtual IoResult<> write_all(std::span<const uint8_t> bytes) = 0;
  virtual IoResult<> flush() = 0;
  // Moves to `position` bytes from the start.
  virtual IoResult<> seek(uint64_t position) = 0;
  virtual IoResult<uint64_t> stream_position() = 0;
  IoResult<> rewind() { return seek(0); }
};

}  // namespace tavrin::media::formats
