// The stack recording: noting inputs and polls, the text rules, the writer
// and the reader of the text.
#include "diag/stack_recording.hpp"

#include <array>

#include "crypto/hex.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace tavrin::diag {

namespace {

constexpr std::string_view kHeader = "tavrin-recording";
constexpr std::string_view kNoFinalLineFeed = "\\ no line feed at the end";

// C0 and C1 controls and DEL.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

void append_address(util::SecretBuffer& out, const util::SocketAddress& address) {
  out.append(address.to_string());
}

void append_number(util::SecretBuffer& out, uint64_t value) { out.append(util::decimal(value)); }

void append_offset(util::SecretBuffer& out, util::Duration offset) {
  out.append("+");
  append_number(out, offset.secs());
  std::array<char, 10> nanos{'.'};
  uint32_t n = offset.subsec_nanos();
  for (int i = 9; i >= 1; --i) {
    nanos[static_cast<size_t>(i)] = static_cast<char>('0' + n % 10);
    n /= 10;
  }
  out.append(std::string_view(nanos.data(), nanos.size()));
}

void write_data_lines(util::SecretBuffer& out, std::string_view data) {
  size_t pos = 0;
  while (pos < data.size()) {
    size_t end = data.find('\n', pos);
    std::string_view line = data.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    out.append("| ");
    size_t run = 0;
    for (size_t i = 0; i < line.size(); ++i) {
      const char* escape = nullptr;
      if (line[i] == '\t') escape = "\\t";
      if (line[i] == '\r') escape = "\\r";
      if (line[i] == '\\') escape = "\\\\";
      if (escape == nullptr) continue;
      out.append(line.substr(run, i - run));
      out.append(std::string_view(escape));
      run = i + 1;
    }
    out.append(line.substr(run));
    out.append("\n");
    if (end == std::string_view::npos) {
      out.append(kNoFinalLineFeed);
      out.append("\n");
      break;
    }
    pos = end + 1;
  }
}

// --- Reading ---

// A cursor over one line's space-separated words.
class Words {
 public:
  explicit Words(std::string_view line) : line_(line) {}
  std::optional<std::string_view> next() {
    if (pos_ >= line_.size()) return std::nullopt;
    size_t end = line_.find(' ', pos_);
    if (end == std::string_view::npos) end = line_.size();
    std::string_view word = line_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return word;
  }
  bool done() const { return pos_ >= line_.size(); }

 private:
  std::string_view line_;
  size_t pos_ = 0;
};

std::optional<uint64_t> read_number(std::string_view digits, size_t max_digits) {
  if (digits.empty() || digits.size() > max_digits) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t next = value * 10 + static_cast<uint64_t>(c - '0');
    if (next / 10 != value) return std::nullopt;
    value = next;
  }
  return value;
}

std::optional<endpoint::TransportId> read_transport(std::optional<std::string_view> word) {
  if (!word) return std::nullopt;
  auto value = read_number(*word, 10);
  if (!value || *value > UINT32_MAX) return std::nullopt;
  return static_cast<endpoint::TransportId>(*value);
}

std::optional<util::SocketAddress> read_address(std::optional<std::string_view> word) {
  if (!word) return std::nullopt;
  return util::SocketAddress::parse(*word);
}

std::optional<util::Duration> read_offset(std::string_view word) {
  if (word.size() < 12 || word[0] != '+') return std::nullopt;
  size_t dot = word.find('.');
  if (dot == std::string_view::npos || word.size() - dot - 1 != 9) return std::nullopt;
  auto secs = read_number(word.substr(1, dot - 1), 20);
  auto nanos = read_number(word.substr(dot + 1), 9);
  if (!secs || !nanos) return std::nullopt;
  return util::Duration::from_parts(*secs, *nanos);
}

std::optional<sip::TransportProtocol> read_protocol(std::optional<std::string_view> word) {
  if (!word) return std::nullopt;
  for (auto protocol : {sip::TransportProtocol::Udp, sip::TransportProtocol::Tcp, sip::TransportProtocol::Tls,
                        sip::TransportProtocol::Ws, sip::TransportProtocol::Wss}) {
    if (sip::transport_name(protocol) == *word) return protocol;
  }
  return std::nullopt;
}

