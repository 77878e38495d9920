// Event conversion seen through the callback: every byte of the delivered
// record (the arm its kind names, zero everywhere else), the texts its
// pointers reach, the message bytes, handles kept across forks and retired
// after the poll that reported an object's end, and the unclaimed count.
#include <gtest/gtest.h>

#include <functional>

#include "core/sdp/crypto.hpp"
#include "core/sdp/sdp_error.hpp"
#include "ffi/codec_numbers.hpp"
#include "poll_doubles.hpp"
#include "ua/documents/presence.hpp"

namespace tavrin::test {
namespace {

namespace me = engine::media_events;
namespace ae = ua::agent_events;

// The request has no body, so the expected call records that carry it show a null local and remote
// SDP. Its bytes double as the expected message: tests hand this same constant to expect_record,
// which compares text and length with what the callback was given.
constexpr std::string_view kInvite =
    "INVITE sip:bob@example.com SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK1\r\n"
    "From: <sip:alice@example.com>;tag=1\r\nTo: <sip:bob@example.com>\r\nCall-ID: c1\r\nCSeq: 1 INVITE\r\n"
    "Content-Length: 0\r\n\r\n";
// The header value "text/plain;charset=utf-8" is 24 bytes and the body "hello" is 5.
// MessagesResolveAndTransportEvents expects these two lengths, so a change to either here has to
// be made there too, and Content-Length must keep matching the body.
constexpr std::string_view kMessage =
    "MESSAGE sip:bob@example.com SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK2\r\n"
    "From: <sip:alice@example.com>;tag=2\r\nTo: <sip:bob@example.com>\r\nCall-ID: m1\r\nCSeq: 1 MESSAGE\r\n"
    "Content-Type: text/plain;charset=utf-8\r\nContent-Length: 5\r\n\r\nhello";
// A response rather than a request, so that response bytes are also seen to reach the callback. It
// stands in wherever an event carries an answer, even for call events, because the tests compare
// the bytes and not their meaning.
constexpr std::string_view kOk =
    "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK3\r\nFrom: <sip:a@example.com>;tag=3\r\n"
    "To: <sip:a@example.com>;tag=4\r\nCall-ID: r1\r\nCSeq: 1 REGISTER\r\nContent-Length: 0\r\n\r\n";

// Turns one of the constants above into the parsed form that the events carry. The parse result is
// dereferenced without a branch, so the text passed in has to be a well-formed message. The check
// is an EXPECT because a gtest ASSERT cannot be used in a function that returns a value.
sip::RawMessage message(std::string_view text) {
  std::vector<sip::HeaderField> fields;
  auto parsed = sip::RawMessage::parse_default(text, fields);
  EXPECT_TRUE(parsed.has_value());
  return *parsed;
}

util::Duration ms(uint64_t value) { return util::Duration::from_millis(value); }

// Tests queue events on the scripted engine_, set what agent_ should answer when asked about an
// object, and then poll once through deliver. The expected record starts from blank(kind) and gets
// just the members the event should fill, so a stray value elsewhere in the record counts as a
// failure.
class ConversionTest : public PollFixture {
 protected:
  void SetUp() override {
    PollFixture::SetUp();
    // This first poll uses up the start event and its record is thrown away. Without it the first
    // deliver of each test would return one record too many and the size checks would fail.
    poll_ok(0);  // "started"
    seen_.clear();
  }

  // Gives the handle that belongs to an internal id. An id that already has one gets the same
  // handle back, so a test may ask before or after the poll. Once the poll has retired an object's
  // handle this no longer works, since asking again would mint a new one.
  uint64_t account_handle(uint32_t id) { return *stack_->state().accounts.find_or_mint(id); }
  // Same rule as account_handle, for the subscription table.
  uint64_t subscription_handle(uint32_t id) { return *stack_->state().subscriptions.find_or_mint(id); }

