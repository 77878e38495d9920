// Session changes and hold through the C interface, on one stack with bob
// scripted as SIP text: alice places a call (described by the application
// with sdp, or by the stack with media_address), bob answers it, and then
// bob's re-INVITEs are answered or refused by the application, alice's codec
// changes, restarts and readdresses are checked in their order, and alice
// holds and resumes with bob answering each re-INVITE. The fuzz_sdp corpus
// (about 960 stored descriptions) is replayed as the application's answers.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <vector>

#include "../stack/stack_fixture.hpp"
#include "ffi/stack.hpp"
#include "tavrin.h"

namespace tavrin::test {
namespace {

constexpr const char* kBob = "127.0.0.1:5090";
constexpr const char* kMedia = "127.0.0.1:40000";
constexpr const char* kAppOffer =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n";
constexpr const char* kBobAnswer =
    "v=0\r\no=- 7 7 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 5000 RTP/AVP 0\r\n"
    "a=sendrecv\r\n";
// Bob's new offer: another port and format, which the agent leaves to the application.
constexpr const char* kBobReoffer =
    "v=0\r\no=- 7 8 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 5002 RTP/AVP 8\r\n";
constexpr const char* kAppAnswer =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n";

const std::string kStackAnswers =
    "this stack writes the descriptions for this call and has already answered the change the far end offered";
const std::string kNoOwnDescription =
    "the stack writes no description for this call: it was placed or answered without media_address, so its "
    "offers are the application's";

std::string field(const std::string& message, std::string_view name) {
  size_t at = message.find("\r\n" + std::string(name) + ": ");
  if (at == std::string::npos) return {};
  at += name.size() + 4;
  return message.substr(at, message.find("\r\n", at) - at);
}
std::string first_line(const std::string& message) { return message.substr(0, message.find("\r\n")); }
std::string body_of(const std::string& message) {
  size_t at = message.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : message.substr(at + 4);
}
bool has_line(const std::string& message, std::string_view line) {
  return message.find("\r\n" + std::string(line) + "\r\n") != std::string::npos;
}

// Bob's answer to a request of alice's, with his tag and a body when given.
std::string bob_responds(const std::string& request, std::string_view status_line, const std::string& body) {
  std::string to = field(request, "To");
  if (to.find(";tag=") == std::string::npos) to += ";tag=bob1";
  std::string out = "SIP/2.0 " + std::string(status_line) + "\r\nVia: " + field(request, "Via") +
                    "\r\nFrom: " + field(request, "From") + "\r\nTo: " + to + "\r\nCall-ID: " +
                    field(request, "Call-ID") + "\r\nCSeq: " + field(request, "CSeq") + "\r\nContact: <sip:bob@" +
                    std::string(kBob) + ">\r\n";
  if (!body.empty()) out += "Content-Type: application/sdp\r\n";
  return out + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class SessionChanges : public StackFixture {
 protected:
  void SetUp() override { start({}); }

  void start(std::function<void(tavrin_stack_config_t&)> change) {
    if (stack_ != TAVRIN_HANDLE_NONE) tavrin_stack_destroy(stack_);
    stack_ = TAVRIN_HANDLE_NONE;
    events.clear();
    entropy_.fill(0x11);
    media_seed_.fill(0x22);
    tavrin_stack_config_t c = config();
    if (change) change(c);
    ASSERT_EQ(tavrin_stack_create(&c, &stack_), TAVRIN_STATUS_OK) << last_error();
    tavrin_account_config_t a = account_config();
    ASSERT_EQ(tavrin_account_add(stack_, &a, &account_), TAVRIN_STATUS_OK) << last_error();
  }

  // Alice's call to bob, answered by bob (with `answer`) and acknowledged.
  tavrin_handle_t up_call(bool stack_described, const std::string& offer = kAppOffer,
                          const std::string& answer = kBobAnswer) {
    tavrin_call_config_t c{};
    c.size = sizeof c;
    c.target = "sip:bob@127.0.0.1:5090";
    c.target_len = std::strlen(c.target);
    c.destination = kBob;
    c.destination_len = std::strlen(kBob);
    if (stack_described) {
      c.media_address = kMedia;
      c.media_address_len = std::strlen(kMedia);
    } else {
      c.sdp = reinterpret_cast<const uint8_t*>(offer.data());
      c.sdp_len = offer.size();
    }
    tavrin_handle_t call = TAVRIN_HANDLE_NONE;
    EXPECT_EQ(tavrin_call_place(stack_, account_, &c, &call, now_), TAVRIN_STATUS_OK) << last_error();
    std::vector<OutgoingMessage> sent = drain_transmits();
    EXPECT_EQ(sent.size(), 1u);
    if (sent.empty()) return call;
    invite_ = sent.front().bytes;
    ok_ = bob_responds(invite_, "200 OK", answer);
    EXPECT_EQ(receive(ok_, tick(), kBob), TAVRIN_STATUS_OK) << last_error();
    EXPECT_EQ(poll(now_), TAVRIN_STATUS_OK) << last_error();
    (void)drain_transmits();  // the ACK
    return call;
  }

  // Bob's re-INVITE with `body`; the responses it drew at once.
  void bob_reinvites(const std::string& body) {
    ++bob_cseq_;
    const std::string cseq = std::to_string(bob_cseq_);
    std::string out = "INVITE sip:alice@127.0.0.1:5070 SIP/2.0\r\nVia: SIP/2.0/UDP " + std::string(kBob) +
                      ";branch=z9hG4bK-re" + cseq + "\r\nMax-Forwards: 70\r\nFrom: " + field(ok_, "To") +
                      "\r\nTo: " + field(invite_, "From") + "\r\nCall-ID: " + field(invite_, "Call-ID") +
                      "\r\nCSeq: " + cseq + " INVITE\r\nContact: <sip:bob@" + std::string(kBob) +
                      ">\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body;
    ASSERT_EQ(receive(out, tick(), kBob), TAVRIN_STATUS_OK) << last_error();
    ASSERT_EQ(poll(now_), TAVRIN_STATUS_OK) << last_error();
  }

  // Bob's ACK of alice's 2xx to his last re-INVITE.
  void bob_acks() {
    const std::string cseq = std::to_string(bob_cseq_);
    const std::string ack = "ACK sip:alice@127.0.0.1:5070 SIP/2.0\r\nVia: SIP/2.0/UDP " + std::string(kBob) +
                            ";branch=z9hG4bK-ack" + cseq + "\r\nMax-Forwards: 70\r\nFrom: " + field(ok_, "To") +
                            "\r\nTo: " + field(invite_, "From") + "\r\nCall-ID: " + field(invite_, "Call-ID") +
                            "\r\nCSeq: " + cseq + " ACK\r\nContent-Length: 0\r\n\r\n";
    ASSERT_EQ(receive(ack, tick(), kBob), TAVRIN_STATUS_OK) << last_error();
    ASSERT_EQ(poll(now_), TAVRIN_STATUS_OK) << last_error();
  }

  // What alice sent, without 100 Trying.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const OutgoingMessage& one : drain_transmits()) {
      if (one.bytes.rfind("SIP/2.0 100 ", 0) != 0) out.push_back(one.bytes);
    }
    return out;
  }