std::optional<endpoint::TransportFailure> read_failure(std::optional<std::string_view> word) {
  if (!word) return std::nullopt;
  for (uint8_t i = 0; i <= static_cast<uint8_t>(endpoint::TransportFailure::Other); ++i) {
    auto failure = static_cast<endpoint::TransportFailure>(i);
    if (endpoint::transport_failure_name(failure) == *word) return failure;
  }
  return std::nullopt;
}

// Appends one data line's bytes, its escapes undone.
bool append_unescaped(util::SecretBuffer& out, std::string_view line) {
  size_t run = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\\') continue;
    if (i + 1 >= line.size()) return false;
    char replacement = 0;
    switch (line[i + 1]) {
      case 't': replacement = '\t'; break;
      case 'r': replacement = '\r'; break;
      case 'n': replacement = '\n'; break;
      case '\\': replacement = '\\'; break;
      default: return false;
    }
    out.append(line.substr(run, i - run));
    out.append(std::string_view(&replacement, 1));
    run = i + 2;
    ++i;
  }
  out.append(line.substr(run));
  return true;
}

}  // namespace

std::string RecordingError::text() const {
  if (kind_ == Note) return "a note and a cue label are one line of text";
  return "frame " + util::decimal(frame_) + " is not text, and a recording is text";
}

std::string RecordingReadError::text() const {
  return "line " + util::decimal(line) + " of the recording: " + what;
}

bool is_recordable_text(std::string_view bytes) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    auto c = static_cast<unsigned char>(bytes[pos]);
    if (c < 0x80) {
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
      if (c == 0x7F) return false;
      ++pos;
      continue;
    }
    auto decoded = util::decode_utf8(bytes, pos);
    if (!decoded || is_control(*decoded)) return false;
  }
  return true;
}

bool is_one_line_of_text(std::string_view text) {
  if (text.empty()) return false;
  size_t pos = 0;
  while (pos < text.size()) {
    auto decoded = util::decode_utf8(text, pos);
    if (!decoded || is_control(*decoded)) return false;
  }
  return true;
}

std::optional<endpoint::TransportInput> FinishedRecording::input_of(const RecordingEntry& entry) const {
  using K = RecordingEntry::Kind;
  switch (entry.kind) {
    case K::Wake: return std::nullopt;
    case K::Datagram: return endpoint::input::Datagram{entry.from, entry.to, data_of(entry), entry.transport};
    case K::Stream: return endpoint::input::Stream{data_of(entry), entry.transport};
    case K::Closed: return endpoint::input::Closed{entry.transport};
    case K::Bound: return endpoint::input::Bound{entry.from, entry.remote, entry.transport, entry.protocol};
    case K::Failed: return endpoint::input::Failed{entry.transport, entry.reason};
  }
  return std::nullopt;
}

StackRecording StackRecording::start(const endpoint::SeededRng::Seed& seed, std::optional<std::string_view> note) {
  StackRecording recording;
  recording.recording_.seed = seed;
  if (note) {
    if (is_one_line_of_text(*note)) {
      recording.recording_.note = std::string(*note);
    } else {
      recording.error_ = RecordingError::note();
    }
  }
  return recording;
}

void StackRecording::append(RecordingEntry entry, util::Instant now) {
  if (!start_) start_ = now;
  entry.offset = now.saturating_since(*start_);
  recording_.entries.push_back(entry);
}

void StackRecording::note_tick(util::Instant now) {
  if (error_) return;
  append(RecordingEntry{}, now);
}

void StackRecording::note_input(const endpoint::TransportInput& input, util::Instant now) {
  if (error_) return;
  RecordingEntry entry;
  std::string_view data;
  if (const auto* datagram = std::get_if<endpoint::input::Datagram>(&input)) {
    entry.kind = RecordingEntry::Kind::Datagram;
    entry.transport = datagram->transport;
    entry.from = datagram->from;
    entry.to = datagram->to;
    data = datagram->bytes;
  } else if (const auto* stream = std::get_if<endpoint::input::Stream>(&input)) {
    entry.kind = RecordingEntry::Kind::Stream;
    entry.transport = stream->transport;
    data = stream->bytes;
  } else if (const auto* closed = std::get_if<endpoint::input::Closed>(&input)) {
    entry.kind = RecordingEntry::Kind::Closed;
    entry.transport = closed->transport;
  } else if (const auto* bound = std::get_if<endpoint::input::Bound>(&input)) {
    entry.kind = RecordingEntry::Kind::Bound;
    entry.transport = bound->transport;
    entry.from = bound->local;
    entry.remote = bound->peer;
    entry.protocol = bound->protocol;
  } else if (const auto* failed = std::get_if<endpoint::input::Failed>(&input)) {
    entry.kind = RecordingEntry::Kind::Failed;
    entry.transport = failed->transport;
    entry.reason = failed->reason;
  }
  if (!is_recordable_text(data)) {
    error_ = RecordingError::not_text(recording_.entries.size());
    // What was recorded cannot be written any more; let it go now.
    recording_.entries.clear();
    recording_.data.clear();
    return;
  }
  entry.data_offset = recording_.data.size();
  entry.data_size = data.size();
  recording_.data.append(data);
  append(entry, now);
}

