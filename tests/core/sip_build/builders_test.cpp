// The request and response builders: their defaults, their setters, and the
// messages written from them, which must read back as they were filled.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/dialog/dialog_error.hpp"
#include "core/sip/builders.hpp"
#include "core/sip/media_type.hpp"
#include "core/sip/name_addr.hpp"
#include "core/sip/request_check.hpp"
#include "core/sip/sequence_values.hpp"
#include "core/sip/serialiser.hpp"

namespace tavrin::sip {
namespace {

SipUri uri(std::string_view text) { return *SipUri::parse(text); }

util::SocketAddress destination() { return *util::SocketAddress::parse("192.0.2.9:5060"); }

// The empty record with its status, as whoever answers a request writes it.
ResponseBuilder answering(uint16_t status) {
  ResponseBuilder builder;
  builder.status = status;
  return builder;
}

SharedBytes bytes(std::string_view text) { return std::make_shared<const std::string>(text); }

// What the endpoint adds to an out-of-dialog request, then the record's own fields.
std::expected<RawMessage, BuildError> write(const OutgoingRequest& request) {
  RequestDraft draft;
  draft.method = *Method::parse(request.method);
  draft.request_uri = request.request_uri.text();
  draft.message.push_text(HeaderKind::Via, "SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKx;rport");
  draft.message.push(HeaderKind::From, HeaderValue::of_tagged(*request.from, "ft"));
  draft.message.push_text(HeaderKind::To, *request.to);
  draft.message.push_text(HeaderKind::CallId, request.call_id ? std::string_view(*request.call_id) : "generated");
  draft.message.push(HeaderKind::CSeq, HeaderValue::of_cseq(request.first_cseq.value_or(1), draft.method));
  if (auto added = append_request_fields(request, draft.message); !added) return std::unexpected(added.error());
  return write_request(std::move(draft));
}

TEST(Builders, OutgoingRequestDefaults) {
  OutgoingRequest request(Method::Register, uri("sip:example.com"), 3, destination());
  EXPECT_EQ(request.method, "REGISTER");
  EXPECT_EQ(request.max_forwards, 70u);
  EXPECT_FALSE(request.first_cseq);
  EXPECT_FALSE(request.to || request.from || request.contact || request.content_type);
  EXPECT_FALSE(request.call_id || request.body);
  EXPECT_TRUE(request.route_set.empty() && request.headers.empty());
  EXPECT_EQ(request.transport, 3u);

  auto written = write(std::move(request).with_to("<sip:alice@example.com>").with_from("<sip:alice@example.com>"));
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(*first_header_value(*written, HeaderKind::MaxForwards), "70");
  EXPECT_EQ(*first_header_value(*written, HeaderKind::CSeq), "1 REGISTER");

  DialogRequest in_dialog(*Method::parse("FOO"));
  EXPECT_EQ(in_dialog.method, "FOO");
  EXPECT_EQ(in_dialog.max_forwards, 70u);
  ResponseBuilder response;
  EXPECT_EQ(response.status, 0);
  EXPECT_FALSE(response.reason);
}

TEST(Builders, SettersStoreWhatWasGiven) {
  auto request = OutgoingRequest(Method::Invite, uri("sip:bob@example.com"), 0, destination())
                     .route("<sip:a;lr>")
                     .route("<sip:b;lr>")
                     .with_contact("<sip:first@h>")
                     .with_contact("<sip:second@h>")
                     .header(HeaderKind::To, "<sip:x@h>")
                     .header(HeaderKind::other("X-Custom"), "1")
                     .with_call_id(std::make_shared<const std::string>("cid"));
  ASSERT_EQ(request.route_set.size(), 2u);
  EXPECT_EQ(request.route_set[0], "<sip:a;lr>");
  EXPECT_EQ(request.contact, "<sip:second@h>");
  EXPECT_EQ(request.headers[0].name, "To");
  EXPECT_EQ(request.headers[1].name, "X-Custom");
  EXPECT_EQ(*request.call_id, "cid");

  // The stack writes To itself: an application's To is refused when written.
  MessageDraft draft;
  EXPECT_EQ(append_request_fields(request, draft).error().text(), "To is written here and is not taken by name");
  request.headers.erase(request.headers.begin());
  request.content_type = "application/sdp";  // a type without a body sends neither
  request.to = "<sip:bob@example.com>";
  request.from = "<sip:alice@example.com>";
  auto written = write(request);
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(written->count_headers(HeaderKind::ContentType), 0u);
  HeaderElements routes(*written, HeaderKind::Route);
  EXPECT_EQ(*routes.next(), "<sip:a;lr>");
  EXPECT_EQ(*routes.next(), "<sip:b;lr>");
  EXPECT_EQ(*first_header_value(*written, HeaderKind::other("x-custom")), "1");
  EXPECT_EQ(*first_header_value(*written, HeaderKind::Contact), "<sip:second@h>");
}

// A named record's setters change it in place and give it back, so that a
// record filled step by step holds what the chained temporary holds.
TEST(Builders, SettersOnANamedRecordChangeItInPlace) {
  OutgoingRequest named(Method::Invite, uri("sip:bob@example.com"), 0, destination());
  OutgoingRequest& same = named.with_to("<sip:bob@example.com>")
                              .with_from("<sip:alice@example.com>")
                              .route("<sip:a;lr>")
                              .header(HeaderKind::other("X-Custom"), "1")
                              .with_call_id(std::make_shared<const std::string>("cid"))
                              .with_contact("<sip:alice@h>")
                              .with_body("application/sdp", bytes("v=0\r\n"));
  EXPECT_EQ(&same, &named);
  auto chained = OutgoingRequest(Method::Invite, uri("sip:bob@example.com"), 0, destination())
                     .with_to("<sip:bob@example.com>")
                     .with_from("<sip:alice@example.com>")
                     .route("<sip:a;lr>")
                     .header(HeaderKind::other("X-Custom"), "1")
                     .with_call_id(std::make_shared<const std::string>("cid"))
                     .with_contact("<sip:alice@h>")
                     .with_body("application/sdp", bytes("v=0\r\n"));
  auto from_named = write(named);
  auto from_chained = write(chained);
  ASSERT_TRUE(from_named && from_chained);
  EXPECT_EQ(from_named->bytes(), from_chained->bytes());
  EXPECT_EQ(*first_header_value(*from_named, HeaderKind::Route), "<sip:a;lr>");
  EXPECT_EQ(from_named->body(), "v=0\r\n");

  DialogRequest info(Method::Info);
  DialogRequest& info_same = info.header(HeaderKind::other("X-Custom"), "2")
                                 .with_contact("<sip:alice@h>")
                                 .with_body("application/dtmf-relay", bytes("Signal=1\r\n"));
  EXPECT_EQ(&info_same, &info);
  ASSERT_EQ(info.headers.size(), 1u);
  EXPECT_EQ(info.headers[0].name, "X-Custom");
  EXPECT_EQ(info.headers[0].value, "2");
  EXPECT_EQ(info.contact, "<sip:alice@h>");
  EXPECT_EQ(info.content_type, "application/dtmf-relay");
  EXPECT_EQ(*info.body, "Signal=1\r\n");

  ResponseBuilder answer = answering(486);
  ResponseBuilder& answer_same = answer.with_reason("Not Now")
                                     .header(HeaderKind::other("X-Custom"), "3")
                                     .with_contact("<sip:bob@h>")
                                     .with_body("text/plain", bytes("busy"));
  EXPECT_EQ(&answer_same, &answer);
  EXPECT_EQ(answer.reason, "Not Now");
  ASSERT_EQ(answer.headers.size(), 1u);
  EXPECT_EQ(answer.headers[0].value, "3");
  EXPECT_EQ(answer.contact, "<sip:bob@h>");
  EXPECT_EQ(answer.content_type, "text/plain");
  EXPECT_EQ(*answer.body, "busy");
}

// Every message written from a builder reads back strictly, passes the
// inbound check, and its getters give back what was put in.
TEST(Builders, WrittenMessagesReadBackThroughTheGetters) {
  auto invite = OutgoingRequest(Method::Invite, uri("sip:bob@example.com;transport=udp"), 0, destination())
                    .with_to("\"Bob\" <sip:bob@example.com>")
                    .with_from("Alice <sip:alice@example.com>")
                    .with_contact("<sip:alice@192.0.2.1:5060>;expires=60;q=0.7")
                    .route("<sip:proxy.example.com;lr>")
                    .header(HeaderKind::Subject, "lunch")
                    .header(HeaderKind::Expires, "120")
                    .with_body("application/sdp", bytes("v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\n"));
  invite.first_cseq = 4711;
  invite.max_forwards = 69;
  auto written = write(invite);
  ASSERT_TRUE(written) << written.error().text();
  std::vector<HeaderField> scratch;
  auto strict = RawMessage::parse(written->shared_bytes(), ParseLimits::defaults(), LineEndings::Strict, scratch);
  ASSERT_TRUE(strict);
  EXPECT_TRUE(validate_request_headers(*written));
  EXPECT_EQ(*written->request_method(), Method(Method::Invite));
  EXPECT_EQ(written->request_uri_text(), "sip:bob@example.com;transport=udp");
  EXPECT_EQ(written->cseq()->number, 4711u);
  EXPECT_EQ(written->cseq()->method, Method(Method::Invite));
  EXPECT_EQ(*written->call_id(), "generated");
  EXPECT_EQ(written->max_forwards()->value, 69u);
  EXPECT_EQ(written->expires()->value, 120u);
  EXPECT_EQ(*written->from_header()->display_name(), "Alice");
  EXPECT_EQ(written->from_header()->tag()->view(), "ft");
  EXPECT_EQ(*written->to_header()->display_name(), "Bob");
  EXPECT_EQ(written->to_header()->addr_spec, "sip:bob@example.com");
  auto contact = header_name_addr(*written, HeaderKind::Contact);
  ASSERT_TRUE(contact && *contact);
  EXPECT_EQ((*contact)->expires()->value().value, 60u);
  EXPECT_EQ(*parse_qvalue(**contact), 700);
  EXPECT_TRUE(written->content_type()->matches("application", "sdp"));
  EXPECT_EQ(written->content_length()->value, invite.body->size());
  EXPECT_EQ(written->body(), *invite.body);

  DialogRequest bye = DialogRequest(Method::Bye).header(HeaderKind::other("Reason"), "SIP;cause=200");
  RequestDraft draft;
  draft.method = Method::Bye;
  draft.request_uri = "sip:bob@192.0.2.2";
  draft.message.push_text(HeaderKind::Via, "SIP/2.0/TCP 192.0.2.1;branch=z9hG4bKy");
  draft.message.push_text(HeaderKind::From, "<sip:alice@example.com>;tag=ft");
  draft.message.push_text(HeaderKind::To, "<sip:bob@example.com>;tag=tt");
  draft.message.push_text(HeaderKind::CallId, "dialog-call");
  draft.message.push(HeaderKind::CSeq, HeaderValue::of_cseq(4712, Method::Bye));
  ASSERT_TRUE(append_request_fields(bye, draft.message));
  auto bye_written = write_request(std::move(draft));
  ASSERT_TRUE(bye_written) << bye_written.error().text();
  EXPECT_TRUE(validate_request_headers(*bye_written));
  EXPECT_EQ(bye_written->cseq()->number, 4712u);
  EXPECT_EQ(bye_written->to_header()->tag()->view(), "tt");
  EXPECT_EQ(bye_written->max_forwards()->value, 70u);
  EXPECT_EQ(*bye_written->header(HeaderKind::other("reason")), "SIP;cause=200");
}

TEST(Builders, ResponseFromBuilder) {
  std::vector<HeaderField> scratch;
  auto request = RawMessage::parse_default(
      "INVITE sip:bob@example.com SIP/2.0\r\n"
      "Via: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK1\r\n"
      "Record-Route: <sip:p1;lr>\r\n"
      "From: <sip:alice@example.com>;tag=a\r\n"
      "To: <sip:bob@example.com>\r\n"
      "Call-ID: c@h\r\n"
      "CSeq: 1 INVITE\r\n"
      "\r\n",
      scratch);
  ASSERT_TRUE(request);
  auto ok = write_builder_response(answering(200)
                                       .with_contact("<sip:bob@192.0.2.2>")
                                       .header(HeaderKind::Supported, "timer")
                                       .with_body("application/sdp", bytes("v=0\r\n")),
                                   *request, "b1");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_TRUE(ok->bytes().starts_with("SIP/2.0 200 OK\r\n"));
  EXPECT_EQ(*first_header_value(*ok, HeaderKind::To), "<sip:bob@example.com>;tag=b1");
  EXPECT_EQ(*first_header_value(*ok, HeaderKind::RecordRoute), "<sip:p1;lr>");
  EXPECT_EQ(*first_header_value(*ok, HeaderKind::ContentType), "application/sdp");
  EXPECT_EQ(ok->body(), "v=0\r\n");
  EXPECT_EQ(ok->to_header()->tag()->view(), "b1");
  EXPECT_EQ(ok->cseq()->number, 1u);
  EXPECT_EQ(*ok->call_id(), "c@h");
  EXPECT_EQ(ok->record_route_set()->size(), 1u);
  EXPECT_EQ((*ok->remote_target())->text(), "sip:bob@192.0.2.2");
  EXPECT_EQ(*ok->method(), Method(Method::Invite));

  auto trying = write_builder_response(answering(100), *request, "b1");
  ASSERT_TRUE(trying);
  EXPECT_EQ(*first_header_value(*trying, HeaderKind::To), "<sip:bob@example.com>");
  auto busy = write_builder_response(answering(486).with_reason("Not Now"), *request, "b1");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->reason(), "Not Now");
  EXPECT_EQ(busy->count_headers(HeaderKind::RecordRoute), 0u);
  auto refused = write_builder_response(answering(500).header(HeaderKind::other("Bad Name"), "1"),
                                        *request, "b1");
  EXPECT_EQ(refused.error().text(), "illegal value: a header field name is a token");
}

// The answer's To gains the tag only when the request's To carries none. A
// received request (parsed from a copy, its To read as it was made) and the
// same bytes parsed in place (its To read when asked) answer alike, malformed
// tags and a repeated To included.
TEST(Builders, AnswerTagsToOnlyWithoutTag) {
  struct Case {
    std::string_view to_fields;  // the request's To line or lines
    std::string_view answered;   // the answer's To value
  };
  const Case cases[] = {
      {"To: <sip:bob@example.com>\r\n", "<sip:bob@example.com>;tag=b1"},
      {"To: <sip:bob@example.com>;tag=a9\r\n", "<sip:bob@example.com>;tag=a9"},
      {"To: <sip:bob@example.com>;TAG=a9\r\n", "<sip:bob@example.com>;TAG=a9"},
      {"To: sip:bob@example.com;tag=a9\r\n", "sip:bob@example.com;tag=a9"},
      {"To: <sip:bob@example.com;tag=uri>\r\n", "<sip:bob@example.com;tag=uri>;tag=b1"},
      {"To: <sip:bob@example.com>;x=tag\r\n", "<sip:bob@example.com>;x=tag;tag=b1"},
      // A tag that is not a token: the To does not read as a From or To, but
      // it holds a tag parameter all the same.
      {"To: <sip:bob@example.com>;tag=\r\n", "<sip:bob@example.com>;tag="},
      {"To: <sip:bob@example.com>;tag=\"q\"\r\n", "<sip:bob@example.com>;tag=\"q\""},
      // Two To fields: the first is answered.
      {"To: <sip:bob@example.com>\r\nTo: <sip:carol@example.com>;tag=z\r\n", "<sip:bob@example.com>;tag=b1"},
      {"To: <sip:bob@example.com>;tag=y\r\nTo: <sip:carol@example.com>\r\n", "<sip:bob@example.com>;tag=y"},
  };
  std::vector<HeaderField> scratch;
  size_t checked = 0;
  for (const Case& c : cases) {
    const std::string text = "NOTIFY sip:bob@example.com SIP/2.0\r\n"
                             "Via: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK1\r\n"
                             "From: <sip:alice@example.com>;tag=a\r\n" +
                             std::string(c.to_fields) +
                             "Call-ID: c@h\r\n"
                             "CSeq: 1 NOTIFY\r\n"
                             "\r\n";
    auto received = RawMessage::parse_default(text, scratch);
    auto in_place = RawMessage::parse(std::make_shared<const std::string>(text), ParseLimits::defaults(),
                                      LineEndings::Lenient, scratch);
    ASSERT_TRUE(received && in_place) << c.to_fields;
    ASSERT_NE(received->noted_addresses(), nullptr);
    ASSERT_EQ(in_place->noted_addresses(), nullptr);
    for (const RawMessage* request : {&*received, &*in_place}) {
      auto answer = write_builder_response(answering(200), *request, "b1");
      ASSERT_TRUE(answer) << c.to_fields << answer.error().text();
      EXPECT_EQ(*first_header_value(*answer, HeaderKind::To), c.answered) << c.to_fields;
      EXPECT_EQ(answer->count_headers(HeaderKind::To), 1u) << c.to_fields;
      ++checked;
    }
  }
  EXPECT_EQ(checked, 2 * std::size(cases));
}

}  // namespace
}  // namespace tavrin::sip
