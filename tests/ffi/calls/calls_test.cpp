// The call exports through the C interface: the refusals of the call frame
// and of each export (status, sentence, and whether the stack kept it among
// its recent refusals), and an outgoing call driven from the INVITE to the
// BYE with its events, states, extra header fields and Reason values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../stack/stack_fixture.hpp"
#include "ffi/stack.hpp"
#include "tavrin.h"
#include "ua/user_agent.hpp"

namespace tavrin::test {
namespace {

// The offer that both placed calls and Bob's INVITE carry. Its port 4000 and o= line differ from
// those of kAnswer, so a test that compares a message body with one of the two would notice if the
// wrong description had been sent.
constexpr const char* kOffer =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n";
constexpr const char* kAnswer =
    "v=0\r\no=- 2 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 5000 RTP/AVP 0\r\n";
// Bob's host and port, used for three purposes that have to agree: the destination of placed
// calls, the source address given to receive, and the Contact in his messages, from which the
// request line of a later BYE is taken.
constexpr const char* kBob = "127.0.0.1:5090";

// The value of the first header field `name` of a message, or "".
std::string field(const std::string& message, std::string_view name) {
  // The search text starts with CRLF, so a name matches only at the start of a line and never in
  // the start line or inside another field's value. The match is case-sensitive, and an absent
  // field reads the same as an empty one.
  size_t at = message.find("\r\n" + std::string(name) + ": ");
  if (at == std::string::npos) return {};
  // The match begins at the CR, so the value starts after the CRLF, the name and the colon with
  // its space. For "To" that is 2 + 4 = 6 characters on.
  at += name.size() + 4;
  return message.substr(at, message.find("\r\n", at) - at);
}

// With no CRLF in the message, find gives npos and the whole text is returned, which keeps a
// failure message readable.
std::string first_line(const std::string& message) { return message.substr(0, message.find("\r\n")); }

// The far end's answer to a request: its Via, From, Call-ID and CSeq, its
// To with the tag, a Contact, and a description when given.
std::string respond(const std::string& request, int status, std::string_view reason, const std::string& body = "") {
  // Works for the INVITE, CANCEL and BYE alike, because the Via branch and CSeq that tie a
  // response to its transaction are copied from the request. A test can therefore answer whatever
  // it just drained without knowing its identifiers.
  std::string out = "SIP/2.0 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  out += "Via: " + field(request, "Via") + "\r\n";
  out += "From: " + field(request, "From") + "\r\n";
  std::string to = field(request, "To");
  // An INVITE arrives without a To tag and gets bob1. A BYE within the dialog already carries one,
  // and a second tag would spoil the field. Using the same tag for the 180 and the 200 keeps both
  // in one dialog.
  if (to.find(";tag=") == std::string::npos) to += ";tag=bob1";
  out += "To: " + to + "\r\n";
  out += "Call-ID: " + field(request, "Call-ID") + "\r\n";
  out += "CSeq: " + field(request, "CSeq") + "\r\n";
  out += "Contact: <sip:bob@" + std::string(kBob) + ">\r\n";
  // Content-Type goes with a body only, while Content-Length is written in both cases and is 0 for
  // an empty body.
  if (!body.empty()) out += "Content-Type: application/sdp\r\n";
  return out + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Bob's INVITE to alice's Contact, with an offer and any extra field lines.
std::string bob_invite(std::string_view call_id, const std::string& extra = "") {
  std::string body = kOffer;
  // The branch and the Call-ID both come from call_id, so two INVITEs count as separate calls only
  // if their ids differ; a repeated id would look like a retransmission. The text in extra is
  // inserted as it stands, so each field line in it must end with its own CRLF.
  return "INVITE sip:alice@127.0.0.1:5070 SIP/2.0\r\nVia: SIP/2.0/UDP " + std::string(kBob) + ";branch=z9hG4bK-" +
         std::string(call_id) + "\r\nMax-Forwards: 70\r\nFrom: \"Bob\" <sip:bob@example.com>;tag=b1\r\n" +
         "To: <sip:alice@sip.test>\r\nCall-ID: " + std::string(call_id) + "\r\nCSeq: 1 INVITE\r\n" +
         "Contact: <sip:bob@" + std::string(kBob) + ">\r\n" + extra +
         "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Bob's ACK of a 2xx, in the dialog it made.
std::string bob_ack(std::string_view call_id, const std::string& ok) {
  // The ACK of a 2xx is a transaction of its own, hence a branch unlike the INVITE's. The To field
  // is copied from the 200 because it holds the tag this end chose, without which the ACK would
  // not match the dialog. The CSeq number stays that of the INVITE.
  return "ACK sip:alice@127.0.0.1:5070 SIP/2.0\r\nVia: SIP/2.0/UDP " + std::string(kBob) +
         ";branch=z9hG4bK-ack\r\nMax-Forwards: 70\r\nFrom: \"Bob\" <sip:bob@example.com>;tag=b1\r\nTo: " +
         field(ok, "To") + "\r\nCall-ID: " + std::string(call_id) + "\r\nCSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n";
}

// The responses among what was sent, without 100 Trying.
std::vector<std::string> responses(const std::vector<OutgoingMessage>& sent) {
  std::vector<std::string> out;
  for (const OutgoingMessage& one : sent) {
    // rfind with position 0 is a prefix test. A request starts with its method and so fails the
    // first test; the 100 is dropped because tests count the answers the application caused.
    if (one.bytes.rfind("SIP/2.0 ", 0) == 0 && one.bytes.rfind("SIP/2.0 100 ", 0) != 0) out.push_back(one.bytes);
  }
  return out;
}

// Reads the four bits from bit 32 up and ignores the rest of the handle. A handle whose bits 32 to
// 35 are 0010 gives 2, the value the tests expect for a call.
tavrin_handle_t handle_kind(tavrin_handle_t handle) { return (handle >> 32) & 0xF; }

// A stack with one account, plus helpers that bring a call to a known state. The helpers return
// handles, so they use EXPECT rather than ASSERT, which needs a void function: a failed step is
// recorded and the test goes on with whatever handle came back.
class CallExports : public StackFixture {
 protected:
  // The base creates stack_, so it has to run before the account is added. If the ASSERT here
  // fails, gtest skips the test body, so no test runs without account_.
  void SetUp() override {
    StackFixture::SetUp();
    tavrin_account_config_t c = account_config();
    ASSERT_EQ(tavrin_account_add(stack_, &c, &account_), TAVRIN_STATUS_OK) << last_error();
  }

  // A config that is accepted as it stands. Tests change a fresh copy, and fields not set here are
  // zero. The pointers refer to constants with static lifetime, so the returned copy stays usable;
  // the lengths leave out the terminating NUL.
  tavrin_call_config_t call_config() {
    tavrin_call_config_t c{};
    c.size = sizeof c;
    c.target = "sip:bob@127.0.0.1:5090";
    c.target_len = std::strlen(c.target);
    c.sdp = reinterpret_cast<const uint8_t*>(kOffer);
    c.sdp_len = std::strlen(kOffer);
    c.destination = kBob;
    c.destination_len = std::strlen(kBob);
    return c;
  }

  // A call placed now; the INVITE it sent in `invite`.
  tavrin_handle_t place(uint64_t now_ms, std::string* invite = nullptr) {
    // Expects the transmit queue to be empty on entry: whatever was waiting there would be drained
    // along with the INVITE and break the count of one. Since now_ms is checked against the
    // stack's clock, successive calls should pass rising times.
    tavrin_call_config_t c = call_config();
    tavrin_handle_t call = TAVRIN_HANDLE_NONE;
    EXPECT_EQ(tavrin_call_place(stack_, account_, &c, &call, now_ms), TAVRIN_STATUS_OK) << last_error();
    std::vector<OutgoingMessage> sent = drain_transmits();
    EXPECT_EQ(sent.size(), 1u);
    if (invite != nullptr && !sent.empty()) *invite = sent.front().bytes;
    return call;
  }

  // A call the far end answered and this end acknowledged.
  tavrin_handle_t confirmed_call(uint64_t now_ms) {
    // Plays both ends: the INVITE goes out, the far end's 200 with kAnswer comes in, a poll
    // follows, and the ACK is drained. The transmit queue is left empty, so the next message a
    // test drains comes from its own action.
    std::string invite;
    tavrin_handle_t call = place(now_ms, &invite);
    EXPECT_EQ(receive(respond(invite, 200, "OK", kAnswer), now_ms, kBob), TAVRIN_STATUS_OK) << last_error();
    EXPECT_EQ(poll(now_ms), TAVRIN_STATUS_OK) << last_error();
    std::vector<OutgoingMessage> sent = drain_transmits();
    EXPECT_EQ(sent.size(), 1u);
    if (!sent.empty()) {
      EXPECT_EQ(first_line(sent.front().bytes).substr(0, 4), "ACK ");
    }
    return call;
  }

  // Bob's call as the IncomingCall event named it.
  tavrin_handle_t incoming_call(std::string_view call_id, uint64_t now_ms, const std::string& extra = "") {
    // Events pile up over a test, so the count is taken before the INVITE arrives and must have
    // grown by exactly one. That lets one test call this helper several times and still pick out
    // its own event.
    size_t seen = events_of(TAVRIN_EVENT_KIND_INCOMING_CALL).size();
    EXPECT_EQ(receive(bob_invite(call_id, extra), now_ms, kBob), TAVRIN_STATUS_OK) << last_error();
    EXPECT_EQ(poll(now_ms), TAVRIN_STATUS_OK) << last_error();
    auto incoming = events_of(TAVRIN_EVENT_KIND_INCOMING_CALL);
    EXPECT_EQ(incoming.size(), seen + 1);
    // Without this return, back() would name an earlier call, or read an empty list, when the
    // INVITE produced no event.
    if (incoming.size() != seen + 1) return TAVRIN_HANDLE_NONE;
    EXPECT_EQ(incoming.back()->account, account_);
    return incoming.back()->call;
  }

  uint32_t state_of(tavrin_handle_t call) {
    uint32_t state = 0;
    uint32_t status = tavrin_call_state(stack_, call, &state);
    // A failed lookup comes back as 1000 plus its status, so it is not mistaken for a state that
    // has the same number, and the printed value in a failed comparison still tells which status
    // it was.
    return status == TAVRIN_STATUS_OK ? state : 1000 + status;
  }

  // Reaches behind the C interface to the stack object itself. The entries are copied out of a
  // local ring into the vector, oldest first, so the result stays valid after later refusals. A
  // handle that resolves to nothing gives an empty list.
  std::vector<diag::RefusalEntry> refusals() {
    auto stack = ffi::stack_registry().resolve(stack_);
    if (!stack) return {};
    diag::RecentRefusals ring = (*stack)->recent_refusals();
    return {ring.entries().begin(), ring.entries().end()};
  }

  tavrin_handle_t account_ = TAVRIN_HANDLE_NONE;
};

// Each refusal: its status, its sentence, and whether it was kept (those
// found once the stack is held are; argument checks before it are not).
TEST_F(CallExports, RefusalsCarryTheirStatusSentenceAndRecord) {
  // Placing the call at 1000 sets the stack's clock as well as giving the table a live call. That
  // call stays in the calling state for the whole table, which is what the rows that answer, ring,
  // reject or redirect it rely on.
  tavrin_handle_t call = place(1000);
  ASSERT_EQ(handle_kind(call), 2u);
  const std::string offer_text =
      "a call placed from here carries an offer, because the answer to one that does not has to be written into the "
      "ACK. Set sdp for a session the application describes, or media_address for one this stack describes";
  // One more than the 64 fields a message takes, so this list sits just past the limit. Each entry
  // is well formed, which leaves the count as the reason for the refusal.
  const std::vector<tavrin_header_t> too_many(65, tavrin_header_t{"X-A", 3, "1", 1});
  uint32_t out_state = 0;
  // A marker value: a refused placement must not write its output, and after the table this must
  // still read 0x77.
  tavrin_handle_t out_call = 0x77;

  struct Case {
    const char* what;
    std::function<uint32_t()> run;
    uint32_t status;
    std::string text;
    bool kept;
  };
  // Turns a change to a good config into a runnable row. The change is captured by value because
  // the returned lambda outlives this call, while out_call is captured by reference so that the
  // rows share the one marker checked at the end.
  auto with = [&](std::function<void(tavrin_call_config_t&)> change) {
    return [this, change, &out_call] {
      tavrin_call_config_t c = call_config();
      change(c);
      return tavrin_call_place(stack_, account_, &c, &out_call, 1000);
    };
  };
  // Rows differ in where the refusal is found. With no stack there is nothing to keep it in, while
  // a bad call handle on a live stack is kept. The clock row passes 949, which is 51 ms behind
  // 1000 and so one past the tolerance of 50. The reject rows step around the accepted range of
  // 300 to 699: 99, 180, 200, 700 and 70000.
  const std::vector<Case> cases = {
      {"no out_call",
       [&] {
         tavrin_call_config_t c = call_config();
         return tavrin_call_place(stack_, account_, &c, nullptr, 1000);
       },
       TAVRIN_STATUS_INVALID_ARGUMENT, "out_call is null", false},
      {"no config", [&] { return tavrin_call_place(stack_, account_, nullptr, &out_call, 1000); },
       TAVRIN_STATUS_INVALID_ARGUMENT, "tavrin_call_config is null", false},
      {"old size", with([](tavrin_call_config_t& c) { c.size = 100; }), TAVRIN_STATUS_UNSUPPORTED_VERSION,
       "tavrin_call_config says it is 100 bytes and this build needs at least 152", false},
      {"sdp and media address",
       with([](tavrin_call_config_t& c) {
         // call_config has already set sdp, so adding a media address is enough to make the two
         // clash. The length 14 counts the address and its port.
         c.media_address = "127.0.0.1:4000";
         c.media_address_len = 14;
       }),
       TAVRIN_STATUS_INVALID_ARGUMENT,
       "media_address and sdp are both set, and a call has one description of its session: media_address writes it "
       "from this stack's codec order, sdp is one the application wrote",
       false},
      // The agent takes no loopback address as a host candidate.
      {"stack-described call with ICE on a loopback address",
       with([](tavrin_call_config_t& c) {
         // The description has to be cleared first, or this row would be refused for having both
         // sdp and media_address and would not get as far as ICE.
         c.sdp = nullptr;
         c.sdp_len = 0;
         c.media_address = "127.0.0.1:4000";
         c.media_address_len = 14;
         c.ice = TAVRIN_ICE_OFFERED;
       }),
       TAVRIN_STATUS_NOT_SENT, "ice: no host address the agent may use", true},
      {"no offer",
       with([](tavrin_call_config_t& c) {
         // Neither sdp nor media_address is left, so the call has no source for an offer.
         c.sdp = nullptr;
         c.sdp_len = 0;
       }),
       TAVRIN_STATUS_INVALID_ARGUMENT, offer_text, true},
      {"no target",
       with([](tavrin_call_config_t& c) {
         c.target = nullptr;
         c.target_len = 0;
       }),
       TAVRIN_STATUS_INVALID_ARGUMENT, "target is required and was not given", true},
      {"transport without destination",
       with([](tavrin_call_config_t& c) {
         // The transport is set only after the destination is removed, because the refusal is
         // about a transport that has no destination to go with.
         c.destination = nullptr;
         c.destination_len = 0;
         c.transport = 3;
       }),
       TAVRIN_STATUS_INVALID_ARGUMENT,
       "transport is read together with destination; a call with no destination override already goes out on its "
       "account's own transport",
       true},
      {"call handle as account",
       [&] {
         // A live handle of the wrong kind. The refusal names what the handle does refer to, so it
         // differs from the one for a value that is no handle.
         tavrin_call_config_t c = call_config();
         return tavrin_call_place(stack_, call, &c, &out_call, 1000);
       },
       TAVRIN_STATUS_INVALID_HANDLE, "this handle names a call, and that is not what was asked for here", true},
      {"no stack", [&] { return tavrin_call_hangup(TAVRIN_HANDLE_NONE, call, 1000); }, TAVRIN_STATUS_INVALID_HANDLE,
       "not a handle from this library", false},
      {"no call", [&] { return tavrin_call_hangup(stack_, TAVRIN_HANDLE_NONE, 1000); }, TAVRIN_STATUS_INVALID_HANDLE,
       "not a handle from this library", true},
      {"account handle as call", [&] { return tavrin_call_state(stack_, account_, &out_state); },
       TAVRIN_STATUS_INVALID_HANDLE, "this handle names an account, and that is not what was asked for here", true},
      {"clock behind", [&] { return tavrin_call_hangup(stack_, call, 949); }, TAVRIN_STATUS_CLOCK_BEHIND,
       "now_ms is 949, more than 50 ms behind this stack's last reading of 1000; two threads reading one clock can "
       "disagree by a little, but not by that much",
       true},
      {"sip cause", [&] { return tavrin_call_hangup_for(stack_, call, 70000, 0, nullptr, 0, 1000); },
       TAVRIN_STATUS_INVALID_ARGUMENT, "sip_cause is 70000, and a cause is a number up to 65535", false},
      {"q850 cause", [&] { return tavrin_call_hangup_for(stack_, call, 0, 65536, nullptr, 0, 1000); },
       TAVRIN_STATUS_INVALID_ARGUMENT, "q850_cause is 65536, and a cause is a number up to 65535", false},
      {"reason text", [&] { return tavrin_call_hangup_for(stack_, call, 200, 0, nullptr, 4, 1000); },
       TAVRIN_STATUS_INVALID_ARGUMENT, "text is null and says it is 4 bytes long", false},
      {"no out_state", [&] { return tavrin_call_state(stack_, call, nullptr); }, TAVRIN_STATUS_INVALID_ARGUMENT,
       "out_state is null", false},
      {"too many fields", [&] { return tavrin_call_set_headers(stack_, call, too_many.data(), too_many.size()); },
       TAVRIN_STATUS_INVALID_ARGUMENT, "headers_len is 65, and no message takes more than 64 fields of an application's",
       true},
      {"fields without array", [&] { return tavrin_call_set_headers(stack_, call, nullptr, 2); },
       TAVRIN_STATUS_INVALID_ARGUMENT, "headers is null and headers_len says 2", true},
      {"status 99", [&] { return tavrin_call_reject(stack_, call, 99, 1000); }, TAVRIN_STATUS_INVALID_ARGUMENT,
       "99 is not a SIP status code", true},
      {"status 180", [&] { return tavrin_call_reject(stack_, call, 180, 1000); }, TAVRIN_STATUS_INVALID_ARGUMENT,
       "180 does not refuse anything: a refusal is 300 to 699", true},
      {"status 200", [&] { return tavrin_call_reject(stack_, call, 200, 1000); }, TAVRIN_STATUS_INVALID_ARGUMENT,
       "200 does not refuse anything: a refusal is 300 to 699", true},
      {"status 700", [&] { return tavrin_call_reject(stack_, call, 700, 1000); }, TAVRIN_STATUS_INVALID_ARGUMENT,
       "700 is not a SIP status code", true},
      {"status 70000", [&] { return tavrin_call_reject(stack_, call, 70000, 1000); }, TAVRIN_STATUS_INVALID_ARGUMENT,
       "70000 is not a SIP status code", true},
      {"answer without description", [&] { return tavrin_call_answer(stack_, call, nullptr, 0, 1000); },
       TAVRIN_STATUS_INVALID_ARGUMENT, "answering a call needs a session description", true},
      {"description null with a length", [&] { return tavrin_call_ring(stack_, call, nullptr, 3, 1000); },
       TAVRIN_STATUS_INVALID_ARGUMENT, "sdp is null and says it is 3 bytes long", true},
      {"answer an outgoing call",
       [&] { return tavrin_call_answer(stack_, call, reinterpret_cast<const uint8_t*>(kAnswer), 5, 1000); },
       TAVRIN_STATUS_WRONG_STATE, "the call is calling", true},
      {"status 99 to redirect", [&] { return tavrin_call_redirect(stack_, call, 99, "sip:a@b", 7, nullptr, 0, 1000); },
       TAVRIN_STATUS_INVALID_ARGUMENT, "status_code is 99, which is not a status code", false},
      {"redirect with 200", [&] { return tavrin_call_redirect(stack_, call, 200, "sip:a@b", 7, nullptr, 0, 1000); },
       TAVRIN_STATUS_INVALID_ARGUMENT, "a 200 is not a redirection: those are 300 to 399", false},
      {"redirect target", [&] { return tavrin_call_redirect(stack_, call, 302, "sip:a@b, tel:+1", 15, nullptr, 0, 1000); },
       TAVRIN_STATUS_INVALID_ARGUMENT, "\"tel:+1\" in targets is not a URI: not a sip: or sips: URI", false},
      {"redirect to nobody", [&] { return tavrin_call_redirect(stack_, call, 302, " , ", 3, nullptr, 0, 1000); },
       TAVRIN_STATUS_INVALID_ARGUMENT, "a 302 with no Contact to name is not a redirection", true},
      {"redirect an outgoing call",
       [&] { return tavrin_call_redirect(stack_, call, 302, "sip:a@b", 7, nullptr, 0, 1000); },
       TAVRIN_STATUS_WRONG_STATE, "the call is calling", true},
      {"ring an outgoing call", [&] { return tavrin_call_ring(stack_, call, nullptr, 0, 1000); },
       TAVRIN_STATUS_WRONG_STATE, "the call is calling", true},
      {"reject an outgoing call", [&] { return tavrin_call_reject(stack_, call, 486, 1000); },
       TAVRIN_STATUS_WRONG_STATE, "the call is calling", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The number kept before the run is needed to tell a new entry from an old one with the same
    // text, as when two rows in a row are refused with "the call is calling". With 3 kept before,
    // 4 are needed after; at the full 8 the number cannot grow and the text alone decides.
    size_t kept_before = refusals().size();
    EXPECT_EQ(c.run(), c.status);
    EXPECT_EQ(last_error(), c.text);
    std::vector<diag::RefusalEntry> kept = refusals();
    // The ring keeps eight; a kept refusal is the newest entry either way.
    bool was_kept = !kept.empty() && kept.back().text == c.text && (kept.size() > kept_before || kept_before == 8);
    EXPECT_EQ(was_kept, c.kept);
    if (c.kept && !kept.empty()) {
      // The entry carries the stack's own reading, not the caller's: the clock row passes 949 and
      // is still filed at 1000, and exports that take no time are filed at 1000 too.
      EXPECT_EQ(kept.back().now_ms, 1000u);
    }
  }
  // Refusals leave outputs alone and the call as it was.
  EXPECT_EQ(out_call, 0x77u);
  EXPECT_EQ(state_of(call), TAVRIN_CALL_STATE_CALLING);
  // The refused answers, rings, rejections and redirections must not have put a message on the
  // wire either.
  EXPECT_TRUE(drain_transmits().empty());
  // 50 ms behind the last reading is still accepted; success clears the text.
  EXPECT_EQ(tavrin_call_set_headers(stack_, call, nullptr, 0), TAVRIN_STATUS_OK);
  EXPECT_EQ(last_error(), "");
  // 950 is exactly 50 ms behind the reading of 1000 and is accepted, whereas 949 in the table was
  // not.
  EXPECT_EQ(tavrin_call_hangup(stack_, call, 950), TAVRIN_STATUS_OK) << last_error();
}

// Follows one call handle through the ways it can fail to name a call: on a second stack it is
// invalid, on a locked stack the export reports busy, and after the call has ended it is stale.
// The call is ended by CANCEL, so the 180 has to arrive before the hangup.
TEST_F(CallExports, HandlesNameCallsOnlyOnTheirStackAndWhileTheCallLives) {
  std::string invite;
  tavrin_handle_t call = place(10, &invite);
  // A CANCEL waits for a provisional response.
  ASSERT_EQ(receive(respond(invite, 180, "Ringing"), 10, kBob), TAVRIN_STATUS_OK);
  ASSERT_EQ(poll(10), TAVRIN_STATUS_OK);

  // Another stack, and the stack busy on another thread.
  tavrin_handle_t other = TAVRIN_HANDLE_NONE;
  std::array<uint8_t, 32> entropy{};
  std::array<uint8_t, 32> media_seed{};
  entropy.fill(0x33);
  media_seed.fill(0x44);
  tavrin_stack_config_t c = loopback_stack_config(nullptr, nullptr, entropy.data(), media_seed.data());
  // A lambda without captures converts to the plain function pointer the C interface takes. This
  // stack is needed only to be asked about a foreign handle, so its events are dropped.
  c.event_callback = [](const tavrin_event_t*, void*) {};
  ASSERT_EQ(tavrin_stack_create(&c, &other), TAVRIN_STATUS_OK) << last_error();
  uint32_t state = 0;
  EXPECT_EQ(tavrin_call_state(other, call, &state), TAVRIN_STATUS_INVALID_HANDLE);
  EXPECT_EQ(last_error(), "the handle was minted by another stack, and a handle names something only on the stack "
                          "that minted it");
  tavrin_stack_destroy(other);

  auto shared = ffi::stack_registry().resolve(stack_);
  ASSERT_TRUE(shared);
  // Holding the lock on this thread stands in for another thread inside the stack. The export does
  // not wait for it; it returns busy at once, and so this single-threaded test does not hang.
  ASSERT_TRUE((*shared)->try_lock());
  size_t kept = refusals().size();
  EXPECT_EQ(tavrin_call_hangup(stack_, call, 10), TAVRIN_STATUS_BUSY);
  EXPECT_EQ(last_error(), "this stack is in use by a call on another thread");
  (*shared)->unlock(false);
  // The count was taken while the lock was held, so an equal count now shows that the busy refusal
  // was reported to the caller but not kept.
  EXPECT_EQ(refusals().size(), kept);

  // A call that ended lets its handle go.
  EXPECT_EQ(tavrin_call_hangup(stack_, call, 20), TAVRIN_STATUS_OK) << last_error();
  EXPECT_EQ(state_of(call), TAVRIN_CALL_STATE_TERMINATING);
  std::vector<OutgoingMessage> cancel = drain_transmits();
  ASSERT_EQ(cancel.size(), 1u);
  EXPECT_EQ(first_line(cancel[0].bytes), "CANCEL sip:bob@127.0.0.1:5090 SIP/2.0");
  ASSERT_EQ(poll(20), TAVRIN_STATUS_OK);
  // The far end's 200 to the CANCEL and 487 to the INVITE end it.
  ASSERT_EQ(receive(respond(cancel[0].bytes, 200, "OK"), 30, kBob), TAVRIN_STATUS_OK);
  // Built from the CANCEL because a CANCEL shares its INVITE's Via branch, From, To, Call-ID and
  // CSeq number. Only the CSeq method differs, and the next lines swap it so that the 487 matches
  // the INVITE transaction.
  std::string invite_answer = respond(cancel[0].bytes, 487, "Request Terminated");
  size_t cseq = invite_answer.find("CANCEL\r\n");
  ASSERT_NE(cseq, std::string::npos);
  invite_answer.replace(cseq, 6, "INVITE");
  ASSERT_EQ(receive(invite_answer, 30, kBob), TAVRIN_STATUS_OK);
  ASSERT_EQ(poll(30), TAVRIN_STATUS_OK);
  auto ended = events_of(TAVRIN_EVENT_KIND_CALL_ENDED);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0]->call, call);
  // A handle whose call has ended gives stale, not invalid: the stack still recognises it as one
  // it minted for something now gone.
  EXPECT_EQ(tavrin_call_state(stack_, call, &state), TAVRIN_STATUS_STALE_HANDLE);
  EXPECT_EQ(last_error(), "what the handle named is gone");
}

// Walks one call through calling, ringing, confirmed, terminating and terminated. At each step it
// feeds in the far end's message, polls so that the events are delivered, then checks the event
// and the state. Draining the ACK before the hangup matters, since the BYE must then be the single
// message waiting.
TEST_F(CallExports, PlacedCallRunsFromInviteToBye) {
  std::string invite;
  tavrin_handle_t call = TAVRIN_HANDLE_NONE;
  {
    tavrin_call_config_t c = call_config();
    const tavrin_header_t trace{"X-Trace", 7, "42", 2};
    c.headers = &trace;
    c.headers_len = 1;
    ASSERT_EQ(tavrin_call_place(stack_, account_, &c, &call, 100), TAVRIN_STATUS_OK) << last_error();
    std::vector<OutgoingMessage> sent = drain_transmits();
    ASSERT_EQ(sent.size(), 1u);
    invite = sent[0].bytes;
    EXPECT_EQ(sent[0].destination, kBob);
  }
  EXPECT_EQ(first_line(invite), "INVITE sip:bob@127.0.0.1:5090 SIP/2.0");
  EXPECT_EQ(field(invite, "X-Trace"), "42");
  EXPECT_EQ(field(invite, "Content-Type"), "application/sdp");
  // The body starts four characters after the blank line is found, past its two CRLFs, and must be
  // the offer byte for byte.
  EXPECT_EQ(invite.substr(invite.find("\r\n\r\n") + 4), kOffer);
  EXPECT_EQ(state_of(call), TAVRIN_CALL_STATE_CALLING);

  ASSERT_EQ(receive(respond(invite, 180, "Ringing"), 200, kBob), TAVRIN_STATUS_OK);
  ASSERT_EQ(poll(200), TAVRIN_STATUS_OK);
  auto progress = events_of(TAVRIN_EVENT_KIND_CALL_PROGRESS);
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0]->call, call);
  EXPECT_EQ(progress[0]->payload.call.status_code, 180u);
  EXPECT_EQ(state_of(call), TAVRIN_CALL_STATE_RINGING);

