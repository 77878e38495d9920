// The typed single-header getters of a received message and its start-line
// readers. Each single-header getter requires exactly one field of its kind
// and parses that field's value.
#include "core/sip/event_values.hpp"
#include "core/sip/media_type.hpp"
#include "core/sip/name_addr.hpp"
#include "core/sip/raw_message.hpp"
#include "core/sip/sequence_values.hpp"
#include "core/sip/sip_date.hpp"
#include "core/sip/uri.hpp"
#include "util/text.hpp"

namespace tavrin::sip {
namespace {

// The value of the single field of the kind.
std::expected<std::string_view, HeaderError> single_value(const RawMessage& message, HeaderKind::Known kind) {
  return message.single_header(kind);
}

std::expected<DecimalU32, HeaderError> single_decimal(const RawMessage& message, HeaderKind::Known kind) {
  auto value = single_value(message, kind);
  if (!value) return std::unexpected(value.error());
  return parse_decimal_value(*value);
}

std::expected<NameAddr, HeaderError> single_tagged_address(const RawMessage& message, HeaderKind::Known kind) {
  auto value = single_value(message, kind);
  if (!value) return std::unexpected(value.error());
  return parse_tagged_name_addr(*value);
}

}  // namespace

std::optional<std::string_view> RawMessage::header(const HeaderKind& kind) const {
  return first_header_value(*this, kind);
}

std::expected<std::string_view, HeaderError> RawMessage::call_id() const {
  if (addresses_ != nullptr) {
    const uint32_t at = addresses_->call_id_at;
    if (at == NotedAddresses::kCallIdMissing) return std::unexpected(HeaderError(HeaderError::Missing));
    if (at == NotedAddresses::kCallIdRepeated) return std::unexpected(HeaderError(HeaderError::UnexpectedRepeat));
    if (at != NotedAddresses::kCallIdOnDemand) return bytes().substr(at, addresses_->call_id_size);
  }
  auto value = single_value(*this, HeaderKind::CallId);
  if (!value) return value;
  return trim(*value);
}

std::expected<CSeq, HeaderError> RawMessage::cseq() const {
  if (addresses_ != nullptr) return addresses_->cseq;
  auto value = single_value(*this, HeaderKind::CSeq);
  if (!value) return std::unexpected(value.error());
  return parse_cseq(*value);
}

std::expected<NameAddr, HeaderError> RawMessage::from_header() const {
  if (addresses_ != nullptr) return addresses_->from;
  return single_tagged_address(*this, HeaderKind::From);
}
std::expected<NameAddr, HeaderError> RawMessage::to_header() const {
  if (addresses_ != nullptr) return addresses_->to;
  return single_tagged_address(*this, HeaderKind::To);
}

std::expected<DecimalU32, HeaderError> RawMessage::max_forwards() const {
  return single_decimal(*this, HeaderKind::MaxForwards);
}
std::expected<DecimalU32, HeaderError> RawMessage::content_length() const {
  return single_decimal(*this, HeaderKind::ContentLength);
}
std::expected<DecimalU32, HeaderError> RawMessage::expires() const { return single_decimal(*this, HeaderKind::Expires); }
std::expected<DecimalU32, HeaderError> RawMessage::rseq() const { return single_decimal(*this, HeaderKind::RSeq); }

std::expected<MediaType, HeaderError> RawMessage::content_type() const {
  auto value = single_value(*this, HeaderKind::ContentType);
  if (!value) return std::unexpected(value.error());
  return MediaType::parse(*value);
}

std::expected<SipDate, HeaderError> RawMessage::date() const {
  auto value = single_value(*this, HeaderKind::Date);
  if (!value) return std::unexpected(value.error());
  return parse_http_date(*value);
}

std::expected<EventHeader, HeaderError> RawMessage::event() const {
  auto value = single_value(*this, HeaderKind::Event);
  if (!value) return std::unexpected(value.error());
  return parse_event(*value);
}

std::expected<SubscriptionState, HeaderError> RawMessage::subscription_state() const {
  auto value = single_value(*this, HeaderKind::SubscriptionState);
  if (!value) return std::unexpected(value.error());
  return SubscriptionState::parse(*value);
}

MethodOrStatus RawMessage::method_or_status() const {
  if (is_response()) return MethodOrStatus{std::nullopt, kind_.status};
  return MethodOrStatus{request_method(), {}};
}

std::expected<Method, HeaderError> RawMessage::method() const {
  if (is_request()) {
    Method method = *request_method();
    if (method.is(Method::Ack)) return Method(Method::Invite);
    return method;
  }
  auto sequence = cseq();
  if (!sequence) return std::unexpected(sequence.error());
  return std::move(sequence->method);
}

std::optional<std::expected<SipUriView, UriError>> RawMessage::request_uri() const {
  if (!is_request()) return std::nullopt;
  return parse_uri_span(request_uri_text());
}

bool RawMessage::request_uri_is_sips() const {
  auto uri = request_uri();
  return uri && *uri && (*uri)->scheme.kind() == UriScheme::Sips;
}

}  // namespace tavrin::sip
