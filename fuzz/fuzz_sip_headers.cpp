// Fuzz target for the typed header values of a received message: every
// single-header getter, the address, Contact, route and auth readers, the
// inbound request check, the response drafts written from a request, and
// the compaction. Aborts when a check that passed disagrees with a getter,
// or when a compacted message lost or gained a field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/auth/auth_header.hpp"
#include "core/auth/challenge.hpp"
#include "core/dialog/dialog_error.hpp"
#include "core/sip/event_values.hpp"
#include "core/sip/media_type.hpp"
#include "core/sip/name_addr.hpp"
#include "core/sip/raw_message.hpp"
#include "core/sip/request_check.hpp"
#include "core/sip/sequence_values.hpp"
#include "core/sip/serialiser.hpp"
#include "core/sip/sip_date.hpp"

namespace {

using namespace tavrin;
using namespace tavrin::sip;

void read_address(std::string_view element) {
  auto address = parse_name_addr(element);
  if (!address) {
    (void)address.error().text();
    return;
  }
  (void)address->display_name();
  (void)address->tag();
  (void)address->expires();
  (void)parse_qvalue(*address);
  (void)parse_route_entry(element);
}

void read_addresses(const RawMessage& message) {
  for (HeaderKind kind : {HeaderKind::From, HeaderKind::To, HeaderKind::Contact, HeaderKind::Route,
                          HeaderKind::RecordRoute, HeaderKind::ReferTo, HeaderKind::ReferredBy}) {
    HeaderElements elements(message, kind);
    while (auto element = elements.next()) read_address(*element);
  }
  if (auto contacts = message.contacts(); contacts && !contacts->wildcard) {
    while (contacts->elements.next_trimmed()) {
    }
  }
  (void)message.remote_target();
  (void)message.record_route_set();
}

void read_auth(const RawMessage& message) {
  for (HeaderKind kind : {HeaderKind::WwwAuthenticate, HeaderKind::ProxyAuthenticate, HeaderKind::Authorization,
                          HeaderKind::ProxyAuthorization}) {
    auto fields = find_headers(message, kind);
    while (auto field = fields.next()) {
      auto header = auth::parse_auth_header(field->value);
      if (!header) continue;
      (void)auth::auth_param(header->params, "realm");
      (void)auth::DigestChallenge::from_header(*header, false);
      (void)auth::BearerChallenge::from_header(*header, true);
    }
  }
}

void read_values(const RawMessage& message) {
  (void)message.call_id();
  (void)message.cseq();
  (void)message.max_forwards();
  (void)message.content_length();
  (void)message.expires();
  (void)message.rseq();
  (void)message.content_type();
  (void)message.date();
  if (auto event = message.event()) {
    (void)event->id();
    (void)event->matches(*event);
  }
  if (auto state = message.subscription_state()) {
    (void)state->reason();
    (void)state->expires();
    (void)state->retry_after();
  }
  if (auto rack = first_header_value(message, HeaderKind::RAck)) (void)parse_rack(*rack);
  (void)message.method();
  (void)message.method_or_status();
  (void)message.request_uri();
  (void)message.request_uri_is_sips();
  (void)has_option_tag(HeaderElements(message, HeaderKind::Supported), "100rel");
}

void check_and_answer(const RawMessage& message) {
  auto checked = validate_request_headers(message);
  if (checked) {
    // What the check passed, the getters read.
    if (!message.call_id() || !message.cseq() || !message.from_header() || !message.to_header()) std::abort();
  } else {
    (void)checked.error().error.text();
  }
  if (message.is_request()) {
    auto draft = add_to_tag(copy_record_route(response_from_request(message, 200), message), "tag1");
    auto response = write_response(std::move(draft));
    if (response && checked && !response->to_header()) std::abort();
  }
  auto compact = message.replace_headers({});
  if (compact && compact->headers().size() != message.headers().size()) std::abort();
  (void)message.detach();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<HeaderField> fields;
  auto message = RawMessage::parse_default(input, fields);
  if (!message) return 0;
  read_values(*message);
  read_addresses(*message);
  read_auth(*message);
  check_and_answer(*message);
  return 0;
}