std::expected<FinishedRecording, RecordingError> StackRecording::take() && {
  if (error_) return std::unexpected(*error_);
  return std::move(recording_);
}

util::SecretBuffer write_recording(const FinishedRecording& recording) {
  util::SecretBuffer out;
  out.reserve(recording.data.size() + recording.entries.size() * 48 + 128);
  out.append(kHeader);
  out.append(" ");
  append_number(out, kRecordingFormatVersion);
  out.append("\nseed ");
  out.append(crypto::to_lower_hex(recording.seed));
  out.append("\n");
  if (recording.note) {
    out.append("note ");
    out.append(*recording.note);
    out.append("\n");
  }
  using K = RecordingEntry::Kind;
  for (const RecordingEntry& entry : recording.entries) {
    append_offset(out, entry.offset);
    switch (entry.kind) {
      case K::Wake:
        out.append(" wake\n");
        break;
      case K::Datagram:
        out.append(" datagram ");
        append_number(out, entry.transport);
        out.append(" ");
        append_address(out, entry.from);
        out.append(" ");
        append_address(out, entry.to);
        out.append("\n");
        write_data_lines(out, recording.data_of(entry));
        break;
      case K::Stream:
        out.append(" stream ");
        append_number(out, entry.transport);
        out.append("\n");
        write_data_lines(out, recording.data_of(entry));
        break;
      case K::Closed:
        out.append(" closed ");
        append_number(out, entry.transport);
        out.append("\n");
        break;
      case K::Bound:
        out.append(" bound ");
        append_number(out, entry.transport);
        out.append(" ");
        out.append(sip::transport_name(entry.protocol));
        out.append(" ");
        append_address(out, entry.from);
        out.append(" ");
        if (entry.remote) {
          append_address(out, *entry.remote);
        } else {
          out.append("-");
        }
        out.append("\n");
        break;
      case K::Failed:
        out.append(" failed ");
        append_number(out, entry.transport);
        out.append(" ");
        out.append(endpoint::transport_failure_name(entry.reason));
        out.append("\n");
        break;
    }
  }
  return out;
}

