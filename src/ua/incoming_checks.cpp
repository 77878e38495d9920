// The body and Event checks of received requests.
#include "ua/incoming_checks.hpp"

#include "core/sip/media_type.hpp"
#include "core/sip/params.hpp"
#include "ua/history_info.hpp"
#include "util/text.hpp"

namespace tavrin::ua {

namespace {

sip::ResponseBuilder unsupported_media(const sip::HeaderKind& kind, std::string_view value) {
  sip::ResponseBuilder builder;
  builder.status = 415;
  return std::move(builder).header(kind, value);
}

// No Content-Encoding at all gives true, since the loop then has nothing to check; a list such as
// "identity, gzip" gives false at its second element.
bool identity_encoding(const sip::RawMessage& request) {
  sip::HeaderElements encodings(request, sip::HeaderKind::ContentEncoding);
  while (auto encoding = encodings.next_trimmed()) {
    if (!util::equals_ignore_case(*encoding, "identity")) return false;
  }
  return true;
}

}  // namespace

std::string join_with_comma(std::span<const std::string> texts) {
  std::string out;
  for (const std::string& text : texts) {
    if (!out.empty()) out += ", ";
    out += text;
  }
  return out;
}

std::optional<sip::ResponseBuilder> check_body_disposition(const sip::RawMessage& request) {
  // This comes before the encoding and type checks, so a gzip or non-SDP body marked
  // handling=optional is accepted and left for the caller to ignore.
  if (request.body().empty() || is_handling_optional(request)) return std::nullopt;
  // The encoding is judged before the type: an SDP body with gzip encoding is answered with
  // Accept-Encoding, not with Accept.
  if (!identity_encoding(request)) return unsupported_media(sip::HeaderKind::other("Accept-Encoding"), "identity");
  auto type = request.content_type();
  // A missing Content-Type counts as no SDP and falls through to the 415 below.
  if (type && type->matches("application", "sdp")) return std::nullopt;
  return unsupported_media(sip::HeaderKind::Accept, "application/sdp");
}

bool is_handling_optional(const sip::RawMessage& request) {
  auto disposition = request.header_by_name("Content-Disposition");
  if (!disposition) return false;
  std::string_view params = sip::split_params(*disposition).params;
  while (auto param = sip::next_param(params)) {
    // A handling parameter without a value is skipped and the scan goes on, so a later
    // handling=optional still counts. Unquoting makes handling="optional" equal to the bare token.
    if (!util::equals_ignore_case(param->name, "handling") || !param->value) continue;
    if (util::equals_ignore_case(sip::unquote(*param->value).view(), "optional")) return true;
  }
  return false;
}

bool is_refer_event(const sip::RawMessage& request) {
  auto event = request.header(sip::HeaderKind::Event);
  return event && util::equals_ignore_case(sip::split_params(*event).value, "refer");
}

std::optional<uint32_t> refer_event_id(const sip::RawMessage& request) {
  auto event = request.header(sip::HeaderKind::Event);
  if (!event) return std::nullopt;
  auto id = sip::find_param(sip::split_params(*event).params, "id");
  if (!id || !util::is_utf8(id->view())) return std::nullopt;
  // The bound keeps the cast below lossless: 4294967296 gives none instead of wrapping to 0.
  auto number = parse_decimal_at_most(id->view(), UINT32_MAX);
  if (!number) return std::nullopt;
  return static_cast<uint32_t>(*number);
}

}  // namespace tavrin::ua