  // Bob answers alice's re-INVITE with `body`; the ACK is taken out.
  void bob_answers(const std::string& reinvite, const std::string& body) {
    ASSERT_EQ(receive(bob_responds(reinvite, "200 OK", body), tick(), kBob), TAVRIN_STATUS_OK) << last_error();
    ASSERT_EQ(poll(now_), TAVRIN_STATUS_OK) << last_error();
    (void)drain_transmits();
  }

  size_t count_of(uint32_t kind, tavrin_handle_t call) const {
    size_t n = 0;
    for (const DeliveredEvent& e : events) n += e.kind == kind && e.call == call ? 1 : 0;
    return n;
  }

  uint64_t tick() { return now_ += 10; }

  tavrin_handle_t account_ = TAVRIN_HANDLE_NONE;
  std::string invite_, ok_;
  uint32_t bob_cseq_ = 1;
  uint64_t now_ = 100;
};

class SessionChangeExports : public SessionChanges {};
class HoldExports : public SessionChanges {};
class MediaReaddress : public SessionChanges {};

uint32_t accept(tavrin_handle_t stack, tavrin_handle_t call, const char* sdp, size_t len, uint64_t now) {
  return tavrin_call_accept_session(stack, call, reinterpret_cast<const uint8_t*>(sdp), len, now);
}

// --- The far end's offer on an application-described call ---

struct AnswerRow {
  const char* what;
  std::function<uint32_t(tavrin_handle_t, tavrin_handle_t, uint64_t)> run;
  uint32_t status;
  std::string text;
  // The first line of what went out; empty: nothing went out and the offer
  // still waits for an answer.
  std::string response;
};

TEST_F(SessionChangeExports, AnswerOrRefuseTheFarEndsOffer) {
  const std::string big(65537, 'v');
  const std::vector<AnswerRow> rows = {
      {"accepted with the application's answer",
       [](auto s, auto c, auto t) { return accept(s, c, kAppAnswer, std::strlen(kAppAnswer), t); }, TAVRIN_STATUS_OK,
       "", "SIP/2.0 200 OK"},
      {"refused with 488", [](auto s, auto c, auto t) { return tavrin_call_reject_session(s, c, 488, t); },
       TAVRIN_STATUS_OK, "", "SIP/2.0 488 Not Acceptable Here"},
      {"refused with 699", [](auto s, auto c, auto t) { return tavrin_call_reject_session(s, c, 699, t); },
       TAVRIN_STATUS_OK, "", "SIP/2.0 699"},
      {"a 180 refuses nothing", [](auto s, auto c, auto t) { return tavrin_call_reject_session(s, c, 180, t); },
       TAVRIN_STATUS_INVALID_ARGUMENT, "180 does not refuse anything: a refusal is 300 to 699", ""},
      {"a 200 refuses nothing", [](auto s, auto c, auto t) { return tavrin_call_reject_session(s, c, 200, t); },
       TAVRIN_STATUS_INVALID_ARGUMENT, "200 does not refuse anything: a refusal is 300 to 699", ""},
      {"99", [](auto s, auto c, auto t) { return tavrin_call_reject_session(s, c, 99, t); },
       TAVRIN_STATUS_INVALID_ARGUMENT, "99 is not a SIP status code", ""},
      {"700", [](auto s, auto c, auto t) { return tavrin_call_reject_session(s, c, 700, t); },
       TAVRIN_STATUS_INVALID_ARGUMENT, "700 is not a SIP status code", ""},
      {"above 65535", [](auto s, auto c, auto t) { return tavrin_call_reject_session(s, c, 65536 + 488, t); },
       TAVRIN_STATUS_INVALID_ARGUMENT, "66024 is not a SIP status code", ""},
      {"no sdp", [](auto s, auto c, auto t) { return accept(s, c, nullptr, 0, t); }, TAVRIN_STATUS_INVALID_ARGUMENT,
       "sdp is required: the far end's change carried an offer, and an offer is answered with a session description "
       "(RFC 3264 §5)",
       ""},
      {"null with a length", [](auto s, auto c, auto t) { return accept(s, c, nullptr, 5, t); },
       TAVRIN_STATUS_INVALID_ARGUMENT, "sdp is null and says it is 5 bytes long", ""},
      {"65537 bytes", [&](auto s, auto c, auto t) { return accept(s, c, big.data(), big.size(), t); },
       TAVRIN_STATUS_INVALID_ARGUMENT, "sdp says it is 65537 bytes, which is longer than this ABI accepts", ""},
      {"65536 bytes of no SDP pass the length check",
       [&](auto s, auto c, auto t) { return accept(s, c, big.data(), 65536, t); }, TAVRIN_STATUS_INVALID_ARGUMENT,
       "cannot read the description: ", ""},
  };
  size_t answered = 0;
  size_t refused = 0;
  for (const AnswerRow& row : rows) {
    SCOPED_TRACE(row.what);
    const tavrin_handle_t call = up_call(false);
    bob_reinvites(kBobReoffer);
    ASSERT_EQ(count_of(TAVRIN_EVENT_KIND_SESSION_OFFERED, call), 1u) << [&] {
      std::string kinds;
      for (const DeliveredEvent& e : events) kinds += std::to_string(e.kind) + " ";
      return kinds;
    }();
    (void)sent();
    EXPECT_EQ(row.run(stack_, call, tick()), row.status) << last_error();
    if (row.status != TAVRIN_STATUS_OK) {
      EXPECT_EQ(last_error().substr(0, row.text.size()), row.text);
    }
    std::vector<std::string> out = sent();
    if (row.response.empty()) {
      ++refused;
      EXPECT_TRUE(out.empty()) << out.front();
      // The offer still waits: the application's answer goes out now.
      EXPECT_EQ(accept(stack_, call, kAppAnswer, std::strlen(kAppAnswer), tick()), TAVRIN_STATUS_OK) << last_error();
      out = sent();
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(first_line(out[0]), "SIP/2.0 200 OK");
    } else {
      ++answered;
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(first_line(out[0]).substr(0, row.response.size()), row.response);
      if (row.response == "SIP/2.0 200 OK") {
        EXPECT_EQ(body_of(out[0]), kAppAnswer);
      }
      if (row.response.find("488") != std::string::npos) {
        EXPECT_EQ(field(out[0], "Warning"), "399 tavrin \"the session description could not be read\"");
      }
      // A second answer to the same offer finds none pending.
      EXPECT_EQ(tavrin_call_reject_session(stack_, call, 488, tick()), TAVRIN_STATUS_WRONG_STATE);
      EXPECT_EQ(last_error(), "the call is confirmed");
    }
    ASSERT_EQ(tavrin_call_hangup(stack_, call, tick()), TAVRIN_STATUS_OK) << last_error();
    (void)drain_transmits();
  }
  EXPECT_EQ(answered, 3u);
  EXPECT_EQ(refused, 9u);
}

// The fuzz_sdp corpus as the application's answers to bob's offers: each
// gives a status; a refused one sends nothing and the offer still waits, an
// accepted one is a 200 carrying it (and the next input gets a new call).
TEST_F(SessionChangeExports, StoredRandomDescriptionsLeaveThePendingOfferAsItWas) {
  const std::filesystem::path corpus = std::filesystem::path(TAVRIN_SOURCE_DIR) / "fuzz/corpus/fuzz_sdp";
  ASSERT_TRUE(std::filesystem::is_directory(corpus)) << corpus;
  tavrin_handle_t call = TAVRIN_HANDLE_NONE;
  size_t handled = 0, accepted = 0, refused = 0;
  bool offer_waiting = false;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().filename().string());
    // A call of its own for each answer taken, with bob's offer waiting.
    if (!offer_waiting) {
      if (call != TAVRIN_HANDLE_NONE) {
        ASSERT_EQ(tavrin_call_hangup(stack_, call, tick()), TAVRIN_STATUS_OK) << last_error();
        (void)drain_transmits();
      }
      call = up_call(false);
      bob_reinvites(kBobReoffer);
      ASSERT_EQ(count_of(TAVRIN_EVENT_KIND_SESSION_OFFERED, call), 1u);
      (void)sent();
      offer_waiting = true;
    }
    ++handled;
    const uint32_t status = accept(stack_, call, bytes.data(), bytes.size(), tick());
    std::vector<std::string> out = sent();
    if (status == TAVRIN_STATUS_OK) {
      ++accepted;
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(first_line(out[0]), "SIP/2.0 200 OK");
      bob_acks();
      offer_waiting = false;
    } else {
      ++refused;
      EXPECT_TRUE(status == TAVRIN_STATUS_INVALID_ARGUMENT || status == TAVRIN_STATUS_NOT_SENT) << status;
      EXPECT_TRUE(out.empty());
    }
    uint32_t state = 0;
    ASSERT_EQ(tavrin_call_state(stack_, call, &state), TAVRIN_STATUS_OK);
    ASSERT_EQ(state, TAVRIN_CALL_STATE_CONFIRMED);
  }
  // The offer still waiting takes a good answer.
  if (offer_waiting) {
    EXPECT_EQ(accept(stack_, call, kAppAnswer, std::strlen(kAppAnswer), tick()), TAVRIN_STATUS_OK) << last_error();
  }
  std::printf("%zu stored descriptions: %zu accepted, %zu refused\n", handled, accepted, refused);
  EXPECT_GE(handled, 900u);
  EXPECT_EQ(accepted + refused, handled);
  EXPECT_GT(accepted, 0u);
  EXPECT_GT(refused, 0u);
}

