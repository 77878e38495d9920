// The readers and writers of transfer.hpp.
#include "ua/transfer.hpp"

#include <algorithm>
#include <span>

#include "core/sip/header_kind.hpp"
#include "core/sip/lexical.hpp"
#include "core/sip/params.hpp"
#include "core/sip/serialiser.hpp"
#include "util/text.hpp"

namespace tavrin::ua {

namespace {

// The elements of every field of the kind, empty ones skipped.
std::vector<std::string_view> elements_of(const sip::RawMessage& message, const sip::HeaderKind& kind) {
  std::vector<std::string_view> out;
  // Elements are gathered across repeated fields and within one field alike, so a caller testing
  // for a size of one rejects both kinds of repetition.
  sip::HeaderElements elements(message, kind);
  while (auto element = elements.next_trimmed()) out.push_back(*element);
  return out;
}

bool is_control_byte(char c) {
  // Without the cast, bytes of 0x80 and above could be negative where char is signed, and UTF-8
  // text would count as control bytes. A tab is let through as ordinary white space.
  auto byte = static_cast<unsigned char>(c);
  return (byte < 0x20 && c != '\t') || byte == 0x7F;
}

// The percent-decoded value of the first "replaces=" part of a URI's
// header text; none without one.
std::optional<std::string> replaces_of(std::string_view headers) {
  static constexpr std::string_view kName = "replaces";
  while (true) {
    size_t amp = headers.find('&');
    std::string_view part = headers.substr(0, amp);
    // The part must be longer than the name before its next character is read. In
    // "Subject=x&Replaces=a%3Bb" the first part fails and the second gives "a;b". A bare
    // "replaces=" gives an empty string, which differs from having none.
    if (part.size() > kName.size() && part[kName.size()] == '=' &&
        util::equals_ignore_case(part.substr(0, kName.size()), kName)) {
      return sip::percent_decode(part.substr(kName.size() + 1)).into_string();
    }
    if (amp == std::string_view::npos) return std::nullopt;
    headers.remove_prefix(amp + 1);
  }
}

}  // namespace

std::optional<ReferTo> parse_refer_to(const sip::RawMessage& refer) {
  std::vector<std::string_view> values = elements_of(refer, sip::HeaderKind::ReferTo);
  // A REFER must name exactly one target; none or several make it unreadable.
  if (values.size() != 1) return std::nullopt;
  std::string_view uri = values[0];
  if (size_t open = uri.find('<'); open != std::string_view::npos) {
    size_t close = uri.rfind('>');
    if (close == std::string_view::npos || close < open) return std::nullopt;
    uri = uri.substr(open + 1, close - open - 1);
  }
  std::optional<std::string> replaces;
  if (size_t question = uri.find('?'); question != std::string_view::npos) {
    replaces = replaces_of(uri.substr(question + 1));
    // The check runs on the decoded value, because a line break written as %0D%0A shows no control
    // byte before decoding.
    if (replaces && std::any_of(replaces->begin(), replaces->end(), is_control_byte)) return std::nullopt;
    // The header text is cut off before parsing, so the returned URI names only the target and the
    // Replaces value travels separately.
    uri = uri.substr(0, question);
  }
  auto parsed = sip::SipUri::parse_utf8(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(uri.data()), uri.size()));
  if (!parsed) return std::nullopt;

  ReferTo out{.uri = std::move(*parsed), .replaces = std::move(replaces), .referred_by = std::nullopt,
              .no_subscription = false};
  // A Referred-By is copied into the referred call's INVITE: one that still
  // holds a control byte once unfolded would write a field nobody sent, so
  // the REFER does not read.
  std::vector<std::string_view> referred_by = elements_of(refer, sip::HeaderKind::ReferredBy);
  for (std::string_view value : referred_by) {
    std::string unfolded = sip::unfold(value).into_string();
    if (std::any_of(unfolded.begin(), unfolded.end(), is_control_byte)) return std::nullopt;
    // Every value is checked, but one is kept only when it stands alone. With several, the REFER
    // still reads and referred_by stays empty.
    if (referred_by.size() == 1) out.referred_by = std::move(unfolded);
  }
  std::vector<std::string_view> refer_sub = elements_of(refer, sip::HeaderKind::other("Refer-Sub"));
  // Parameters are dropped and case is ignored, so "False;x=1" counts as false. An absent,
  // repeated or different value leaves the subscription wanted.
  out.no_subscription =
      refer_sub.size() == 1 && util::equals_ignore_case(sip::trim(sip::split_params(refer_sub[0]).value), "false");
  return out;
}

std::string percent_encode_unreserved(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '~';
    if (kept) {
      out.push_back(c);
    } else {
      // The unsigned byte keeps the table index between 0 and 15. For ';', 0x3B, the halves are 3
      // and 11, giving "%3B".
      auto byte = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

// The tags are placed from the receiver's side: the remote party's own tag is the to-tag and ours
// the from-tag. The whole value is encoded so that its ';', '=' or '&' cannot be taken for URI
// syntax. Call-ID "a@b" with remote tag 1 and local tag 2 gives
// "?Replaces=a%40b%3Bto-tag%3D1%3Bfrom-tag%3D2", which replaces_of decodes again.
std::string replacing_refer_to(const sip::SipUri& remote_target, std::string_view call_id,
                               std::string_view remote_tag, std::string_view local_tag) {
  std::string replaces = std::string(call_id) + ";to-tag=" + std::string(remote_tag) + ";from-tag=" +
                         std::string(local_tag);
  return "<" + std::string(remote_target.request_target().text()) + "?Replaces=" +
         percent_encode_unreserved(replaces) + ">";
}

std::string sipfrag_status_line(uint16_t status) {
  std::string out = "SIP/2.0 ";
  util::append_decimal(out, uint64_t{status});
  out.push_back(' ');
  // A status without a known phrase still gets a reason, so the line keeps its three parts; 180
  // gives "SIP/2.0 180 Ringing".
  out += sip::reason_phrase(status).value_or("Unknown");
  out += "\r\n";
  return out;
}

std::optional<uint16_t> read_sipfrag_status(std::string_view body) {
  // Only the first line counts; whatever follows it in the body is ignored. Any version after
  // "SIP/" is accepted.
  std::string_view line = body.substr(0, body.find('\n'));
  size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view version = line.substr(0, space);
  if (version.size() <= 3 || !version.starts_with("SIP/")) return std::nullopt;
  std::string_view rest = line.substr(space + 1);
  std::string_view number = rest.substr(0, rest.find(' '));
  if (number.starts_with('+')) number.remove_prefix(1);
  // One leading plus sign is allowed, so "+200" reads as 200. A second space after the version
  // leaves the number empty, and the line is refused.
  if (number.empty() || !std::all_of(number.begin(), number.end(), util::is_ascii_digit)) return std::nullopt;
  auto value = util::parse_decimal_u64(number);
  // The range is that of SIP status codes, and it also makes the narrowing to 16 bits lossless.
  if (!value || *value < 100 || *value > 699) return std::nullopt;
  return static_cast<uint16_t>(*value);
}

}  // namespace tavrin::ua
