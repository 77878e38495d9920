// The call configuration: for each call export a valid record, then one
// mutation a row with the status and text it is refused with, in the order
// that export checks; the SRTP floor against the policy in force; the
// oldest layout.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config_test_support.hpp"
#include "ffi/config_call.hpp"
#include "tavrin.h"

namespace {

using namespace tavrin::ffi;
using config_test::set;
using tavrin::engine::SrtpPolicy;
using S = tavrin::ffi::TavrinStatus;
using Row = config_test::Row<tavrin_call_config_t>;

// Each initialiser gives name, name length, value, value length, and the lengths are written by
// hand, so editing a text means recounting it: "SIP/2.0/UDP x" is 13. The lower-case name is
// deliberate: its row expects the refusal to say "Via", so the match ignores case and the text
// uses the usual spelling.
const tavrin_header_t kVia{"via", 3, "SIP/2.0/UDP x", 13};
const tavrin_header_t kSupported{"Supported", 9, "timer", 5};
// The one-letter form of From. Its row expects the refusal to spell out From, so a compact name
// has to be resolved before it is compared with the fields the stack writes.
const tavrin_header_t kCompactFrom{"f", 1, "<sip:x@y>", 9};
// A null name of length zero beside a good value, so that the refusal can only be about the name.
const tavrin_header_t kNoName{nullptr, 0, "v", 1};
const tavrin_header_t kSpaceInName{"X Name", 6, "v", 1};
// The tab is the second byte of the value, and the refusal counts from zero, hence "offset 1".
const tavrin_header_t kTabInValue{"X-Name", 6, "a\tb", 3};
const tavrin_header_t kUserAgent{"User-Agent", 10, "app", 3};
const tavrin_header_t kPrivate{"X-Account", 9, "42", 2};
// One entry over the limit of 64. The same array serves both sides of the limit: headers_len 65 is
// refused, and headers_len 64 over the same storage is accepted. The entries are all the same
// field, so the accepted row also needs repeated names to be allowed.
const std::vector<tavrin_header_t> kTooMany(65, kPrivate);

// The record the tables start from: placing it unchanged succeeds, so a refusal in a row comes
// from that row's mutation. It names a target and a media address, which is why rows for the other
// calls often have to clear one of them first.
tavrin_call_config_t base() {
  tavrin_call_config_t c{};
  // The size tells the checks which layout the caller has. Left at zero it would fall below the
  // oldest accepted size, 152, and the rows would stop at that refusal.
  c.size = sizeof c;
  set(c.target, c.target_len, "sip:bob@example.com");
  set(c.media_address, c.media_address_len, "192.0.2.10:4000");
  return c;
}

// The record with the application's description in place of a media address.
void described(tavrin_call_config_t& c) {
  set(c.media_address, c.media_address_len, nullptr);
  set(c.sdp, c.sdp_len, "v=0\r\n");
}

// What a test can vary about the stack a call is placed on. Left alone, it has no User-Agent of
// its own and a policy in force that sets no SRTP floor, so the rows of the main table meet
// neither rule.
struct Stack {
  std::optional<std::string_view> user_agent;
  SrtpPolicy in_force = SrtpPolicy::NotOffered;
};

// At namespace scope because context() hands out its address, which has to stay valid after that
// function returns.
const tavrin::engine::MediaOptions kDefaults;

// Builds the stack's side of the checks. The predicate knows transport 7 and no other, which is
// why the row with transport 7 passes and the one with transport 3 is refused. It is static so
// that it outlives this function, whatever the context keeps of it.
CallContext context(const Stack& stack) {
  static auto bound = [](uint32_t transport) { return transport == 7; };
  return CallContext{stack.user_agent, bound, stack.in_force, &kDefaults};
}

// Runs the two halves of the check in order. The front half sees only the record; the rest half
// also gets the stack's context and completes the same request in place, which is how the stack's
// User-Agent and the media defaults reach the value returned. A record refused by the front half
// does not get as far as the second.
Read<CallRequest> place(const tavrin_call_config_t* record, const Stack& stack = {}) {
  TAVRIN_TRY_READ(request, check_call_place_front(record));
  TAVRIN_TRY(check_call_place_rest(*request, context(stack)));
  return request;
}

// The same two steps through the consultation's own pair of checks, with a default stack, since no
// consult row depends on the User-Agent or the SRTP floor.
Read<CallRequest> consult(const tavrin_call_config_t* record) {
  TAVRIN_TRY_READ(request, check_call_consult_front(record));
  TAVRIN_TRY(check_call_consult_rest(*request, context({})));
  return request;
}

// As consult(), but through the pair for accepting a transfer, which refuses a target where the
// other two require one.
Read<CallRequest> accept_transfer(const tavrin_call_config_t* record) {
  TAVRIN_TRY_READ(request, check_call_accept_transfer_front(record));
  TAVRIN_TRY(check_call_accept_transfer_rest(*request, context({})));
  return request;
}

// Shared by the place table and the accept-transfer table, so both calls are held to the same
// wording when neither sdp nor media_address is given.
const std::string kOffer =
    "a call placed from here carries an offer, because the answer to one that does not has to be written into the "
    "ACK. Set sdp for a session the application describes, or media_address for one this stack describes";
// Starts with a space because rows put the position and field name in front of it, as in
// "headers[0]: Via" followed by this text.
const std::string kWrittenByStack =
    " is written by the stack itself, and a second line of it is a message the two ends read differently";
const std::string kBothDescriptions =
    "media_address and sdp are both set, and a call has one description of its session: media_address writes it "
    "from this stack's codec order, sdp is one the application wrote";

// Most rows carry one fault. Rows with several pin the order: with both descriptions set, srtp 9
// and an unknown codec, the answer must be about the descriptions, and with focus 2 and no target
// it must be about focus. Moving a check in the library can therefore fail a row even though the
// record is still refused.
TEST(CallConfig, PlaceRefusesInOrder) {
  // Positions in the expected texts count from zero: in "PCMU,,G722" the empty name is at position
  // 1. A new row should leave the rest of the record valid, or an earlier check may answer in
  // place of the one it is meant to reach.
  const Row rows[] = {
      {"base", [](auto&) {}, S::Ok, ""},
      {"described by the application", described, S::Ok, ""},
      {"size below the oldest", [](auto& c) { c.size = 151; }, S::UnsupportedVersion,
       "tavrin_call_config says it is 151 bytes and this build needs at least 152"},
      {"two descriptions before srtp and codecs",
       [](auto& c) { set(c.sdp, c.sdp_len, "v=0\r\n"); c.srtp = 9; set(c.codecs, c.codecs_len, "speex"); },
       S::InvalidArgument, kBothDescriptions},
      {"media address by name", [](auto& c) { set(c.media_address, c.media_address_len, "host:4000"); },
       S::InvalidArgument, "media_address is \"host:4000\", which is not an address and a port"},
      {"srtp value", [](auto& c) { c.srtp = 8; }, S::InvalidArgument,
       "srtp is 8, and srtp is 0 to leave it unspecified, 1 for not offered, 2 for offered, 3 for required, 4 for "
       "DTLS-SRTP, 5 for DTLS-SRTP required, 6 for DTLS-SRTP falling back to SDES or 7 for SDES offered on RTP/AVP"},
      {"ice value", [](auto& c) { c.ice = 5; }, S::InvalidArgument,
       "ice is 5, and ice is 0 to leave it unspecified, 1 for off, 2 for offered, 3 for required or 4 for lite"},
      {"feedback value", [](auto& c) { c.feedback = 3; }, S::InvalidArgument,
       "feedback is 3, and a setting is 0 for the default, 1 for on or 2 for off"},
      {"codecs with a stray comma", [](auto& c) { set(c.codecs, c.codecs_len, "PCMU,,G722"); }, S::InvalidArgument,
       "codecs names nothing at position 1, so the list has a stray comma"},
      {"unknown codec", [](auto& c) { set(c.codecs, c.codecs_len, "iLBC"); }, S::NotSupported,
       "this build has no codec called iLBC; it has opus, G722, PCMU, PCMA, G729, L16/16000, L16/8000"},
      {"codecs checked without a media address", [](auto& c) { described(c); set(c.codecs, c.codecs_len, "G729"); },
       S::Ok, ""},
      {"text without a media address", [](auto& c) { described(c); set(c.text_address, c.text_address_len, "192.0.2.10:4002"); },
       S::InvalidArgument,
       "text_address is set without media_address: the text stream goes in a description this stack writes, and a "
       "call described by the application carries whatever text stream its own sdp names"},
      {"text address by name", [](auto& c) { set(c.text_address, c.text_address_len, "x"); }, S::InvalidArgument,
       "text_address is \"x\", which is not an address and a port"},
      {"focus value", [](auto& c) { c.focus = 2; }, S::InvalidArgument, "focus is 2, and it is 0 or 1"},
      {"focus before the target", [](auto& c) { c.focus = 2; set(c.target, c.target_len, nullptr); },
       S::InvalidArgument, "focus is 2, and it is 0 or 1"},
      {"no target", [](auto& c) { set(c.target, c.target_len, nullptr); }, S::InvalidArgument,
       "target is required and was not given"},
      {"target not a URI", [](auto& c) { set(c.target, c.target_len, "bob"); }, S::InvalidArgument,
       "target is \"bob\", which is not a URI: missing or malformed scheme"},
      {"no offer", [](auto& c) { set(c.media_address, c.media_address_len, nullptr); }, S::InvalidArgument, kOffer},
      {"destination by name", [](auto& c) { set(c.destination, c.destination_len, "proxy:5060"); }, S::InvalidArgument,
       "destination is \"proxy:5060\", which is not an address and a port"},
      {"destination on a transport not bound",
       [](auto& c) { set(c.destination, c.destination_len, "192.0.2.1:5060"); c.transport = 3; }, S::InvalidArgument,
       "transport 3 is not one this stack has; tavrin_stack_transport_bind is what adds one, and 0 is "
       "TAVRIN_TRANSPORT_MAIN, which every stack has from its creation"},
      {"destination on a bound transport",
       [](auto& c) { set(c.destination, c.destination_len, "192.0.2.1:5060"); c.transport = 7; }, S::Ok, ""},
      {"transport without a destination", [](auto& c) { c.transport = 3; }, S::InvalidArgument,
       "transport is read together with destination; a call with no destination override already goes out on its "
       "account's own transport"},
      {"follow_redirects value", [](auto& c) { c.follow_redirects = 2; }, S::InvalidArgument,
       "follow_redirects is 2, and it is 0 or 1"},
      {"65 header fields", [](auto& c) { c.headers = kTooMany.data(); c.headers_len = kTooMany.size(); },
       S::InvalidArgument, "headers_len is 65, and no message takes more than 64 fields of an application's"},
      {"64 header fields", [](auto& c) { c.headers = kTooMany.data(); c.headers_len = 64; }, S::Ok, ""},
      {"via in lower case", [](auto& c) { c.headers = &kVia; c.headers_len = 1; }, S::InvalidArgument,
       "headers[0]: Via" + kWrittenByStack},
      {"Supported on an INVITE", [](auto& c) { c.headers = &kSupported; c.headers_len = 1; }, S::InvalidArgument,
       "headers[0]: Supported" + kWrittenByStack},
      {"compact From", [](auto& c) { c.headers = &kCompactFrom; c.headers_len = 1; }, S::InvalidArgument,
       "headers[0]: From" + kWrittenByStack},
      {"field without a name", [](auto& c) { c.headers = &kNoName; c.headers_len = 1; }, S::InvalidArgument,
       "headers[0]: name is required and was not given"},
      {"name not a token", [](auto& c) { c.headers = &kSpaceInName; c.headers_len = 1; }, S::InvalidArgument,
       "headers[0]: the name is not a token"},
      {"value with a tab", [](auto& c) { c.headers = &kTabInValue; c.headers_len = 1; }, S::InvalidArgument,
       "headers[0]: value carries a control byte at offset 1, and a header field written from it would not be the "
       "field the caller meant"},
      {"User-Agent on a stack without one", [](auto& c) { c.headers = &kUserAgent; c.headers_len = 1; }, S::Ok, ""},
      {"SRTP is not refused on a stack that offers none", [](auto& c) { c.srtp = TAVRIN_SRTP_NOT_OFFERED; }, S::Ok,
       ""},
  };
  // Each row mutates its own fresh record, so rows do not affect one another and can be added or
  // moved freely. The trace puts the row's name beside a failure, which would otherwise point at
  // the shared line below.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    tavrin_call_config_t c = base();
    row.mutate(c);
    config_test::expect_row(place(&c), row.status, row.text);
  }
}