// On a stack-described call the stack answered already; whatever sdp holds.
TEST_F(SessionChangeExports, RefuseTheApplicationsAnswerOnAStackDescribedCall) {
  const tavrin_handle_t call = up_call(true);
  for (const auto& [what, status] : std::vector<std::pair<std::string, uint32_t>>{
           {"accept, null", accept(stack_, call, nullptr, 0, tick())},
           {"accept, a description", accept(stack_, call, kAppAnswer, std::strlen(kAppAnswer), tick())},
           {"reject 488", tavrin_call_reject_session(stack_, call, 488, tick())},
           {"reject 180", tavrin_call_reject_session(stack_, call, 180, tick())}}) {
    SCOPED_TRACE(what);
    EXPECT_EQ(status, TAVRIN_STATUS_WRONG_STATE);
  }
  EXPECT_EQ(accept(stack_, call, nullptr, 0, tick()), TAVRIN_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error(), kStackAnswers);
}

// --- Changes of this end ---

struct ChangeRow {
  const char* what;
  bool stack_described;
  std::function<uint32_t(tavrin_handle_t, tavrin_handle_t, uint64_t)> run;
  uint32_t status;
  std::string text;
};

uint32_t change(tavrin_handle_t s, tavrin_handle_t c, const char* codecs, uint64_t t) {
  return tavrin_call_change_codecs(s, c, codecs, codecs == nullptr ? 0 : std::strlen(codecs), t);
}
uint32_t readdress(tavrin_handle_t s, tavrin_handle_t c, const char* media, const char* public_address, uint64_t t) {
  return tavrin_call_media_readdress(s, c, media, media == nullptr ? 0 : std::strlen(media), public_address,
                                     public_address == nullptr ? 0 : std::strlen(public_address), t);
}