std::expected<FinishedRecording, RecordingReadError> read_recording(std::string_view text) {
  FinishedRecording recording;
  uint64_t number = 0;
  size_t pos = 0;
  auto next_line = [&]() -> std::optional<std::string_view> {
    if (pos >= text.size()) return std::nullopt;
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) return std::nullopt;  // every line ends with a line feed
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++number;
    return line;
  };
  auto fail = [&](std::string what) { return std::unexpected(RecordingReadError{number, std::move(what)}); };

  auto header = next_line();
  if (!header) number = 1;
  if (!header || *header != std::string(kHeader) + " " + util::decimal(uint64_t{kRecordingFormatVersion})) {
    return fail("not the first line of a recording of format 3");
  }
  auto seed = next_line();
  if (!seed) number = 2;
  if (!seed || seed->size() != 5 + 64 || seed->substr(0, 5) != "seed ") return fail("not a seed of 64 hex digits");
  for (size_t i = 0; i < recording.seed.size(); ++i) {
    uint8_t value = 0;
    for (size_t k = 0; k < 2; ++k) {
      char c = (*seed)[5 + 2 * i + k];
      uint8_t nibble = 0;
      if (c >= '0' && c <= '9') {
        nibble = static_cast<uint8_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        nibble = static_cast<uint8_t>(c - 'a' + 10);
      } else {
        return fail("not a seed of 64 hex digits");
      }
      value = static_cast<uint8_t>(value << 4 | nibble);
    }
    recording.seed[i] = value;
  }

  RecordingEntry* open = nullptr;  // the datagram or stream entry whose data lines follow
  size_t open_lines = 0;
  bool data_closed = false;
  // The line feed that ended the last data line, unless it was marked absent.
  auto close_data = [&] {
    if (open != nullptr && open_lines > 0 && !data_closed) {
      recording.data.append(std::string_view("\n"));
      open->data_size += 1;
    }
    open = nullptr;
    open_lines = 0;
    data_closed = false;
  };
  bool first_entry_line = true;
  while (auto line = next_line()) {
    if (line->starts_with("note ") && first_entry_line && !recording.note && recording.entries.empty()) {
      std::string_view note = line->substr(5);
      if (!is_one_line_of_text(note)) return fail("a note that is not one line of text");
      recording.note = std::string(note);
      continue;
    }
    first_entry_line = false;
    if (line->starts_with("| ")) {
      if (open == nullptr || data_closed) return fail("a data line outside a datagram or stream entry");
      size_t before = recording.data.size();
      if (open_lines > 0) recording.data.append(std::string_view("\n"));
      if (!append_unescaped(recording.data, line->substr(2))) return fail("an escape other than \\t, \\r, \\n or \\\\");
      open->data_size += recording.data.size() - before;
      ++open_lines;
      continue;
    }
    if (*line == kNoFinalLineFeed) {
      if (open == nullptr || data_closed || open_lines == 0) return fail("a line-feed mark after no data line");
      data_closed = true;
      continue;
    }
    close_data();

    Words words(*line);
    auto offset_word = words.next();
    auto offset = offset_word ? read_offset(*offset_word) : std::nullopt;
    if (!offset) return fail("not an entry: an offset +seconds.nanoseconds comes first");
    RecordingEntry entry;
    entry.offset = *offset;
    auto kind = words.next();
    std::optional<endpoint::TransportId> transport;
    if (kind && *kind == "wake") {
      entry.kind = RecordingEntry::Kind::Wake;
    } else if (kind && *kind == "datagram") {
      entry.kind = RecordingEntry::Kind::Datagram;
      transport = read_transport(words.next());
      auto from = read_address(words.next());
      auto to = read_address(words.next());
      if (!transport || !from || !to) return fail("a datagram entry is: datagram <transport> <from> <to>");
      entry.from = *from;
      entry.to = *to;
    } else if (kind && *kind == "stream") {
      entry.kind = RecordingEntry::Kind::Stream;
      transport = read_transport(words.next());
      if (!transport) return fail("a stream entry is: stream <transport>");
    } else if (kind && *kind == "closed") {
      entry.kind = RecordingEntry::Kind::Closed;
      transport = read_transport(words.next());
      if (!transport) return fail("a closed entry is: closed <transport>");
    } else if (kind && *kind == "bound") {
      entry.kind = RecordingEntry::Kind::Bound;
      transport = read_transport(words.next());
      auto protocol = read_protocol(words.next());
      auto local = read_address(words.next());
      auto remote_word = words.next();
      if (!transport || !protocol || !local || !remote_word) {
        return fail("a bound entry is: bound <transport> <protocol> <local> <remote or ->");
      }
      entry.protocol = *protocol;
      entry.from = *local;
      if (*remote_word != "-") {
        entry.remote = util::SocketAddress::parse(*remote_word);
        if (!entry.remote) return fail("a bound entry is: bound <transport> <protocol> <local> <remote or ->");
      }
    } else if (kind && *kind == "failed") {
      entry.kind = RecordingEntry::Kind::Failed;
      transport = read_transport(words.next());
      auto reason = read_failure(words.next());
      if (!transport || !reason) return fail("a failed entry is: failed <transport> <reason>");
      entry.reason = *reason;
    } else {
      return fail("not an entry kind: wake, datagram, stream, closed, bound or failed");
    }
    if (!words.done()) return fail("more words than the entry has");
    if (transport) entry.transport = *transport;
    entry.data_offset = recording.data.size();
    recording.entries.push_back(entry);
    if (entry.kind == RecordingEntry::Kind::Datagram || entry.kind == RecordingEntry::Kind::Stream) {
      open = &recording.entries.back();
    }
  }
  if (pos != text.size()) {
    ++number;
    return fail("the last line does not end with a line feed");
  }
  close_data();
  return recording;
}

}  // namespace tavrin::diag
