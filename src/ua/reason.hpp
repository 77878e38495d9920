// ReasonValue: one value of a Reason header field (RFC 3326; RFC 6432 for
// responses): its protocol, cause and text. Also the writer of a field value
// for a list of values, the header fields of a request with those values,
// and the reader of the values a received message carries. A list keeps at
// most one value per protocol, the first one met.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::sip {
class RawMessage;
}

namespace tavrin::ua {

enum class ReasonProtocol : uint8_t { Sip, Q850, Other };

struct ReasonValue {
  ReasonProtocol protocol = ReasonProtocol::Sip;
  std::optional<uint16_t> cause;
  // Unquoted, escapes resolved.
  std::optional<std::string> text;
  // The protocol token as written, for Other.
  std::string token;

  // An empty text is stored as none.
  static ReasonValue sip(uint16_t cause, std::string_view text);
  static ReasonValue q850(uint16_t cause, std::string_view text);

  // Reads one value: a protocol ("SIP" and "Q.850" in any case, else a
  // token), then an optional cause (decimal, up to 65535, a leading plus
  // allowed; anything else leaves the cause out) and text. None when the
  // protocol does not read.
  static std::optional<ReasonValue> parse(std::string_view text);
  // "SIP;cause=200;text=\"Call completed elsewhere\"": in the text a double
  // quote and a backslash are escaped, a tab becomes a space, other control
  // bytes are left out.
  std::string write() const;

  // Same protocol: Other values compare by their tokens, byte for byte.
  bool same_protocol(const ReasonValue& other) const;

  friend bool operator==(const ReasonValue&, const ReasonValue&) = default;
};

// The values in list order, one per protocol, joined with ", "; none for a
// list that writes nothing.
std::optional<std::string> reason_header_value(const std::vector<ReasonValue>& values);

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// A copy of the fields; when the values write a Reason value, every field
// named Reason (any case) goes and one Reason field with it is appended.
HeaderFields headers_with_reason(const HeaderFields& fields, const std::vector<ReasonValue>& values);

// Every readable element of every Reason field of the message, in order,
// one per protocol.
std::vector<ReasonValue> reasons_of(const sip::RawMessage& message);

}  // namespace tavrin::ua