  ASSERT_EQ(receive(respond(invite, 200, "OK", kAnswer), 300, kBob), TAVRIN_STATUS_OK);
  ASSERT_EQ(poll(300), TAVRIN_STATUS_OK);
  auto confirmed = events_of(TAVRIN_EVENT_KIND_CALL_CONFIRMED);
  ASSERT_EQ(confirmed.size(), 1u);
  EXPECT_EQ(confirmed[0]->call, call);
  EXPECT_EQ(state_of(call), TAVRIN_CALL_STATE_CONFIRMED);
  std::vector<OutgoingMessage> ack = drain_transmits();
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_EQ(first_line(ack[0].bytes).substr(0, 4), "ACK ");

  // A refused field list leaves the one set before it.
  const tavrin_header_t bye_fields[] = {{"X-Bye", 5, "1", 1}};
  ASSERT_EQ(tavrin_call_set_headers(stack_, call, bye_fields, 1), TAVRIN_STATUS_OK) << last_error();
  // The good field comes first on purpose. If fields were taken one at a time, X-Ok would be in
  // place before Via was refused; the BYE below must lack X-Ok and still carry X-Bye, so a list is
  // taken whole or not at all.
  const tavrin_header_t refused[] = {{"X-Ok", 4, "1", 1}, {"Via", 3, "SIP/2.0/UDP x", 13}};
  EXPECT_EQ(tavrin_call_set_headers(stack_, call, refused, 2), TAVRIN_STATUS_INVALID_ARGUMENT);
  // The refusal names the offending entry by its index, counted from 0, so Via in second place is
  // headers[1].
  EXPECT_NE(last_error().find("headers[1]"), std::string::npos) << last_error();

