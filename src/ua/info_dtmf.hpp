// Keypad digits carried by SIP INFO inside a call's dialog: the sixteen
// keys, the two body forms written (application/dtmf-relay with Signal and
// Duration lines, application/dtmf with the key alone) and read back, and
// the limits of what one call may have queued.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/sip/media_type.hpp"
#include "core/sip/raw_message.hpp"
#include "ua/agent_error_details.hpp"

namespace tavrin::ua {

// Which body an INFO digit goes in.
enum class DtmfBodyForm : uint8_t {
  Relay = 0,  // application/dtmf-relay
  Plain = 1,  // application/dtmf
};

// One digit waiting to go out by INFO.
struct QueuedDigit {
  uint32_t duration_ms = 0;
  char key = 0;  // one of "0123456789*#ABCD"
  DtmfBodyForm body_form = DtmfBodyForm::Relay;
};

struct DtmfLimits {
  // Digits one call may hold at once: in flight, waiting and new.
  static constexpr size_t kDigitsPerCall = DtmfError::kMostDigitsHeld;
  static constexpr uint32_t kDefaultDurationMs = 100;
  static constexpr uint32_t kShortestMs = DtmfError::kShortestToneMs;
  static constexpr uint32_t kLongestMs = 10000;
  // The largest received body read.
  static constexpr size_t kLargestBody = 256;
};

// The key a character names: a-z folded to upper case, then one of the
// sixteen keys; none for anything else.
std::optional<char> dtmf_key(char32_t c);

// The type is application and the subtype dtmf or dtmf-relay (any case).
bool is_dtmf_info_type(const sip::MediaType& type);

// The content type and body of the INFO that carries the digit.
struct DtmfInfoBody {
  std::string_view content_type;
  std::string body;
};
DtmfInfoBody dtmf_info_body(const QueuedDigit& digit);

// What a received INFO carries.
struct DtmfDigitRead {
  char key = 0;
  std::optional<uint32_t> duration_ms;
};
struct DtmfInfoRead {
  std::optional<DtmfDigitRead> digit;
  // With no digit: the request is a DTMF INFO whose body does not read
  // (answered 400), rather than no DTMF INFO at all (415).
  bool unreadable = false;
};
DtmfInfoRead read_dtmf_info(std::optional<std::string_view> content_type, std::string_view body);

// The answer to an INFO inside a call's dialog: a DTMF type (is_dtmf_info_type)
// is read, 200 with its digit or 400 for a body that does not read; any
// other INFO gets the answer INFOs get: 469 with an Info-Package field, 200
// with no body or an optional one, else 415.
struct InfoAnswer {
  uint16_t status = 200;
  std::optional<DtmfDigitRead> digit;
};
InfoAnswer answer_info(const sip::RawMessage& request);

}  // namespace tavrin::ua
