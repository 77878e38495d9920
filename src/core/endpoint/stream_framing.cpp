// Cutting messages out of stream bytes.
#include "core/endpoint/stream_framing.hpp"

#include <algorithm>
#include <memory>

#include "core/sip/lexical.hpp"
#include "util/byte_scan.hpp"

namespace tavrin::endpoint {

namespace {

// The position just after the first empty line at or after `from` (CRLF CRLF,
// LF LF or a mix), or none: the first LF from there with an LF or a CR LF
// right after it. The LFs are found sixteen bytes at a time, and only they
// are looked behind.
std::optional<size_t> find_header_end(std::string_view bytes, size_t from) {
  if (from >= bytes.size()) return std::nullopt;
  std::optional<size_t> end;
  const auto line_feeds = [](__m128i block) { return util::lanes_equal_to_any(block, '\n'); };
  util::for_each_marked_block(bytes.substr(from), line_feeds, [&](unsigned mask, size_t base) {
    for (; mask != 0; mask &= mask - 1) {
      const size_t i = from + base + static_cast<size_t>(__builtin_ctz(mask));
      if (i + 1 < bytes.size() && bytes[i + 1] == '\n') {
        end = i + 2;
        return false;
      }
      if (i + 2 < bytes.size() && bytes[i + 1] == '\r' && bytes[i + 2] == '\n') {
        end = i + 3;
        return false;
      }
    }
    return true;
  });
  return end;
}

// Finds (and remembers) the end of the header block that starts at the read
// position, resuming three bytes before where the last search stopped.
std::optional<size_t> locate_header_end(StreamFraming& state) {
  if (state.header_end) return state.header_end;
  size_t from = std::max(state.consumed, state.scan >= 3 ? state.scan - 3 : 0);
  auto end = find_header_end(state.buffer, from);
  if (end) {
    state.header_end = end;
  } else {
    state.scan = state.buffer.size();
  }
  return end;
}

// The Content-Length the header block `head` declares, from its lines alone.
struct DeclaredLength {
  std::optional<uint32_t> length;
  std::optional<sip::FramingError> error;
};

DeclaredLength declared_length(std::string_view head) {
  std::optional<uint32_t> found;
  size_t line_start = 0;
  while (line_start < head.size()) {
    const size_t this_line = line_start;
    size_t line_end = head.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = head.size();
    std::string_view line = head.substr(line_start, line_end - line_start);
    line_start = line_end + 1;
    if (line.empty() || line.front() == ' ' || line.front() == '\t') continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!sip::is_content_length_name(sip::trim(line.substr(0, colon)))) continue;
    std::string_view value = sip::trim(line.substr(colon + 1));
    uint64_t number = 0;
    bool readable = !value.empty();
    for (char c : value) {
      if (c < '0' || c > '9' || number > UINT32_MAX) {
        readable = false;
        break;
      }
      number = number * 10 + static_cast<uint64_t>(c - '0');
    }
    if (!readable || number > UINT32_MAX) {
      return {std::nullopt, sip::FramingError::malformed_header_line(static_cast<uint32_t>(this_line))};
    }
    auto length = static_cast<uint32_t>(number);
    if (found && *found != length) return {std::nullopt, sip::FramingError::conflicting_length(*found, length)};
    found = length;
  }
  if (!found) return {std::nullopt, sip::FramingError::no_content_length()};
  return {found, std::nullopt};
}

// Moves the read position past a message ending at `end`.
void consume_to(StreamFraming& state, size_t end) {
  state.consumed = end;
  state.scan = end;
  state.header_end.reset();
  state.awaiting.reset();
}

// Skips keep-alive CRLFs and stray line endings at the read position. A CR
// that ends the buffer waits: it may be the first half of a CRLF.
void count_keepalives(StreamFraming& state, bool lenient) {
  const std::string& bytes = state.buffer;
  size_t at = state.consumed;
  for (;;) {
    if (at + 1 < bytes.size() && bytes[at] == '\r' && bytes[at + 1] == '\n') {
      at += 2;
      if (state.expecting_pong && !state.held_crlf) {
        ++state.pongs;
        state.expecting_pong = false;
      } else if (state.held_crlf) {
        ++state.pings;
        state.held_crlf = false;
      } else {
        state.held_crlf = true;
      }
      continue;
    }
    if (at < bytes.size() && (bytes[at] == '\n' || (bytes[at] == '\r' && at + 1 < bytes.size()))) {
      if (!lenient) ++state.stray_dropped;
      ++at;
      continue;
    }
    break;
  }
  if (at != state.consumed) consume_to(state, at);
  // A lone CRLF followed by the start of a message was a pong.
  if (state.held_crlf && at < bytes.size() && bytes[at] != '\r') {
    ++state.pongs;
    state.held_crlf = false;
  }
}

}  // namespace

