// The readers and writers of info_dtmf.hpp.
#include "ua/info_dtmf.hpp"

#include "core/sip/lexical.hpp"
#include "util/text.hpp"

namespace tavrin::ua {

namespace {

constexpr std::string_view kKeys = "0123456789*#ABCD";

// Both readers report every failure through this, which answer_info turns into 400. A default
// DtmfInfoRead means that the type was not a DTMF one.
DtmfInfoRead unreadable() { return DtmfInfoRead{std::nullopt, true}; }

// Takes "name=value" lines in any order and skips blank lines, lines without "=" and unknown
// names. Signal is required and Duration optional: "Signal=5\nDuration=160" gives key 5 with 160
// ms, "Signal=5" alone gives key 5 with no duration.
DtmfInfoRead read_relay(std::string_view body) {
  std::optional<char> signal;
  std::optional<uint32_t> duration;
  while (!body.empty()) {
    size_t end = body.find('\n');
    std::string_view line = sip::trim(body.substr(0, end));
    // The last line may lack a newline. The npos case must be split off, because npos + 1 wraps to
    // 0 and the loop would read the same line forever.
    body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
    size_t equals = line.find('=');
    if (line.empty() || equals == std::string_view::npos) continue;
    std::string_view name = sip::trim(line.substr(0, equals));
    std::string_view value = sip::trim(line.substr(equals + 1));
    if (util::equals_ignore_case(name, "signal")) {
      // A second Signal fails the whole body, as does a value that is not one character, such as
      // "12" or nothing.
      if (signal || value.size() != 1) return unreadable();
      signal = value[0];
    } else if (util::equals_ignore_case(name, "duration")) {
      if (duration) return unreadable();
      auto number = sip::parse_decimal_u32(value);
      // A duration above the limit makes the body unreadable; it is not cut down to 10000.
      if (!number || !number->fits || number->value > DtmfLimits::kLongestMs) return unreadable();
      duration = number->value;
    }
  }
  if (!signal) return unreadable();
  auto key = dtmf_key(static_cast<unsigned char>(*signal));
  if (!key) return unreadable();
  return DtmfInfoRead{DtmfDigitRead{*key, duration}, false};
}

DtmfInfoRead read_plain(std::string_view body) {
  std::string_view key_text = sip::trim(body);
  if (key_text.size() != 1) return unreadable();
  auto key = dtmf_key(static_cast<unsigned char>(key_text[0]));
  if (!key) return unreadable();
  return DtmfInfoRead{DtmfDigitRead{*key, std::nullopt}, false};
}

}  // namespace

std::optional<char> dtmf_key(char32_t c) {
  if (c >= U'a' && c <= U'z') c = c - U'a' + U'A';
  // Tested before the narrowing cast, which could turn another character into a key: U+0131 would
  // become 0x31, the digit 1.
  if (c > 0x7F) return std::nullopt;
  auto byte = static_cast<char>(c);
  if (byte == 0 || kKeys.find(byte) == std::string_view::npos) return std::nullopt;
  return byte;
}

bool is_dtmf_info_type(const sip::MediaType& type) {
  return util::equals_ignore_case(type.type, "application") &&
         (util::equals_ignore_case(type.subtype, "dtmf") || util::equals_ignore_case(type.subtype, "dtmf-relay"));
}

DtmfInfoBody dtmf_info_body(const QueuedDigit& digit) {
  // The plain form has no place for the duration, so duration_ms is not sent.
  if (digit.body_form == DtmfBodyForm::Plain) return DtmfInfoBody{"application/dtmf", std::string(1, digit.key)};
  std::string body = "Signal=";
  body.push_back(digit.key);
  body += "\r\nDuration=";
  util::append_decimal(body, uint64_t{digit.duration_ms});
  body += "\r\n";
  return DtmfInfoBody{"application/dtmf-relay", std::move(body)};
}

DtmfInfoRead read_dtmf_info(std::optional<std::string_view> content_type, std::string_view body) {
  if (!content_type) return DtmfInfoRead{};
  auto type = sip::MediaType::parse(*content_type);
  if (!type || !is_dtmf_info_type(*type)) return DtmfInfoRead{};
  // The size is tested only once the type is known to be DTMF, so a large body of another type is
  // not reported as unreadable.
  if (body.size() > DtmfLimits::kLargestBody) return unreadable();
  return util::equals_ignore_case(type->subtype, "dtmf-relay") ? read_relay(body) : read_plain(body);
}

}  // namespace tavrin::ua
