// Transfers through tavrin.h between two stacks on an in-memory link in
// virtual time (alice at 127.0.0.1:5070, bob at 127.0.0.1:5090, a call
// between them whose media both stacks run): the argument and state
// refusals of the six transfer exports, one table row each on a fresh pair;
// a blind transfer bob asks for that alice accepts with her stack's media,
// after which a 1 kHz tone crosses the new call both ways for 1 s (50
// frames); a REFER accepted with a call alice placed herself; an attended
// transfer naming alice's consultation; and referrals (REFERs outside any
// dialog, written here as text) accepted and refused through their handles.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/media_call_pair.hpp"
#include "support/sip_text.hpp"
#include "support/tone_measure.hpp"
#include "tavrin.h"

namespace tavrin::test {
namespace {

// Config::offer takes its text by value, so each use copies this string and the constant stays
// whole.
const std::string kOffer(kLoopbackAudioOffer);
// Both the target of alice's own calls and the Refer-To of bob's requests. Since bob names
// himself, the transferred call comes back to his stack and the pair needs no third party.
const std::string kBobAddress = "sip:bob@127.0.0.1:5090";

std::string error_text() { return MediaCallPair::last_error(); }

// A call configuration that owns its texts.
struct Config {
  // The pointers that record() hands out lead into these strings, so they must stay alive and
  // unchanged while a record is in use.
  std::string target, sdp, media, text_address, headers_name, headers_value, codecs;
  uint32_t focus = 0;
  // A member rather than a local of record(), because the returned record points at it and a local
  // would be gone by then.
  tavrin_header_t header{};

  // The comma expression does the assignment and then yields *this, which lets setters be chained.
  // On a temporary the result is an lvalue reference, so "Config config = Config().to(...)" copies
  // the finished object before the temporary dies.
  Config& to(std::string text) { return target = std::move(text), *this; }
  Config& offer(std::string text) { return sdp = std::move(text), *this; }
  Config& media_at(std::string text) { return media = std::move(text), *this; }
  Config& text_at(std::string text) { return text_address = std::move(text), *this; }
  // Holds one field at most: a second call replaces the first, and an empty name means no field at
  // all.
  Config& field(std::string name, std::string value) {
    headers_name = std::move(name);
    headers_value = std::move(value);
    return *this;
  }
  Config& as_focus() { return focus = 1, *this; }
  Config& codec_list(std::string text) { return codecs = std::move(text), *this; }

  // Builds a borrowed view of this Config. The Config has to outlive the export call that reads
  // the record, and a setter called in between can leave the record pointing at freed text. Fields
  // not filled here stay zero or null from the initializer.
  tavrin_call_config_t record() {
    tavrin_call_config_t c{};
    c.size = sizeof c;
    c.target = target.c_str();
    c.target_len = target.size();
    // An unset sdp still gives a non-null pointer, with length 0. The same goes for target and
    // media_address, so for these three only the length tells that nothing was given.
    c.sdp = reinterpret_cast<const uint8_t*>(sdp.data());
    c.sdp_len = sdp.size();
    c.media_address = media.c_str();
    c.media_address_len = media.size();
    // Unlike the fields above, an unset text address is passed as null, and codecs below follows
    // the same rule.
    c.text_address = text_address.empty() ? nullptr : text_address.c_str();
    c.text_address_len = text_address.size();
    c.focus = focus;
    c.codecs = codecs.empty() ? nullptr : codecs.c_str();
    c.codecs_len = codecs.size();
    // Without a name, headers stays null and headers_len stays 0.
    if (!headers_name.empty()) {
      header.name = headers_name.c_str();
      header.name_len = headers_name.size();
      header.value = headers_value.c_str();
      header.value_len = headers_value.size();
      c.headers = &header;
      c.headers_len = 1;
    }
    return c;
  }
};

// Scans the whole list and keeps overwriting, so the newest event of the kind wins; null when
// there is none. The result points into end.events, so read it before the link runs again, when
// new events may move the storage.
const PairEvent* last_event(const MediaEnd& end, uint32_t kind) {
  const PairEvent* found = nullptr;
  for (const PairEvent& event : end.events) {
    if (event.kind == kind) found = &event;
  }
  return found;
}

// Members are public because the free helpers and the table's lambdas below reach into the fixture
// from outside the class.
class TransferExports : public ::testing::Test {
 public:
  // A fresh pair with a call up between alice and bob.
  void connect() {
    // The refusal table calls this once for each row inside a single test, so the pair of the row
    // before has to go first. A failed ASSERT leaves only this function, which is why callers
    // check HasFatalFailure() afterwards.
    pair.reset();
    ASSERT_TRUE(pair.create()) << pair.failure;
    ASSERT_TRUE(pair.connect(CallShape{})) << pair.failure;
  }