TEST_F(SessionChangeExports, CheckEachChangeInOrder) {
  const std::vector<ChangeRow> rows = {
      {"a new codec order", true, [](auto s, auto c, auto t) { return change(s, c, "PCMU, opus", t); },
       TAVRIN_STATUS_OK, ""},
      {"no codecs", true, [](auto s, auto c, auto t) { return change(s, c, "", t); }, TAVRIN_STATUS_INVALID_ARGUMENT,
       "codecs is required and was not given"},
      {"a stray comma", true, [](auto s, auto c, auto t) { return change(s, c, "PCMU,,PCMA", t); },
       TAVRIN_STATUS_INVALID_ARGUMENT, "codecs names nothing at position 1, so the list has a stray comma"},
      {"a name twice", true, [](auto s, auto c, auto t) { return change(s, c, "PCMU,pcmu", t); },
       TAVRIN_STATUS_INVALID_ARGUMENT, "codecs names pcmu twice, and an offer lists each format once"},
      {"a bad list before a bad handle", true,
       [](auto, auto, auto t) { return change(TAVRIN_HANDLE_NONE, TAVRIN_HANDLE_NONE, "PCMU,,PCMA", t); },
       TAVRIN_STATUS_INVALID_ARGUMENT, "codecs names nothing at position 1, so the list has a stray comma"},
      {"a codec this build lacks", true, [](auto s, auto c, auto t) { return change(s, c, "G7222", t); },
       TAVRIN_STATUS_NOT_SUPPORTED,
       "this build has no codec called G7222; it has opus, G722, PCMU, PCMA, G729, L16/16000, L16/8000"},
      {"codecs on an application-described call", false, [](auto s, auto c, auto t) { return change(s, c, "PCMU", t); },
       TAVRIN_STATUS_WRONG_STATE, kNoOwnDescription},
      {"a restart on an application-described call", false,
       [](auto s, auto c, auto t) { return tavrin_call_restart_ice(s, c, t); }, TAVRIN_STATUS_WRONG_STATE,
       kNoOwnDescription},
      {"a restart without ICE", true, [](auto s, auto c, auto t) { return tavrin_call_restart_ice(s, c, t); },
       TAVRIN_STATUS_WRONG_STATE,
       "this call runs no ICE agent to restart: its policy offered none, or the far end answered without it"},
      {"a readdress on an application-described call", false,
       [](auto s, auto c, auto t) { return readdress(s, c, "127.0.0.1:40100", nullptr, t); },
       TAVRIN_STATUS_WRONG_STATE, kNoOwnDescription},
      {"a readdress without a media address", true,
       [](auto s, auto c, auto t) { return readdress(s, c, nullptr, nullptr, t); }, TAVRIN_STATUS_INVALID_ARGUMENT,
       "media_address is required and was not given"},
      {"a public address that is no address", true,
       [](auto s, auto c, auto t) { return readdress(s, c, "127.0.0.1:40100", "example.com", t); },
       TAVRIN_STATUS_INVALID_ARGUMENT, "public_address is \"example.com\", which is not an address and a port"},
      {"a readdress", true, [](auto s, auto c, auto t) { return readdress(s, c, "127.0.0.1:40100", "", t); },
       TAVRIN_STATUS_OK, ""},
  };
  size_t sent_changes = 0;
  for (const ChangeRow& row : rows) {
    SCOPED_TRACE(row.what);
    const tavrin_handle_t call = up_call(row.stack_described);
    (void)sent();
    const uint32_t status = row.run(stack_, call, tick());
    const std::string text = last_error();
    EXPECT_EQ(status, row.status) << text;
    std::vector<std::string> out = sent();
    if (row.status == TAVRIN_STATUS_OK) {
      ++sent_changes;
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(first_line(out[0]).substr(0, 7), "INVITE ");
      // A second change while this one runs.
      EXPECT_EQ(change(stack_, call, "PCMA", tick()), TAVRIN_STATUS_WRONG_STATE);
      EXPECT_EQ(last_error(), "a session change is already running");
      EXPECT_TRUE(sent().empty());
    } else {
      EXPECT_EQ(text, row.text);
      EXPECT_TRUE(out.empty()) << out.front();
    }
    ASSERT_EQ(tavrin_call_hangup(stack_, call, tick()), TAVRIN_STATUS_OK) << last_error();
    (void)drain_transmits();
  }
  EXPECT_EQ(sent_changes, 2u);
}

