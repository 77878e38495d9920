// ReasonValue: reading and writing Reason header field values.
#include "ua/reason.hpp"

#include "core/sip/header_kind.hpp"
#include "core/sip/lexical.hpp"
#include "core/sip/params.hpp"
#include "core/sip/raw_message.hpp"
#include "ua/history_info.hpp"
#include "util/text.hpp"

namespace tavrin::ua {

namespace {

std::optional<std::string> non_empty(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// Decimal digits up to 65535, one leading plus allowed.
std::optional<uint16_t> read_cause(std::string_view text) {
  auto value = parse_decimal_at_most(text, UINT16_MAX);
  if (!value) return std::nullopt;
  return static_cast<uint16_t>(*value);
}

// Adds the value unless an earlier one has its protocol.
void keep_first_per_protocol(std::vector<ReasonValue>& kept, ReasonValue value) {
  for (const ReasonValue& earlier : kept) {
    if (earlier.same_protocol(value)) return;
  }
  kept.push_back(std::move(value));
}

}  // namespace

ReasonValue ReasonValue::sip(uint16_t cause, std::string_view text) {
  return ReasonValue{ReasonProtocol::Sip, cause, non_empty(text), {}};
}

ReasonValue ReasonValue::q850(uint16_t cause, std::string_view text) {
  return ReasonValue{ReasonProtocol::Q850, cause, non_empty(text), {}};
}

bool ReasonValue::same_protocol(const ReasonValue& other) const {
  if (protocol != other.protocol) return false;
  return protocol != ReasonProtocol::Other || token == other.token;
}

std::optional<ReasonValue> ReasonValue::parse(std::string_view text) {
  sip::ValueAndParams split = sip::split_params(text);
  std::string_view name = sip::trim(split.value);
  ReasonValue value;
  if (util::equals_ignore_case(name, "SIP")) {
    value.protocol = ReasonProtocol::Sip;
  } else if (util::equals_ignore_case(name, "Q.850")) {
    value.protocol = ReasonProtocol::Q850;
  } else if (util::is_token(name)) {
    value.protocol = ReasonProtocol::Other;
    value.token = std::string(name);
  } else {
    return std::nullopt;
  }
  if (auto cause = sip::find_param(split.params, "cause")) value.cause = read_cause(cause->view());
  if (auto reason_text = sip::find_param(split.params, "text")) value.text = reason_text->into_string();
  return value;
}

std::string ReasonValue::write() const {
  std::string out;
  switch (protocol) {
    case ReasonProtocol::Sip: out = "SIP"; break;
    case ReasonProtocol::Q850: out = "Q.850"; break;
    case ReasonProtocol::Other: out = token; break;
  }
  if (cause) out += ";cause=" + std::to_string(*cause);
  if (text) {
    out += ";text=\"";
    for (char c : *text) {
      auto byte = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (c == '\t') {
        out += ' ';
      } else if (byte < 0x20 || byte == 0x7F) {
        continue;
      } else {
        out += c;
      }
    }
    out += '"';
  }
  return out;
}

std::optional<std::string> reason_header_value(const std::vector<ReasonValue>& values) {
  std::vector<ReasonValue> kept;
  for (const ReasonValue& value : values) keep_first_per_protocol(kept, value);
  if (kept.empty()) return std::nullopt;
  std::string out;
  for (const ReasonValue& value : kept) {
    if (!out.empty()) out += ", ";
    out += value.write();
  }
  return out;
}

HeaderFields headers_with_reason(const HeaderFields& fields, const std::vector<ReasonValue>& values) {
  HeaderFields out = fields;
  std::optional<std::string> reason = reason_header_value(values);
  if (!reason) return out;
  std::erase_if(out, [](const auto& field) { return util::equals_ignore_case(field.first, "Reason"); });
  out.emplace_back("Reason", std::move(*reason));
  return out;
}

std::vector<ReasonValue> reasons_of(const sip::RawMessage& message) {
  std::vector<ReasonValue> out;
  sip::HeaderElements elements(message, sip::HeaderKind::other("Reason"));
  while (auto element = elements.next_trimmed()) {
    if (auto value = ReasonValue::parse(*element)) keep_first_per_protocol(out, std::move(*value));
  }
  return out;
}

}  // namespace tavrin::ua