  // Runs the link until `done` holds (at most four virtual seconds).
  bool run_until(const std::function<bool()>& done) {
    // 200 steps of 20 ms make the 4000 ms limit. A failed step and a timeout both return false.
    for (int steps = 0; steps < 200; ++steps) {
      if (!pair.step(20)) return false;
      // The condition is checked after a step, so the link moves at least 20 ms even when the
      // condition held on entry.
      if (done()) return true;
    }
    return false;
  }

  // bob asks alice to transfer their call to `target`; alice's "transfer
  // requested" arrives.
  void bob_transfers(const std::string& target) {
    // Call this once on a pair: the wait below is met by whichever transfer request alice has on
    // record, so a second use would not wait for the new one.
    ASSERT_EQ(tavrin_call_transfer(pair.bob.stack, pair.bob.call, target.c_str(), target.size(), pair.now_ms),
              TAVRIN_STATUS_OK)
        << error_text();
    ASSERT_TRUE(run_until([&] { return last_event(pair.alice, TAVRIN_EVENT_KIND_TRANSFER_REQUESTED) != nullptr; }))
        << pair.failure;
  }

  // alice places a second call to bob, described by her application; with
  // `answered`, bob answers it with his stack's description and it is up.
  tavrin_handle_t second_call(bool answered) {
    // Kept in a named variable because c points into it until tavrin_call_place has returned.
    Config config = Config().to(kBobAddress).offer(kOffer);
    tavrin_call_config_t c = config.record();
    // Counted before the call is placed, so an incoming-call event from the first call cannot pass
    // for the new one.
    const size_t incoming = pair.bob.count(TAVRIN_EVENT_KIND_INCOMING_CALL);
    tavrin_handle_t call = TAVRIN_HANDLE_NONE;
    EXPECT_EQ(tavrin_call_place(pair.alice.stack, pair.alice.account, &c, &call, pair.now_ms), TAVRIN_STATUS_OK)
        << error_text();
    // Without an answer the link is not run at all, so the returned call is still in the calling
    // state. The rows that expect "the call is calling" depend on that.
    if (answered) answer_next_incoming(incoming, "127.0.0.1:50002");
    return call;
  }

  // bob answers the incoming call after the first `seen` with his stack's
  // description on `media`; the link runs until alice has it confirmed.
  tavrin_handle_t answer_next_incoming(size_t seen, const std::string& media) {
    // Waits on the count and not on last_event(), which an older incoming call would satisfy at
    // once. After the count has risen, the last event is the new call.
    EXPECT_TRUE(run_until([&] { return pair.bob.count(TAVRIN_EVENT_KIND_INCOMING_CALL) > seen; })) << pair.failure;
    tavrin_handle_t incoming = last_event(pair.bob, TAVRIN_EVENT_KIND_INCOMING_CALL)->call;
    // Only the media address is set and sdp stays null, which is what makes bob's stack write the
    // description itself.
    tavrin_call_config_t answer{};
    answer.size = sizeof answer;
    answer.media_address = media.c_str();
    answer.media_address_len = media.size();
    EXPECT_EQ(tavrin_call_answer_with(pair.bob.stack, incoming, &answer, pair.now_ms), TAVRIN_STATUS_OK)
        << error_text();
    // Counted before the link runs again, so alice's confirmation of this call is still to come
    // and will raise the count.
    const size_t confirmed = pair.alice.count(TAVRIN_EVENT_KIND_CALL_CONFIRMED);
    EXPECT_TRUE(run_until([&] { return pair.alice.count(TAVRIN_EVENT_KIND_CALL_CONFIRMED) > confirmed; }))
        << pair.failure;
    // This is bob's handle and is valid with bob's stack only; alice knows the same call by the
    // handle she got when placing it.
    return incoming;
  }

  uint32_t state_of(tavrin_handle_t stack, tavrin_handle_t call) {
    // If the query fails, the failure is recorded and 0 is returned, so a caller's comparison may
    // fail as well.
    uint32_t state = 0;
    EXPECT_EQ(tavrin_call_state(stack, call, &state), TAVRIN_STATUS_OK) << error_text();
    return state;
  }

