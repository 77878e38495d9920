// Fuzz target for what transfers and INFO digits read of a received
// request: the Refer-To, Referred-By and Refer-Sub of a REFER, the digit of
// an INFO body, the status line of a NOTIFY's sipfrag body. The input is a
// whole SIP message. Aborts when a Replaces value holds a control byte or
// does not survive its percent-encoding, when a digit is no key or held
// beyond 10 s or comes from a body over 256 bytes, when a digit is also
// called unreadable, when a digit written back does not read as the same
// key, or when a sipfrag status lies outside 100 to 699.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sip/lexical.hpp"
#include "ua/header_field_check.hpp"
#include "ua/info_dtmf.hpp"
#include "ua/transfer.hpp"

namespace {

using namespace tavrin;

void require(bool holds) {
  if (!holds) std::abort();
}

bool control_byte(unsigned char byte) { return byte == 0x7F || (byte < 0x20 && byte != '\t'); }

// The Referred-By of a REFER rides into the INVITE of the referred call:
// either the REFER does not read (it is answered 400), or the value kept is
// free of control bytes, passes the field check of a call's INVITE, and no
// Referred-By of the REFER held a control byte once unfolded.
void check_referred_by(const sip::RawMessage& message, const std::optional<ua::ReferTo>& refer) {
  if (!refer) return;
  sip::HeaderElements elements(message, sip::HeaderKind::ReferredBy);
  while (auto element = elements.next_trimmed()) {
    std::string unfolded = sip::unfold(*element).into_string();
    for (char c : unfolded) require(!control_byte(static_cast<unsigned char>(c)));
  }
  if (!refer->referred_by) return;
  for (char c : *refer->referred_by) require(!control_byte(static_cast<unsigned char>(c)));
  require(ua::check_extra_header_field(ua::HeaderFieldMode::Call, "Referred-By", *refer->referred_by).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<sip::HeaderField> fields;
  auto message = sip::RawMessage::parse_default(std::string_view(reinterpret_cast<const char*>(data), size), fields);
  if (!message) return 0;

  check_referred_by(*message, ua::parse_refer_to(*message));
  if (auto refer = ua::parse_refer_to(*message)) {
    if (refer->replaces) {
      for (char c : *refer->replaces) {
        auto byte = static_cast<unsigned char>(c);
        require(byte == '\t' || (byte >= 0x20 && byte != 0x7F));
      }
      require(sip::percent_decode(ua::percent_encode_unreserved(*refer->replaces)).view() == *refer->replaces);
    }
  }

  std::optional<std::string_view> content_type = message->header(sip::HeaderKind::ContentType);
  ua::DtmfInfoRead read = ua::read_dtmf_info(content_type, message->body());
  if (read.digit) {
    require(!read.unreadable);
    require(message->body().size() <= ua::DtmfLimits::kLargestBody);
    require(ua::dtmf_key(static_cast<unsigned char>(read.digit->key)) == read.digit->key);
    require(!read.digit->duration_ms || *read.digit->duration_ms <= ua::DtmfLimits::kLongestMs);
    for (ua::DtmfBodyForm form : {ua::DtmfBodyForm::Relay, ua::DtmfBodyForm::Plain}) {
      ua::DtmfInfoBody written = ua::dtmf_info_body({read.digit->duration_ms.value_or(100), read.digit->key, form});
      ua::DtmfInfoRead again = ua::read_dtmf_info(written.content_type, written.body);
      require(again.digit && again.digit->key == read.digit->key);
    }
  }

  if (auto status = ua::read_sipfrag_status(message->body())) require(*status >= 100 && *status <= 699);
  return 0;
}
