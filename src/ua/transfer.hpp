// What a transfer reads and writes on the wire: the Refer-To, Referred-By
// and Refer-Sub fields of a received REFER (RFC 3515, RFC 3892, RFC 4488)
// with the Replaces value embedded in the Refer-To URI (RFC 3891), the
// Refer-To value of an attended transfer, and the one-line message/sipfrag
// bodies of the NOTIFYs that report a transfer's progress.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/sip/raw_message.hpp"
#include "core/sip/uri.hpp"

namespace tavrin::ua {

// The content type of the NOTIFYs of a REFER's implicit subscription.
inline constexpr std::string_view kSipfragType = "message/sipfrag;version=2.0";

// What a received REFER asks for.
struct ReferTo {
  // The Refer-To URI without its header part.
  sip::SipUri uri;
  // The URI's embedded Replaces header, percent-decoded.
  std::optional<std::string> replaces;
  // The REFER's one Referred-By value, unfolded; none with none or several.
  std::optional<std::string> referred_by;
  // The REFER carried "Refer-Sub: false": no implicit subscription.
  bool no_subscription = false;
};

// The REFER's one Refer-To value read; none when there is not exactly one,
// when its URI does not read, when its Replaces value decodes to a control
// byte, or when a Referred-By value holds a control byte (tab aside) once
// unfolded.
std::optional<ReferTo> parse_refer_to(const sip::RawMessage& refer);

// The bytes percent-encoded for a URI header value: ASCII letters, digits
// and - . _ ~ stay, every other byte becomes "%" and two upper-case hex digits.
std::string percent_encode_unreserved(std::string_view text);

// The Refer-To value that asks the far end to replace the dialog with
// `remote_target`, `call_id` and the two tags:
// "<target?Replaces=call-id%3Bto-tag%3D...%3Bfrom-tag%3D...>".
std::string replacing_refer_to(const sip::SipUri& remote_target, std::string_view call_id,
                               std::string_view remote_tag, std::string_view local_tag);

// "SIP/2.0 {status} {phrase}\r\n", the phrase "Unknown" for a status without one.
std::string sipfrag_status_line(uint16_t status);

// The status of a sipfrag body's first line: its first word longer than
// three bytes and starting "SIP/", its second word a decimal number (an
// optional "+") from 100 to 699; none otherwise.
std::optional<uint16_t> read_sipfrag_status(std::string_view body);

}  // namespace tavrin::ua