  MediaCallPair pair;
};

// One refused operation. The refused export has to be the last one run() calls, because the status
// and the last-error text are both taken right after it returns.
struct RefusalRow {
  const char* what;
  // Before the refused operation: bob's REFER waits on alice's call.
  bool refer_waiting;
  // Takes the fixture as an argument because the table is built before the first connect().
  // Handles and times must be read when the row runs, from the pair made for that row.
  std::function<uint32_t(TransferExports&)> run;
  uint32_t status;
  std::string text;  // the whole last-error text, or its start when it ends in "..."
};

// An empty target arrives as a non-null pointer with length 0, so the first row tests the length
// and not a null pointer.
uint32_t transfer(TransferExports& t, const char* target) {
  return tavrin_call_transfer(t.pair.alice.stack, t.pair.alice.call, target, std::strlen(target), t.pair.now_ms);
}

// config is taken by value, so the texts behind c live until the export returns. A null out is
// passed on as it is, for the row that expects it to be refused.
uint32_t consult(TransferExports& t, Config config, tavrin_handle_t* out) {
  tavrin_call_config_t c = config.record();
  return tavrin_call_consult(t.pair.alice.stack, t.pair.alice.call, &c, out, t.pair.now_ms);
}

// Acts as alice, since in the waiting rows bob sent the REFER and she is the one to answer it.
uint32_t accept(TransferExports& t, Config config, tavrin_handle_t* out) {
  tavrin_call_config_t c = config.record();
  return tavrin_call_accept_transfer(t.pair.alice.stack, t.pair.alice.call, &c, out, t.pair.now_ms);
}

// The code goes through unchecked so that rows can probe the edges: 99 and 700 lie just outside
// the SIP status codes, while 202 is a real code but below the 300 where refusals start.
uint32_t reject(TransferExports& t, uint32_t code) {
  return tavrin_call_reject_transfer(t.pair.alice.stack, t.pair.alice.call, code, t.pair.now_ms);
}

// Shared by the consultation without sdp and the acceptance with neither sdp nor media_address,
// which are refused in the same words.
const std::string kOfferText =
    "a call placed from here carries an offer, because the answer to one that does not has to be written into the "
    "ACK. Set sdp for a session the application describes, or media_address for one this stack describes";

TEST_F(TransferExports, EachExportRefusesWhatItCannotDo) {
  // Captured by reference where a row needs somewhere to write a handle, so it must outlive the
  // table. No row reads its value.
  tavrin_handle_t out = TAVRIN_HANDLE_NONE;
  const std::vector<RefusalRow> rows = {
      {"a blind transfer without a target", false, [](auto& t) { return transfer(t, ""); },
       TAVRIN_STATUS_INVALID_ARGUMENT, "target is required and was not given"},
      {"a blind transfer to text that is not a URI", false, [](auto& t) { return transfer(t, "bob at home"); },
       TAVRIN_STATUS_INVALID_ARGUMENT, "target is \"bob at home\", which is not a URI: ..."},
      {"a second REFER while the first is outstanding", false,
       [](auto& t) {
         // The link is not run between the two requests, so this REFER has had no reply when the
         // second is tried. The call itself stays confirmed meanwhile, and that is the state the
         // refusal names.
         EXPECT_EQ(transfer(t, "sip:carol@127.0.0.1:5090"), TAVRIN_STATUS_OK) << error_text();
         return transfer(t, "tel:+15551234");
       },
       TAVRIN_STATUS_WRONG_STATE, "the call is confirmed"},
      {"an attended transfer naming a call not answered", false,
       [](auto& t) {
         tavrin_handle_t calling = t.second_call(false);
         return tavrin_call_transfer_to(t.pair.alice.stack, t.pair.alice.call, calling, t.pair.now_ms);
       },
       TAVRIN_STATUS_WRONG_STATE, "the call is calling"},
      {"a consultation without out_consultation", false,
       [](auto& t) { return consult(t, Config().to(kBobAddress).offer(kOffer), nullptr); },
       TAVRIN_STATUS_INVALID_ARGUMENT, "out_consultation is null"},
      {"a consultation with media_address", false,
       [&](auto& t) { return consult(t, Config().to(kBobAddress).media_at("127.0.0.1:40002"), &out); },
       TAVRIN_STATUS_NOT_SUPPORTED,
       "media_address is set and this build cannot manage the media of a consultation leg; place it with sdp and run "
       "its audio in the application"},
      {"a consultation with text_address", false,
       [&](auto& t) {
         // A valid offer is included, so the stray text address is the only thing left to refuse.
         return consult(t, Config().to(kBobAddress).offer(kOffer).text_at("127.0.0.1:40010"), &out);
       },
       TAVRIN_STATUS_INVALID_ARGUMENT,
       "text_address is set without media_address: the text stream goes in a description this stack writes, and a "
       "call described by the application carries whatever text stream its own sdp names"},
      {"a consultation without sdp", false, [&](auto& t) { return consult(t, Config().to(kBobAddress), &out); },
       TAVRIN_STATUS_INVALID_ARGUMENT, kOfferText},
      {"a consultation of a call not answered", false,
       [&](auto& t) {
         // Calls the export directly because consult() is tied to alice's first call, which is
         // confirmed.
         tavrin_handle_t calling = t.second_call(false);
         Config config = Config().to(kBobAddress).offer(kOffer);
         tavrin_call_config_t c = config.record();
         return tavrin_call_consult(t.pair.alice.stack, calling, &c, &out, t.pair.now_ms);
       },
       TAVRIN_STATUS_WRONG_STATE, "the call is calling"},
      {"a second consultation of one call", false,
       [&](auto& t) {
         // Has to succeed, or the refusal that follows would say nothing about a second
         // consultation.
         EXPECT_EQ(consult(t, Config().to(kBobAddress).offer(kOffer), &out), TAVRIN_STATUS_OK) << error_text();
         return consult(t, Config().to(kBobAddress).offer(kOffer), &out);
       },
       TAVRIN_STATUS_WRONG_STATE, "the call is confirmed"},
      {"an acceptance without out_placed", true, [](auto& t) { return accept(t, Config().offer(kOffer), nullptr); },
       TAVRIN_STATUS_INVALID_ARGUMENT, "out_placed is null"},
      {"an acceptance with a target", true,
       [&](auto& t) { return accept(t, Config().to(kBobAddress).offer(kOffer), &out); },
       TAVRIN_STATUS_INVALID_ARGUMENT,
       "target is not read here: tavrin_call_accept_transfer places the call the far end already named when it asked "
       "for the transfer, and a target of the caller's own would be a second one contradicting it"},
      {"an acceptance as a focus", true, [&](auto& t) { return accept(t, Config().offer(kOffer).as_focus(), &out); },
       TAVRIN_STATUS_INVALID_ARGUMENT,
       "focus is not read here: a transferred call is placed to the target the far end named, and a focus says so on "
       "a call it places itself"},
      {"an acceptance with neither sdp nor media_address", true, [&](auto& t) { return accept(t, Config(), &out); },
       TAVRIN_STATUS_INVALID_ARGUMENT, kOfferText},
      {"an acceptance carrying a Referred-By of the application's", true,
       [&](auto& t) {
         return accept(t, Config().offer(kOffer).field("Referred-By", "<sip:x@y>"), &out);
       },
       TAVRIN_STATUS_INVALID_ARGUMENT,
       "cannot take the header field: Referred-By is written by the stack itself, and a second line of it is a "
       "message the two ends read differently"},
      {"an acceptance with no REFER waiting", false, [&](auto& t) { return accept(t, Config().offer(kOffer), &out); },
       TAVRIN_STATUS_WRONG_STATE, "the call is confirmed"},
      {"an acceptance with the REFER's own call as the placed one", true,
       [](auto& t) {
         // A REFER is waiting here, so the only thing wrong is the handle given as the placed
         // call.
         return tavrin_call_accept_transfer_placed(t.pair.alice.stack, t.pair.alice.call, t.pair.alice.call,
                                                   t.pair.now_ms);
       },
       TAVRIN_STATUS_WRONG_STATE, "the call is confirmed"},
      {"an acceptance with a placed call and no REFER waiting", false,
       [](auto& t) {
         // The placed call is answered and up, which leaves the absent REFER as the one reason to
         // refuse.
         tavrin_handle_t placed = t.second_call(true);
         return tavrin_call_accept_transfer_placed(t.pair.alice.stack, t.pair.alice.call, placed, t.pair.now_ms);
       },
       TAVRIN_STATUS_WRONG_STATE, "the call is confirmed"},
      {"a refusal with 202", true, [](auto& t) { return reject(t, 202); }, TAVRIN_STATUS_INVALID_ARGUMENT,
       "202 does not refuse anything: a refusal is 300 to 699"},
      {"a refusal with 99", true, [](auto& t) { return reject(t, 99); }, TAVRIN_STATUS_INVALID_ARGUMENT,
       "99 is not a SIP status code"},
      {"a refusal with 700", true, [](auto& t) { return reject(t, 700); }, TAVRIN_STATUS_INVALID_ARGUMENT,
       "700 is not a SIP status code"},
      {"a second refusal", true,
       [](auto& t) {
         // This first refusal uses up the waiting REFER, so the same call again finds nothing to
         // answer.
         EXPECT_EQ(reject(t, 603), TAVRIN_STATUS_OK) << error_text();
         return reject(t, 603);
       },
       TAVRIN_STATUS_WRONG_STATE, "the call is confirmed"},
      {"a refusal with no REFER waiting", false, [](auto& t) { return reject(t, 603); }, TAVRIN_STATUS_WRONG_STATE,
       "the call is confirmed"},
  };
  size_t run = 0;
  for (const RefusalRow& row : rows) {
    SCOPED_TRACE(row.what);
    connect();
    // connect() could only leave itself on a failed ASSERT. Without this check the row would run
    // on a broken pair.
    if (HasFatalFailure()) return;
    if (row.refer_waiting) bob_transfers("sip:carol@127.0.0.1:5090");
    if (HasFatalFailure()) return;
    EXPECT_EQ(row.run(*this), row.status);
    // Copied now, because the clean-up refusal further down is another export call and may change
    // the last error.
    const std::string text = error_text();
    if (row.text.ends_with("...")) {
      // Drops the three dots and compares the rest as a prefix, so the parser's own reason after
      // "not a URI: " may vary.
      EXPECT_TRUE(text.starts_with(row.text.substr(0, row.text.size() - 3))) << text;
    } else {
      EXPECT_EQ(text, row.text);
    }
    // A REFER that waited still waits for its one answer.
    if (row.refer_waiting && row.text != "the call is confirmed") {
      // Succeeds only while the REFER is unanswered, which shows that the refused operation did
      // not consume it. The condition passes over two waiting rows: the second refusal, whose
      // REFER is already answered, and the one offering the REFER's own call.
      EXPECT_EQ(reject(*this, 486), TAVRIN_STATUS_OK) << error_text();
    }
    ++run;
  }
  // Guards against rows being lost from the table; change the number whenever a row is added or
  // removed.
  EXPECT_EQ(run, 23u);
}

// bob transfers alice blind to his own address; alice takes the REFER with
// her stack's media, bob answers the new call with his, and the tone
// crosses it both ways; bob hears the transfer's progress and success and
// both ends of the first call end.
TEST_F(TransferExports, ABlindTransferAcceptedWithTheStacksMediaCarriesAudio) {
  connect();
  if (HasFatalFailure()) return;
  bob_transfers(kBobAddress);
  if (HasFatalFailure()) return;
  // Both checks on this pointer come before the link runs again, as last_event() requires.
  const PairEvent* requested = last_event(pair.alice, TAVRIN_EVENT_KIND_TRANSFER_REQUESTED);
  EXPECT_EQ(requested->call, pair.alice.call);
  EXPECT_EQ(requested->payload.transfer.attended, 0u);

  // Taken before alice accepts, because accepting is what places the new call to bob.
  const size_t incoming = pair.bob.count(TAVRIN_EVENT_KIND_INCOMING_CALL);
  // PCMU only: the codec list goes over the account's media settings.
  Config config = Config().media_at("127.0.0.1:40002").codec_list("PCMU");
  tavrin_handle_t placed = TAVRIN_HANDLE_NONE;
  ASSERT_EQ(accept(*this, config, &placed), TAVRIN_STATUS_OK) << error_text();
  EXPECT_NE(placed, TAVRIN_HANDLE_NONE);
  EXPECT_NE(placed, pair.alice.call);
  tavrin_handle_t bobs = answer_next_incoming(incoming, "127.0.0.1:50002");
  // Waits for all three outcomes together, so the test does not depend on the order in which the
  // result and the two call endings arrive.
  ASSERT_TRUE(run_until([&] {
    return last_event(pair.bob, TAVRIN_EVENT_KIND_TRANSFER_DONE) != nullptr &&
           pair.alice.count(TAVRIN_EVENT_KIND_CALL_ENDED) > 0 && pair.bob.count(TAVRIN_EVENT_KIND_CALL_ENDED) > 0;
  })) << pair.failure;
  EXPECT_EQ(last_event(pair.bob, TAVRIN_EVENT_KIND_TRANSFER_DONE)->payload.transfer.status_code, 200u);
  // Comparing the newest ended call with the original handle also shows that the new call was not
  // the last to end.
  EXPECT_EQ(last_event(pair.alice, TAVRIN_EVENT_KIND_CALL_ENDED)->call, pair.alice.call);
  EXPECT_EQ(last_event(pair.bob, TAVRIN_EVENT_KIND_CALL_ENDED)->call, pair.bob.call);
  EXPECT_EQ(state_of(pair.alice.stack, placed), TAVRIN_CALL_STATE_CONFIRMED);

  // The new call's media, at the addresses it was set up with.
  pair.alice.media = "127.0.0.1:40002";
  // Each RTCP port is its media port plus one: 40002 gives 40003, and 50002 gives 50003.
  pair.alice.rtcp = "127.0.0.1:40003";
  pair.bob.media = "127.0.0.1:50002";
  pair.bob.rtcp = "127.0.0.1:50003";
  tavrin_handle_t alice_media = TAVRIN_HANDLE_NONE, bob_media = TAVRIN_HANDLE_NONE;
  // Each side is asked with its own handle for the new call. Both media handles are released at
  // the end of the test.
  ASSERT_EQ(tavrin_call_media(pair.alice.stack, placed, &alice_media), TAVRIN_STATUS_OK) << error_text();
  ASSERT_EQ(tavrin_call_media(pair.bob.stack, bobs, &bob_media), TAVRIN_STATUS_OK) << error_text();
  // 160 samples at 8000 Hz last 20 ms, so 50 frames are 8000 samples, or one second.
  constexpr size_t kFrames = 50, kFrame = 160;
  const std::vector<int16_t> audio = tone(kFrame * kFrames, 1000, 8000, 8000);
  std::vector<int16_t> heard_by_bob, heard_by_alice;
  // One buffer serves both directions. That works because copy_out() takes each packet's bytes
  // before the next capture reuses the storage.
  std::vector<uint8_t> storage(TAVRIN_MEDIA_PACKET_BYTES);
  char destination[TAVRIN_ADDRESS_BYTES];
  for (size_t k = 0; k < kFrames; ++k) {
    // One 20 ms step per 20 ms frame keeps virtual time level with the audio.
    ASSERT_TRUE(pair.step(20)) << pair.failure;
    // Both ends capture and deliver before either plays, so this tick's packets have arrived on
    // both sides when playback is read.
    for (bool from_alice : {true, false}) {
      tavrin_handle_t from = from_alice ? alice_media : bob_media;
      tavrin_media_packet_t p = MediaCallPair::packet_into(storage, destination, sizeof destination);
      // Frame k starts at sample 160 * k, for example 480 for k = 3. Both ends send the same
      // samples.
      ASSERT_EQ(tavrin_media_capture(from, pair.now_ms, audio.data() + kFrame * k, kFrame, &p), TAVRIN_STATUS_OK)
          << error_text();
      ASSERT_NE(p.len, 0u) << "frame " << k;
      ASSERT_TRUE(pair.deliver(from_alice ? pair.alice : pair.bob, from_alice ? bob_media : alice_media,
                               MediaCallPair::copy_out(p)))
          << pair.failure;
    }
    for (bool at_bob : {true, false}) {
      std::vector<int16_t> frame(kFrame);
      ASSERT_EQ(tavrin_media_playback(at_bob ? bob_media : alice_media, frame.data(), frame.size(), nullptr, nullptr),
                TAVRIN_STATUS_OK)
          << error_text();
      std::vector<int16_t>& heard = at_bob ? heard_by_bob : heard_by_alice;
      heard.insert(heard.end(), frame.begin(), frame.end());
    }
  }
  for (bool at_bob : {true, false}) {
    const std::vector<int16_t>& heard = at_bob ? heard_by_bob : heard_by_alice;
    // Measures the last 30 frames, 4800 samples or 0.6 s, and leaves out the first 20, when
    // playback may still be starting up.
    const double snr = tone_snr_db(std::span(heard).last(kFrame * 30), 1000, 8000);
    // PCMU is lossy, so the samples cannot be compared one by one. 30 dB asks for a tone with 1000
    // times the power of everything else.
    EXPECT_GE(snr, 30) << (at_bob ? "alice to bob" : "bob to alice");
  }
  tavrin_media_release(alice_media);
  tavrin_media_release(bob_media);
}

// bob's REFER accepted with a call alice placed and bob answered already:
// bob hears the success at once; a second acceptance is refused.
TEST_F(TransferExports, ARequestAcceptedWithACallTheApplicationPlaced) {
  connect();
  if (HasFatalFailure()) return;
  bob_transfers(kBobAddress);
  if (HasFatalFailure()) return;
  tavrin_handle_t placed = second_call(true);
  // The success can reach bob at once only if this call is already up when it is offered.
  ASSERT_EQ(state_of(pair.alice.stack, placed), TAVRIN_CALL_STATE_CONFIRMED);
  ASSERT_EQ(tavrin_call_accept_transfer_placed(pair.alice.stack, pair.alice.call, placed, pair.now_ms),
            TAVRIN_STATUS_OK)
      << error_text();
  // The arguments are the same as before; what has changed is that the REFER has now been
  // answered.
  EXPECT_EQ(tavrin_call_accept_transfer_placed(pair.alice.stack, pair.alice.call, placed, pair.now_ms),
            TAVRIN_STATUS_WRONG_STATE);
  EXPECT_EQ(error_text(), "the call is confirmed");
  ASSERT_TRUE(run_until([&] { return last_event(pair.bob, TAVRIN_EVENT_KIND_TRANSFER_DONE) != nullptr; }))
      << pair.failure;
  EXPECT_EQ(last_event(pair.bob, TAVRIN_EVENT_KIND_TRANSFER_DONE)->payload.transfer.status_code, 200u);
}

// alice consults bob on a second call, then transfers the first with
// Replaces naming it; bob sees an attended transfer and refuses it, and
// alice hears the refusal.
TEST_F(TransferExports, AnAttendedTransferNamesTheConsultation) {
  connect();
  if (HasFatalFailure()) return;
  tavrin_handle_t consultation = TAVRIN_HANDLE_NONE;
  const size_t incoming = pair.bob.count(TAVRIN_EVENT_KIND_INCOMING_CALL);
  // No REFER is involved yet: this only opens the second call that the transfer will name.
  ASSERT_EQ(consult(*this, Config().to(kBobAddress).offer(kOffer), &consultation), TAVRIN_STATUS_OK)
      << error_text();
  answer_next_incoming(incoming, "127.0.0.1:50002");
  // An answered consultation reports its own state, not CONFIRMED, so code that looks for
  // confirmed calls will not match it.
  EXPECT_EQ(state_of(pair.alice.stack, consultation), TAVRIN_CALL_STATE_CONSULTING);
  // Takes a call handle in place of a target text; where the transfer leads comes from the
  // consultation.
  ASSERT_EQ(tavrin_call_transfer_to(pair.alice.stack, pair.alice.call, consultation, pair.now_ms), TAVRIN_STATUS_OK)
      << error_text();
  ASSERT_TRUE(run_until([&] { return last_event(pair.bob, TAVRIN_EVENT_KIND_TRANSFER_REQUESTED) != nullptr; }))
      << pair.failure;
  const PairEvent* requested = last_event(pair.bob, TAVRIN_EVENT_KIND_TRANSFER_REQUESTED);
  EXPECT_EQ(requested->call, pair.bob.call);
  EXPECT_EQ(requested->payload.transfer.attended, 1u);
  // Here bob is the one asked, so the export is called directly; reject() always acts for alice.
  ASSERT_EQ(tavrin_call_reject_transfer(pair.bob.stack, pair.bob.call, 603, pair.now_ms), TAVRIN_STATUS_OK)
      << error_text();
  ASSERT_TRUE(run_until([&] { return last_event(pair.alice, TAVRIN_EVENT_KIND_TRANSFER_DONE) != nullptr; }))
      << pair.failure;
  // The code bob chose comes back to alice unchanged as the transfer's result.
  EXPECT_EQ(last_event(pair.alice, TAVRIN_EVENT_KIND_TRANSFER_DONE)->payload.transfer.status_code, 603u);
  EXPECT_EQ(state_of(pair.alice.stack, pair.alice.call), TAVRIN_CALL_STATE_CONFIRMED) << "a refusal leaves it up";
}

// A REFER outside any dialog from bob's address to alice's, numbered `n`.
std::string referral(int n) {
  const std::string branch = "z9hG4bKreferral" + std::to_string(n);
  return "REFER sip:alice@127.0.0.1:5070 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5090;branch=" + branch +
         "\r\nMax-Forwards: 70\r\nFrom: <sip:bob@127.0.0.1:5090>;tag=ref" + std::to_string(n) +
         "\r\nTo: <sip:alice@127.0.0.1:5070>\r\nCall-ID: referral-" + std::to_string(n) +
         "@127.0.0.1\r\nCSeq: 1 REFER\r\nContact: <sip:bob@127.0.0.1:5090>\r\nRefer-To: <" + kBobAddress +
         ">\r\nReferred-By: <sip:bob@127.0.0.1:5090>\r\nContent-Length: 0\r\n\r\n";
}

// What call exports such as tavrin_call_state answer when handed a referral's handle while it
// still waits.
const std::string kReferralText =
    "the handle names a referral, which is a request to place a call rather than a call: take it with "
    "tavrin_call_accept_transfer or refuse it with tavrin_call_reject_transfer";

// Two referrals reach alice's stack (its referrals toggle on): the first is
// not a call (tavrin_call_state refuses it and writes nothing) and is
// accepted with alice's stack's media, placing a call to bob; the second is
// refused with 603. Either handle reads as gone afterwards.
TEST_F(TransferExports, ReferralsAreTakenAndRefusedThroughTheirHandles) {
  pair.reset();
  // Set after reset() and before create(), so that alice's stack is made with it. connect() is not
  // used: no call exists between the two at this point.
  pair.alice.referrals = TAVRIN_TOGGLE_ON;
  ASSERT_TRUE(pair.create()) << pair.failure;
  std::vector<tavrin_handle_t> handles;
  for (int n : {1, 2}) {
    const std::string text = referral(n);
    // Fed straight into alice's stack with bob's address as the source. Bob's stack did not send
    // it and knows nothing of it.
    ASSERT_EQ(tavrin_stack_receive_datagram(pair.alice.stack, TAVRIN_TRANSPORT_MAIN,
                                            reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                            pair.bob.bind.c_str(), pair.bob.bind.size(), nullptr, 0, pair.now_ms),
              TAVRIN_STATUS_OK)
        << error_text();
    ASSERT_EQ(tavrin_stack_poll(pair.alice.stack, pair.now_ms, nullptr), TAVRIN_STATUS_OK) << error_text();
    // If the second datagram raised no event, this would find the first one again; the check below
    // that the two handles differ would catch it.
    const PairEvent* event = last_event(pair.alice, TAVRIN_EVENT_KIND_REFERRAL);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->payload.referral.status_code, 0u) << "waiting";
    // The referral's handle travels in the event's call field, although it does not name a call.
    handles.push_back(event->call);
  }
  ASSERT_NE(handles[0], handles[1]);

