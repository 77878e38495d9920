// The caller identity views and the STIR certificate through tavrin.h alone.
// A trusted peer's INVITE with two asserted identities, a Remote-Party-ID,
// two Diversion fields (one without a reason), two History-Info entries and
// two Alert-Info values is read kind by kind; the refusals of the views
// before and after the stack is taken; an INVITE signed by
// python3-cryptography under an openssl chain waits for its certificate,
// which tavrin_call_stir_certificate hands in (4194304 bytes taken, one
// more refused, an empty chain ending the wait as not fetched); and an
// announcement paired with an INVITE from a host that is not the caller's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "../../ua/stir/support/openssl_chains.hpp"
#include "../stack/stack_fixture.hpp"
#include "support/peer_programs.hpp"
#include "tavrin.h"

namespace tavrin::test {
namespace {

// The SDP body of every INVITE that invite() builds, and also the offer of the call placed in
// APlacedCallHoldsItsOwnIdentity. It is one audio stream with payload type 0, which is PCMU.
constexpr const char* kOffer =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n";
// Host and port without a scheme, because it serves in several places: the Via and Contact that
// invite() writes, the default source a request is received from, and the destination of the
// placed call.
constexpr const char* kCarol = "127.0.0.1:5090";

// An INVITE to alice's Contact from `from`, with an offer and extra field lines.
std::string invite(std::string_view call_id, std::string_view from, std::string_view to, const std::string& extra) {
  // Copied into a string so that size() gives the byte count for Content-Length.
  const std::string body = kOffer;
  // The call_id goes into both the Via branch and the Call-ID, so two INVITEs in one test need
  // different ones to count as separate calls. Each line in `extra` has to end in CRLF, since
  // Content-Type follows it directly. Joining std::string pieces keeps zero bytes inside `extra`,
  // which ValuesThatAreNoTextAreLeftOut depends on. The Via and Contact name kCarol even when a
  // test has the request arrive from elsewhere.
  return "INVITE sip:alice@127.0.0.1:5070 SIP/2.0\r\nVia: SIP/2.0/UDP " + std::string(kCarol) + ";branch=z9hG4bK-" +
         std::string(call_id) + "\r\nMax-Forwards: 70\r\nFrom: " + std::string(from) + ";tag=c1\r\nTo: " +
         std::string(to) + "\r\nCall-ID: " + std::string(call_id) + "\r\nCSeq: 1 INVITE\r\nContact: <sip:carol@" +
         kCarol + ">\r\n" + extra + "Content-Type: application/sdp\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// What one tavrin_call_identity_text gave.
struct ReadText {
  uint32_t status = 0;
  std::string text;  // the text, or the refusal's sentence
  // The length the first, sizing call reported. It counts the closing zero, so "1.1" gives 4.
  size_t out_len = 0;
};

// Reads one text in two calls: a null buffer of capacity 0 to learn the length, then a buffer of
// exactly that length. A refusal at either step puts its sentence in `text` instead.
ReadText identity_text(tavrin_handle_t stack, tavrin_handle_t call, uint64_t index, uint32_t kind) {
  ReadText out;
  out.status = tavrin_call_identity_text(stack, call, index, kind, nullptr, 0, &out.out_len);
  // Even an empty text needs one byte for its zero, so an entry that exists answers a capacity of
  // 0 with "too small". Another status here is a real refusal, such as an index past the end.
  if (out.status != TAVRIN_STATUS_BUFFER_TOO_SMALL) {
    out.text = last_error();
    return out;
  }
  // Filled with 'x' so that the check for a closing zero below can only pass if the export wrote
  // one.
  std::vector<char> buffer(out.out_len, 'x');
  size_t again = 0;
  out.status = tavrin_call_identity_text(stack, call, index, kind, buffer.data(), buffer.size(), &again);
  EXPECT_EQ(again, out.out_len);
  if (out.status != TAVRIN_STATUS_OK) {
    out.text = last_error();
    return out;
  }
  EXPECT_EQ(buffer.back(), '\0');
  // Assigned by length and not as a C string, so a zero byte in the middle would show up in a
  // comparison instead of silently ending the text.
  out.text.assign(buffer.data(), buffer.size() - 1);
  return out;
}

// Every text of a kind, read through the count and then index by index.
std::vector<std::string> identity_texts(tavrin_handle_t stack, tavrin_handle_t call, uint32_t kind) {
  // 999 is no expected count: if the export failed and left it alone, the comparison in the caller
  // would fail. The loop's limit of 64 keeps such a value from causing hundreds of reads.
  uint64_t count = 999;
  EXPECT_EQ(tavrin_call_identity_count(stack, call, kind, &count), TAVRIN_STATUS_OK) << last_error();
  std::vector<std::string> out;
  for (uint64_t i = 0; i < count && i < 64; ++i) {
    ReadText read = identity_text(stack, call, i, kind);
    EXPECT_EQ(read.status, TAVRIN_STATUS_OK) << read.text;
    EXPECT_EQ(read.out_len, read.text.size() + 1);
    out.push_back(read.text);
  }
  return out;
}

// Fixture with one stack and one account that trusts 127.0.0.1. Tests feed INVITEs through
// incoming() and read the resulting call by its handle.
class CallIdentityExports : public StackFixture {
 protected:
  void SetUp() override {
    StackFixture::SetUp();
    tavrin_account_config_t c = account_config();
    c.trusted_peers = "127.0.0.1";
    c.trusted_peers_len = std::strlen(c.trusted_peers);
    ASSERT_EQ(tavrin_account_add(stack_, &c, &account_), TAVRIN_STATUS_OK) << last_error();
  }

  // The call the "incoming call" event of this INVITE named.
  tavrin_handle_t incoming(const std::string& request, uint64_t now_ms, const char* source = kCarol) {
    // Counted first because events from earlier calls in the same test may still be in the list.
    // Exactly one more must appear, and the newest is the one returned. On a mismatch the caller
    // gets TAVRIN_HANDLE_NONE, which is why tests assert on it before going on.
    const size_t seen = events_of(TAVRIN_EVENT_KIND_INCOMING_CALL).size();
    EXPECT_EQ(receive(request, now_ms, source), TAVRIN_STATUS_OK) << last_error();
    EXPECT_EQ(poll(now_ms), TAVRIN_STATUS_OK) << last_error();
    auto calls = events_of(TAVRIN_EVENT_KIND_INCOMING_CALL);
    EXPECT_EQ(calls.size(), seen + 1);
    return calls.size() == seen + 1 ? calls.back()->call : TAVRIN_HANDLE_NONE;
  }

  // Looks into the stack's own list of kept refusals, which tells a refusal made before the stack
  // was taken from one made while it was held. Tests compare the count before and after a step. A
  // handle that does not resolve gives 0.
  size_t refusal_count() {
    auto stack = ffi::stack_registry().resolve(stack_);
    return stack ? (*stack)->recent_refusals().entries().size() : 0;
  }

  // Also used as a valid handle of the wrong kind where a call's handle is wanted.
  tavrin_handle_t account_ = TAVRIN_HANDLE_NONE;
};

// The gaps are deliberate: the second asserted identity has no display name, the second Diversion
// has neither display name nor reason, and only the second Alert-Info value carries an info
// parameter. The tables below depend on this order and on these gaps.
constexpr const char* kIdentityFields =
    "P-Asserted-Identity: \"Carol Asserted\" <sip:carol@asserted.example>, <tel:+15551234567>\r\n"
    "Remote-Party-ID: \"Remote Carol\" <sip:carol@rpid.example>;party=calling;screen=yes;privacy=off\r\n"
    "Diversion: \"Front Desk\" <sip:desk@example.com>;reason=no-answer;counter=1\r\n"
    "Diversion: <sip:front@example.com>;counter=2\r\n"
    "History-Info: <sip:alice@sip.test>;index=1, \"Desk\" <sip:desk@example.com>;index=1.1\r\n"
    "Alert-Info: <urn:alert:service:normal>, <http://ring.example/bell.wav>;info=alert-group\r\n";

// Reads every kind from one trusted INVITE, then sends the same fields from an untrusted source to
// show which kinds depend on trust.
TEST_F(CallIdentityExports, EachKindReadsTheInvitesTextsInOrder) {
  tavrin_handle_t call =
      incoming(invite("views", "\"Carol\" <sip:carol@example.com>", "<sip:alice@sip.test>", kIdentityFields), 100);
  ASSERT_NE(call, TAVRIN_HANDLE_NONE);
  struct Case {
    uint32_t kind;
    const char* name;
    std::vector<std::string> texts;
  };
  // A missing display name or reason holds its place as an empty text, so index 1 means the same
  // Diversion in its URI, display and reason lists. Alert names do not line up that way: two
  // Alert-Info values give a single name, at index 0. The verification kinds are empty because
  // this INVITE has no Identity field; an empty list is still read with OK.
  const Case cases[] = {
      {TAVRIN_IDENTITY_TEXT_ASSERTED_URI, "asserted uri", {"sip:carol@asserted.example", "tel:+15551234567"}},
      {TAVRIN_IDENTITY_TEXT_ASSERTED_DISPLAY, "asserted display", {"Carol Asserted", ""}},
      {TAVRIN_IDENTITY_TEXT_REMOTE_PARTY_URI, "remote party uri", {"sip:carol@rpid.example"}},
      {TAVRIN_IDENTITY_TEXT_REMOTE_PARTY_DISPLAY, "remote party display", {"Remote Carol"}},
      {TAVRIN_IDENTITY_TEXT_DIVERSION_URI, "diversion uri", {"sip:desk@example.com", "sip:front@example.com"}},
      {TAVRIN_IDENTITY_TEXT_DIVERSION_DISPLAY, "diversion display", {"Front Desk", ""}},
      {TAVRIN_IDENTITY_TEXT_DIVERSION_REASON, "diversion reason", {"no-answer", ""}},
      {TAVRIN_IDENTITY_TEXT_HISTORY_URI, "history uri", {"sip:alice@sip.test", "sip:desk@example.com"}},
      {TAVRIN_IDENTITY_TEXT_HISTORY_INDEX, "history index", {"1", "1.1"}},
      {TAVRIN_IDENTITY_TEXT_ALERT_INFO, "alert info", {"urn:alert:service:normal", "http://ring.example/bell.wav"}},
      {TAVRIN_IDENTITY_TEXT_ALERT_NAME, "alert name", {"alert-group"}},
      {TAVRIN_IDENTITY_TEXT_VERIFICATION_ORIG, "orig, not verified", {}},
      {TAVRIN_IDENTITY_TEXT_VERIFICATION_ORIGID, "origid, not verified", {}},
      {TAVRIN_IDENTITY_TEXT_VERIFICATION_CERTIFICATE_URL, "certificate url, not verified", {}},
      {TAVRIN_IDENTITY_TEXT_VERIFICATION_DETAIL, "detail, not verified", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(identity_texts(stack_, call, c.kind), c.texts);
    // One past the end is refused with the count.
    ReadText past = identity_text(stack_, call, c.texts.size(), c.kind);
    // The sizing call already refuses, so the sentence comes from the early return in
    // identity_text. For an empty kind it reads "index 0 is past the 0 entries there are".
    EXPECT_EQ(past.status, TAVRIN_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(past.text, "index " + std::to_string(c.texts.size()) + " is past the " +
                             std::to_string(c.texts.size()) + " entries there are");
  }

  // The Diversion without a reason reads as the empty text, one byte long.
  char one = 'x';
  size_t out_len = 0;
  ASSERT_EQ(tavrin_call_identity_text(stack_, call, 1, TAVRIN_IDENTITY_TEXT_DIVERSION_REASON, &one, 1, &out_len),
            TAVRIN_STATUS_OK)
      << last_error();
  EXPECT_EQ(out_len, 1u);
  EXPECT_EQ(one, '\0');

  // An untrusted peer's assertions are not read; the rest is.
  tavrin_handle_t untrusted = incoming(
      invite("untrusted", "<sip:carol@example.com>", "<sip:alice@sip.test>", kIdentityFields), 200, "127.0.0.7:5090");
  ASSERT_NE(untrusted, TAVRIN_HANDLE_NONE);
  EXPECT_TRUE(identity_texts(stack_, untrusted, TAVRIN_IDENTITY_TEXT_ASSERTED_URI).empty());
  EXPECT_TRUE(identity_texts(stack_, untrusted, TAVRIN_IDENTITY_TEXT_REMOTE_PARTY_URI).empty());
  EXPECT_EQ(identity_texts(stack_, untrusted, TAVRIN_IDENTITY_TEXT_DIVERSION_REASON),
            (std::vector<std::string>{"no-answer", ""}));
}

// Values that are no C text (a byte that is not UTF-8, a zero byte) are
// left out of the lists rather than handed out cut short or malformed.
TEST_F(CallIdentityExports, ValuesThatAreNoTextAreLeftOut) {
  using namespace std::string_literals;
  // The s suffix makes this a std::string with its full length, covering all the joined pieces. As
  // a plain literal it would end at the first zero byte, and the later values would never reach
  // the parser.
  const std::string fields =
      "Alert-Info: <http://ring.example/\xFF.wav>, <http://ring.example/a\0b.wav>, <urn:alert:service:normal>"
      ";info=alert-\0x;info=fine\r\n"
      "History-Info: <sip:x@example.com>;index=1\0, <sip:y@example.com>;index=2\r\n"s;
  tavrin_handle_t call = incoming(invite("no-text", "<sip:carol@example.com>", "<sip:alice@sip.test>", fields), 100);
  ASSERT_NE(call, TAVRIN_HANDLE_NONE);
  EXPECT_EQ(identity_texts(stack_, call, TAVRIN_IDENTITY_TEXT_ALERT_INFO),
            (std::vector<std::string>{"urn:alert:service:normal"}));
  // Both names belong to the same Alert-Info value, so a bad info parameter is dropped by itself
  // and does not take its neighbour with it.
  EXPECT_EQ(identity_texts(stack_, call, TAVRIN_IDENTITY_TEXT_ALERT_NAME), (std::vector<std::string>{"fine"}));
  // "2" now stands at position 0 although its entry came second in the field. Once a value has
  // been left out, a position in this list no longer matches the position in the request.
  EXPECT_EQ(identity_texts(stack_, call, TAVRIN_IDENTITY_TEXT_HISTORY_INDEX), (std::vector<std::string>{"2"}));
}

// Goes through the refusals in the order the exports check them: arguments first, then the text
// rule on a held stack, then handles that do not name a live call.
TEST_F(CallIdentityExports, RefusalsBeforeAndAfterTheStackIsTaken) {
  tavrin_handle_t call =
      incoming(invite("refusals", "<sip:carol@example.com>", "<sip:alice@sip.test>", kIdentityFields), 100);
  ASSERT_NE(call, TAVRIN_HANDLE_NONE);
  // A marker that has to survive every refused count call in this test, down to the last line.
  uint64_t count = 77;
  char buffer[64];
  size_t out_len = 0;

  // Argument checks win over a bad stack handle and are not kept.
  struct Before {
    const char* name;
    std::function<uint32_t()> run;
    const char* text;
  };
  // Every row passes a stack handle of none, so an answer about the argument proves that it was
  // checked first. The kinds run from 1 to 15, which makes 0 and 16 the nearest values outside.
  // The last row also breaks the buffer rule, with a null buffer and a capacity of 8, yet the kind
  // is what gets refused.
  const Before before[] = {
      {"count, kind 0", [&] { return tavrin_call_identity_count(TAVRIN_HANDLE_NONE, call, 0, &count); },
       "0 is not a TAVRIN_IDENTITY_TEXT this library names"},
      {"count, kind 16", [&] { return tavrin_call_identity_count(TAVRIN_HANDLE_NONE, call, 16, &count); },
       "16 is not a TAVRIN_IDENTITY_TEXT this library names"},
      {"count, out_count null before the kind",
       [&] { return tavrin_call_identity_count(TAVRIN_HANDLE_NONE, call, 0, nullptr); }, "out_count is null"},
      {"text, kind 0",
       [&] { return tavrin_call_identity_text(TAVRIN_HANDLE_NONE, call, 0, 0, buffer, sizeof buffer, &out_len); },
       "0 is not a TAVRIN_IDENTITY_TEXT this library names"},
      {"text, kind 16, null buffer not looked at",
       [&] { return tavrin_call_identity_text(TAVRIN_HANDLE_NONE, call, 0, 16, nullptr, 8, &out_len); },
       "16 is not a TAVRIN_IDENTITY_TEXT this library names"},
  };
  const size_t kept = refusal_count();
  for (const Before& c : before) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(), TAVRIN_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), c.text);
  }
  // Nothing was added, since none of these calls got as far as a stack that could keep the
  // refusal.
  EXPECT_EQ(refusal_count(), kept);
  EXPECT_EQ(count, 77u);
  EXPECT_EQ(out_len, 0u);

  // The text output rule runs with the stack held: kept among the refusals.
  struct After {
    const char* name;
    char* buffer;
    size_t capacity;
    uint32_t status;
    const char* text;
    // The length expected afterwards. A buffer that is too small still reports 27, while a null
    // buffer with a capacity is refused without writing a length and leaves the 0 set before the
    // call.
    size_t out_len;
  };
  // "sip:carol@asserted.example" is 26 bytes.
  const After after[] = {
      {"length asked for", nullptr, 0, TAVRIN_STATUS_BUFFER_TOO_SMALL,
       "27 bytes are needed to hold this and 0 were given", 27},
      {"one byte short", buffer, 26, TAVRIN_STATUS_BUFFER_TOO_SMALL,
       "27 bytes are needed to hold this and 26 were given", 27},
      {"null buffer with a capacity", nullptr, 27, TAVRIN_STATUS_INVALID_ARGUMENT,
       "buffer is null and capacity is not zero", 0},
      {"exactly enough", buffer, 27, TAVRIN_STATUS_OK, "", 27},
  };
  for (const After& c : after) {
    SCOPED_TRACE(c.name);
    // Reset for each row, so that the 'x' check and the length check cannot pass on what an
    // earlier row left behind.
    std::memset(buffer, 'x', sizeof buffer);
    out_len = 0;
    const size_t before_count = refusal_count();
    EXPECT_EQ(tavrin_call_identity_text(stack_, call, 0, TAVRIN_IDENTITY_TEXT_ASSERTED_URI, c.buffer, c.capacity,
                                        &out_len),
              c.status);
    EXPECT_EQ(last_error(), c.text);
    EXPECT_EQ(out_len, c.out_len);
    if (c.status == TAVRIN_STATUS_OK) {
      EXPECT_STREQ(buffer, "sip:carol@asserted.example");
      EXPECT_EQ(refusal_count(), before_count);
    } else {
      EXPECT_EQ(buffer[0], 'x') << "untouched";
      // Asking for the length with a null buffer and capacity 0 counts here too: that ordinary
      // first step of a read leaves one kept refusal behind.
      EXPECT_EQ(refusal_count(), before_count + 1);
    }
  }

  // Handles: an account where a call is wanted, and a call the stack let go.
  EXPECT_EQ(tavrin_call_identity_count(stack_, account_, 1, &count), TAVRIN_STATUS_INVALID_HANDLE);
  EXPECT_EQ(last_error(), "this handle names an account, and that is not what was asked for here");
  // Rejecting the call and polling lets the stack release it. The handle then answers as stale,
  // not invalid, because it did once name a call.
  ASSERT_EQ(tavrin_call_reject(stack_, call, 486, 300), TAVRIN_STATUS_OK) << last_error();
  ASSERT_EQ(poll(300), TAVRIN_STATUS_OK);
  EXPECT_EQ(tavrin_call_identity_count(stack_, call, 1, &count), TAVRIN_STATUS_STALE_HANDLE);
  EXPECT_EQ(count, 77u);
}

// A referral waits under a call handle but was never an INVITE: it has no
// identity to read, and no certificate wait; these refusals come after the
// stack was taken, so the stack keeps them.
TEST_F(CallIdentityExports, AReferralHasNoIdentity) {
  // Referrals are switched on in the config a stack is created with, so the stack from SetUp is
  // replaced. Its account goes with it, and a new one is added below.
  tavrin_stack_destroy(stack_);
  tavrin_stack_config_t config = this->config();
  config.referrals = TAVRIN_TOGGLE_ON;
  ASSERT_EQ(tavrin_stack_create(&config, &stack_), TAVRIN_STATUS_OK) << last_error();
  tavrin_account_config_t c = account_config();
  ASSERT_EQ(tavrin_account_add(stack_, &c, &account_), TAVRIN_STATUS_OK) << last_error();
  // A REFER outside any dialog: its To has no tag, and no call was set up before it.
  const std::string refer =
      "REFER sip:alice@127.0.0.1:5070 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5090;branch=z9hG4bK-refer1\r\n"
      "Max-Forwards: 70\r\nFrom: <sip:carol@127.0.0.1:5090>;tag=r1\r\nTo: <sip:alice@127.0.0.1:5070>\r\n"
      "Call-ID: refer-1\r\nCSeq: 1 REFER\r\nContact: <sip:carol@127.0.0.1:5090>\r\n"
      "Refer-To: <sip:dave@127.0.0.1:5092>\r\nContent-Length: 0\r\n\r\n";
  ASSERT_EQ(receive(refer, 100, kCarol), TAVRIN_STATUS_OK) << last_error();
  ASSERT_EQ(poll(100), TAVRIN_STATUS_OK) << last_error();
  auto referrals = events_of(TAVRIN_EVENT_KIND_REFERRAL);
  ASSERT_EQ(referrals.size(), 1u);
  const tavrin_handle_t referral = referrals[0]->call;

  const std::string no_identity =
      "this call has no identity read yet: it is a referral, or its request could not be read";
  // Taken after the REFER has been handled, so that the three refusals that follow are the only
  // difference.
  const size_t kept = refusal_count();
  uint64_t count = 5;
  EXPECT_EQ(tavrin_call_identity_count(stack_, referral, TAVRIN_IDENTITY_TEXT_DIVERSION_URI, &count),
            TAVRIN_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error(), no_identity);
  EXPECT_EQ(count, 5u);
  char buffer[16];
  EXPECT_EQ(tavrin_call_identity_text(stack_, referral, 0, TAVRIN_IDENTITY_TEXT_DIVERSION_URI, buffer, sizeof buffer,
                                      nullptr),
            TAVRIN_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error(), no_identity);
  // One non-null byte satisfies the argument checks, so the refusal has to come from the search
  // for a waiting call. That search answers "no such call" for the same handle the identity
  // exports recognise and refuse as being in the wrong state.
  const uint8_t chain[] = {'x'};
  EXPECT_EQ(tavrin_call_stir_certificate(stack_, referral, chain, sizeof chain, 200), TAVRIN_STATUS_STALE_HANDLE);
  EXPECT_EQ(last_error(), "no such call");
  EXPECT_EQ(refusal_count(), kept + 3);
}

// A placed call does have an identity to read, only an empty one: each kind answers OK with a
// count of 0, where a referral answers WRONG_STATE.
TEST_F(CallIdentityExports, APlacedCallHoldsItsOwnIdentity) {
  tavrin_call_config_t c{};
  c.size = sizeof c;
  c.target = "sip:carol@127.0.0.1:5090";
  c.target_len = std::strlen(c.target);
  c.sdp = reinterpret_cast<const uint8_t*>(kOffer);
  c.sdp_len = std::strlen(kOffer);
  c.destination = kCarol;
  c.destination_len = std::strlen(kCarol);
  tavrin_handle_t placed = TAVRIN_HANDLE_NONE;
  ASSERT_EQ(tavrin_call_place(stack_, account_, &c, &placed, 100), TAVRIN_STATUS_OK) << last_error();
  // Relies on the kind constants being consecutive. A gap would be asked for as well and fail the
  // check for OK.
  for (uint32_t kind = TAVRIN_IDENTITY_TEXT_ASSERTED_URI; kind <= TAVRIN_IDENTITY_TEXT_VERIFICATION_DETAIL; ++kind) {
    SCOPED_TRACE(kind);
    uint64_t count = 99;
    EXPECT_EQ(tavrin_call_identity_count(stack_, placed, kind, &count), TAVRIN_STATUS_OK) << last_error();
    EXPECT_EQ(count, 0u);
  }
}

// An announcement compares the From URI alone: an INVITE from a host that
// is neither the caller's nor trusted, writing the announced From, is paired
// all the same, and only its untrusted identity tells it apart.
TEST_F(CallIdentityExports, AnAnnouncementPairsWhoeverWritesTheAnnouncedFrom) {
  const std::string caller = "sip:bob@example.com";
  tavrin_handle_t announcement = TAVRIN_HANDLE_NONE;
  tavrin_handle_t arrived = TAVRIN_HANDLE_NONE;
  ASSERT_EQ(tavrin_account_announce(stack_, account_, caller.data(), caller.size(), &announcement, &arrived, 100),
            TAVRIN_STATUS_OK)
      << last_error();
  ASSERT_NE(announcement, TAVRIN_HANDLE_NONE);
  drain_transmits();
  // Leaves only what the INVITE causes, so the last two events can be read by position.
  events.clear();
  tavrin_handle_t call = incoming(invite("impostor", "<sip:bob@example.com>", "<sip:alice@sip.test>",
                                         "P-Asserted-Identity: <sip:bob@example.com>\r\n"),
                                  2000, "198.51.100.9:5060");
  ASSERT_NE(call, TAVRIN_HANDLE_NONE);
  ASSERT_GE(events.size(), 2u);
  // The pairing is delivered directly before the incoming call, so an application knows of the
  // match by the time the call is shown.
  const DeliveredEvent& paired = events[events.size() - 2];
  EXPECT_EQ(paired.kind, TAVRIN_EVENT_KIND_CALL_ANNOUNCED);
  EXPECT_EQ(paired.payload.announce.announcement, announcement);
  const DeliveredEvent& shown = events.back();
  EXPECT_EQ(shown.kind, TAVRIN_EVENT_KIND_INCOMING_CALL);
  // This and the empty asserted list are the only signs that the caller is not who was announced,
  // since the From URI matched exactly.
  EXPECT_EQ(shown.payload.call.identity_trusted, 0u);
  EXPECT_EQ(shown.payload.call.verification, TAVRIN_VERIFICATION_OUTCOME_NONE);
  uint64_t count = 99;
  ASSERT_EQ(tavrin_call_identity_count(stack_, call, TAVRIN_IDENTITY_TEXT_ASSERTED_URI, &count), TAVRIN_STATUS_OK);
  EXPECT_EQ(count, 0u) << "an untrusted host asserts nothing";
}

// python3-cryptography signs PASSporTs for +1 555 123 4567 calling +1 555
// 765 4321 with the leaf key of the openssl chains, each with its own origid.
constexpr const char* kSignScript = R"PY(
import base64, json, sys
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, utils

key = serialization.load_pem_private_key(open(sys.argv[1], 'rb').read(), None)
url, iat, out = sys.argv[2], int(sys.argv[3]), open(sys.argv[4], 'w')

def part(obj):
    text = json.dumps(obj, sort_keys=True, separators=(',', ':')).encode()
    return base64.urlsafe_b64encode(text).rstrip(b'=').decode()

for i in range(int(sys.argv[5])):
    header = {'alg': 'ES256', 'ppt': 'shaken', 'typ': 'passport', 'x5u': url}
    claims = {'attest': 'B', 'dest': {'tn': ['15557654321']}, 'iat': iat, 'orig': {'tn': '15551234567'},
              'origid': '0e6c3c2a-41a5-4c1e-8a9d-5b7f0c2d9e%02d' % i}
    signing_input = part(header) + '.' + part(claims)
    r, s = utils.decode_dss_signature(key.sign(signing_input.encode(), ec.ECDSA(hashes.SHA256())))
    signature = base64.urlsafe_b64encode(r.to_bytes(32, 'big') + s.to_bytes(32, 'big')).rstrip(b'=').decode()
    out.write(signing_input + '.' + signature + ';info=<' + url + '>;alg=ES256;ppt="shaken"\n')
)PY";

// The script writes it into each PASSporT's x5u and into the info parameter, and the verified call
// gives it back. The tests hand the chain in themselves.
constexpr const char* kCertificateUrl = "https://cert.example/chain.pem";

// Fixture for calls that wait on a certificate. SetUp has the script sign four Identity values,
// signed_call() sends the INVITE carrying one of them, and verdict_then_call() checks what follows
// once the test has handed in a chain. Each call in a test needs its own number, since the Call-ID
// and origid come from it.
class StirCertificateExport : public CallIdentityExports {
 protected:
  void SetUp() override {
    TAVRIN_REQUIRE_OPENSSL_CHAINS();
    TAVRIN_REQUIRE_PROGRAM("python3", "python3");
    if (std::system("python3 -c 'import cryptography' >/dev/null 2>&1") != 0) {
      TAVRIN_PEER_MISSING("python3 cannot import cryptography (Debian package python3-cryptography)");
    }
    // Read once the chains exist: a clock read before openssl made them can
    // lie a second ahead of the certificates' start.
    wall_ = static_cast<uint64_t>(std::time(nullptr));
    // Calls the base fixture directly and skips CallIdentityExports::SetUp, because the account
    // here needs STIR verification switched on and must be the only one added.
    StackFixture::SetUp();
    tavrin_account_config_t c = account_config();
    // With this setting a failed verdict is reported and the call is still shown, as the empty
    // chain in ChainLengthsAndTheEmptyChain demonstrates.
    c.stir_verification = TAVRIN_STIR_VERIFICATION_REPORT;
    ASSERT_EQ(tavrin_account_add(stack_, &c, &account_), TAVRIN_STATUS_OK) << last_error();
    const std::vector<uint8_t> root = stir::test_support::OpensslChains::read("root.pem");
    tavrin_stir_config_t stir{};
    stir.size = sizeof stir;
    stir.anchors = root.data();
    stir.anchors_len = root.size();
    // The same clock reading becomes the iat of every signed PASSporT, so the stack's idea of now
    // and the time of signing agree.
    stir.unix_seconds = wall_;
    ASSERT_EQ(tavrin_stack_stir(stack_, &stir, 0), TAVRIN_STATUS_OK) << last_error();

    const std::filesystem::path dir = *stir::test_support::OpensslChains::directory();
    // The stream is a temporary that is closed at the end of this statement, so the whole script
    // is on disk before python3 runs it.
    std::ofstream(dir / "sign_calls.py") << kSignScript;
    // The arguments follow the script's sys.argv: key, URL, iat, output file, count. The 4 at the
    // end has to agree with the size check below.
    const std::string command = "python3 '" + (dir / "sign_calls.py").string() + "' '" +
                                (dir / "leaf.key").string() + "' '" + kCertificateUrl + "' " + std::to_string(wall_) +
                                " '" + (dir / "identities.txt").string() + "' 4";
    ASSERT_EQ(std::system(command.c_str()), 0);
    // One line is one complete Identity field value, with its info, alg and ppt parameters, ready
    // to be put into an INVITE.
    identities_ = lines_of(stir::test_support::OpensslChains::text("identities.txt"));
    ASSERT_EQ(identities_.size(), 4u);
    // The first poll's "started" out of the way.
    ASSERT_EQ(poll(0), TAVRIN_STATUS_OK) << last_error();
    events.clear();
  }

