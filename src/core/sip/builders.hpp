// The records the user agent fills for each message it sends, and hands by
// value to the SIP endpoint: OutgoingRequest (a request outside any dialog),
// DialogRequest (a request inside a dialog) and ResponseBuilder (the answer
// to a received request). Each owns copies of its texts; setters change one
// field and give the record back so that calls chain: on a temporary
// (`std::move(x).header(...)`) the record by value, on a named record the
// record itself by reference, changed in place. Nothing is examined
// when a field is set: names and values are checked when the record is
// written (see the draft helpers at the end).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sip/build_error.hpp"
#include "core/sip/header_kind.hpp"
#include "core/sip/message_draft.hpp"
#include "core/sip/method.hpp"
#include "core/sip/raw_message.hpp"
#include "core/sip/uri.hpp"
#include "util/ip_address.hpp"

namespace tavrin::sip {

using SharedText = std::shared_ptr<const std::string>;
using SharedBytes = std::shared_ptr<const std::string>;

// An extra header field: the kind's name as the kind table writes it (an
// Other kind's own text) and the value.
struct ExtraHeader {
  std::string name;
  std::string value;
};

struct OutgoingRequest {
  std::vector<std::string> route_set;  // one Route entry each, in order
  std::vector<ExtraHeader> headers;
  std::optional<uint32_t> first_cseq;  // 1 when none is given
  SipUri request_uri;
  util::SocketAddress destination;
  std::string method;  // wire name or extension text
  std::optional<std::string> to;
  std::optional<std::string> from;  // with or without a tag
  SharedText call_id;               // null: a new one is made
  std::optional<std::string> contact;
  std::optional<std::string> content_type;
  SharedBytes body;
  uint32_t transport = 0;
  uint32_t max_forwards = 70;

  OutgoingRequest(const Method& method, SipUri request_uri, uint32_t transport, util::SocketAddress destination);

  OutgoingRequest& with_to(std::string_view value) &;
  OutgoingRequest with_to(std::string_view value) &&;
  OutgoingRequest& with_from(std::string_view value) &;
  OutgoingRequest with_from(std::string_view value) &&;
  OutgoingRequest& route(std::string_view value) &;
  OutgoingRequest route(std::string_view value) &&;
  OutgoingRequest& header(const HeaderKind& kind, std::string_view value) &;
  OutgoingRequest header(const HeaderKind& kind, std::string_view value) &&;
  OutgoingRequest& with_call_id(SharedText value) &;
  OutgoingRequest with_call_id(SharedText value) &&;
  OutgoingRequest& with_contact(std::string_view value) &;
  OutgoingRequest with_contact(std::string_view value) &&;
  OutgoingRequest& with_body(std::string_view content_type, SharedBytes body) &;
  OutgoingRequest with_body(std::string_view content_type, SharedBytes body) &&;
};

struct DialogRequest {
  std::vector<ExtraHeader> headers;
  std::string method;
  std::optional<std::string> contact;
  std::optional<std::string> content_type;
  SharedBytes body;
  uint32_t max_forwards = 70;

  explicit DialogRequest(const Method& method);

  DialogRequest& header(const HeaderKind& kind, std::string_view value) &;
  DialogRequest header(const HeaderKind& kind, std::string_view value) &&;
  DialogRequest& with_contact(std::string_view value) &;
  DialogRequest with_contact(std::string_view value) &&;
  DialogRequest& with_body(std::string_view content_type, SharedBytes body) &;
  DialogRequest with_body(std::string_view content_type, SharedBytes body) &&;
};

struct ResponseBuilder {
  std::vector<ExtraHeader> headers;
  std::optional<std::string> reason;  // none: the status's default phrase
  std::optional<std::string> contact;
  std::optional<std::string> content_type;
  SharedBytes body;
  uint16_t status = 0;
  // The To tag the answer carries; none: the one the endpoint keeps for the transaction.
  std::optional<std::string> to_tag;

  // An answer with the status and nothing else set yet.
  static ResponseBuilder with_status(uint16_t status) {
    ResponseBuilder builder;
    builder.status = status;
    return builder;
  }
  ResponseBuilder& header(const HeaderKind& kind, std::string_view value) &;
  ResponseBuilder header(const HeaderKind& kind, std::string_view value) &&;
  ResponseBuilder& with_reason(std::string_view value) &;
  ResponseBuilder with_reason(std::string_view value) &&;
  ResponseBuilder& with_contact(std::string_view value) &;
  ResponseBuilder with_contact(std::string_view value) &&;
  ResponseBuilder& with_body(std::string_view content_type, SharedBytes body) &;
  ResponseBuilder with_body(std::string_view content_type, SharedBytes body) &&;
};

// What a record contributes to a request draft besides the endpoint's own
// entries (Via, From, To, Call-ID, CSeq): Max-Forwards, the Route entries
// (OutgoingRequest only), Contact when set, every extra header through
// check_application_header, and the body with its content type when both
// are set. The draft borrows the record's texts: the record must outlive it.
std::expected<void, BuildError> append_request_fields(const OutgoingRequest& request, MessageDraft& draft);
std::expected<void, BuildError> append_request_fields(const DialogRequest& request, MessageDraft& draft);
// The same, leaving out the extra headers for which `skip(header, context)`
// holds, as if the record did not have them.
using SkipExtraHeader = bool (*)(const ExtraHeader& header, const void* context);
std::expected<void, BuildError> append_request_fields(const OutgoingRequest& request, MessageDraft& draft,
                                                      SkipExtraHeader skip, const void* context);

// The answer to `request` from a builder: response_from_request with the
// builder's status, add_to_tag with `to_tag` unless the status is 100, the
// reason and Contact when set, copy_record_route below 300, the extra
// headers through check_application_header, the body with its content type
// when both are set, and write_response_checked.
std::expected<RawMessage, BuildError> write_builder_response(const ResponseBuilder& builder, const RawMessage& request,
                                                             std::string_view to_tag);

}  // namespace tavrin::sip