  // An arbitrary marker: finding it unchanged after the refusal proves that the export left the
  // output alone.
  uint32_t state = 12345;
  EXPECT_EQ(tavrin_call_state(pair.alice.stack, handles[0], &state), TAVRIN_STATUS_WRONG_STATE);
  EXPECT_EQ(error_text(), kReferralText);
  EXPECT_EQ(state, 12345u) << "nothing written";
  EXPECT_EQ(tavrin_call_accept_transfer_placed(pair.alice.stack, handles[0], handles[1], pair.now_ms),
            TAVRIN_STATUS_WRONG_STATE);
  EXPECT_EQ(error_text(),
            "a referral asks this end to place the call it names: take it with tavrin_call_accept_transfer");

  // The first accepted with the stack's media: a call to bob, under a new handle.
  const size_t incoming = pair.bob.count(TAVRIN_EVENT_KIND_INCOMING_CALL);
  // Lives as long as c, which points into it. accept() cannot be used here because it always
  // passes the handle of alice's call.
  Config config = Config().media_at("127.0.0.1:40002");
  tavrin_call_config_t c = config.record();
  tavrin_handle_t placed = TAVRIN_HANDLE_NONE;
  ASSERT_EQ(tavrin_call_accept_transfer(pair.alice.stack, handles[0], &c, &placed, pair.now_ms), TAVRIN_STATUS_OK)
      << error_text();
  EXPECT_NE(placed, handles[0]);
  answer_next_incoming(incoming, "127.0.0.1:50002");
  EXPECT_EQ(state_of(pair.alice.stack, placed), TAVRIN_CALL_STATE_CONFIRMED);