  // The n-th signed INVITE arrives; the call that waits for its certificate.
  tavrin_handle_t signed_call(size_t n, uint64_t now_ms) {
    const size_t before = events.size();
    // The numbers in From and To have to match the orig and dest claims the script signed. The
    // claims hold them without the plus: +15551234567 here is 15551234567 there.
    const std::string request =
        invite("signed-" + std::to_string(n), "<sip:+15551234567@example.com;user=phone>",
               "<sip:+15557654321@sip.test;user=phone>", "Identity: " + identities_.at(n) + "\r\n");
    EXPECT_EQ(receive(request, now_ms, kCarol), TAVRIN_STATUS_OK) << last_error();
    EXPECT_EQ(poll(now_ms), TAVRIN_STATUS_OK) << last_error();
    // Exactly one event also means that no "incoming call" came with it: the call is held back
    // until the verdict.
    EXPECT_EQ(events.size(), before + 1);
    if (events.size() != before + 1) return TAVRIN_HANDLE_NONE;
    const DeliveredEvent& wanted = events.back();
    EXPECT_EQ(wanted.kind, TAVRIN_EVENT_KIND_CALLER_VERIFICATION);
    EXPECT_EQ(wanted.payload.verification.stage, TAVRIN_VERIFICATION_STAGE_CERTIFICATE_WANTED);
    return wanted.call;
  }

