// Readers of the header fields that say how a call reached this end and who
// a network says is calling: History-Info (RFC 7044, with the cause
// parameter of RFC 4458), Diversion (RFC 5806) and Remote-Party-ID. Each
// walks the elements of every field of its name in message order; an
// element that does not read as an address is skipped, a parameter that
// does not read is left absent. Texts are kept only when they are UTF-8
// without a zero byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sip/lexical.hpp"
#include "core/sip/raw_message.hpp"
#include "ua/agent_event.hpp"

namespace tavrin::sip {
struct NameAddr;
}

namespace tavrin::ua {

// The URI as written (no angle brackets) and the display name with quotes
// and escapes resolved; a URI or name that is not UTF-8 reads as empty.
Party name_addr_party(const sip::NameAddr& address);

// Whether a value read from a field can be kept as a text: UTF-8 without a
// zero byte (which SIP never allows in a field, and which would cut the
// text short for a reader of NUL-terminated texts).
bool is_field_text(std::string_view text);

// A parameter value as an owned text; absent when missing or not a field
// text (is_field_text).
std::optional<std::string> param_text(const std::optional<sip::MaybeOwned>& value);

// The elements of every field named `name` (any letter case) that read as
// a name-addr or addr-spec with header parameters. The message must outlive
// the walk.
class AddressElements {
 public:
  AddressElements(const sip::RawMessage& message, std::string_view name);
  // The next element that reads, or nothing after the last.
  std::optional<sip::NameAddr> next();

 private:
  sip::HeaderElements elements_;
};

// History-Info entries that carry an index.
class HistoryEntries {
 public:
  explicit HistoryEntries(const sip::RawMessage& message) : elements_(message, "History-Info") {}
  std::optional<HistoryEntry> next();

 private:
  AddressElements elements_;
};

class Diversions {
 public:
  explicit Diversions(const sip::RawMessage& message) : elements_(message, "Diversion") {}
  std::optional<Diversion> next();

 private:
  AddressElements elements_;
};

class RemoteParties {
 public:
  explicit RemoteParties(const sip::RawMessage& message) : elements_(message, "Remote-Party-ID") {}
  std::optional<RemoteParty> next();

 private:
  AddressElements elements_;
};

// Every record a reader gives, in order.
template <class Reader>
auto read_all(const sip::RawMessage& message) {
  Reader reader(message);
  std::vector<typename decltype(reader.next())::value_type> out;
  while (auto next = reader.next()) out.push_back(std::move(*next));
  return out;
}

// An optional "+" and decimal digits, spaces, tabs, CR and LF around them
// trimmed, with a value that fits in 64 bits; nothing for anything else.
std::optional<uint64_t> parse_trimmed_decimal(std::string_view text);

// parse_trimmed_decimal of a value no greater than `most`.
std::optional<uint64_t> parse_decimal_at_most(std::string_view text, uint64_t most);

}  // namespace tavrin::ua