  // The second refused with 603, which goes out at once.
  ASSERT_EQ(tavrin_call_reject_transfer(pair.alice.stack, handles[1], 603, pair.now_ms), TAVRIN_STATUS_OK)
      << error_text();
  bool refused = false;
  // Empties alice's send queue without stepping the link, so the response must already be there.
  // Other messages may be queued too, hence the match on both the status line and the second
  // referral's Call-ID.
  for (TakenTransmit sent = take_transmit(pair.alice.stack); !sent.bytes.empty();
       sent = take_transmit(pair.alice.stack)) {
    if (sent.bytes.starts_with("SIP/2.0 603 ") && sent.bytes.find("referral-2@") != std::string::npos) refused = true;
  }
  EXPECT_TRUE(refused);

  // A waiting referral gave WRONG_STATE above. Once accepted or refused, its handle is stale
  // instead, and it cannot be answered a second time.
  for (tavrin_handle_t gone : handles) {
    EXPECT_EQ(tavrin_call_state(pair.alice.stack, gone, &state), TAVRIN_STATUS_STALE_HANDLE);
    EXPECT_EQ(tavrin_call_reject_transfer(pair.alice.stack, gone, 603, pair.now_ms), TAVRIN_STATUS_STALE_HANDLE);
  }
}

}  // namespace
}  // namespace tavrin::test