  ASSERT_EQ(tavrin_call_hangup(stack_, call, 400), TAVRIN_STATUS_OK) << last_error();
  EXPECT_EQ(state_of(call), TAVRIN_CALL_STATE_TERMINATING);
  std::vector<OutgoingMessage> bye = drain_transmits();
  ASSERT_EQ(bye.size(), 1u);
  EXPECT_EQ(first_line(bye[0].bytes), "BYE sip:bob@127.0.0.1:5090 SIP/2.0");
  EXPECT_EQ(field(bye[0].bytes, "X-Bye"), "1");
  EXPECT_EQ(field(bye[0].bytes, "X-Ok"), "");
  // A plain hangup gives no cause, so the BYE has no Reason field at all.
  EXPECT_EQ(field(bye[0].bytes, "Reason"), "");
  // Hanging up an ending call sends nothing more.
  EXPECT_EQ(tavrin_call_hangup(stack_, call, 410), TAVRIN_STATUS_OK);
  EXPECT_TRUE(drain_transmits().empty());

  ASSERT_EQ(receive(respond(bye[0].bytes, 200, "OK"), 500, kBob), TAVRIN_STATUS_OK);
  ASSERT_EQ(poll(500), TAVRIN_STATUS_OK);
  auto ended = events_of(TAVRIN_EVENT_KIND_CALL_ENDED);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0]->call, call);
  EXPECT_EQ(ended[0]->payload.call.state, TAVRIN_CALL_STATE_TERMINATED);
}