// Two identical private fields come through in order behind the stack's User-Agent, so repeats of
// an application's field are kept and not merged. A User-Agent in the record is then refused
// because the stack has one; the main table shows the same field accepted on a stack without one.
TEST(CallConfig, StackUserAgentGoesFirstAndIsNotRepeated) {
  tavrin_call_config_t c = base();
  // The record holds only a pointer and a count, so the array has to stay alive until the call has
  // been checked.
  const tavrin_header_t fields[] = {kPrivate, kPrivate};
  c.headers = fields;
  c.headers_len = 2;
  auto placed = place(&c, {.user_agent = "tavrin-test"});
  ASSERT_TRUE(placed.has_value()) << placed.error().text;
  EXPECT_EQ(placed->headers, (std::vector<ExtraHeader>{
                                 {"User-Agent", "tavrin-test"}, {"X-Account", "42"}, {"X-Account", "42"}}));
  // The User-Agent goes second so that the refusal must name headers[1], proving that the index
  // follows the caller's array and is not shifted by the field the stack puts first. headers_len
  // stays at 2, which fits this array as well.
  const tavrin_header_t with_agent[] = {kPrivate, kUserAgent};
  c.headers = with_agent;
  config_test::expect_row(place(&c, {.user_agent = "tavrin-test"}), S::InvalidArgument,
                          "headers[1]: User-Agent is written by the stack, from tavrin_stack_config_t::user_agent, and "
                          "a second line of it is a message the two ends read differently");
}