void StreamFraming::append(std::string_view bytes) {
  uint64_t dropped = std::min<uint64_t>(skip, bytes.size());
  skip -= dropped;
  bytes.remove_prefix(static_cast<size_t>(dropped));
  if (bytes.empty()) return;
  if (consumed > 0) {
    buffer.erase(0, consumed);
    scan = scan > consumed ? scan - consumed : 0;
    if (header_end) *header_end -= consumed;
    if (awaiting) *awaiting -= consumed;
    consumed = 0;
  }
  buffer.append(bytes);
}

std::optional<sip::FramingError> StreamFraming::check_size() {
  if (unconsumed() <= limits.max_message_bytes) return std::nullopt;
  auto end = locate_header_end(*this);
  if (!end || *end - consumed > limits.max_message_bytes) return sip::FramingError::too_large(limits.max_message_bytes);
  return std::nullopt;
}

SplitResult split_stream_message(StreamFraming& state, sip::LineEndings line_endings,
                                 std::vector<sip::HeaderField>& scratch) {
  count_keepalives(state, line_endings == sip::LineEndings::Lenient);
  if (state.consumed >= state.buffer.size()) return framing::NeedMore{};
  std::string_view view;
  if (state.awaiting) {
    if (state.buffer.size() < *state.awaiting) return framing::NeedMore{};
    view = std::string_view(state.buffer).substr(state.consumed, *state.awaiting - state.consumed);
  } else {
    // The first look at a message parses it at once: a parse that takes a
    // message has read up to its empty line, the first one from its start,
    // which is where the search would have found the header's end. Any
    // later look (after bytes were found missing) searches first, so that a
    // header block arriving in pieces is scanned once in all.
    const bool first_look = !state.header_end && state.scan <= state.consumed;
    if (!first_look && !locate_header_end(state)) return framing::NeedMore{};
    view = std::string_view(state.buffer).substr(state.consumed, state.limits.max_message_bytes);
  }

  // One parse: the message keeps a copy of its own bytes, up to its body's end.
  auto message = sip::RawMessage::parse_copy_message(view, state.limits, line_endings, scratch);
  if (message) {
    if (message->count_headers(sip::HeaderKind::ContentLength) == 0) {
      return framing::Unrecoverable{sip::FramingError::no_content_length()};
    }
    consume_to(state, state.consumed + message->bytes().size());
    return framing::Message{std::move(*message)};
  }

  // A header block still arriving waits for its end, as the search before
  // any parse would have had it wait.
  if (!state.awaiting && !locate_header_end(state)) return framing::NeedMore{};
  // The message does not parse: delimit it by its Content-Length to skip it.
  auto located = locate_header_end(state);
  size_t head_end = located ? *located : state.consumed + view.size();
  auto declared = declared_length(std::string_view(state.buffer).substr(state.consumed, head_end - state.consumed));
  if (declared.error) return framing::Unrecoverable{*declared.error};
  uint64_t end = uint64_t{head_end} + *declared.length;
  uint64_t size = end - state.consumed;
  // Skipping more than this would turn one corrupt length into a flow that swallows everything.
  if (*declared.length > state.skip_bound()) {
    return framing::Unrecoverable{sip::FramingError::too_large(state.limits.max_message_bytes)};
  }
  if (size > state.limits.max_message_bytes) {
    uint64_t have = std::min<uint64_t>(state.unconsumed(), size);
    std::string buffered = state.buffer.substr(state.consumed, static_cast<size_t>(have));
    state.skip = size - have;
    consume_to(state, state.consumed + static_cast<size_t>(have));
    return framing::Answerable{sip::FramingError::too_large(state.limits.max_message_bytes), std::move(buffered)};
  }
  if (end > state.buffer.size()) {
    state.awaiting = static_cast<size_t>(end);
    return framing::NeedMore{};
  }
  std::string bytes = state.buffer.substr(state.consumed, static_cast<size_t>(size));
  auto error = message.error();
  consume_to(state, static_cast<size_t>(end));
  return framing::Answerable{error, std::move(bytes)};
}

}  // namespace tavrin::endpoint