// The port of a readdress against the stack's RTP range m..m+99 (m even),
// then m+1..m+99.
TEST_F(MediaReaddress, KeepsToTheStacksRtpRange) {
  struct Row {
    uint16_t first;
    const char* port;
    bool passes;
  };
  const std::vector<Row> rows = {{20000, "20000", true},  {20000, "20098", true},  {20000, "20001", false},
                                 {20000, "20099", false}, {20001, "20000", false}, {20001, "20002", true}};
  size_t passed = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.port) + " in " + std::to_string(row.first));
    start([&](tavrin_stack_config_t& c) {
      c.rtp_port_min = row.first;
      c.rtp_port_max = 20099;
    });
    const tavrin_handle_t call = up_call(false);
    const std::string media = "127.0.0.1:" + std::string(row.port);
    const uint32_t status = readdress(stack_, call, media.c_str(), nullptr, tick());
    if (row.passes) {
      ++passed;
      // The port passes; the call is the application's to describe.
      EXPECT_EQ(status, TAVRIN_STATUS_WRONG_STATE);
      EXPECT_EQ(last_error(), kNoOwnDescription);
    } else {
      EXPECT_EQ(status, TAVRIN_STATUS_INVALID_ARGUMENT);
      EXPECT_EQ(last_error(), "the media address's port is " + std::string(row.port) + ", and this stack's RTP range " +
                                  std::to_string(row.first) +
                                  "..20099 hands out only even ports with the odd port above them inside it; "
                                  "tavrin_stack_rtp_port_reserve gives one");
    }
  }
  EXPECT_EQ(passed, 3u);
}