  // After the certificate went in: the verdict, then "incoming call".
  const DeliveredEvent* verdict_then_call(tavrin_handle_t call, size_t before, uint64_t now_ms) {
    // `before` has to be read after signed_call() and before the chain goes in, because the
    // verdict is expected at exactly that position and the call right behind it.
    EXPECT_EQ(poll(now_ms), TAVRIN_STATUS_OK) << last_error();
    EXPECT_EQ(events.size(), before + 2);
    if (events.size() != before + 2) return nullptr;
    const DeliveredEvent& verdict = events[before];
    EXPECT_EQ(verdict.kind, TAVRIN_EVENT_KIND_CALLER_VERIFICATION);
    EXPECT_EQ(verdict.call, call);
    EXPECT_EQ(verdict.payload.verification.stage, TAVRIN_VERIFICATION_STAGE_VERDICT);
    EXPECT_EQ(events[before + 1].kind, TAVRIN_EVENT_KIND_INCOMING_CALL);
    EXPECT_EQ(events[before + 1].call, call);
    // Points into `events`, so it has to be used before another poll or a clear changes the list.
    return &verdict;
  }

  uint64_t wall_ = 0;
  std::vector<std::string> identities_;
};

TEST_F(StirCertificateExport, TheChainHandedInVerifiesTheWaitingCall) {
  tavrin_handle_t call = signed_call(0, 100);
  ASSERT_NE(call, TAVRIN_HANDLE_NONE);
  // While it waits the call has no verdict to read.
  uint64_t count = 99;
  // The call can already be read while it waits, so this is OK with a count of 0 and not a
  // refusal.
  ASSERT_EQ(tavrin_call_identity_count(stack_, call, TAVRIN_IDENTITY_TEXT_VERIFICATION_ORIG, &count),
            TAVRIN_STATUS_OK)
      << last_error();
  EXPECT_EQ(count, 0u);

  const std::vector<uint8_t> chain = stir::test_support::OpensslChains::read("chain.valid.pem");
  const size_t before = events.size();
  ASSERT_EQ(tavrin_call_stir_certificate(stack_, call, chain.data(), chain.size(), 200), TAVRIN_STATUS_OK)
      << last_error();
  const DeliveredEvent* verdict = verdict_then_call(call, before, 200);
  ASSERT_NE(verdict, nullptr);
  EXPECT_EQ(verdict->payload.verification.outcome, TAVRIN_VERIFICATION_OUTCOME_VALID);
  // The script signs every claim set with attest "B".
  EXPECT_EQ(verdict->payload.verification.attestation, TAVRIN_ATTESTATION_B);

  EXPECT_EQ(identity_texts(stack_, call, TAVRIN_IDENTITY_TEXT_VERIFICATION_ORIG),
            (std::vector<std::string>{"15551234567"}));
  // The last two digits are the number of the identity, written with %02d, so call 0 ends in 00.
  EXPECT_EQ(identity_texts(stack_, call, TAVRIN_IDENTITY_TEXT_VERIFICATION_ORIGID),
            (std::vector<std::string>{"0e6c3c2a-41a5-4c1e-8a9d-5b7f0c2d9e00"}));
  EXPECT_EQ(identity_texts(stack_, call, TAVRIN_IDENTITY_TEXT_VERIFICATION_CERTIFICATE_URL),
            (std::vector<std::string>{kCertificateUrl}));

  // The wait is over: a second chain finds none.
  EXPECT_EQ(tavrin_call_stir_certificate(stack_, call, chain.data(), chain.size(), 300), TAVRIN_STATUS_STALE_HANDLE);
  // Only the wait is gone. The call itself was still read through the same handle just above.
  EXPECT_EQ(last_error(), "no such call");
}

TEST_F(StirCertificateExport, ChainLengthsAndTheEmptyChain) {
  const std::vector<uint8_t> valid = stir::test_support::OpensslChains::read("chain.valid.pem");
  // The valid chain followed by blank lines up to the limit, and one byte more.
  std::vector<uint8_t> largest = valid;
  // 4194304 is 4 times 1024 times 1024. Padding with newlines after the last PEM block changes the
  // length and leaves the certificates as they were.
  largest.resize(4194304, '\n');
  std::vector<uint8_t> too_large = largest;
  too_large.push_back('\n');

  tavrin_handle_t call = signed_call(1, 100);
  ASSERT_NE(call, TAVRIN_HANDLE_NONE);
  struct Refused {
    const char* name;
    const uint8_t* chain;
    size_t length;
    const char* text;
  };
  const Refused refused[] = {
      {"one byte past the limit", too_large.data(), too_large.size(),
       "chain is 4194305 bytes, and this ABI takes at most 4194304"},
      {"null with a length", nullptr, 12, "chain is null and says it is 12 bytes long"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.name);
    // Checked before the stack: a bad stack handle gets the same answer.
    EXPECT_EQ(tavrin_call_stir_certificate(TAVRIN_HANDLE_NONE, call, c.chain, c.length, 150),
              TAVRIN_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), c.text);
    // These refusals must not end the wait: the same call takes the largest chain next and only
    // then gets its verdict.
    EXPECT_EQ(tavrin_call_stir_certificate(stack_, call, c.chain, c.length, 150), TAVRIN_STATUS_INVALID_ARGUMENT);
  }