// The privacy an account asks for reaches its calls: the withheld From, the
// Privacy value of its bits, and its real identity asserted only toward a
// peer it trusts.
TEST_F(CallExports, AnAccountsPrivacyWithholdsTheCallerOfItsCalls) {
  struct Case {
    const char* trusted_peers;
    const char* asserted;
  };
  for (const Case& c : {Case{"127.0.0.1", "<sip:alice@sip.test>"}, Case{"192.0.2.7", ""}}) {
    SCOPED_TRACE(c.trusted_peers);
    tavrin_account_config_t config = account_config();
    config.privacy = TAVRIN_PRIVACY_ID | TAVRIN_PRIVACY_CRITICAL;
    config.trusted_peers = c.trusted_peers;
    config.trusted_peers_len = std::strlen(c.trusted_peers);
    // Each pass adds an account of its own beside the fixture's, since the privacy and the trusted
    // peers are settings of the account and not of the call.
    tavrin_handle_t account = TAVRIN_HANDLE_NONE;
    ASSERT_EQ(tavrin_account_add(stack_, &config, &account), TAVRIN_STATUS_OK) << last_error();
    tavrin_call_config_t call = call_config();
    tavrin_handle_t placed = TAVRIN_HANDLE_NONE;
    ASSERT_EQ(tavrin_call_place(stack_, account, &call, &placed, 100), TAVRIN_STATUS_OK) << last_error();
    std::vector<OutgoingMessage> sent = drain_transmits();
    ASSERT_EQ(sent.size(), 1u);
    const std::string& invite = sent[0].bytes;
    const std::string from = field(invite, "From");
    // The tag is cut off before comparing because it is not a value the test knows in advance.
    EXPECT_EQ(from.substr(0, from.find(";tag=")), "\"Anonymous\" <sip:anonymous@anonymous.invalid>");
    EXPECT_EQ(field(invite, "Privacy"), "id;critical");
    EXPECT_EQ(field(invite, "P-Asserted-Identity"), c.asserted);
  }
}

// tavrin_call_hangup_for: which Reason values the BYE carries.
TEST_F(CallExports, HangupForWritesItsReasonValues) {
  struct Case {
    uint32_t sip;
    uint32_t q850;
    const char* text;
    std::string reason;
  };
  // A cause of 0 means no value for that protocol, and the text goes to the first value written.
  // With 200 and 16 the SIP value takes it; with 0 and 16 the Q.850 value does. With both 0 there
  // is no value to hold the text, so no Reason field is written.
  const Case cases[] = {
      {200, 16, "done", "SIP;cause=200;text=\"done\", Q.850;cause=16"},
      {0, 16, "gone", "Q.850;cause=16;text=\"gone\""},
      {480, 0, "", "SIP;cause=480"},
      {0, 0, "unused", ""},
  };
  // Each call runs 100 ms after the one before, at 100, 200, 300 and 400, so the stack's clock
  // only moves forward through the loop.
  uint64_t now = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    tavrin_handle_t call = confirmed_call(now);
    ASSERT_EQ(tavrin_call_hangup_for(stack_, call, c.sip, c.q850, c.text, std::strlen(c.text), now),
              TAVRIN_STATUS_OK)
        << last_error();
    std::vector<OutgoingMessage> bye = drain_transmits();
    ASSERT_EQ(bye.size(), 1u);
    EXPECT_EQ(first_line(bye[0].bytes).substr(0, 4), "BYE ");
    EXPECT_EQ(field(bye[0].bytes, "Reason"), c.reason);
    now += 100;
  }
}

