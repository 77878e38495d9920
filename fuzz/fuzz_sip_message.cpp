// Fuzz target for the SIP message parser: both line-ending rules, the
// forgiving request-head reader, and everything a received message is then
// read with (look-ups by kind, elements, Via, the Request-URI, unfolding).
// Aborts when a span points outside the message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/sip/raw_message.hpp"
#include "core/sip/uri.hpp"
#include "core/sip/via.hpp"

namespace {

using namespace tavrin::sip;

void check_inside(const RawMessage& message, Span span) {
  if (span.end < span.start || span.end > message.bytes().size()) std::abort();
}

void read_message(const RawMessage& message) {
  check_inside(message, message.body_span());
  for (const HeaderField& field : message.headers()) {
    check_inside(message, field.name());
    check_inside(message, field.value());
    std::string_view value = message.value_of(field);
    (void)unfold(value);
    std::string out;
    (void)append_unfolded_value(value, out);
    if (auto kind = header_kind_from_name(message.name_of(field))) {
      if (message.count_headers(*kind) == 0) std::abort();
    }
  }
  HeaderElements vias(message, HeaderKind::Via);
  while (auto element = vias.next()) {
    if (auto via = parse_via(*element)) {
      (void)via->branch();
      (void)via->rport();
      (void)via->host.text();
    }
  }
  HeaderElements allow(message, HeaderKind::Allow);
  while (allow.next()) {
  }
  (void)message.headers_by_name("X-Unknown");
  (void)message.debug_text();
  if (message.is_request()) {
    if (!message.method()) std::abort();  // the start line was checked
    if (auto uri = SipUri::parse(message.request_uri_text())) {
      (void)SipUri::equivalent(*uri, *uri);
      (void)uri->request_target();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<HeaderField> fields;
  auto shared = std::make_shared<const std::string>(input);
  for (LineEndings rule : {LineEndings::Lenient, LineEndings::Strict}) {
    auto message = RawMessage::parse(shared, ParseLimits::defaults(), rule, fields);
    if (message) {
      read_message(*message);
    } else {
      (void)message.error().text();
    }
  }
  auto small = RawMessage::parse(shared, ParseLimits{512, 64, 8}, LineEndings::Lenient, fields);
  if (small) read_message(*small);
  if (auto head = RawMessage::parse_request_head_lenient(shared, 16, fields)) {
    if (head->headers().size() > 16) std::abort();
    read_message(*head);
  }
  return 0;
}