  // Polls with the given text members and answers what was delivered.
  std::vector<SeenEvent> deliver(std::vector<size_t> text_offsets, uint64_t now_ms = 10) {
    // These are byte offsets of the text pointers inside the record. They must belong to the
    // payload arm of the kinds about to be delivered, as another arm has different members at the
    // same bytes.
    text_offsets_ = std::move(text_offsets);
    // Cleared before the poll, so the result holds the events of this poll alone and indexes start
    // at 0.
    seen_.clear();
    poll_ok(now_ms);
    // Reset so that a later poll made without deliver does not read another arm's bytes as text
    // pointers.
    text_offsets_.clear();
    // Returns a copy of the member, so a test can keep its list while the next deliver clears and
    // refills seen_.
    return seen_;
  }
};

// Compares a delivered record with the expected one as raw bytes, then the texts and the message
// separately. Pointer members count as bytes too: the expected records leave them null, and what
// they pointed at is checked through seen.texts, in the order of the offsets given to deliver.
void expect_record(const SeenEvent& seen, const tavrin_event_t& expected, const std::vector<std::string>& texts,
                   std::string_view message = {}) {
  // Works on a copy because callers reuse one expected record for several events and change a few
  // members between calls.
  tavrin_event_t want = expected;
  // The length is derived from the message argument, so callers never set it themselves. Leaving
  // the argument out means the event must carry no message, with length 0.
  want.message_len = message.size();
  const auto* got_bytes = reinterpret_cast<const unsigned char*>(&seen.record);
  const auto* want_bytes = reinterpret_cast<const unsigned char*>(&want);
  // Walks the whole struct, including padding and the bytes of the union that the current arm does
  // not use. Comparing member by member would miss values written into the wrong arm.
  for (size_t i = 0; i < sizeof want; ++i) {
    if (got_bytes[i] != want_bytes[i]) {
      // Prints the offset twice, from the start of the record and from the start of the payload,
      // because the second can be matched against the members of the arm. A difference in front of
      // the payload prints payload offset 0, so read the first number in that case.
      ADD_FAILURE() << "kind " << want.kind << ": first differing byte at offset " << i << " (payload offset "
                    << (i >= offsetof(tavrin_event_t, payload) ? i - offsetof(tavrin_event_t, payload) : 0)
                    << "): got " << int{got_bytes[i]} << ", want " << int{want_bytes[i]};
      // Stops at the first difference. One wrong integer often differs in several bytes, and the
      // rest would add noise without naming a new member.
      break;
    }
  }
  // A null pointer is expected as the text "<null>", which keeps it apart from a pointer to an
  // empty string.
  EXPECT_EQ(seen.texts, texts);
  EXPECT_EQ(seen.message, message);
}

// Offset of a text pointer in the call arm, counted as deliver expects it. The struct name is
// fixed here so that a member of another arm does not compile by mistake.
#define CALL_TEXT(member) TAVRIN_PAYLOAD_OFFSET(tavrin_call_event_t, member)

// The order here decides the order of the texts in a captured event. Expected lists follow it by
// position: index 6 is cause_text, which the call-ended check replaces by number, so inserting a
// member before it shifts that index.
const std::vector<size_t> kCallTexts = {CALL_TEXT(local_sdp),    CALL_TEXT(remote_sdp),       CALL_TEXT(from_uri),
                                        CALL_TEXT(from_display), CALL_TEXT(to_uri),           CALL_TEXT(call_id),
                                        CALL_TEXT(cause_text),   CALL_TEXT(asserted_uri),     CALL_TEXT(asserted_display),
                                        CALL_TEXT(diverted_from), CALL_TEXT(diversion_reason), CALL_TEXT(alert_info)};

// Builds a caller identity that fills nearly the whole call arm. Lists with more than one entry
// are there on purpose: the record has room for one, and the test shows which entry is taken and
// what is merely counted.
std::shared_ptr<const ua::CallerIdentity> presentation() {
  auto identity = std::make_shared<ua::CallerIdentity>();
  identity->from_uri = "sip:alice@example.com";
  identity->from_display = "Alice";
  identity->to_uri = "sip:bob@example.com";
  identity->call_id = "c1";
  identity->trusted = true;
  // No P-Asserted-Identity: the first Remote-Party-ID naming the caller is presented.
  identity->remote_party = {{{"sip:desk@example.com", "Desk"}, false, true, std::nullopt},
                            {{"sip:+15551230000@example.com", "A. Caller"}, true, true, std::nullopt}};
  identity->verstat = ua::Verstat::Passed;
  identity->privacy.id = true;
  identity->privacy.critical = true;
  // Two diversions give diversion_count 2, but the delivered address and reason come from the
  // first: 20 bytes of address and the 9 bytes of "no-answer". The "busy" entry must not show up
  // in the record.
  identity->diversions = {{{"sip:desk@example.com", ""}, "no-answer", 1, std::nullopt, std::nullopt},
                          {{"sip:x@example.com", ""}, "busy", std::nullopt, std::nullopt, std::nullopt}};
  // From the history the record takes the number of entries, here 3. The addresses, the indexes
  // and the 302 do not appear in the expected record.
  identity->history = {{{"sip:bob@example.com", ""}, "1", std::nullopt, std::nullopt, std::nullopt},
                       {{"sip:bob@192.0.2.4", ""}, "1.1", 302, std::nullopt, std::nullopt},
                       {{"sip:desk@example.com", ""}, "1.2", std::nullopt, std::nullopt, std::nullopt}};
  ua::CallerVerification verdict;
  verdict.outcome = ua::VerificationOutcome::Valid;
  verdict.attestation = ua::Attestation::B;
  identity->verification = verdict;
  identity->answer_mode = ua::AnswerModeField{ua::AnswerMode::Auto, "", true};
  identity->answer_after = ms(1500);
  identity->ring_source = ua::RingSource::Internal;
  // Two alert entries, of which the first is delivered, with a length of 23. The second must not
  // be joined to it.
  identity->alert_info = {"http://example.com/ring", "urn:alert:source:internal"};
  return identity;
}

// Follows two sibling calls, 5 and 6, through three events over two polls. One expected record is
// edited from step to step, so whatever is not touched between two checks is thereby claimed to
// stay the same.
TEST_F(ConversionTest, CallEventsCarryThePresentationAcrossForksAndRetireAtTheEnd) {
  // Maps a call id to the state number the agent reports when asked. Here 1 is expected to come
  // out as the incoming state for call 5.
  agent_->calls = {{5, 1}, {6, 1}};
  // The first number is the call and the second the account, which is why account_handle(2) and
  // call_handle(5) are expected below.
  engine_->agent(ae::IncomingCall{5, 2, message(kInvite), presentation()});
  // Queued before the poll, so both events are converted in one pass. The fork event brings no
  // identity of its own; the texts it is expected to carry must have been kept from the incoming
  // call just ahead of it.
  engine_->agent(ae::CallForked{5, 6});
  std::vector<SeenEvent> seen = deliver(kCallTexts);
  ASSERT_EQ(seen.size(), 2u);

  tavrin_event_t want = blank(TAVRIN_EVENT_KIND_INCOMING_CALL);
  want.account = account_handle(2);
  want.call = call_handle(5);
  // A reference into want, so each later write through call changes the record that is compared,
  // also after want.kind has moved on to the next event.
  tavrin_call_event_t& call = want.payload.call;
  call.state = TAVRIN_CALL_STATE_INCOMING;
  // Lengths count the bytes of the text without a terminator: 4 for the scheme, 5 for the name, 1
  // for the at sign and 11 for the host make 21.
  call.from_uri_len = 21;
  call.from_display_len = 5;
  call.to_uri_len = 19;
  call.call_id_len = 2;
  call.identity_trusted = 1;
  // The length of the second Remote-Party-ID entry. The first entry has its second flag unset, so
  // it is passed over; had it been taken, the length would be 20 instead of 28.
  call.asserted_uri_len = 28;
  call.asserted_display_len = 9;
  call.verstat = TAVRIN_VERSTAT_PASSED;
  // The two privacy flags set on the identity become bits of one mask.
  call.privacy = TAVRIN_PRIVACY_ID | TAVRIN_PRIVACY_CRITICAL;
  call.diverted_from_len = 20;
  call.diversion_reason_len = 9;
  call.diversion_count = 2;
  call.history_count = 3;
  call.answer_mode = TAVRIN_ANSWER_MODE_AUTO;
  call.answer_mode_required = 1;
  call.has_answer_after = 1;
  call.answer_after_ms = 1500;
  call.ring_source = TAVRIN_RING_SOURCE_INTERNAL;
  call.alert_info_len = 23;
  call.verification = TAVRIN_VERIFICATION_OUTCOME_VALID;
  call.attestation = TAVRIN_ATTESTATION_B;
  // One entry for each offset in kCallTexts, in that order. Both SDP texts are null because the
  // INVITE has no body, and the cause text is null because the call has not ended.
  const std::vector<std::string> texts = {"<null>", "<null>", "sip:alice@example.com", "Alice", "sip:bob@example.com",
                                          "c1", "<null>", "sip:+15551230000@example.com", "A. Caller",
                                          "sip:desk@example.com", "no-answer", "http://example.com/ring"};
  expect_record(seen[0], want, texts, kInvite);

  // The fork: the placed call's arm with the sibling as `other`, a handle
  // later events about the sibling carry too.
  want.kind = TAVRIN_EVENT_KIND_CALL_FORKED;
  // A fork event names no account, although the incoming call did.
  want.account = TAVRIN_HANDLE_NONE;
  call.other = call_handle(6);
  // Called without a message, so message_len must be 0 here even though the remembered
  // presentation is complete.
  expect_record(seen[1], want, texts);

  // The agent goes on reporting 4 for the sibling, the number that EveryOtherKindByteForByte
  // expects as the confirmed state. The terminated state expected below therefore has to come from
  // the event itself.
  agent_->calls[6] = 4;
  // Four reasons are squeezed into three members. Of the two Q.850 values the later code wins, so
  // 17 is expected and not 16. The later value has no text, and "Normal" from the first one stays.
  // The entry of the other protocol reaches neither the codes nor the text.
  engine_->agent(ae::CallEnded{6, ua::CallEndReason::RemoteHangup, sip::StatusCode{487}, std::nullopt,
                               message(kInvite),
                               {ua::ReasonValue::q850(16, "Normal"), ua::ReasonValue::sip(200, ""),
                                {ua::ReasonProtocol::Other, 5, "other", "preemption"}, ua::ReasonValue::q850(17, "")}});
  seen = deliver(kCallTexts);
  ASSERT_EQ(seen.size(), 1u);
  // The sibling must end under the very handle the fork announced. This has to be compared before
  // call.other is reset two lines further down.
  EXPECT_EQ(seen[0].record.call, call.other);
  want.kind = TAVRIN_EVENT_KIND_CALL_ENDED;
  call.other = TAVRIN_HANDLE_NONE;
  call.state = TAVRIN_CALL_STATE_TERMINATED;
  call.end_reason = TAVRIN_CALL_END_REASON_REMOTE_HANGUP;
  call.status_code = 487;
  call.cause_sip = 200;
  call.cause_q850 = 17;
  call.cause_text_len = 6;
  // Taken from the record instead of call_handle(6): the poll has already retired the handle, and
  // asking for it now would mint a different one.
  want.call = seen[0].record.call;
  std::vector<std::string> ended_texts = texts;
  // Position 6 is cause_text in kCallTexts. The other texts are unchanged, which shows that the
  // sibling carries the presentation that was given for call 5.
  ended_texts[6] = "Normal";
  expect_record(seen[0], want, ended_texts, kInvite);
  // Its handle is stale now, and its presentation gone; the placed call lives on.
  EXPECT_FALSE(stack_->state().calls.resolve(want.call).has_value());
  // Presentations are stored by internal call id. An entry left behind would be kept after its
  // call has gone.
  EXPECT_EQ(stack_->state().poll.presentations.count(6), 0u);
  EXPECT_TRUE(stack_->state().calls.resolve(call_handle(5)).has_value());
}

TEST_F(ConversionTest, RegistrationEvents) {
  // Maps an account id to the agent's registration state: 2, 5 and 4 are expected as registered,
  // retrying and unverified. Account 9 is left out on purpose.
  agent_->registrations = {{1, 2}, {2, 5}, {3, 4}};
  engine_->agent(ae::Registered{1, ms(3600000), ms(3000000), message(kOk)});
  // A failure without a message: the status 403 and the retry delay are delivered, while the
  // message must be empty.
  engine_->agent(ae::RegistrationFailed{2, ua::RegistrationFailure::BadCredentials, sip::StatusCode{403}, ms(30000),
                                        std::nullopt});
  engine_->agent(ae::Unverified{3});
  engine_->agent(ae::Registering{9});  // no registration record: state 0
  std::vector<SeenEvent> seen = deliver({});
  // An ASSERT, because the checks below index the list and must not run on a short one.
  ASSERT_EQ(seen.size(), 4u);

  tavrin_event_t want = blank(TAVRIN_EVENT_KIND_REGISTRATION_CHANGED);
  want.account = account_handle(1);
  want.payload.registration.state = TAVRIN_REGISTRATION_STATE_REGISTERED;
  want.payload.registration.failure = 0;
  want.payload.registration.status_code = 0;
  want.payload.registration.expires_ms = 3600000;
  want.payload.registration.refresh_in_ms = 3000000;
  want.payload.registration.retry_in_ms = 0;
  expect_record(seen[0], want, {}, kOk);
  // The same expected record is carried over, so members the previous event filled are put back to
  // 0 by hand. If the conversion let the 3600000 of the first account leak into this record, the
  // comparison would fail.
  want.account = account_handle(2);
  want.payload.registration.state = TAVRIN_REGISTRATION_STATE_RETRYING;
  want.payload.registration.failure = TAVRIN_REGISTRATION_FAILURE_BAD_CREDENTIALS;
  want.payload.registration.status_code = 403;
  want.payload.registration.expires_ms = 0;
  want.payload.registration.refresh_in_ms = 0;
  want.payload.registration.retry_in_ms = 30000;
  expect_record(seen[1], want, {});
  want.account = account_handle(3);
  want.payload.registration.state = TAVRIN_REGISTRATION_STATE_UNVERIFIED;
  want.payload.registration.failure = 0;
  want.payload.registration.status_code = 0;
  want.payload.registration.expires_ms = 0;
  want.payload.registration.refresh_in_ms = 0;
  want.payload.registration.retry_in_ms = 0;
  expect_record(seen[2], want, {});
  // With no record for the account the event is still delivered, under a handle of its own and
  // with state none.
  want.account = account_handle(9);
  want.payload.registration.state = TAVRIN_REGISTRATION_STATE_NONE;
  want.payload.registration.failure = 0;
  want.payload.registration.status_code = 0;
  want.payload.registration.expires_ms = 0;
  want.payload.registration.refresh_in_ms = 0;
  want.payload.registration.retry_in_ms = 0;
  expect_record(seen[3], want, {});
}

// A stream without SRTP, and one still waiting for its DTLS-SRTP keys, name
// no suite: the "none" interface value, not the internal 255 plus one.
TEST_F(ConversionTest, MediaKeyingWithoutARunningSuite) {
  // One stream as the engine describes it, and the key exchange the host should read for it. The
  // remaining expected values are the same for both rows and sit in the loop.
  struct Row {
    const char* name;
    engine::StreamEncryption entry;
    uint32_t key_exchange;
  };
  // Both rows have 255 as their suite number, so they differ in how the keys are agreed. The
  // second one still names its key exchange, although no keys are running yet.
  const Row rows[] = {
      {"plain RTP", {"audio", 255, 2, false, false, false}, TAVRIN_KEY_EXCHANGE_NONE},
      {"DTLS-SRTP awaiting keys", {"audio", 255, 1, false, false, true}, TAVRIN_KEY_EXCHANGE_DTLS_SRTP},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The start event says nothing about encryption. The conversion has to look it up in what the
    // engine reports for the call, so this must be set before the poll.
    engine_->encryption = {row.entry};
    engine_->media(3, me::Started{media::CodecKind::Pcmu, engine::MediaDirection::SendRecv});
    std::vector<SeenEvent> seen = deliver({});
    ASSERT_EQ(seen.size(), 1u);
    // The encrypted and authenticated flags are left at 0, so a stream that is merely waiting for
    // its keys must not be reported as protected.
    tavrin_event_t want = blank(TAVRIN_EVENT_KIND_MEDIA_STARTED);
    want.call = call_handle(3);
    want.payload.media.codec = TAVRIN_CODEC_PCMU;
    want.payload.media.direction = TAVRIN_DIRECTION_SENDRECV;
    want.payload.media.suite = TAVRIN_SRTP_SUITE_NONE;
    want.payload.media.key_exchange = row.key_exchange;
    expect_record(seen[0], want, {});
  }
}

// Queues five media events for one call and checks them in the order they were queued. Each
// expected record starts from a fresh blank, so the keying of the first event must not spill into
// the stall or the digit that follow.
TEST_F(ConversionTest, MediaEventsAndTheirKeying) {
  engine_->encryption = {{"audio", 6, 1, true, true, false}};  // AEAD_AES_256_GCM by DTLS-SRTP
  // The statistics are handed over with the final event. The codec is the one value from them that
  // is also written into the record itself; the counters are reached through a pointer.
  engine::StreamStatistics statistics;
  statistics.codec = media::CodecKind::G729;
  statistics.packets_sent = 321;
  statistics.quality.received = 300;
  engine_->media(3, me::Started{media::CodecKind::Opus, engine::MediaDirection::RecvOnly});
  engine_->media(3, me::Stalled{ms(10500)});
  // The source decides the event kind: an in-band digit is delivered as its own kind, while the
  // Info digit in EveryOtherKindByteForByte arrives as the general digit kind.
  engine_->media(3, me::DigitReceived{'#', 11, ms(250), engine::DigitSource::InBand});
  engine_->media(3, me::Secured{sdp::CryptoSuite::AeadAes256Gcm, true});
  engine_->media(3, me::Ended{statistics});
  std::vector<SeenEvent> seen = deliver({});
  ASSERT_EQ(seen.size(), 5u);
  uint64_t call = call_handle(3);

  tavrin_event_t want = blank(TAVRIN_EVENT_KIND_MEDIA_STARTED);
  want.call = call;
  tavrin_media_event_t& media = want.payload.media;
  media.codec = TAVRIN_CODEC_OPUS;
  media.direction = TAVRIN_DIRECTION_RECVONLY;
  media.suite = TAVRIN_SRTP_SUITE_AEAD_AES_256_GCM;
  media.key_exchange = TAVRIN_KEY_EXCHANGE_DTLS_SRTP;
  // These two flags and the suite come from the engine's stream entry, not from the start event.
  media.encrypted = 1;
  media.authenticated = 1;
  expect_record(seen[0], want, {});

  want = blank(TAVRIN_EVENT_KIND_MEDIA_STALLED);
  want.call = call;
  want.payload.media.silent_for_ms = 10500;
  expect_record(seen[1], want, {});

  want = blank(TAVRIN_EVENT_KIND_IN_BAND_DIGIT);
  want.call = call;
  want.payload.media.digit = '#';
  want.payload.media.event_code = 11;
  want.payload.media.held_ms = 250;
  want.payload.media.source = TAVRIN_DIGIT_SOURCE_IN_BAND;
  expect_record(seen[2], want, {});

  want = blank(TAVRIN_EVENT_KIND_MEDIA_SECURED);
  want.call = call;
  // Here the suite comes from the event, whose second value becomes the authenticated flag. The
  // exchange and the encrypted flag are expected although the event does not spell them out.
  want.payload.media.suite = TAVRIN_SRTP_SUITE_AEAD_AES_256_GCM;
  want.payload.media.key_exchange = TAVRIN_KEY_EXCHANGE_DTLS_SRTP;
  want.payload.media.encrypted = 1;
  want.payload.media.authenticated = 1;
  expect_record(seen[3], want, {});

  // Kind 17 points at a statistics record the entry owned while the
  // callback ran; compare the rest with that pointer taken out.
  EXPECT_NE(seen[4].record.payload.media.statistics, nullptr);
  want = blank(TAVRIN_EVENT_KIND_MEDIA_STATISTICS);
  want.call = call;
  want.payload.media.codec = TAVRIN_CODEC_G729;
  // Edits a copy, since the address of the statistics record differs from run to run and could
  // never match an expected value.
  SeenEvent ended = seen[4];
  ended.record.payload.media.statistics = nullptr;
  expect_record(ended, want, {});
}

// The statistics are owned by the poll and are read while the callback runs, as the pointer is not
// meant to be followed afterwards. The test therefore hooks into the callback instead of looking
// at the captured record.
TEST_F(ConversionTest, MediaStatisticsRecordIsReadableInTheCallback) {
  engine::StreamStatistics statistics;
  statistics.packets_sent = 321;
  engine_->media(3, me::Ended{statistics});
  uint64_t packets_sent = 0;
  // A failed ASSERT here leaves just the lambda. packets_sent then keeps its 0, so the check after
  // the poll fails as well, as it does when the callback is never reached.
  during_callback_ = [&](const tavrin_event_t& event) {
    ASSERT_NE(event.payload.media.statistics, nullptr);
    packets_sent = event.payload.media.statistics->packets_sent;
    // The record states its own size, which lets the host tell how much of it may be read.
    EXPECT_EQ(event.payload.media.statistics->size, sizeof(tavrin_stream_stats_t));
  };
  deliver({});
  EXPECT_EQ(packets_sent, 321u);
}

TEST_F(ConversionTest, MediaFailuresProgressAndText) {
  engine::EngineError no_codec{engine::EngineErrorKind::Description, "stream 0 settled on no codec"};
  // The description detail turns this failure into the "no common codec" fault. The error kind
  // alone would not say which description problem it was.
  no_codec.description = sdp::SdpErrorKind::NoCodec;
  engine::EngineError agent{engine::EngineErrorKind::Signalling, "no such call"};
  engine_->media(4, me::Failed{no_codec});
  // The recording error has its own fault and its own event kind, and 61000 is how much was
  // recorded before it stopped. The signalling error queued next has no closer match and falls to
  // the "other" fault.
  engine_->media(4, me::RecordingStopped{{engine::EngineErrorKind::RecordingRate, "the rate changed"}, ms(61000)});
  engine_->media(4, me::Failed{agent});
  std::vector<SeenEvent> seen = deliver({TAVRIN_PAYLOAD_OFFSET(tavrin_media_event_t, reason)});
  ASSERT_EQ(seen.size(), 3u);
  tavrin_event_t want = blank(TAVRIN_EVENT_KIND_MEDIA_FAILED);
  want.call = call_handle(4);
  want.payload.media.fault = TAVRIN_MEDIA_FAULT_NO_COMMON_CODEC;
  want.payload.media.reason_len = 28;
  expect_record(seen[0], want, {"stream 0 settled on no codec"});
  want.kind = TAVRIN_EVENT_KIND_RECORDING_STOPPED;
  want.payload.media.fault = TAVRIN_MEDIA_FAULT_RECORDING;
  want.payload.media.reason_len = 16;
  want.payload.media.recorded_ms = 61000;
  expect_record(seen[1], want, {"the rate changed"});
  want.kind = TAVRIN_EVENT_KIND_MEDIA_FAILED;
  want.payload.media.fault = TAVRIN_MEDIA_FAULT_OTHER;
  want.payload.media.reason_len = 12;
  // Put back to 0 because the record was last used for the stopped recording, and a plain failure
  // has no recorded length.
  want.payload.media.recorded_ms = 0;
  expect_record(seen[2], want, {"no such call"});

  // The frequencies are fractions and the record holds whole hertz, rounded to the nearest: 913.6
  // gives 914, 1370.4 gives 1370 and 1776.7 gives 1777. Cutting off the fraction would give 913
  // and 1776, so the values test both directions.
  engine_->media(4, me::Progress{engine::progress::SpecialInformation{
                        {913.6f, 1370.4f, 1776.7f}, {ms(274), ms(274), ms(380)}, ms(2100)}});
  // The numbers agree with each other: 400 ms of silence and 2800 ms of greeting make the 3200 ms
  // at which the verdict falls.
  engine_->media(4, me::Progress{engine::progress::AnsweredBy{engine::AmdVerdict::Machine,
                                                              engine::AmdReason::LongGreeting, ms(3200), ms(400),
                                                              ms(2800), 9}});
  seen = deliver({});
  ASSERT_EQ(seen.size(), 2u);
  want = blank(TAVRIN_EVENT_KIND_PROGRESS_DETECTED);
  want.call = call_handle(4);
  tavrin_progress_event_t& sit = want.payload.progress;
  sit.what = TAVRIN_PROGRESS_KIND_SPECIAL_INFORMATION;
  sit.tone = 6;
  sit.at_ms = 2100;
  sit.sit_hz_1 = 914;
  sit.sit_hz_2 = 1370;
  sit.sit_hz_3 = 1777;
  sit.sit_ms_1 = 274;
  sit.sit_ms_2 = 274;
  sit.sit_ms_3 = 380;
  expect_record(seen[0], want, {});
  // A fresh blank, so the three tone frequencies and lengths of the previous event must be gone
  // from this one, though both use the same payload arm.
  want = blank(TAVRIN_EVENT_KIND_PROGRESS_DETECTED);
  want.call = call_handle(4);
  tavrin_progress_event_t& amd = want.payload.progress;
  amd.what = TAVRIN_PROGRESS_KIND_ANSWERED_BY;
  amd.verdict = 2;
  amd.reason = 3;
  amd.at_ms = 3200;
  amd.initial_silence_ms = 400;
  amd.greeting_ms = 2800;
  amd.words = 9;
  expect_record(seen[1], want, {});

  // The three escaped bytes are one replacement character in UTF-8. The text is 5 characters but 1
  // + 3 + 3 = 7 bytes, and text_len counts bytes. The 1 is the number expected in the missing
  // member.
  engine_->media(4, me::TextReceived{"h\xEF\xBF\xBDllo", 1});
  seen = deliver({TAVRIN_PAYLOAD_OFFSET(tavrin_text_event_t, text)});
  want = blank(TAVRIN_EVENT_KIND_TEXT_RECEIVED);
  want.call = call_handle(4);
  want.payload.text.text_len = 7;
  want.payload.text.missing = 1;
  // Uses at(), which throws on an empty list, so no size check is needed in front of it.
  expect_record(seen.at(0), want, {"h\xEF\xBF\xBDllo"});
}

TEST_F(ConversionTest, ChallengeTokenAndLocateTexts) {
  // The realms are joined with a newline between them, giving 9 + 1 + 9 = 19 bytes.
  engine_->agent(ae::ChallengeDeclined{1, address("203.0.113.5:5061"), {"a.example", "b.example"},
                                       ua::ChallengeRefusal::NotTheAccountsRealm});
  // An IPv6 server is written with brackets in front of the port, 18 bytes in all. The empty list
  // of realms must become a null pointer with length 0, not an empty string.
  engine_->agent(ae::ChallengeDeclined{1, address("[2001:db8::1]:5060"), {}, ua::ChallengeRefusal::NotTheAccountsServer});
  const std::vector<size_t> challenge = {TAVRIN_PAYLOAD_OFFSET(tavrin_challenge_event_t, server),
                                         TAVRIN_PAYLOAD_OFFSET(tavrin_challenge_event_t, realms)};
  std::vector<SeenEvent> seen = deliver(challenge);
  ASSERT_EQ(seen.size(), 2u);
  tavrin_event_t want = blank(TAVRIN_EVENT_KIND_CHALLENGE_DECLINED);
  want.account = account_handle(1);
  want.payload.challenge.refusal = 2;
  want.payload.challenge.server_len = 16;
  want.payload.challenge.realms_len = 19;
  expect_record(seen[0], want, {"203.0.113.5:5061", "a.example\nb.example"});
  want.payload.challenge.refusal = 1;
  want.payload.challenge.server_len = 18;
  want.payload.challenge.realms_len = 0;
  expect_record(seen[1], want, {"[2001:db8::1]:5060", "<null>"});

  auth::BearerChallenge bearer;
  bearer.realm = std::make_shared<const std::string>("sso");
  // A known error code gets a number, 2 here, and is also passed on as text.
  bearer.error = auth::BearerError::from_code("invalid_token");
  bearer.proxy = true;
  engine_->agent(ae::TokenRequired{1, address("192.0.2.7:5060"), bearer});
  // An unknown code gets the number 5, and its text "too_old" is still delivered, so the host can
  // see what the server sent. The same bearer object is reused for both events, and the first
  // record must not pick up these later changes.
  bearer.error = auth::BearerError::from_code("too_old");
  bearer.proxy = false;
  bearer.scope = std::make_shared<const std::string>("sip");
  engine_->agent(ae::TokenRequired{1, address("192.0.2.7:5060"), bearer});
  const std::vector<size_t> token = {
      TAVRIN_PAYLOAD_OFFSET(tavrin_token_event_t, server), TAVRIN_PAYLOAD_OFFSET(tavrin_token_event_t, realm),
      TAVRIN_PAYLOAD_OFFSET(tavrin_token_event_t, scope), TAVRIN_PAYLOAD_OFFSET(tavrin_token_event_t, authz_server),
      TAVRIN_PAYLOAD_OFFSET(tavrin_token_event_t, error_code)};
  seen = deliver(token);
  ASSERT_EQ(seen.size(), 2u);
  want = blank(TAVRIN_EVENT_KIND_TOKEN_REQUIRED);
  want.account = account_handle(1);
  tavrin_token_event_t& t = want.payload.token;
  t.error = 2;
  t.proxy = TAVRIN_TOGGLE_ON;
  t.server_len = 14;
  t.realm_len = 3;
  t.error_code_len = 13;
  expect_record(seen[0], want, {"192.0.2.7:5060", "sso", "<null>", "<null>", "invalid_token"});
  // The server and realm lengths are kept from the first check, and just what changed is set: the
  // error, the proxy toggle, the new scope and the shorter code.
  t.error = 5;
  t.proxy = TAVRIN_TOGGLE_OFF;
  t.scope_len = 3;
  t.error_code_len = 7;
  expect_record(seen[1], want, {"192.0.2.7:5060", "sso", "sip", "<null>", "too_old"});

  // The two targets are joined with a comma: 14 + 1 + 14 = 29 bytes. Address records and lookup
  // names share one payload arm, so each of the two events leaves the other's text null.
  engine_->agent(ae::Located{7, {address("192.0.2.1:5060"), address("192.0.2.2:5080")}});
  engine_->agent(ae::LookupWanted{7, {"_sip._udp.example.com", ua::RecordType::Srv}});
  const std::vector<size_t> locate = {TAVRIN_PAYLOAD_OFFSET(tavrin_locate_event_t, name),
                                      TAVRIN_PAYLOAD_OFFSET(tavrin_locate_event_t, targets)};
  seen = deliver(locate);
  ASSERT_EQ(seen.size(), 2u);
  want = blank(TAVRIN_EVENT_KIND_LOCATED);
  want.account = account_handle(7);
  want.payload.locate.targets_len = 29;
  expect_record(seen[0], want, {"<null>", "192.0.2.1:5060,192.0.2.2:5080"});
  want = blank(TAVRIN_EVENT_KIND_LOOKUP_WANTED);
  want.account = account_handle(7);
  want.payload.locate.record = TAVRIN_DNS_RECORD_TYPE_SRV;
  want.payload.locate.name_len = 21;
  expect_record(seen[1], want, {"_sip._udp.example.com", "<null>"});
}

TEST_F(ConversionTest, MessagesResolveAndTransportEvents) {
  // No account is known for this message, so just the call is expected. The 12 is an id the test
  // has not used before, and its handle is minted while the event is converted.
  engine_->agent(ae::MessageReceived{std::nullopt, 12, message(kMessage)});
  const std::vector<size_t> texts = {TAVRIN_PAYLOAD_OFFSET(tavrin_message_event_t, content_type),
                                     TAVRIN_PAYLOAD_OFFSET(tavrin_message_event_t, body),
                                     TAVRIN_PAYLOAD_OFFSET(tavrin_message_event_t, message_account)};
  std::vector<SeenEvent> seen = deliver(texts);
  ASSERT_EQ(seen.size(), 1u);
  tavrin_event_t want = blank(TAVRIN_EVENT_KIND_MESSAGE_RECEIVED);
  want.call = call_handle(12);
  want.payload.message.content_type_len = 24;
  want.payload.message.body_len = 5;
  expect_record(seen[0], want, {"text/plain;charset=utf-8", "hello", "<null>"}, kMessage);

  // Two sends complete in one poll: both deliver, both handles go stale.
  engine_->agent(ae::MessageSent{1, sip::StatusCode{202}, std::nullopt});
  engine_->agent(ae::MessageSent{2, sip::StatusCode{408}, std::nullopt});
  seen = deliver({});
  ASSERT_EQ(seen.size(), 2u);
  // The handles in these records are stale by now, so a byte comparison is not possible: asking
  // the table for the id would mint a different handle. The kind and the failed lookup are checked
  // instead.
  for (const SeenEvent& sent : seen) {
    EXPECT_EQ(sent.record.kind, TAVRIN_EVENT_KIND_MESSAGE_SENT);
    EXPECT_FALSE(stack_->state().message_sends.resolve(sent.record.payload.message.message).has_value());
  }
  EXPECT_EQ(seen[1].record.payload.message.status_code, 408u);

  // The two numbers together identify one dialog. The IPv6 host is written in brackets and
  // shortened, 13 bytes, with the port in a member of its own.
  engine_->agent(ae::ResolveNeeded{{3, 9}, sip::Host::ipv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
                                   5061, sip::TransportProtocol::Tls});
  // No port and no protocol are given, and both must be delivered as 0.
  engine_->agent(ae::ResolveNeeded{{3, 9}, sip::Host::from_name("proxy.example.com"), std::nullopt, std::nullopt});
  seen = deliver({TAVRIN_PAYLOAD_OFFSET(tavrin_resolve_event_t, host)});
  ASSERT_EQ(seen.size(), 2u);
  want = blank(TAVRIN_EVENT_KIND_RESOLVE_NEEDED);
  // Finds the handle the poll minted for this pair. It is not retired by the event, which is why
  // it can be looked up afterwards and why the second event can repeat it.
  want.payload.resolve.dialog = *stack_->state().resolve_dialogs.find_or_mint_pair(3, 9);
  want.payload.resolve.host_len = 13;
  want.payload.resolve.port = 5061;
  want.payload.resolve.protocol = TAVRIN_TRANSPORT_TLS;
  expect_record(seen[0], want, {"[2001:db8::1]"});
  want.payload.resolve.host_len = 17;
  want.payload.resolve.port = 0;
  want.payload.resolve.protocol = 0;
  expect_record(seen[1], want, {"proxy.example.com"});  // the same dialog keeps its handle

  // The protocol of a failed transport is looked up by its number in the poll state. Transport 5
  // gets no entry, so its protocol is expected as 0.
  stack_->state().poll.transport_protocols[4] = TAVRIN_TRANSPORT_TCP;
  // The recorded failure for transport 5 has number 1 and is delivered as error 2, with its text
  // passed on. Transport 4 has no recorded failure, and the conversion must then report error 4
  // with the fixed keep-alive text.
  agent_->flow_failures[5] = {1, "connection reset"};
  engine_->agent(ae::FlowFailed{4});
  engine_->agent(ae::FlowFailed{5});
  seen = deliver({TAVRIN_PAYLOAD_OFFSET(tavrin_transport_failed_event_t, detail)});
  ASSERT_EQ(seen.size(), 2u);
  want = blank(TAVRIN_EVENT_KIND_TRANSPORT_FAILED);
  // The transport is the plain number from the event, not a minted handle.
  want.payload.transport_failed.transport = 4;
  want.payload.transport_failed.protocol = TAVRIN_TRANSPORT_TCP;
  want.payload.transport_failed.error = 4;
  want.payload.transport_failed.tls = 0;
  want.payload.transport_failed.detail = nullptr;
  want.payload.transport_failed.detail_len = 74;
  expect_record(seen[0], want, {"no answer to a keep-alive ping within ten seconds (RFC 5626 section 4.4.1)"});
  want.payload.transport_failed.transport = 5;
  want.payload.transport_failed.protocol = 0;
  want.payload.transport_failed.error = 2;
  want.payload.transport_failed.tls = 0;
  want.payload.transport_failed.detail = nullptr;
  want.payload.transport_failed.detail_len = 16;
  expect_record(seen[1], want, {"connection reset"});

  engine_->agent(ae::TransportWanted{sip::TransportProtocol::Tcp, address("192.0.2.9:5060"), 1400, 1300});
  seen = deliver({TAVRIN_PAYLOAD_OFFSET(tavrin_transport_wanted_event_t, destination)});
  want = blank(TAVRIN_EVENT_KIND_TRANSPORT_WANTED);
  want.payload.transport_wanted.protocol = TAVRIN_TRANSPORT_TCP;
  want.payload.transport_wanted.destination = nullptr;
  want.payload.transport_wanted.destination_len = 14;
  // The two sizes are passed on as they are: a request of 1400 bytes against a limit of 1300.
  want.payload.transport_wanted.request_bytes = 1400;
  want.payload.transport_wanted.limit_bytes = 1300;
  expect_record(seen.at(0), want, {"192.0.2.9:5060"});
}

TEST_F(ConversionTest, SubscriptionsDocumentsAndRecovery) {
  // Maps a subscription id to the agent's state, with 2 expected as active and 1 as pending.
  agent_->subscriptions = {{1, 2}, {2, 1}};
  // The conference event says which subscription changed and how, while the version and the number
  // of users are read from this object of the agent. Four default users are enough, as they are
  // merely counted.
  agent_->conference.emplace();
  agent_->conference->version = 7;
  agent_->conference->users.resize(4);
  engine_->agent(ae::SubscriptionForked{1, 2});
  // The agent still reports this subscription as active, but the end comes with a retry delay. The
  // record must therefore say retrying, with the 5000 ms passed on.
  engine_->agent(ae::SubscriptionEnded{1, ua::SubscriptionEnd::Timeout, std::nullopt, ms(5000), std::nullopt});
  engine_->agent(ae::ConferenceChanged{1, ua::ConferenceUpdate::Stale});
  std::vector<SeenEvent> seen = deliver({});
  ASSERT_EQ(seen.size(), 3u);
  tavrin_event_t want = blank(TAVRIN_EVENT_KIND_SUBSCRIPTION_CHANGED);
  want.payload.subscription.subscription = subscription_handle(2);
  want.payload.subscription.state = TAVRIN_SUBSCRIPTION_STATE_PENDING;
  want.payload.subscription.forked_from = subscription_handle(1);
  expect_record(seen[0], want, {});
  want = blank(TAVRIN_EVENT_KIND_SUBSCRIPTION_CHANGED);
  // Looked up after the poll and still equal to the delivered handle, so an end that will be
  // retried must not retire the subscription. The conference event behind it relies on the same
  // handle.
  want.payload.subscription.subscription = subscription_handle(1);
  want.payload.subscription.state = TAVRIN_SUBSCRIPTION_STATE_RETRYING;
  want.payload.subscription.reason = 4;
  want.payload.subscription.retry_in_ms = 5000;
  expect_record(seen[1], want, {});
  want = blank(TAVRIN_EVENT_KIND_CONFERENCE_CHANGED);
  want.payload.conference.subscription = subscription_handle(1);
  want.payload.conference.update = 0;
  want.payload.conference.version = 7;
  want.payload.conference.users = 4;
  expect_record(seen[2], want, {});

  auto presence = std::make_shared<ua::Presence>("sip:carol@example.com");
  ua::Tuple closed("t1", ua::Basic::Closed);
  // The note hangs on the tuple and not on the person, and it is what the record carries as its
  // single note.
  closed.notes.emplace_back("in a meeting");
  presence->tuples.push_back(closed);
  // An activity that has no number of its own. The record is expected to show 6 for it, and the
  // word "sleeping" is not delivered.
  presence->person = ua::Person{"p", {{ua::Activity::Kind::Unlisted, "sleeping"}}};
  engine_->agent(ae::PresenceChanged{1, presence});
  seen = deliver({TAVRIN_PAYLOAD_OFFSET(tavrin_presence_event_t, entity),
                  TAVRIN_PAYLOAD_OFFSET(tavrin_presence_event_t, note)});
  want = blank(TAVRIN_EVENT_KIND_PRESENCE_CHANGED);
  tavrin_presence_event_t& watched = want.payload.presence;
  watched.kind = TAVRIN_PRESENCE_KIND_WATCHED;
  watched.subscription = subscription_handle(1);
  watched.basic = 2;
  watched.activity = 6;
  watched.entity_len = 21;
  watched.note_len = 12;
  expect_record(seen.at(0), want, {"sip:carol@example.com", "in a meeting"});

  // Suspending has no event kind for the host, so it adds to the unclaimed count. Running is
  // turned into the recovered outcome, the first of the two records checked below.
  engine_->agent(ae::Lifecycle{ua::LifecycleState::Suspending, std::nullopt, std::nullopt});
  engine_->agent(ae::Lifecycle{ua::LifecycleState::Running, std::nullopt, std::nullopt});
  // The count is 2 to the power of 40, too large for the 32-bit member. It must stop at
  // UINT32_MAX; cutting it to its low 32 bits would give 0 and read as nothing left to verify.
  engine_->agent(ae::RecoveryGaveUp{ua::RecoveryRung::WantAddress, ua::RecoveryFailure::Unresolved, uint64_t{1} << 40});
  engine_->agent(ae::DtmfReceived{1, '5', 120});
  text_offsets_.clear();
  seen_.clear();
  // Polls directly instead of through deliver, because the result with the unclaimed count is
  // needed and deliver does not return it. That is why the offsets and the captured events are
  // cleared by hand, and the time is moved past deliver's 10.
  tavrin_poll_result_t result = poll_ok(20);
  EXPECT_EQ(result.events_unclaimed, 2u);  // the suspension and the received DTMF
  ASSERT_EQ(seen_.size(), 2u);
  want = blank(TAVRIN_EVENT_KIND_RECOVERY);
  want.payload.recovery.state = TAVRIN_RECOVERY_OUTCOME_RECOVERED;
  want.payload.recovery.rung = 0;
  want.payload.recovery.reason = 0;
  want.payload.recovery.unverified = 0;
  expect_record(seen_[0], want, {});
  want.payload.recovery.state = TAVRIN_RECOVERY_OUTCOME_GAVE_UP;
  want.payload.recovery.rung = TAVRIN_RECOVERY_RUNG_WANT_ADDRESS;
  want.payload.recovery.reason = 3;
  want.payload.recovery.unverified = UINT32_MAX;
  expect_record(seen_[1], want, {});
}

// Farewell packets do not come through the callback. The poll moves them from the engine into a
// queue, which the test empties by hand.
TEST_F(ConversionTest, FarewellsGoToTheFarewellQueueWithTheirCallsHandles) {
  // This list and the one for single streams end up in the same queue, this one first. Stream
  // numbers go up by one on the way: 0 is expected as 1, and 2 as 3.
  engine_->farewells.push_back({8, 0, {0x81, 0xCB}, address("192.0.2.4:4001")});
  engine_->stream_farewells.push_back({8, 2, {0x81, 0xCB, 0}, address("192.0.2.4:4003")});
  deliver({});
  ffi::FarewellQueue& farewells = stack_->state().poll.farewells;
  ASSERT_EQ(farewells.size(), 2u);
  std::optional<ffi::FarewellEntry> first = farewells.pop();
  EXPECT_EQ(first->call, call_handle(8));
  EXPECT_EQ(first->stream, 1u);
  EXPECT_EQ(first->destination, address("192.0.2.4:4001"));
  EXPECT_EQ(farewells.pop()->stream, 3u);

  // The queue is empty again at this point, after two pops. 257 entries are one more than it
  // holds, so exactly one must be dropped.
  for (int i = 0; i < 257; ++i) {
    farewells.push({{uint8_t(i)}, address("192.0.2.4:4001"), 0, 1});
  }
  EXPECT_EQ(farewells.size(), 256u);
  EXPECT_EQ(farewells.dropped(), 1u);
  // The oldest entry gives way: the packet with 0 is gone and the one with 1 is now in front. The
  // last value, 256, wraps to 0 in a byte, but that packet sits at the back.
  EXPECT_EQ(farewells.pop()->packet, std::vector<uint8_t>{1});
}

}  // namespace
}  // namespace tavrin::test

