// Fuzz target for what transfers and INFO digits read of a received
// request: the Refer-To, Referred-By and Refer-Sub of a REFER, the digit of
// an INFO body, the status line of a NOTIFY's sipfrag body. The input is a
// whole SIP message. Aborts when a Replaces value holds a control byte or
// does not survive its percent-encoding, when a digit is no key or held
// beyond 10 s or comes from a body over 256 bytes, when a digit is also
// called unreadable, when a digit written back does not read as the same
// key, or when a sipfrag status lies outside 100 to 699.
//
// INFO inputs: an input that starts with "#info\n" is an INFO made from
// its lines: a Content-Type value, an Info-Package value and a
// Content-Disposition value (an empty line leaves the field out), then the
// body. For every INFO, the answer a call's dialog gives it aborts the run
// when a type other than application/dtmf or application/dtmf-relay reaches
// the digit reader (a digit, or the reader's 400), when a DTMF type gets
// anything but 200 with a digit or 400 without one, when another type gets
// anything but 469, 200 or 415, or when a digit is none of the sixteen keys.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sip/lexical.hpp"
#include "ua/header_field_check.hpp"
#include "core/sip/media_type.hpp"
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

constexpr std::string_view kInfoPrefix = "#info\n";

// The INFO an "#info" input describes.
std::string info_request(std::string_view rest) {
  std::string_view lines[3];
  for (std::string_view& line : lines) {
    const size_t end = rest.find('\n');
    line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  std::string text =
      "INFO sip:alice@192.0.2.10 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.2;branch=z9hG4bKinfo\r\n"
      "From: <sip:bob@192.0.2.2>;tag=b\r\nTo: <sip:alice@192.0.2.10>;tag=a\r\nCall-ID: info\r\nCSeq: 2 INFO\r\n"
      "Max-Forwards: 70\r\n";
  const char* names[3] = {"Content-Type", "Info-Package", "Content-Disposition"};
  for (size_t i = 0; i < 3; ++i) {
    if (!lines[i].empty()) text.append(names[i]).append(": ").append(lines[i]).append("\r\n");
  }
  text.append("Content-Length: ").append(std::to_string(rest.size())).append("\r\n\r\n").append(rest);
  return text;
}

void check_info_answer(const sip::RawMessage& request) {
  auto method = request.request_method();
  if (!method || !method->is(sip::Method::Info)) return;
  const ua::InfoAnswer answer = ua::answer_info(request);
  std::optional<sip::MediaType> type;
  if (auto value = request.header(sip::HeaderKind::ContentType)) {
    if (auto parsed = sip::MediaType::parse(*value)) type = *parsed;
  }
  if (type && ua::is_dtmf_info_type(*type)) {
    require(answer.digit ? answer.status == 200 : answer.status == 400);
  } else {
    require(!answer.digit);
    require(answer.status == 469 || answer.status == 200 || answer.status == 415);
  }
  if (answer.digit) {
    require(std::string_view("0123456789*#ABCD").find(answer.digit->key) != std::string_view::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<sip::HeaderField> fields;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string info;
  if (input.starts_with(kInfoPrefix)) {
    info = info_request(input.substr(kInfoPrefix.size()));
    input = info;
  }
  auto message = sip::RawMessage::parse_default(input, fields);
  if (!message) return 0;
  check_info_answer(*message);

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