// A call may ask for more than the policy in force and never for less; the
// policy in force is the account's own, else the stack's, so that a stack
// requiring SRTP never places a call in the clear.
TEST(CallConfig, SrtpFloorIsThePolicyInForce) {
  // One pairing of a policy in force with the srtp value of a call. The call's side is the raw
  // number written into the record, where 0 leaves the choice to the policy.
  struct Case {
    SrtpPolicy in_force;
    uint32_t call;
    S status;
    const char* text;
  };
  // Only policies that require SRTP set a floor: Offered and BestEffort let a call ask for
  // NotOffered. Among those that do, Required accepts DtlsOrSdes, while DtlsRequired refuses plain
  // Required. Leaving srtp unspecified passes under both Required and DtlsRequired, since it asks
  // for nothing less.
  const Case cases[] = {
      {SrtpPolicy::Required, TAVRIN_SRTP_NOT_OFFERED, S::SecurityPolicy,
       "this call asked for NotOffered, and its account requires SRTP (Required): a call may ask for more than its "
       "account and never for less"},
      {SrtpPolicy::Required, TAVRIN_SRTP_BEST_EFFORT, S::SecurityPolicy,
       "this call asked for BestEffort, and its account requires SRTP (Required): a call may ask for more than its "
       "account and never for less"},
      {SrtpPolicy::Required, TAVRIN_SRTP_REQUIRED, S::Ok, ""},
      {SrtpPolicy::Required, TAVRIN_SRTP_DTLS_OR_SDES, S::Ok, ""},
      {SrtpPolicy::Required, TAVRIN_SRTP_UNSPECIFIED, S::Ok, ""},
      {SrtpPolicy::DtlsOrSdes, TAVRIN_SRTP_OFFERED, S::SecurityPolicy,
       "this call asked for Offered, and its account requires SRTP (DtlsOrSdes): a call may ask for more than its "
       "account and never for less"},
      {SrtpPolicy::DtlsRequired, TAVRIN_SRTP_REQUIRED, S::SecurityPolicy,
       "this call asked for Required, and its account requires SRTP (DtlsRequired): a call may ask for more than its "
       "account and never for less"},
      {SrtpPolicy::DtlsRequired, TAVRIN_SRTP_DTLS_REQUIRED, S::Ok, ""},
      {SrtpPolicy::DtlsRequired, TAVRIN_SRTP_UNSPECIFIED, S::Ok, ""},
      {SrtpPolicy::Offered, TAVRIN_SRTP_NOT_OFFERED, S::Ok, ""},
      {SrtpPolicy::BestEffort, TAVRIN_SRTP_NOT_OFFERED, S::Ok, ""},
  };
  for (const Case& k : cases) {
    // These cases have no label, so the trace is built from the policy's name and the call's
    // number.
    SCOPED_TRACE(std::string(tavrin::engine::srtp_policy_name(k.in_force)) + " " + std::to_string(k.call));
    tavrin_call_config_t c = base();
    c.srtp = k.call;
    auto placed = place(&c, {.user_agent = std::nullopt, .in_force = k.in_force});
    config_test::expect_row(placed, k.status, k.text);
    // Refused cases have no request to look into, and an unspecified srtp names no value for
    // toggles.srtp to hold, so both are skipped before it is dereferenced. For the others, the
    // policy the call named must be the one its media ends up with.
    if (placed && k.call != 0) {
      ASSERT_TRUE(placed->media.has_value());
      EXPECT_EQ(placed->media->srtp, *placed->toggles.srtp);
    }
  }
}