// --- Hold ---

struct HoldRow {
  const char* what;
  const char* offer_direction;  // in alice's offer; none: sendrecv unwritten
  const char* hold_offer;       // the direction alice's hold offer asks for
  const char* resume_offer;
};

TEST_F(HoldExports, OfferTheHeldDirectionsAndReportTheAnswer) {
  const std::vector<HoldRow> rows = {
      {"a sendrecv stream", nullptr, "a=sendonly", "a=sendrecv"},
      {"a recvonly stream", "a=recvonly", "a=inactive", "a=recvonly"},
  };
  for (const HoldRow& row : rows) {
    SCOPED_TRACE(row.what);
    std::string offer = kAppOffer;
    if (row.offer_direction) offer += std::string(row.offer_direction) + "\r\n";
    const tavrin_handle_t call = up_call(false, offer);
    uint32_t here = 7;
    uint32_t there = 7;
    ASSERT_EQ(tavrin_call_hold_state(stack_, call, &here, &there), TAVRIN_STATUS_OK) << last_error();
    EXPECT_EQ(here, 0u);
    EXPECT_EQ(there, 0u);

    ASSERT_EQ(tavrin_call_hold(stack_, call, tick()), TAVRIN_STATUS_OK) << last_error();
    std::vector<std::string> out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(first_line(out[0]).substr(0, 7), "INVITE ");
    EXPECT_TRUE(has_line(out[0], row.hold_offer)) << out[0];
    // Unchanged until the answer.
    ASSERT_EQ(tavrin_call_hold_state(stack_, call, &here, &there), TAVRIN_STATUS_OK);
    EXPECT_EQ(here, 0u);
    bob_answers(out[0], std::string(kBobAnswer).replace(std::string(kBobAnswer).find("a=sendrecv"), 10, "a=recvonly"));
    ASSERT_EQ(tavrin_call_hold_state(stack_, call, &here, &there), TAVRIN_STATUS_OK);
    EXPECT_EQ(here, 1u);
    EXPECT_EQ(there, 0u);
    // Holding a held call sends nothing.
    ASSERT_EQ(tavrin_call_hold(stack_, call, tick()), TAVRIN_STATUS_OK) << last_error();
    EXPECT_TRUE(sent().empty());

    ASSERT_EQ(tavrin_call_resume(stack_, call, tick()), TAVRIN_STATUS_OK) << last_error();
    out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(has_line(out[0], row.resume_offer)) << out[0];
    bob_answers(out[0], kBobAnswer);
    ASSERT_EQ(tavrin_call_hold_state(stack_, call, &here, &there), TAVRIN_STATUS_OK);
    EXPECT_EQ(here, 0u);
    EXPECT_GE(count_of(TAVRIN_EVENT_KIND_SESSION_CHANGED, call), 2u);
    ASSERT_EQ(tavrin_call_hangup(stack_, call, tick()), TAVRIN_STATUS_OK) << last_error();
    (void)drain_transmits();
  }
}