// Drives an incoming call from ringing to a BYE. The same ring export sends a 180 without a
// description and a 183 with one, and a second ring is allowed before the answer. The final ACK is
// built from the 200, so it must use the list drained after the answer.
TEST_F(CallExports, IncomingCallIsRungAnsweredAndConfirmed) {
  tavrin_handle_t call = incoming_call("in1", 100);
  ASSERT_EQ(handle_kind(call), 2u);
  EXPECT_EQ(state_of(call), TAVRIN_CALL_STATE_INCOMING);
  // Clears what the arrival of the INVITE itself sent, so that the next drain shows what the ring
  // caused.
  drain_transmits();

  ASSERT_EQ(tavrin_call_ring(stack_, call, nullptr, 0, 110), TAVRIN_STATUS_OK) << last_error();
  std::vector<std::string> sent = responses(drain_transmits());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(first_line(sent[0]), "SIP/2.0 180 Ringing");
  EXPECT_EQ(state_of(call), TAVRIN_CALL_STATE_RINGING);

  const auto* answer = reinterpret_cast<const uint8_t*>(kAnswer);
  ASSERT_EQ(tavrin_call_ring(stack_, call, answer, std::strlen(kAnswer), 120), TAVRIN_STATUS_OK) << last_error();
  sent = responses(drain_transmits());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(first_line(sent[0]), "SIP/2.0 183 Session Progress");
  EXPECT_EQ(sent[0].substr(sent[0].find("\r\n\r\n") + 4), kAnswer);

  ASSERT_EQ(tavrin_call_answer(stack_, call, answer, std::strlen(kAnswer), 130), TAVRIN_STATUS_OK) << last_error();
  sent = responses(drain_transmits());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(first_line(sent[0]), "SIP/2.0 200 OK");
  EXPECT_EQ(sent[0].substr(sent[0].find("\r\n\r\n") + 4), kAnswer);

  ASSERT_EQ(receive(bob_ack("in1", sent[0]), 140, kBob), TAVRIN_STATUS_OK) << last_error();
  ASSERT_EQ(poll(140), TAVRIN_STATUS_OK);
  auto confirmed = events_of(TAVRIN_EVENT_KIND_CALL_CONFIRMED);
  ASSERT_EQ(confirmed.size(), 1u);
  EXPECT_EQ(confirmed[0]->call, call);
  EXPECT_EQ(state_of(call), TAVRIN_CALL_STATE_CONFIRMED);

  // An answered call is no longer refused; it is hung up with a BYE.
  EXPECT_EQ(tavrin_call_reject(stack_, call, 486, 150), TAVRIN_STATUS_NOT_SENT);
  // The reject is valid in itself, but the INVITE has had its final response. It therefore fails
  // when the response is to be sent, which is why the status is not sent rather than wrong state,
  // and nothing goes out.
  EXPECT_EQ(last_error(), "cannot answer it: the transaction has already answered");
  EXPECT_TRUE(drain_transmits().empty());
  ASSERT_EQ(tavrin_call_hangup(stack_, call, 150), TAVRIN_STATUS_OK) << last_error();
  std::vector<OutgoingMessage> bye = drain_transmits();
  ASSERT_EQ(bye.size(), 1u);
  EXPECT_EQ(first_line(bye[0].bytes), "BYE sip:bob@127.0.0.1:5090 SIP/2.0");
}

// Each way of turning down an unanswered incoming call: the final response
// it sends, with the call's extra header fields and only Q.850 Reason values.
TEST_F(CallExports, UnansweredIncomingCallIsTurnedDown) {
  struct Case {
    const char* what;
    std::function<uint32_t(tavrin_handle_t, uint64_t)> turn_down;
    std::string status_line;
    std::string reason;
  };
  // A hangup of an unanswered incoming call gives 486 whatever causes come with it. In the last
  // row the SIP cause 480 neither changes that status nor appears in Reason, and its text does not
  // move over to the Q.850 value.
  const std::vector<Case> cases = {
      {"reject", [&](tavrin_handle_t call, uint64_t now) { return tavrin_call_reject(stack_, call, 603, now); },
       "SIP/2.0 603 Decline", ""},
      {"hangup", [&](tavrin_handle_t call, uint64_t now) { return tavrin_call_hangup(stack_, call, now); },
       "SIP/2.0 486 Busy Here", ""},
      {"hangup with reasons",
       [&](tavrin_handle_t call, uint64_t now) {
         return tavrin_call_hangup_for(stack_, call, 480, 17, "busy", 4, now);
       },
       "SIP/2.0 486 Busy Here", "Q.850;cause=17"},
  };
  const tavrin_header_t why{"X-Why", 5, "screened", 8};
  uint64_t now = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The id must differ on each pass or the INVITE would belong to the call before it; the clock
    // supplies that: down-100, down-200, down-300.
    std::string call_id = std::string("down-") + std::to_string(now);
    tavrin_handle_t call = incoming_call(call_id, now);
    drain_transmits();
    // The fields have to be set before the call is turned down, because the final response is the
    // message that carries them and the call ends with it.
    ASSERT_EQ(tavrin_call_set_headers(stack_, call, &why, 1), TAVRIN_STATUS_OK) << last_error();
    ASSERT_EQ(c.turn_down(call, now), TAVRIN_STATUS_OK) << last_error();
    std::vector<std::string> sent = responses(drain_transmits());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(first_line(sent[0]), c.status_line);
    EXPECT_EQ(field(sent[0], "X-Why"), "screened");
    EXPECT_EQ(field(sent[0], "Reason"), c.reason);
    ASSERT_EQ(poll(now), TAVRIN_STATUS_OK);
    auto ended = events_of(TAVRIN_EVENT_KIND_CALL_ENDED);
    ASSERT_FALSE(ended.empty());
    // Ended events from earlier passes are still in the list, so the newest one is the one that
    // belongs to this call.
    EXPECT_EQ(ended.back()->call, call);
    now += 100;
  }
}

TEST_F(CallExports, IncomingCallIsRedirectedToItsTargets) {
  tavrin_handle_t call = incoming_call("moved", 100, "Diversion: <sip:alice@old.example>;reason=deflection\r\n");
  drain_transmits();
  // Four entries between commas: two URIs with spaces around them and two blanks. The spaces are
  // trimmed and the blanks dropped, so two contacts remain.
  const std::string targets = " sip:carol@example.com , sips:dave@example.com;transport=tls,   , ";
  ASSERT_EQ(tavrin_call_redirect(stack_, call, 302, targets.data(), targets.size(), "no answer", 9, 110),
            TAVRIN_STATUS_OK)
      << last_error();
  std::vector<std::string> sent = responses(drain_transmits());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(first_line(sent[0]), "SIP/2.0 302 Moved Temporarily");
  // Each URI is put in angle brackets, which keeps ;transport=tls a parameter of the URI instead
  // of one of the Contact field.
  EXPECT_EQ(field(sent[0], "Contact"), "<sip:carol@example.com>, <sips:dave@example.com;transport=tls>");
  // This end's Diversion first, naming the called address, then the INVITE's.
  size_t ours = sent[0].find("\r\nDiversion: <sip:alice@sip.test>;reason=\"no answer\";counter=1\r\n");
  size_t theirs = sent[0].find("\r\nDiversion: <sip:alice@old.example>;reason=deflection\r\n");
  EXPECT_NE(ours, std::string::npos) << sent[0];
  EXPECT_NE(theirs, std::string::npos) << sent[0];
  EXPECT_LT(ours, theirs);
  ASSERT_EQ(poll(110), TAVRIN_STATUS_OK);
  auto ended = events_of(TAVRIN_EVENT_KIND_CALL_ENDED);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0]->call, call);
  EXPECT_EQ(ended[0]->payload.call.status_code, 302u);
}