// Members the record names replace the defaults, and those it leaves at zero keep them. The codec
// list mixes case and has a space after the comma, and must still come out as G722 then Pcma, in
// the caller's order.
TEST(CallConfig, OverridesApplyToTheDefaults) {
  tavrin_call_config_t c = base();
  set(c.codecs, c.codecs_len, "g722, PCMA");
  // Off is the one ICE mode a call may name until ICE for calls is built; the
  // defaults here name another so that the override shows.
  c.ice = TAVRIN_ICE_OFF;
  c.feedback = TAVRIN_TOGGLE_ON;
  // Differs from kDefaults in ice alone. If the override were lost, the request would show Lite
  // and not Off.
  tavrin::engine::MediaOptions with_ice;
  with_ice.ice = tavrin::engine::IceMode::Lite;
  // The two halves are called directly here because place() builds its context from kDefaults and
  // has no way to take other media defaults.
  auto placed = check_call_place_front(&c);
  ASSERT_TRUE(placed.has_value()) << placed.error().text;
  CallContext ice_context = context({});
  // The context keeps a pointer, so with_ice must outlive the call to the rest half below.
  ice_context.media_defaults = &with_ice;
  // The result carries only success or the refusal. The resolved media is written into the request
  // itself, so the checks below read placed and not rest.
  auto rest = check_call_place_rest(*placed, ice_context);
  ASSERT_TRUE(rest.has_value()) << rest.error().text;
  using tavrin::media::CodecKind;
  EXPECT_EQ(placed->media->codecs.order, (std::vector<CodecKind>{CodecKind::G722, CodecKind::Pcma}));
  EXPECT_EQ(placed->media->ice, tavrin::engine::IceMode::Off);
  EXPECT_TRUE(placed->media->feedback);
  // srtp was not named in the record, so it falls back to the default; with_ice left that member
  // as it is in kDefaults, which makes the comparison valid.
  EXPECT_EQ(placed->media->srtp, kDefaults.srtp);
  // Codecs, ice and feedback are still set on this record. The call is accepted all the same, but
  // with the application's own description there is no media for the stack to resolve, so media
  // stays empty and sdp holds exactly the five bytes given.
  described(c);
  auto described_call = place(&c);
  ASSERT_TRUE(described_call.has_value()) << described_call.error().text;
  EXPECT_FALSE(described_call->media.has_value());
  EXPECT_EQ(*described_call->sdp, (std::vector<uint8_t>{'v', '=', '0', '\r', '\n'}));
}