  size_t before = events.size();
  ASSERT_EQ(tavrin_call_stir_certificate(stack_, call, largest.data(), largest.size(), 200), TAVRIN_STATUS_OK)
      << last_error();
  ASSERT_NE(verdict_then_call(call, before, 200), nullptr);

  // No certificate: the wait ends as not fetched, and the call is shown.
  tavrin_handle_t unfetched = signed_call(2, 300);
  ASSERT_NE(unfetched, TAVRIN_HANDLE_NONE);
  before = events.size();
  // A null chain is accepted when its length is 0, unlike the null with a length of 12 above, and
  // means that there is no certificate to give.
  ASSERT_EQ(tavrin_call_stir_certificate(stack_, unfetched, nullptr, 0, 400), TAVRIN_STATUS_OK) << last_error();
  const DeliveredEvent* verdict = verdict_then_call(unfetched, before, 400);
  ASSERT_NE(verdict, nullptr);
  EXPECT_EQ(verdict->payload.verification.outcome, TAVRIN_VERIFICATION_OUTCOME_INVALID);
  EXPECT_EQ(verdict->payload.verification.failure, TAVRIN_VERIFICATION_FAILURE_CERTIFICATE_UNAVAILABLE);
  // A verdict that did not hold names no calling party, and says why.
  EXPECT_TRUE(identity_texts(stack_, unfetched, TAVRIN_IDENTITY_TEXT_VERIFICATION_ORIG).empty());
  // A failed verdict gives one sentence of detail, while a call that was never verified has none,
  // as EachKindReadsTheInvitesTextsInOrder shows.
  const std::vector<std::string> detail = identity_texts(stack_, unfetched, TAVRIN_IDENTITY_TEXT_VERIFICATION_DETAIL);
  ASSERT_EQ(detail.size(), 1u);
  EXPECT_EQ(detail[0], "bad identity info: the certificate could not be fetched");
}

}  // namespace
}  // namespace tavrin::test