// 10,000 INVITEs between two polls, with room for 20,000 calls but 4,096
// events: the stack takes a call only while its "incoming call" has room in
// the event queue and answers every other INVITE 503 with Retry-After, so
// that every call it holds is one the application was told of.
TEST_F(CallExports, IncomingCallsBeyondTheEventQueueAreRefused) {
  constexpr int kInvites = 10000;
  constexpr size_t kQueue = 4096;
  // The fixture's stack was made with its own limits, so it is replaced. The new handle goes into
  // stack_ and account_, which the helpers below read.
  ASSERT_EQ(tavrin_stack_destroy(stack_), TAVRIN_STATUS_OK);
  tavrin_stack_config_t c = config();
  // Dialogs and server transactions are given room for 20,000, twice the number of INVITEs, so
  // that neither limit is reached before the event queue fills.
  c.max_dialogs = 20000;
  c.max_server_transactions = 20000;
  ASSERT_EQ(tavrin_stack_create(&c, &stack_), TAVRIN_STATUS_OK) << last_error();
  tavrin_account_config_t a = account_config();
  ASSERT_EQ(tavrin_account_add(stack_, &a, &account_), TAVRIN_STATUS_OK) << last_error();
  // The INVITEs share one source address, so the rate limit would otherwise refuse many of them
  // and hide the refusals this test counts.
  ASSERT_EQ(tavrin_stack_invite_limit(stack_, 1, UINT32_MAX), TAVRIN_STATUS_OK) << last_error();
  ASSERT_EQ(poll(100), TAVRIN_STATUS_OK);  // delivers "started"
  // Removes the events delivered so far, so that the total checked below is made up of incoming
  // calls alone.
  events.clear();

  size_t refused = 0;
  std::vector<std::string> other;
  // Sorts the answers into the expected refusals and the rest. A 503 without a Retry-After of 1
  // lands in other and fails the test, and its first line is shown.
  auto read_answers = [&] {
    for (const std::string& response : responses(drain_transmits())) {
      if (first_line(response).rfind("SIP/2.0 503 ", 0) == 0 && field(response, "Retry-After") == "1") {
        ++refused;
      } else {
        other.push_back(first_line(response));
      }
    }
  };
  for (int i = 0; i < kInvites; ++i) {
    ASSERT_EQ(receive(bob_invite("flood-" + std::to_string(i)), 200, kBob), TAVRIN_STATUS_OK) << last_error();
    // Empties the transmit queue every 256 INVITEs, first after i = 255 and last after i = 9983.
    // The remaining 16 are read after the loop. No poll happens in between, so the event queue is
    // not emptied while it fills.
    if (i % 256 == 255) read_answers();
  }
  read_answers();
  ASSERT_EQ(poll(300), TAVRIN_STATUS_OK) << last_error();

  auto incoming = events_of(TAVRIN_EVENT_KIND_INCOMING_CALL);
  EXPECT_EQ(incoming.size(), kQueue);
  EXPECT_EQ(events.size(), kQueue);
  // 10,000 - 4,096 = 5,904, the same number the state text below reports as calls refused with no
  // event room.
  EXPECT_EQ(refused, kInvites - kQueue);
  EXPECT_TRUE(other.empty()) << other.front();
  // Each call that was announced must still be live and unanswered, so its handle resolves.
  for (const DeliveredEvent* event : incoming) EXPECT_EQ(state_of(event->call), TAVRIN_CALL_STATE_INCOMING);
  // The first request passes no buffer and learns the length; the second copies into a buffer of
  // that size and does not ask for the length again.
  size_t needed = 0;
  ASSERT_EQ(tavrin_stack_state_text(stack_, nullptr, 0, &needed), TAVRIN_STATUS_BUFFER_TOO_SMALL);
  std::string text(needed, '\0');
  ASSERT_EQ(tavrin_stack_state_text(stack_, text.data(), text.size(), nullptr), TAVRIN_STATUS_OK);
  EXPECT_NE(text.find("\ncalls: 4096\n"), std::string::npos) << text.substr(0, 2000);
  EXPECT_NE(text.find("queues: events dropped 0, farewells dropped 0, farewells waiting 0, "
                      "calls refused with no event room 5904, stateless answers dropped 0\n"),
            std::string::npos)
      << text.substr(0, 2000);

  // Once polled, the queue has room again: the next INVITE is a call.
  ASSERT_EQ(receive(bob_invite("after"), 400, kBob), TAVRIN_STATUS_OK) << last_error();
  ASSERT_EQ(poll(400), TAVRIN_STATUS_OK);
  EXPECT_EQ(events_of(TAVRIN_EVENT_KIND_INCOMING_CALL).size(), kQueue + 1);
}

// The network change exports: what each pair of sides amounts to, the
// argument refusals before the stack is looked at, the calls asked for a new
// address after a move, and the cold start's instant that times to ready
// measure from.
using NetworkChangeExports = CallExports;

// One side of a network change as the C interface takes it. The address length is kept apart from
// the pointer so that a row can pass a null address with a length, or an address with a length of
// 0; the interface is a plain string or null.
struct Side {
  uint32_t link;
  const char* address;  // may be non-null with a length of 0
  size_t address_len;
  const char* interface;
  uint32_t usable;
};

uint32_t network_changed(tavrin_handle_t stack, const Side& from, const Side& to, uint64_t now_ms,
                         uint32_t* reaction) {
  // strlen must not be given a null pointer, and a null interface means that none is named, so it
  // is passed with a length of 0.
  auto length = [](const char* text) { return text == nullptr ? 0 : std::strlen(text); };
  return tavrin_stack_network_changed(stack, from.link, from.address, from.address_len, from.interface,
                                      length(from.interface), from.usable, to.link, to.address, to.address_len,
                                      to.interface, length(to.interface), to.usable, now_ms, reaction);
}

TEST_F(NetworkChangeExports, EachPairOfSidesGivesItsReaction) {
  struct Case {
    const char* what;
    Side from;
    Side to;
    uint32_t reaction;
  };
  // The rows also show which difference wins. No link on the new side gives 6 though the rest is
  // equal. A new side that is unusable gives 5 even though its link kind changed as well, which
  // alone would give 2. An old side that was unusable gives 2 with the same address on both sides.
  const Case cases[] = {
      {"no link on the new side", {1, "192.0.2.1", 9, "eth0", 1}, {0, "192.0.2.1", 9, "eth0", 1}, 6},
      {"the same network", {1, "192.0.2.1", 9, "eth0", 1}, {1, "192.0.2.1", 9, "eth0", 1}, 1},
      {"the old side was unusable", {1, "192.0.2.1", 9, "eth0", 0}, {1, "192.0.2.1", 9, "eth0", 1}, 2},
      {"another link kind", {1, "192.0.2.1", 9, "eth0", 1}, {2, "192.0.2.1", 9, "eth0", 1}, 2},
      {"the new side unusable", {1, "192.0.2.1", 9, "eth0", 1}, {3, "192.0.2.1", 9, "eth0", 0}, 5},
      {"another address", {1, "192.0.2.1", 9, "eth0", 1}, {1, "192.0.2.2", 9, "eth0", 1}, 4},
      {"another family", {1, "192.0.2.1", 9, nullptr, 1}, {1, "2001:db8::1", 11, nullptr, 1}, 4},
      {"another interface", {1, nullptr, 0, "eth0", 1}, {1, nullptr, 0, "wlan0", 1}, 4},
      {"a length of 0 is no address", {1, "192.0.2.1", 0, nullptr, 1}, {1, nullptr, 0, nullptr, 1}, 1},
  };
  // Two calls are made per row, each 1 ms after the last: 100 and 101 for the first row, 102 and
  // 103 for the second.
  uint64_t now = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t reaction = 0;
    ASSERT_EQ(network_changed(stack_, c.from, c.to, now, &reaction), TAVRIN_STATUS_OK) << last_error();
    EXPECT_EQ(reaction, c.reaction);
    // A null reaction pointer is allowed.
    ASSERT_EQ(network_changed(stack_, c.from, c.to, ++now, nullptr), TAVRIN_STATUS_OK) << last_error();
    ++now;
  }
}