TEST(CallConfig, ConsultAndAcceptTransferRefuseInTheirOrder) {
  // The base record has a media address, which a consultation refuses, so later rows switch to the
  // application's description first. With both descriptions set the status is InvalidArgument and
  // not NotSupported, which fixes the conflict check ahead of the media address check.
  const Row consult_rows[] = {
      {"described", described, S::Ok, ""},
      {"media address", [](auto&) {}, S::NotSupported,
       "media_address is set and this build cannot manage the media of a consultation leg; place it with sdp and run "
       "its audio in the application"},
      {"two descriptions first", [](auto& c) { set(c.sdp, c.sdp_len, "v=0"); }, S::InvalidArgument, kBothDescriptions},
      {"focus", [](auto& c) { described(c); c.focus = 3; }, S::InvalidArgument, "focus is 3, and it is 0 or 1"},
      {"no target", [](auto& c) { described(c); set(c.target, c.target_len, nullptr); }, S::InvalidArgument,
       "target is required and was not given"},
  };
  for (const Row& row : consult_rows) {
    // Two tables run in this test, and the prefix says which one a failing row belongs to.
    SCOPED_TRACE(std::string("consult: ") + row.what);
    tavrin_call_config_t c = base();
    row.mutate(c);
    config_test::expect_row(consult(&c), row.status, row.text);
  }
  // Here the base record's target is what gets refused, so rows about anything else clear it. A
  // null target whose length is left over still counts as given. Focus has two refusals: 2 is out
  // of range and gets the range text, while 1 is a proper value and is told that it is not read
  // here.
  const Row transfer_rows[] = {
      {"media address", [](auto& c) { set(c.target, c.target_len, nullptr); }, S::Ok, ""},
      {"a target of its own", [](auto&) {}, S::InvalidArgument,
       "target is not read here: tavrin_call_accept_transfer places the call the far end already named when it asked "
       "for the transfer, and a target of the caller's own would be a second one contradicting it"},
      {"a target length with a null pointer", [](auto& c) { c.target = nullptr; }, S::InvalidArgument,
       "target is not read here: tavrin_call_accept_transfer places the call the far end already named when it asked "
       "for the transfer, and a target of the caller's own would be a second one contradicting it"},
      {"focus 1", [](auto& c) { set(c.target, c.target_len, nullptr); c.focus = 1; }, S::InvalidArgument,
       "focus is not read here: a transferred call is placed to the target the far end named, and a focus says so on "
       "a call it places itself"},
      {"focus 2", [](auto& c) { set(c.target, c.target_len, nullptr); c.focus = 2; }, S::InvalidArgument,
       "focus is 2, and it is 0 or 1"},
      {"transport without a destination", [](auto& c) { set(c.target, c.target_len, nullptr); c.transport = 1; },
       S::InvalidArgument,
       "transport is read together with destination; a call with no destination override already goes out on its "
       "account's own transport"},
      {"no offer", [](auto& c) { set(c.target, c.target_len, nullptr); set(c.media_address, c.media_address_len, nullptr); },
       S::InvalidArgument, kOffer},
  };
  for (const Row& row : transfer_rows) {
    SCOPED_TRACE(std::string("accept transfer: ") + row.what);
    tavrin_call_config_t c = base();
    row.mutate(c);
    config_test::expect_row(accept_transfer(&c), row.status, row.text);
  }
}

