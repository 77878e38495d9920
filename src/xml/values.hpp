// Value readers: the small enumerations and numbers that attribute values and
// element texts of the documents carry (element state, media status, endpoint
// status, joining and disconnection methods, unsigned numbers, q-values).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "xml/error.hpp"

namespace tavrin::xml {

enum class ElementState : uint8_t { Full, Partial, Deleted };

struct MediaStatus {
  enum class Kind : uint8_t { RecvOnly, SendOnly, SendRecv, Inactive, Other };
  Kind kind;
  std::string other;  // the text, for Other only
  friend bool operator==(const MediaStatus&, const MediaStatus&) = default;
};

struct EndpointStatus {
  enum class Kind : uint8_t {
    Pending,
    DialingOut,
    DialingIn,
    Alerting,
    OnHold,
    Connected,
    MutedViaFocus,
    Disconnecting,
    Disconnected,
    Other,
  };
  Kind kind;
  std::string other;
  friend bool operator==(const EndpointStatus&, const EndpointStatus&) = default;
};

struct JoiningMethod {
  enum class Kind : uint8_t { DialedIn, DialedOut, FocusOwner, Other };
  Kind kind;
  std::string other;
  friend bool operator==(const JoiningMethod&, const JoiningMethod&) = default;
};

struct DisconnectionMethod {
  enum class Kind : uint8_t { Departed, Booted, Failed, Busy, Other };
  Kind kind;
  std::string other;
  friend bool operator==(const DisconnectionMethod&, const DisconnectionMethod&) = default;
};

// The attribute "state" of a tag: absent gives Full; "full", "partial" or
// "deleted" ignoring ASCII case; anything else is Malformed.
std::expected<ElementState, XmlError> read_element_state(std::string_view attributes);

// One of the words ignoring ASCII case (no trimming), else Other with the text.
MediaStatus read_media_status(std::string_view text);
MediaStatus read_media_status_owned(std::string text);
EndpointStatus read_endpoint_status(std::string text);
JoiningMethod read_joining_method(std::string text);
DisconnectionMethod read_disconnection_method(std::string text);

// An optional `+` and one or more decimal digits whose value fits 32 bits.
std::optional<uint32_t> parse_u32_text(std::string_view text);

// A q-value in thousandths (0 to 1000): one digit, then optionally a point
// and at most three digits; "1" only with a zero fraction. No white space.
std::expected<uint16_t, XmlError> read_qvalue(std::string text);

}  // namespace tavrin::xml