TEST_F(NetworkChangeExports, ArgumentsAreReadBeforeTheStackAndARefusalWritesNothing) {
  const Side good{1, "192.0.2.1", 9, "eth0", 1};
  struct Case {
    const char* what;
    Side from;
    Side to;
    std::string text;
  };
  // The first row has a bad link on both sides, 5 and 9, and expects the from side in the text, so
  // the old side is read first. An address with a port is refused too, since the field takes a
  // bare literal.
  const Case cases[] = {
      {"from link", {5, "192.0.2.1", 9, nullptr, 1}, {9, nullptr, 0, nullptr, 1},
       "from_link is 5, which is not a TAVRIN_LINK this library names"},
      {"to link", good, {7, nullptr, 0, nullptr, 1}, "to_link is 7, which is not a TAVRIN_LINK this library names"},
      {"from address", {1, "192.0.2.x", 9, nullptr, 1}, good,
       "from_address is \"192.0.2.x\", which is not an IPv4 or IPv6 literal"},
      {"to address with a port", good, {1, "192.0.2.1:5060", 14, nullptr, 1},
       "to_address is \"192.0.2.1:5060\", which is not an IPv4 or IPv6 literal"},
      {"null address with a length", good, {1, nullptr, 4, nullptr, 1}, "to_address is null and says it is 4 bytes long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // 77 is none of the reactions these tests expect, so finding it unchanged shows that the
    // refusal wrote nothing.
    uint32_t reaction = 77;
    // A handle that names nothing: the argument is reported first.
    EXPECT_EQ(network_changed(TAVRIN_HANDLE_NONE, c.from, c.to, 100, &reaction), TAVRIN_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), c.text);
    EXPECT_EQ(reaction, 77u);
  }
  uint32_t reaction = 77;
  // An interface name that ends in a control character. The length of 4 is passed outright and
  // includes that character. The stack handle is a good one here, so the name is what gets
  // refused.
  const char control[] = "eth\x01";
  EXPECT_EQ(tavrin_stack_network_changed(stack_, 1, nullptr, 0, control, 4, 1, 1, nullptr, 0, nullptr, 0, 1, 100,
                                         &reaction),
            TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(reaction, 77u);
  EXPECT_EQ(poll(100), TAVRIN_STATUS_OK);
  // The poll just before set the clock to 100, so 40 is 60 ms behind and past the tolerance of 50.
  // A refusal that comes from the stack leaves the reaction alone as well.
  EXPECT_EQ(network_changed(stack_, good, good, 40, &reaction), TAVRIN_STATUS_CLOCK_BEHIND);
  EXPECT_EQ(reaction, 77u);
}

// Three calls are rung so that each has a dialog, the middle one is rejected, and the address then
// changes. The requests must name the first and the third call in the order the calls arrived, and
// a later report of an unchanged network must add none.
TEST_F(NetworkChangeExports, AMoveAsksEachCallWithADialogForAnAddressInCallOrder) {
  std::vector<tavrin_handle_t> calls;
  for (std::string id : {"move1", "move2", "move3"}) {
    calls.push_back(incoming_call(id, 100));
    ASSERT_EQ(tavrin_call_ring(stack_, calls.back(), nullptr, 0, 110), TAVRIN_STATUS_OK) << last_error();
  }
  // The second call ends; only the first and the third are asked.
  ASSERT_EQ(tavrin_call_reject(stack_, calls[1], 486, 120), TAVRIN_STATUS_OK) << last_error();
  ASSERT_EQ(poll(120), TAVRIN_STATUS_OK);
  // Counting first makes the checks below about the events of this move alone, and the indexes
  // start from here.
  size_t before = events_of(TAVRIN_EVENT_KIND_CALL_ADDRESS_WANTED).size();
  uint32_t reaction = 0;
  ASSERT_EQ(network_changed(stack_, {1, "192.0.2.1", 9, nullptr, 1}, {1, "192.0.2.2", 9, nullptr, 1}, 130, &reaction),
            TAVRIN_STATUS_OK)
      << last_error();
  EXPECT_EQ(reaction, 4u);
  ASSERT_EQ(poll(130), TAVRIN_STATUS_OK);
  auto wanted = events_of(TAVRIN_EVENT_KIND_CALL_ADDRESS_WANTED);
  ASSERT_EQ(wanted.size(), before + 2);
  EXPECT_EQ(wanted[before]->call, calls[0]);
  EXPECT_EQ(wanted[before + 1]->call, calls[2]);
  // The same network again asks nothing.
  ASSERT_EQ(network_changed(stack_, {1, "192.0.2.2", 9, nullptr, 1}, {1, "192.0.2.2", 9, nullptr, 1}, 140, &reaction),
            TAVRIN_STATUS_OK);
  EXPECT_EQ(reaction, 1u);
  ASSERT_EQ(poll(140), TAVRIN_STATUS_OK);
  EXPECT_EQ(events_of(TAVRIN_EVENT_KIND_CALL_ADDRESS_WANTED).size(), before + 2);
}

// The answer to the registration comes at 4250, and the time to ready is 4250 - 4000 = 250 ms.
// Measured from the first cold start it would be 3250, from the refused one at 3000 it would be
// 1250, and from the register call itself 150.
TEST_F(NetworkChangeExports, TimeToReadyRunsFromTheLastColdStart) {
  EXPECT_EQ(tavrin_stack_cold_start(stack_, 1000), TAVRIN_STATUS_OK) << last_error();
  EXPECT_EQ(tavrin_stack_cold_start(stack_, 4000), TAVRIN_STATUS_OK) << last_error();
  EXPECT_EQ(tavrin_stack_cold_start(stack_, 3000), TAVRIN_STATUS_CLOCK_BEHIND);
  EXPECT_EQ(tavrin_account_register(stack_, account_, 4100), TAVRIN_STATUS_OK) << last_error();
  std::vector<OutgoingMessage> sent = drain_transmits();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(receive(answer_register(sent.back().bytes), 4250), TAVRIN_STATUS_OK) << last_error();
  ASSERT_EQ(poll(4250), TAVRIN_STATUS_OK);
  uint32_t has_value = 0;
  uint64_t ms = 0;
  ASSERT_EQ(tavrin_account_time_to_ready(stack_, account_, &has_value, &ms), TAVRIN_STATUS_OK) << last_error();
  EXPECT_EQ(has_value, 1u);
  EXPECT_EQ(ms, 250u);
  EXPECT_EQ(tavrin_stack_interface_lost(stack_, 4300), TAVRIN_STATUS_OK) << last_error();
  EXPECT_EQ(tavrin_stack_name_resolution_lost(stack_, 4400), TAVRIN_STATUS_OK) << last_error();
  EXPECT_EQ(tavrin_stack_interface_lost(TAVRIN_HANDLE_NONE, 4400), TAVRIN_STATUS_INVALID_HANDLE);
}


// The STIR settings and the screen: every refusal of tavrin_stack_stir as a
// table (the ones found before the stack with a handle that names nothing),
// a refusal that keeps the wall clock unset, and the screen's answers as the
// INVITE's final response, its counter, the rate limit before it, and a
// callback that calls back into its own stack.
using StirScreenExports = CallExports;

// One change to a good STIR config, with the status and sentence it should bring. The same shape
// serves both tables below, the one run against no stack and the one run against a live stack.
struct StirCase {
  const char* what;
  std::function<void(tavrin_stir_config_t&)> change;
  uint32_t status;
  std::string text;
};

// Every field but the size and the time is zero. A unix_seconds of 0 stands for keeping the clock
// given earlier, which is refused as long as none has been given.
tavrin_stir_config_t stir_config(uint64_t unix_seconds) {
  tavrin_stir_config_t c{};
  c.size = sizeof c;
  c.unix_seconds = unix_seconds;
  return c;
}

TEST_F(StirScreenExports, StirSettingsAreRefusedWholeAndKeepTheClockUntilSet) {
  // Static, so the lambdas in the tables can use it without capturing it, and the pointers they
  // store stay valid.
  static const uint8_t garbage[] = {0x30, 0x03, 0x02, 0x01, 0x05, 0x99};
  // 4194305 is one byte over the limit. The array behind the pointer is far shorter than that, so
  // the length has to be refused before the bytes are read.
  const std::vector<StirCase> before_stack = {
      {"too large anchors", [](tavrin_stir_config_t& c) { c.anchors = garbage, c.anchors_len = 4194305; },
       TAVRIN_STATUS_INVALID_ARGUMENT, "anchors is 4194305 bytes, and this ABI takes at most 4194304"},
      {"null anchors", [](tavrin_stir_config_t& c) { c.anchors_len = 3; }, TAVRIN_STATUS_INVALID_ARGUMENT,
       "anchors is null and says it is 3 bytes long"},
      {"old size", [](tavrin_stir_config_t& c) { c.size = 48; }, TAVRIN_STATUS_UNSUPPORTED_VERSION,
       "tavrin_stir_config says it is 48 bytes and this build needs at least 56"},
  };
  for (const StirCase& c : before_stack) {
    SCOPED_TRACE(c.what);
    tavrin_stir_config_t config = stir_config(1700000000);
    c.change(config);
    EXPECT_EQ(tavrin_stack_stir(TAVRIN_HANDLE_NONE, &config, 100), c.status);
    EXPECT_EQ(last_error(), c.text);
  }
  EXPECT_EQ(tavrin_stack_stir(stack_, nullptr, 100), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "tavrin_stir_config is null");

  // A newer caller's record: zero tail accepted, anything else refused.
  std::vector<uint8_t> longer(64, 0);
  // The record claims 64 bytes, 8 more than the 56 this build knows. Index 60 lies in that tail,
  // so one set byte there is enough for a refusal. It comes before the missing clock is looked at,
  // although unix_seconds is 0 here.
  tavrin_stir_config_t base = stir_config(0);
  base.size = 64;
  std::memcpy(longer.data(), &base, sizeof base);
  longer[60] = 1;
  EXPECT_EQ(tavrin_stack_stir(stack_, reinterpret_cast<const tavrin_stir_config_t*>(longer.data()), 100),
            TAVRIN_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(last_error(),
            "tavrin_stir_config carries 8 bytes this build does not know, and they are not zero, so something was set "
            "that nothing here reads");

  const std::vector<StirCase> at_stack = {
      {"no clock yet", [](tavrin_stir_config_t& c) { c.unix_seconds = 0; }, TAVRIN_STATUS_WRONG_STATE,
       "no wall clock yet, and a PASSporT is judged against the time: set unix_seconds"},
      {"unreadable anchors", [](tavrin_stir_config_t& c) { c.anchors = garbage, c.anchors_len = sizeof garbage; },
       TAVRIN_STATUS_INVALID_ARGUMENT, "anchors: unreadable trust anchor"},
      {"toggle", [](tavrin_stir_config_t& c) { c.accept_service_provider_codes = 3; }, TAVRIN_STATUS_INVALID_ARGUMENT,
       "accept_service_provider_codes is 3, and a setting is 0 for the default, 1 for on or 2 for off"},
  };
  for (const StirCase& c : at_stack) {
    SCOPED_TRACE(c.what);
    // Two of these rows offer a good time beside a bad field. If the settings were stored one by
    // one, the clock would be set before the bad field was found, and the keep call below would
    // succeed.
    tavrin_stir_config_t config = stir_config(1700000000);
    c.change(config);
    EXPECT_EQ(tavrin_stack_stir(stack_, &config, 100), c.status);
    EXPECT_EQ(last_error(), c.text);
    // None of them set the clock: a call that keeps it is still refused.
    tavrin_stir_config_t keep = stir_config(0);
    EXPECT_EQ(tavrin_stack_stir(stack_, &keep, 100), TAVRIN_STATUS_WRONG_STATE);
  }
  // Looks at the user agent's own STIR state, which the test reads directly. The result is a
  // reference into the stack, so it is good only while the stack exists.
  auto agent_stir = [&]() -> const ua::StirState& {
    auto held = ffi::stack_registry().resolve(stack_);
    return (*held)->state().user_agent->stir_state();
  };
  tavrin_stir_config_t first = stir_config(1700000000);
  first.freshness_seconds = 30;
  ASSERT_EQ(tavrin_stack_stir(stack_, &first, 100), TAVRIN_STATUS_OK) << last_error();
  // Leaves both the time and freshness_seconds at zero. The time is kept from the first call, but
  // the freshness of 30 is not: it reads 60 afterwards, so the clock is the one setting here that
  // is carried over.
  tavrin_stir_config_t keep = stir_config(0);
  keep.accept_service_provider_codes = TAVRIN_TOGGLE_ON;
  ASSERT_EQ(tavrin_stack_stir(stack_, &keep, 5100), TAVRIN_STATUS_OK) << last_error();
  const ua::StirState& stir = agent_stir();
  // The clock given at 100 ms is kept; 5 s later it reads 5 s more.
  ASSERT_TRUE(stir.wall_clock.has_value());
  EXPECT_EQ(stir.wall_clock->first, 1700000000u);
  // The clock is stored as a pair, the Unix time and the instant it was given at. An instant 5,000
  // ms later therefore reads 1700000000 + 5.
  EXPECT_EQ(stir.unix_time(stir.wall_clock->second.saturating_add(util::Duration::from_millis(5000))), 1700000005u);
  EXPECT_EQ(stir.freshness_seconds, 60u);
  EXPECT_TRUE(stir.accept_service_provider_codes);
  ASSERT_TRUE(stir.anchors.has_value());
  EXPECT_TRUE(stir.anchors->empty());
}

// What the screen callback is told to answer and what it saw. The test passes its address as
// user_data, so it has to outlive the registration; changing answer or reenter between INVITEs
// steers the next run of the callback.
struct ScreenLog {
  uint32_t answer = 200;
  std::vector<std::string> sources;
  std::vector<std::string> call_ids;
  tavrin_handle_t stack = TAVRIN_HANDLE_NONE;
  uint32_t reentered = 0;
  bool reenter = false;
};

// Records the source and Call-ID of the INVITE, then returns the answer the test chose. The source
// and the message come as a pointer and a length, so both are copied into strings of their own
// before being stored or searched.
uint32_t screen_invite(const tavrin_screen_request_t* request, void* user_data) {
  auto* log = static_cast<ScreenLog*>(user_data);
  EXPECT_EQ(request->size, sizeof(tavrin_screen_request_t));
  EXPECT_EQ(request->stack, log->stack);
  log->sources.emplace_back(request->source, request->source_len);
  std::string message(reinterpret_cast<const char*>(request->message), request->message_len);
  size_t at = message.find("Call-ID: ");
  log->call_ids.push_back(at == std::string::npos ? "" : message.substr(at + 9, message.find("\r\n", at) - at - 9));
  // The status is stored rather than checked here, because the test compares it once receive has
  // returned.
  if (log->reenter) log->reentered = tavrin_stack_poll(request->stack, 100, nullptr);
  return log->answer;
}

TEST_F(StirScreenExports, TheScreenJudgesEachNewInviteAfterTheRateLimit) {
  ScreenLog log;
  log.stack = stack_;
  ASSERT_EQ(tavrin_stack_screen(stack_, &screen_invite, &log), TAVRIN_STATUS_OK) << last_error();
  struct Case {
    uint32_t answer;
    const char* final_line;  // empty: the call goes on
  };
  // 200 lets the call go on and 486 is sent as it stands. The other answers are not usable as
  // refusals and become a 500: 0, a provisional 180, the redirections 302 and 399, and 700, which
  // is past the last status code.
  const Case cases[] = {
      {200, ""},
      {486, "SIP/2.0 486 Busy Here"},
      {0, "SIP/2.0 500 Server Internal Error"},
      {180, "SIP/2.0 500 Server Internal Error"},
      {302, "SIP/2.0 500 Server Internal Error"},
      {399, "SIP/2.0 500 Server Internal Error"},
      {700, "SIP/2.0 500 Server Internal Error"},
  };
  uint64_t now = 100;
  uint64_t refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    log.answer = c.answer;
    const std::string call_id = "screen-" + std::to_string(c.answer);
    size_t calls_before = events_of(TAVRIN_EVENT_KIND_INCOMING_CALL).size();
    ASSERT_EQ(receive(bob_invite(call_id), now, kBob), TAVRIN_STATUS_OK) << last_error();
    ASSERT_EQ(poll(now), TAVRIN_STATUS_OK);
    ASSERT_FALSE(log.call_ids.empty());
    EXPECT_EQ(log.call_ids.back(), call_id);
    EXPECT_EQ(log.sources.back(), kBob);
    std::vector<std::string> finals;
    for (const std::string& r : responses(drain_transmits())) {
      // Provisional answers are skipped, so an admitted call shows an empty list and a refused one
      // exactly one final response.
      if (first_line(r).rfind("SIP/2.0 1", 0) != 0) finals.push_back(first_line(r));
    }
    if (std::string(c.final_line).empty()) {
      EXPECT_TRUE(finals.empty());
      EXPECT_EQ(events_of(TAVRIN_EVENT_KIND_INCOMING_CALL).size(), calls_before + 1);
    } else {
      ++refused;
      ASSERT_EQ(finals.size(), 1u);
      EXPECT_EQ(finals[0], c.final_line);
      EXPECT_EQ(events_of(TAVRIN_EVENT_KIND_INCOMING_CALL).size(), calls_before);
    }
    now += 10;
  }
  tavrin_counters_t counters{};
  counters.size = sizeof counters;
  ASSERT_EQ(tavrin_stack_counters(stack_, &counters), TAVRIN_STATUS_OK);
  // Six of the seven rows refuse the call, so the counter should read 6: the invites answered 500
  // for an unusable answer count just like the 486.
  EXPECT_EQ(counters.screened_refused_by_policy, refused);

  // The rate limit comes first: an INVITE it refuses never reaches the screen.
  ASSERT_EQ(tavrin_stack_invite_limit(stack_, 60000, 1), TAVRIN_STATUS_OK) << last_error();
  log.answer = 200;
  // The number of screened INVITEs before the pair below. Both come from one host at the same
  // instant, so the first uses up the burst of one and the second must not add to this list.
  size_t screened = log.call_ids.size();
  // (A host not seen before, whose seat starts with the new burst of one.)
  drain_transmits();
  ASSERT_EQ(receive(bob_invite("rate-1"), now, "127.0.0.2:5090"), TAVRIN_STATUS_OK);
  ASSERT_EQ(receive(bob_invite("rate-2"), now, "127.0.0.2:5090"), TAVRIN_STATUS_OK);
  ASSERT_EQ(poll(now), TAVRIN_STATUS_OK);
  ASSERT_EQ(log.call_ids.size(), screened + 1);
  EXPECT_EQ(log.call_ids.back(), "rate-1");
  std::vector<std::string> rate_answers;
  for (const std::string& r : responses(drain_transmits())) rate_answers.push_back(first_line(r));
  EXPECT_NE(std::find(rate_answers.begin(), rate_answers.end(), "SIP/2.0 480 Temporarily Unavailable"),
            rate_answers.end());

  // A callback that calls into its own stack is refused at once; removing
  // the screen admits every INVITE the rate allows.
  // (From other hosts, which the rate limit counts apart.)
  log.reenter = true;
  ASSERT_EQ(receive(bob_invite("reenter"), now, "127.0.0.3:5090"), TAVRIN_STATUS_OK);
  // Read straight after receive, with no poll between, so the callback runs within receive itself.
  // The stack is still held at that moment, and the nested poll gets busy rather than waiting for
  // it.
  EXPECT_EQ(log.reentered, TAVRIN_STATUS_BUSY);
  ASSERT_EQ(tavrin_stack_screen(stack_, nullptr, nullptr), TAVRIN_STATUS_OK);
  // Taken again because the INVITE that called back in was also logged. With the callback removed,
  // the next one must leave this number as it is.
  screened = log.call_ids.size();
  ASSERT_EQ(receive(bob_invite("unscreened"), now, "127.0.0.4:5090"), TAVRIN_STATUS_OK);
  EXPECT_EQ(log.call_ids.size(), screened);
  EXPECT_EQ(tavrin_stack_screen(TAVRIN_HANDLE_NONE, &screen_invite, &log), TAVRIN_STATUS_INVALID_HANDLE);
}

}  // namespace
}  // namespace tavrin::test