// An incoming call not yet answered has described nothing.
TEST_F(HoldExports, RefuseACallThatDescribedNothing) {
  const std::string invite =
      "INVITE sip:alice@127.0.0.1:5070 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5090;branch=z9hG4bK-in1\r\n"
      "Max-Forwards: 70\r\nFrom: <sip:bob@example.com>;tag=b1\r\nTo: <sip:alice@sip.test>\r\nCall-ID: in1\r\n"
      "CSeq: 1 INVITE\r\nContact: <sip:bob@127.0.0.1:5090>\r\nContent-Length: 0\r\n\r\n";
  ASSERT_EQ(receive(invite, tick(), kBob), TAVRIN_STATUS_OK) << last_error();
  ASSERT_EQ(poll(now_), TAVRIN_STATUS_OK);
  auto incoming = events_of(TAVRIN_EVENT_KIND_INCOMING_CALL);
  ASSERT_EQ(incoming.size(), 1u);
  const tavrin_handle_t call = incoming[0]->call;
  (void)sent();
  uint32_t here = 7;
  uint32_t there = 8;
  EXPECT_EQ(tavrin_call_hold_state(stack_, call, &here, &there), TAVRIN_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error(), "the call has described nothing yet, so it is held neither way");
  EXPECT_EQ(here, 7u);
  EXPECT_EQ(there, 8u);
  EXPECT_EQ(tavrin_call_hold(stack_, call, tick()), TAVRIN_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error(), "nothing has been described yet");
  EXPECT_TRUE(sent().empty());
  // Both outputs null, and no clock: an older reading is still judged as before.
  EXPECT_EQ(tavrin_call_hold_state(stack_, call, nullptr, nullptr), TAVRIN_STATUS_WRONG_STATE);
}

}  // namespace
}  // namespace tavrin::test