// These calls act on a call that already exists, so the check takes the record alone, with no
// context and no second half. Members that only make sense when placing a call are refused by name
// and not silently ignored, apart from follow_redirects, where even 9 passes.
TEST(CallConfig, AnswerAndRingReadOnlyMediaMembers) {
  // Builds the refusal for one member, so that the rows differ only in the name and the list of
  // accepted members is written once.
  auto not_read = [](const char* name) {
    return std::string(name) +
           " is not read here: the call already exists, and only media_address, srtp, codecs, ice, text_address, "
           "feedback and focus apply to one";
  };
  // Rows that are not about the target clear it, because it is reported before the others: with
  // target and headers_len both set, the text names target. The headers row sets a length with no
  // array behind it, so the length alone has to be enough for the refusal. A destination of "x" is
  // refused as not read, without complaint about its form.
  const Row rows[] = {
      {"media only", [](auto& c) { set(c.target, c.target_len, nullptr); }, S::Ok, ""},
      {"target", [](auto&) {}, S::InvalidArgument, not_read("target")},
      {"sdp", [](auto& c) { set(c.target, c.target_len, nullptr); set(c.sdp, c.sdp_len, "v=0"); }, S::InvalidArgument,
       not_read("sdp")},
      {"destination", [](auto& c) { set(c.target, c.target_len, nullptr); set(c.destination, c.destination_len, "x"); },
       S::InvalidArgument, not_read("destination")},
      {"transport", [](auto& c) { set(c.target, c.target_len, nullptr); c.transport = 1; }, S::InvalidArgument,
       not_read("transport")},
      {"keep_all_forks", [](auto& c) { set(c.target, c.target_len, nullptr); c.keep_all_forks = 1; },
       S::InvalidArgument, not_read("keep_all_forks")},
      {"headers", [](auto& c) { set(c.target, c.target_len, nullptr); c.headers_len = 1; }, S::InvalidArgument,
       not_read("headers")},
      {"target named before headers", [](auto& c) { c.headers_len = 1; }, S::InvalidArgument, not_read("target")},
      {"follow_redirects is not read", [](auto& c) { set(c.target, c.target_len, nullptr); c.follow_redirects = 9; },
       S::Ok, ""},
      {"no media address", [](auto& c) { set(c.target, c.target_len, nullptr); set(c.media_address, c.media_address_len, nullptr); },
       S::InvalidArgument, "media_address is required and was not given"},
      {"ice", [](auto& c) { set(c.target, c.target_len, nullptr); c.ice = 9; }, S::InvalidArgument,
       "ice is 9, and ice is 0 to leave it unspecified, 1 for off, 2 for offered, 3 for required or 4 for lite"},
      {"text address", [](auto& c) { set(c.target, c.target_len, nullptr); set(c.text_address, c.text_address_len, "t"); },
       S::InvalidArgument, "text_address is \"t\", which is not an address and a port"},
      {"focus", [](auto& c) { set(c.target, c.target_len, nullptr); c.focus = 2; }, S::InvalidArgument,
       "focus is 2, and it is 0 or 1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    tavrin_call_config_t c = base();
    row.mutate(c);
    config_test::expect_row(check_call_placement(&c), row.status, row.text);
  }
}

// A caller built against the 152-byte declaration has no follow_redirects.
TEST(CallConfig, OldestLayoutDoesNotFollowRedirections) {
  // The member is set to 1 in memory while size claims the older layout, so the test can tell
  // whether the check honours size or reads past what the caller declared.
  tavrin_call_config_t c = base();
  c.follow_redirects = 1;
  c.size = 152;
  auto placed = place(&c);
  ASSERT_TRUE(placed.has_value()) << placed.error().text;
  // The 1 lies beyond the 152 bytes declared, so it must not be read, and the request falls back
  // to not following.
  EXPECT_FALSE(placed->follow_redirects);
  // Only size changes and the 1 is still in place, so the different result below can come from
  // nothing but the declared layout.
  c.size = sizeof c;
  placed = place(&c);
  ASSERT_TRUE(placed.has_value()) << placed.error().text;
  EXPECT_TRUE(placed->follow_redirects);
}

}  // namespace