namespace tavrin::test {
namespace {

// One event per poll, its record compared byte for byte.
struct KindCase {
  // Shown by the trace when a check fails, which tells apart the rows that share one event kind.
  const char* name;
  // Runs just before the row's poll, not when the table is built, so it may also prepare state
  // such as a handle.
  std::function<void(ScriptedEngine&)> push;
  // Offsets of the text pointers to read for this row. The list of texts must have the same length
  // and order.
  std::vector<size_t> text_offsets;
  std::function<void(tavrin_event_t&)> fill;  // the expected record beyond size, stack and kind
  uint32_t kind;
  std::vector<std::string> texts;
  // Views one of the constant messages at the top, or stays empty for an event that carries none.
  std::string_view message;
};

// One offset macro for each payload arm used in the table, for the same reason as CALL_TEXT.
#define TRANSFER_TEXT(member) TAVRIN_PAYLOAD_OFFSET(tavrin_transfer_event_t, member)
#define REFERRAL_TEXT(member) TAVRIN_PAYLOAD_OFFSET(tavrin_referral_event_t, member)
#define VERIFY_TEXT(member) TAVRIN_PAYLOAD_OFFSET(tavrin_verification_event_t, member)
#define MESSAGE_TEXT(member) TAVRIN_PAYLOAD_OFFSET(tavrin_message_event_t, member)

// Runs one table of events through the same fixture, one poll after another, without resetting the
// stack between rows. Call 1 and subscription 3 must therefore survive each row, since the handles
// taken at the start are expected again to the end.
TEST_F(ConversionTest, EveryOtherKindByteForByte) {
  // Fixed for the whole table: the agent reports 4 for call 1, and rows that show a call state
  // expect confirmed because of it.
  agent_->calls = {{1, 4}};
  agent_->subscriptions = {{3, 2}};
  // Minted before the first poll. The conversion must find these handles again instead of minting
  // others.
  uint64_t call = call_handle(1);
  uint64_t account = account_handle(2);
  uint64_t subscription = subscription_handle(3);
  // A failed verification with nearly all of its members set. The two identity texts are left out,
  // so the verdict row also shows null pointers between filled ones.
  ua::CallerVerification verdict;
  verdict.outcome = ua::VerificationOutcome::Invalid;
  verdict.failure = ua::VerificationFailure::Stale;
  verdict.attestation = ua::Attestation::C;
  verdict.response = 403;
  verdict.refused = true;
  verdict.certificate_url = "https://cert.example/c.pem";
  verdict.detail = "iat too old";
  const std::vector<size_t> verify = {VERIFY_TEXT(certificate_url), VERIFY_TEXT(orig), VERIFY_TEXT(origid),
                                      VERIFY_TEXT(detail)};

  // Written by a row's push and read by its fill through references. This works because the loop
  // pushes, polls and then fills, in that order.
  tavrin_handle_t announced = TAVRIN_HANDLE_NONE;
  const KindCase cases[] = {
      {"session changed", [](ScriptedEngine& e) { e.agent(ae::SessionChanged{1, {true, false}, "v=0 local", std::nullopt}); },
       {CALL_TEXT(local_sdp), CALL_TEXT(remote_sdp)},
       [&](tavrin_event_t& r) {
         r.call = call;
         r.payload.call.state = TAVRIN_CALL_STATE_CONFIRMED;  // the agent's 4
         // The first of the two hold flags is set in the event, and just the local side is
         // expected as held.
         r.payload.call.held_here = 1;
         r.payload.call.local_sdp_len = 9;
       },
       TAVRIN_EVENT_KIND_SESSION_CHANGED, {"v=0 local", "<null>"}, {}},
      {"session offered", [](ScriptedEngine& e) { e.agent(ae::Reoffer{1, message(kInvite)}); }, {},
       [&](tavrin_event_t& r) {
         r.call = call;
         r.payload.call.state = TAVRIN_CALL_STATE_CONFIRMED;  // the agent's 4
       },
       TAVRIN_EVENT_KIND_SESSION_OFFERED, {}, kInvite},
      {"session change failed",
       [](ScriptedEngine& e) { e.agent(ae::SessionChangeFailed{1, sip::StatusCode{491}, ms(2100), message(kOk)}); }, {},
       [&](tavrin_event_t& r) {
         r.call = call;
         r.payload.call.state = TAVRIN_CALL_STATE_CONFIRMED;  // the agent's 4
         r.payload.call.status_code = 491;
         r.payload.call.retry_in_ms = 2100;
       },
       TAVRIN_EVENT_KIND_SESSION_CHANGE_FAILED, {}, kOk},
      {"call progress", [](ScriptedEngine& e) {
         // The event says ringing while the agent says 4. The record must follow the agent for the
         // state and take just the 180 from the event.
         e.agent(ae::CallProgress{1, ua::CallState::Ringing, sip::StatusCode{180}, message(kOk), false});
       }, {},
       [&](tavrin_event_t& r) {
         r.call = call;
         r.payload.call.state = TAVRIN_CALL_STATE_CONFIRMED;  // the agent's 4
         r.payload.call.status_code = 180;
       },
       TAVRIN_EVENT_KIND_CALL_PROGRESS, {}, kOk},
      {"call confirmed", [](ScriptedEngine& e) { e.agent(ae::CallConfirmed{1, std::nullopt, false}); }, {},
       [&](tavrin_event_t& r) {
         r.call = call;
         r.payload.call.state = TAVRIN_CALL_STATE_CONFIRMED;  // the agent's 4
       },
       TAVRIN_EVENT_KIND_CALL_CONFIRMED, {}, {}},
      {"call replaced", [](ScriptedEngine& e) { e.agent(ae::CallReplaced{1, 1}); }, {},
       [&](tavrin_event_t& r) {
         r.call = call;
         r.payload.call.state = TAVRIN_CALL_STATE_CONFIRMED;  // the agent's 4
         // The call is named as its own replacement, which keeps the row to one handle and still
         // fills the member.
         r.payload.call.other = call;
       },
       TAVRIN_EVENT_KIND_CALL_REPLACED, {}, {}},
      {"dtmf sent", [](ScriptedEngine& e) { e.agent(ae::DtmfSent{1, '7', sip::StatusCode{200}}); }, {},
       [&](tavrin_event_t& r) {
         r.call = call;
         r.payload.call.state = TAVRIN_CALL_STATE_CONFIRMED;  // the agent's 4
         r.payload.call.digit = '7';
         r.payload.call.status_code = 200;
       },
       TAVRIN_EVENT_KIND_DTMF_SENT, {}, {}},
      {"call address wanted", [](ScriptedEngine& e) { e.agent(ae::CallAddressWanted{1}); }, {},
       [&](tavrin_event_t& r) {
         r.call = call;
         r.payload.call.state = TAVRIN_CALL_STATE_CONFIRMED;  // the agent's 4
       },
       TAVRIN_EVENT_KIND_CALL_ADDRESS_WANTED, {}, {}},
      {"transfer requested",
       [](ScriptedEngine& e) { e.agent(ae::TransferRequested{1, "sip:carol@example.com", true, message(kInvite)}); },
       {TRANSFER_TEXT(target)},
       [&](tavrin_event_t& r) {
         r.call = call;
         // The transfer arm has no call state, so nothing from the agent is expected here.
         r.payload.transfer.attended = 1;
         r.payload.transfer.target_len = 21;
       },
       TAVRIN_EVENT_KIND_TRANSFER_REQUESTED, {"sip:carol@example.com"}, kInvite},
      {"transfer progress", [](ScriptedEngine& e) { e.agent(ae::TransferProgress{1, sip::StatusCode{180}}); }, {},
       [&](tavrin_event_t& r) {
         r.call = call;
         r.payload.transfer.status_code = 180;
       },
       TAVRIN_EVENT_KIND_TRANSFER_PROGRESS, {}, {}},
      {"transfer done", [](ScriptedEngine& e) { e.agent(ae::TransferDone{1, sip::StatusCode{200}}); }, {},
       [&](tavrin_event_t& r) {
         r.call = call;
         r.payload.transfer.status_code = 200;
       },
       TAVRIN_EVENT_KIND_TRANSFER_DONE, {}, {}},
      {"referral requested",
       [](ScriptedEngine& e) {
         e.agent(ae::ReferralRequested{1, 2, "sip:dave@example.com", false, "<sip:boss@example.com>", message(kInvite)});
       },
       {REFERRAL_TEXT(target), REFERRAL_TEXT(referred_by)},
       [&](tavrin_event_t& r) {
         // The event gives the call first and the account second, and both handles land in the
         // head of the record rather than in the referral arm.
         r.account = account;
         r.call = call;
         r.payload.referral.target_len = 20;
         r.payload.referral.referred_by_len = 22;
       },
       TAVRIN_EVENT_KIND_REFERRAL, {"sip:dave@example.com", "<sip:boss@example.com>"}, kInvite},
      // The poll retires an announcement's handle with its final event: the
      // handle is minted first, and the event must carry that one.
      {"call announced",
       [&](ScriptedEngine& e) {
         announced = *stack_->state().announcements.find_or_mint(44);
         e.agent(ae::CallAnnounced{1, 44});
       },
       {},
       [&](tavrin_event_t& r) {
         r.call = call;
         r.payload.announce.announcement = announced;
       },
       TAVRIN_EVENT_KIND_CALL_ANNOUNCED, {}, {}},
      {"announced call missing",
       [&](ScriptedEngine& e) {
         // The row before has retired the handle for 44, so it is minted again and this event must
         // carry the new one.
         announced = *stack_->state().announcements.find_or_mint(44);
         e.agent(ae::AnnouncedCallMissing{44, ms(20000)});
       },
       {},
       [&](tavrin_event_t& r) {
         // No call matches the announcement, so the call member stays blank and the waiting time
         // is delivered instead.
         r.payload.announce.announcement = announced;
         r.payload.announce.waited_ms = 20000;
       },
       TAVRIN_EVENT_KIND_ANNOUNCED_CALL_MISSING, {}, {}},
      {"certificate wanted",
       [](ScriptedEngine& e) { e.agent(ae::CertificateWanted{1, "https://cert.example/c.pem"}); }, verify,
       [&](tavrin_event_t& r) {
         r.call = call;
         // Two different events share one kind, and the stage tells them apart. At this stage just
         // the certificate address is known, so the other three texts are null.
         r.payload.verification.stage = TAVRIN_VERIFICATION_STAGE_CERTIFICATE_WANTED;
         r.payload.verification.certificate_url_len = 26;
       },
       TAVRIN_EVENT_KIND_CALLER_VERIFICATION, {"https://cert.example/c.pem", "<null>", "<null>", "<null>"}, {}},
      {"caller verified",
       [&](ScriptedEngine& e) { e.agent(ae::CallerVerified{1, 2, verdict, message(kInvite)}); }, verify,
       [&](tavrin_event_t& r) {
         r.account = account;
         r.call = call;
         tavrin_verification_event_t& v = r.payload.verification;
         v.stage = TAVRIN_VERIFICATION_STAGE_VERDICT;
         // The outcome, failure and attestation are expected as numbers of the interface, and a
         // verstat is derived from the verdict, although the event holds no such member.
         v.outcome = 2;
         v.verstat = 2;
         v.failure = 5;
         v.attestation = 3;
         v.response_code = 403;
         v.refused = 1;
         v.certificate_url_len = 26;
         v.detail_len = 11;
       },
       TAVRIN_EVENT_KIND_CALLER_VERIFICATION, {"https://cert.example/c.pem", "<null>", "<null>", "iat too old"}, kInvite},
      {"subscribing", [](ScriptedEngine& e) { e.agent(ae::Subscribing{3, 2}); }, {},
       [&](tavrin_event_t& r) {
         r.payload.subscription.subscription = subscription;
         // The agent reports active for this subscription, yet the record must say requesting:
         // this state comes from the event.
         r.payload.subscription.state = TAVRIN_SUBSCRIPTION_STATE_REQUESTING;
       },
       TAVRIN_EVENT_KIND_SUBSCRIPTION_CHANGED, {}, {}},
      {"subscribed",
       [](ScriptedEngine& e) { e.agent(ae::Subscribed{3, ua::SubscribeState::Active, ms(3600000), ms(3300000)}); }, {},
       [&](tavrin_event_t& r) {
         r.payload.subscription.subscription = subscription;
         r.payload.subscription.state = TAVRIN_SUBSCRIPTION_STATE_ACTIVE;
         r.payload.subscription.expires_ms = 3600000;
         r.payload.subscription.refresh_in_ms = 3300000;
       },
       TAVRIN_EVENT_KIND_SUBSCRIPTION_CHANGED, {}, {}},
      {"notified", [](ScriptedEngine& e) { e.agent(ae::Notified{3, message(kMessage), nullptr}); }, {},
       [&](tavrin_event_t& r) {
         r.payload.subscription.subscription = subscription;
         // A notification says nothing about the state, so here it is the agent's 2 that counts.
         r.payload.subscription.state = TAVRIN_SUBSCRIPTION_STATE_ACTIVE;
       },
       TAVRIN_EVENT_KIND_NOTIFIED, {}, kMessage},
      {"messages waiting",
       [](ScriptedEngine& e) { e.agent(ae::MessagesWaiting{3, true, "sip:vm@example.com", 2, 8, 1, 0}); },
       {MESSAGE_TEXT(content_type), MESSAGE_TEXT(body), MESSAGE_TEXT(message_account)},
       [&](tavrin_event_t& r) {
         // The four counts arrive in the order new, old, urgent new, urgent old. The last one is 0
         // and so needs no line here.
         tavrin_message_event_t& m = r.payload.message;
         m.subscription = subscription;
         m.waiting = 1;
         m.new_messages = 2;
         m.old_messages = 8;
         m.urgent_new_messages = 1;
         m.message_account_len = 18;
       },
       TAVRIN_EVENT_KIND_MESSAGES_WAITING, {"<null>", "<null>", "sip:vm@example.com"}, {}},
      {"publication failed",
       [](ScriptedEngine& e) {
         // Built step by step, since just the failure members are wanted and the rest keeps its
         // defaults.
         ua::PublicationEvent failed;
         failed.kind = ua::PublicationEvent::Kind::Failed;
         failed.status = sip::StatusCode{489};
         failed.reason = ua::PublishFailure::BadEvent;
         e.agent(ae::Publication{9, 2, failed});
       },
       {},
       [&](tavrin_event_t& r) {
         // The account is filled from the 2. The 9 in front of it has no place in the expected
         // record.
         r.account = account;
         r.payload.presence.kind = TAVRIN_PRESENCE_KIND_PUBLICATION;
         r.payload.presence.publication_state = 4;
         r.payload.presence.failure = 1;
         r.payload.presence.status_code = 489;
       },
       TAVRIN_EVENT_KIND_PRESENCE_CHANGED, {}, {}},
      {"locate failed", [](ScriptedEngine& e) { e.agent(ae::LocateFailed{2, ua::LocateFailure::Unanswered, ms(30000)}); },
       {},
       [&](tavrin_event_t& r) {
         r.account = account;
         r.payload.locate.failure = 2;
         r.payload.locate.retry_in_ms = 30000;
       },
       TAVRIN_EVENT_KIND_LOCATE_FAILED, {}, {}},
      {"media changed", [](ScriptedEngine& e) { e.media(1, me::Changed{media::CodecKind::L16_16000, engine::MediaDirection::Inactive}); },
       {},
       [&](tavrin_event_t& r) {
         r.call = call;
         r.payload.media.codec = TAVRIN_CODEC_L16_16000;
         r.payload.media.direction = TAVRIN_DIRECTION_INACTIVE;
       },
       TAVRIN_EVENT_KIND_MEDIA_CHANGED, {}, {}},
      {"media resumed", [](ScriptedEngine& e) { e.media(1, me::Resumed{util::Duration::from_micros(12345678)}); }, {},
       [&](tavrin_event_t& r) {
         r.call = call;
         // Microseconds are cut to whole milliseconds: 12345678 gives 12345 and not 12346, unlike
         // the frequencies, which are rounded.
         r.payload.media.silent_for_ms = 12345;
       },
       TAVRIN_EVENT_KIND_MEDIA_RESUMED, {}, {}},
      {"path chosen", [](ScriptedEngine& e) { e.media(1, me::PathChosen{address("10.0.0.1:4000"), address("192.0.2.1:5000")}); },
       {}, [&](tavrin_event_t& r) { r.call = call; }, TAVRIN_EVENT_KIND_MEDIA_PATH_CHOSEN, {}, {}},
      {"digit by RTP", [](ScriptedEngine& e) { e.media(1, me::DigitReceived{std::nullopt, 16, std::nullopt, engine::DigitSource::Info}); },
       {},
       [&](tavrin_event_t& r) {
         // The event has no character and no duration, so digit and held_ms stay 0 and the code 16
         // is what identifies it.
         r.call = call;
         r.payload.media.event_code = 16;
         r.payload.media.source = TAVRIN_DIGIT_SOURCE_INFO;
       },
       TAVRIN_EVENT_KIND_DIGIT_RECEIVED, {}, {}},
      {"beep", [](ScriptedEngine& e) { e.media(1, me::Progress{engine::progress::Beep{1000.4f, ms(5200), ms(480)}}); }, {},
       [&](tavrin_event_t& r) {
         r.call = call;
         r.payload.progress.what = TAVRIN_PROGRESS_KIND_BEEP;
         // 1000.4 hertz is rounded to 1000, by the same rule as the three special information
         // tones.
         r.payload.progress.frequency_hz = 1000;
         r.payload.progress.length_ms = 480;
         r.payload.progress.at_ms = 5200;
       },
       TAVRIN_EVENT_KIND_PROGRESS_DETECTED, {}, {}},
      {"busy tone", [](ScriptedEngine& e) { e.media(1, me::Progress{engine::progress::Tone{engine::ProgressTone::Busy, ms(800)}}); },
       {},
       [&](tavrin_event_t& r) {
         r.call = call;
         r.payload.progress.what = TAVRIN_PROGRESS_KIND_TONE;
         // Busy is expected as 3 in the same member that holds 6 for the special information
         // tones.
         r.payload.progress.tone = 3;
         r.payload.progress.at_ms = 800;
       },
       TAVRIN_EVENT_KIND_PROGRESS_DETECTED, {}, {}},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Pushed here so that each poll has exactly one event to convert, and a wrong record can be
    // tied to its row.
    c.push(*engine_);
    std::vector<SeenEvent> seen = deliver(c.text_offsets);
    // A wrong number of events ends the whole test, including the rows still to come, because a
    // leftover event would shift them.
    ASSERT_EQ(seen.size(), 1u);
    tavrin_event_t want = blank(c.kind);
    // Called after the poll, since the announcement rows know their handle only once push has run.
    c.fill(want);
    expect_record(seen[0], want, c.texts, c.message);
  }
}

}  // namespace
}  // namespace tavrin::test
