// Calls whose descriptions the stack writes, through the C interface: the
// media socket's readiness (the RTP range, and the NAT part's mapping, TURN
// stream and relay through a NAT double), the offer of a call placed with a
// media address and the SRTP floor of its account, the argument checks of
// answering and ringing with media and the 200 and 183 they send, and two
// stacks on loopback UDP sockets calling each other from the INVITE to the
// BYE and the RTCP goodbyes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "../poll/poll_doubles.hpp"
#include "../stack/stack_fixture.hpp"
#include "core/sdp/parser.hpp"
#include "engine/engine.hpp"
#include "ffi/media_socket_readiness.hpp"
#include "ffi/stack.hpp"
#include "support/udp_socket.hpp"
#include "tavrin.h"

namespace tavrin::test {
namespace {

constexpr const char* kBob = "127.0.0.1:5090";
constexpr const char* kMedia = "127.0.0.1:40000";

// An offer of PCMU and PCMA with telephone events, as a far end writes one.
constexpr const char* kFarOffer =
    "v=0\r\no=- 7 7 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 4000 RTP/AVP 0 8 101\r\na=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\na=sendrecv\r\n";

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

// The lines of a description that start with `prefix`, the prefix cut off.
std::vector<std::string> lines_of(const std::string& sdp, std::string_view prefix) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < sdp.size()) {
    size_t end = sdp.find("\r\n", at);
    if (end == std::string::npos) end = sdp.size();
    std::string line = sdp.substr(at, end - at);
    if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
    at = end + 2;
  }
  return out;
}

// The audio section of a description read by hand: its port and profile,
// the codecs its formats name in order (static numbers of RFC 3551, others
// by a=rtpmap; telephone-event and comfort noise left out), its o= version
// and whether it carries a=crypto.
struct AudioOffer {
  uint32_t port = 0;
  std::string profile;
  std::vector<std::string> codecs;
  std::string version;
  bool crypto = false;
};

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

AudioOffer read_audio(const std::string& sdp) {
  AudioOffer out;
  std::vector<std::string> media = lines_of(sdp, "m=audio ");
  EXPECT_EQ(media.size(), 1u) << sdp;
  std::vector<std::string> origin = lines_of(sdp, "o=");
  EXPECT_EQ(origin.size(), 1u) << sdp;
  if (media.empty() || origin.empty()) return out;
  std::vector<std::string> m = words(media.front());
  std::vector<std::string> o = words(origin.front());
  if (m.size() < 3 || o.size() < 3) return out;
  out.port = static_cast<uint32_t>(std::stoul(m[0]));
  out.profile = m[1];
  out.version = o[2];
  std::map<std::string, std::string> names = {{"0", "PCMU"}, {"8", "PCMA"}, {"9", "G722"}, {"18", "G729"}};
  for (const std::string& rtpmap : lines_of(sdp, "a=rtpmap:")) {
    std::vector<std::string> parts = words(rtpmap);
    if (parts.size() == 2) names[parts[0]] = parts[1].substr(0, parts[1].find('/'));
  }
  for (size_t i = 2; i < m.size(); ++i) {
    std::string name = names.count(m[i]) ? names[m[i]] : "?" + m[i];
    if (name != "telephone-event" && name != "CN") out.codecs.push_back(name);
  }
  out.crypto = !lines_of(sdp, "a=crypto:").empty();
  return out;
}

tavrin_handle_t handle_kind(tavrin_handle_t handle) { return (handle >> 32) & 0xF; }

// --- A stack with alice's account ---

class StackDescribedCalls : public StackFixture {
 protected:
  void SetUp() override { start(); }

  // A stack made with `change` applied to its configuration, and alice's account.
  void start(std::function<void(tavrin_stack_config_t&)> change = {}, uint32_t account_srtp = 0) {
    entropy_.fill(0x11);
    media_seed_.fill(0x22);
    tavrin_stack_config_t c = config();
    if (change) change(c);
    ASSERT_EQ(tavrin_stack_create(&c, &stack_), TAVRIN_STATUS_OK) << last_error();
    tavrin_account_config_t a = account_config();
    a.srtp = account_srtp;
    ASSERT_EQ(tavrin_account_add(stack_, &a, &account_), TAVRIN_STATUS_OK) << last_error();
  }

  void restart(std::function<void(tavrin_stack_config_t&)> change, uint32_t account_srtp = 0) {
    tavrin_stack_destroy(stack_);
    stack_ = TAVRIN_HANDLE_NONE;
    events.clear();
    start(std::move(change), account_srtp);
  }

  tavrin_call_config_t media_call(const char* media = kMedia) {
    tavrin_call_config_t c{};
    c.size = sizeof c;
    c.target = "sip:bob@127.0.0.1:5090";
    c.target_len = std::strlen(c.target);
    c.destination = kBob;
    c.destination_len = std::strlen(kBob);
    c.media_address = media;
    c.media_address_len = std::strlen(media);
    return c;
  }

  // A NAT double in place of the stack's NAT part (which it has none of).
  FakeNat& install_nat() {
    auto stack = ffi::stack_registry().resolve(stack_);
    EXPECT_TRUE(stack.has_value());
    auto nat = std::make_unique<FakeNat>();
    FakeNat& raw = *nat;
    (*stack)->state().nat = std::move(nat);
    return raw;
  }

  std::vector<diag::RefusalEntry> refusals() {
    auto stack = ffi::stack_registry().resolve(stack_);
    if (!stack) return {};
    diag::RecentRefusals ring = (*stack)->recent_refusals();
    return {ring.entries().begin(), ring.entries().end()};
  }

  bool stack_described(tavrin_handle_t call) {
    auto stack = ffi::stack_registry().resolve(stack_);
    if (!stack) return false;
    auto id = (*stack)->state().calls.resolve(call);
    return id && (*stack)->state().poll.owns_media(*id);
  }

  // Bob's INVITE with `body` as its offer (none when empty).
  std::string bob_invite(std::string_view call_id, const std::string& body = kFarOffer) {
    std::string out = "INVITE sip:alice@127.0.0.1:5070 SIP/2.0\r\nVia: SIP/2.0/UDP " + std::string(kBob) +
                      ";branch=z9hG4bK-" + std::string(call_id) +
                      "\r\nMax-Forwards: 70\r\nFrom: \"Bob\" <sip:bob@example.com>;tag=b1\r\n"
                      "To: <sip:alice@sip.test>\r\nCall-ID: " + std::string(call_id) + "\r\nCSeq: 1 INVITE\r\n" +
                      "Contact: <sip:bob@" + std::string(kBob) + ">\r\n";
    if (!body.empty()) out += "Content-Type: application/sdp\r\n";
    return out + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  tavrin_handle_t incoming_call(std::string_view call_id, uint64_t now_ms, const std::string& body = kFarOffer) {
    size_t seen = events_of(TAVRIN_EVENT_KIND_INCOMING_CALL).size();
    EXPECT_EQ(receive(bob_invite(call_id, body), now_ms, kBob), TAVRIN_STATUS_OK) << last_error();
    EXPECT_EQ(poll(now_ms), TAVRIN_STATUS_OK) << last_error();
    auto incoming = events_of(TAVRIN_EVENT_KIND_INCOMING_CALL);
    EXPECT_EQ(incoming.size(), seen + 1);
    if (incoming.size() != seen + 1) return TAVRIN_HANDLE_NONE;
    (void)drain_transmits();  // 100 Trying
    return incoming.back()->call;
  }

  // The responses sent, without 100 Trying.
  std::vector<std::string> responses() {
    std::vector<std::string> out;
    for (const OutgoingMessage& one : drain_transmits()) {
      if (one.bytes.rfind("SIP/2.0 ", 0) == 0 && one.bytes.rfind("SIP/2.0 100 ", 0) != 0) out.push_back(one.bytes);
    }
    return out;
  }

  tavrin_handle_t account_ = TAVRIN_HANDLE_NONE;
};

// --- Readiness ---

struct ReadinessRow {
  const char* what;
  std::optional<std::pair<uint16_t, uint16_t>> range;
  const char* socket;
  // The NAT part's view of the socket; no NAT part when false.
  bool nat = false;
  std::optional<nat::MappingState::Kind> mapping;
  bool stream_waiting = false;
  bool relay_waiting = false;
  uint32_t status;
  std::string text;
  std::optional<std::string> advertised;
};

TEST_F(StackDescribedCalls, ReadinessChecksTheRtpRangeThenTheNatPart) {
  const std::string range_text = "and this stack's RTP range 20000..20100 hands out only even ports with the odd port "
                                 "above them inside it; tavrin_stack_rtp_port_reserve gives one";
  const std::pair<uint16_t, uint16_t> even{20000, 20100};
  const std::pair<uint16_t, uint16_t> odd{20001, 20100};
  using K = nat::MappingState::Kind;
  const std::string stun_text =
      "the STUN server has not answered for 192.0.2.7:20000 yet: wait for TAVRIN_EVENT_KIND_NAT_MAPPING about "
      "it, which arrives within five and a half seconds either way";
  const std::vector<ReadinessRow> rows = {
      {"the range's first port", even, "192.0.2.7:20000", false, {}, false, false, TAVRIN_STATUS_OK, "", {}},
      {"an odd port", even, "192.0.2.7:20001", false, {}, false, false, TAVRIN_STATUS_INVALID_ARGUMENT,
       "the media address's port is 20001, " + range_text, {}},
      {"RTCP past the range", even, "192.0.2.7:20100", false, {}, false, false, TAVRIN_STATUS_INVALID_ARGUMENT,
       "the media address's port is 20100, " + range_text, {}},
      {"the last pair", even, "192.0.2.7:20098", false, {}, false, false, TAVRIN_STATUS_OK, "", {}},
      {"below the range", even, "192.0.2.7:19998", false, {}, false, false, TAVRIN_STATUS_INVALID_ARGUMENT,
       "the media address's port is 19998, " + range_text, {}},
      {"an odd first port rounds up", odd, "192.0.2.7:20000", false, {}, false, false, TAVRIN_STATUS_INVALID_ARGUMENT,
       "the media address's port is 20000, and this stack's RTP range 20001..20100 hands out only even ports with the "
       "odd port above them inside it; tavrin_stack_rtp_port_reserve gives one",
       {}},
      {"the first even port above it", odd, "192.0.2.7:20002", false, {}, false, false, TAVRIN_STATUS_OK, "", {}},
      {"no range takes any port", {}, "192.0.2.7:7", false, {}, false, false, TAVRIN_STATUS_OK, "", {}},
      {"a mapping awaited", {}, "192.0.2.7:20000", true, K::Waiting, false, false, TAVRIN_STATUS_WRONG_STATE,
       stun_text, {}},
      {"the range before the mapping", even, "192.0.2.7:20001", true, K::Waiting, false, false,
       TAVRIN_STATUS_INVALID_ARGUMENT, "the media address's port is 20001, " + range_text, {}},
      {"a mapping learned", even, "192.0.2.7:20000", true, K::Mapped, false, false, TAVRIN_STATUS_OK, "",
       "203.0.113.9:61000"},
      {"a mapping that got no answer", {}, "192.0.2.7:20000", true, K::Unanswered, false, false, TAVRIN_STATUS_OK,
       "", {}},
      {"a socket the prober does not know", {}, "192.0.2.7:20000", true, {}, false, false, TAVRIN_STATUS_OK, "", {}},
      {"a TURN stream to open", {}, "192.0.2.7:20000", true, K::Mapped, true, false, TAVRIN_STATUS_WRONG_STATE,
       "the connection to the TURN server for 192.0.2.7:20000 is not open yet: open the one "
       "TAVRIN_EVENT_KIND_TURN_STREAM asked for and say so with tavrin_stack_turn_connected, or "
       "tavrin_stack_turn_closed if it cannot be",
       {}},
      {"a relay still allocating", {}, "192.0.2.7:20000", true, {}, false, true, TAVRIN_STATUS_WRONG_STATE,
       "the TURN server has not answered for 192.0.2.7:20000 yet: wait for TAVRIN_EVENT_KIND_NAT_RELAY about it", {}},
      {"IPv6 in brackets", {}, "[2001:db8::5]:20000", true, K::Waiting, false, false, TAVRIN_STATUS_WRONG_STATE,
       "the STUN server has not answered for [2001:db8::5]:20000 yet: wait for TAVRIN_EVENT_KIND_NAT_MAPPING about "
       "it, which arrives within five and a half seconds either way",
       {}},
  };
  size_t passed = 0;
  size_t refused = 0;
  for (const ReadinessRow& row : rows) {
    SCOPED_TRACE(row.what);
    std::optional<engine::RtpPortRange> range;
    if (row.range) range = *engine::RtpPortRange::make(row.range->first, row.range->second);
    FakeNat nat;
    const util::SocketAddress socket = address(row.socket);
    if (row.mapping) nat.mappings[socket.to_string()] = {*row.mapping, address("203.0.113.9:61000")};
    if (row.stream_waiting) nat.streams_waiting.push_back(socket);
    if (row.relay_waiting) nat.relays_waiting.push_back(socket);
    auto ready = ffi::media_socket_readiness(range, row.nat ? &nat : nullptr, socket);
    if (row.status == TAVRIN_STATUS_OK) {
      ASSERT_TRUE(ready.has_value()) << ready.error().text;
      ++passed;
      EXPECT_EQ(ready->mapping ? ready->mapping->to_string() : "", row.advertised.value_or(""));
    } else {
      ASSERT_FALSE(ready.has_value());
      ++refused;
      EXPECT_EQ(static_cast<uint32_t>(ready.error().status), row.status);
      EXPECT_EQ(ready.error().text, row.text);
    }
    // The check changes nothing in the NAT part.
    EXPECT_TRUE(nat.tracked.empty());
    EXPECT_EQ(nat.flushes, 0);
  }
  EXPECT_EQ(passed, 7u);
  EXPECT_EQ(refused, 9u);
}

// --- Placing, answering and ringing on one stack ---

struct OfferRow {
  const char* what;
  std::function<void(tavrin_call_config_t&)> change;
  std::string profile;
  std::vector<std::string> codecs;
  bool crypto;
};

// Each call's INVITE, taken out with tavrin_stack_poll_transmit: the offer
// at the media port, the stack's codec order or the call's, a=crypto when
// SRTP is offered, version 1; the call is stack-described.
TEST_F(StackDescribedCalls, PlacingWithAMediaAddressSendsTheStacksOffer) {
  const std::vector<std::string> stack_order = {"opus", "G722", "PCMU", "PCMA"};
  const std::vector<OfferRow> rows = {
      {"the stack's settings", {}, "RTP/AVP", stack_order, false},
      {"the call's codecs in its order", [](auto& c) { c.codecs = "PCMA, G722"; c.codecs_len = 10; }, "RTP/AVP",
       {"PCMA", "G722"}, false},
      {"SRTP offered", [](auto& c) { c.srtp = TAVRIN_SRTP_OFFERED; }, "RTP/SAVP", stack_order, true},
      {"SRTP required", [](auto& c) { c.srtp = TAVRIN_SRTP_REQUIRED; }, "RTP/SAVP", stack_order, true},
      {"SDES on RTP/AVP", [](auto& c) { c.srtp = TAVRIN_SRTP_BEST_EFFORT; }, "RTP/AVP", stack_order, true},
      {"SRTP not offered", [](auto& c) { c.srtp = TAVRIN_SRTP_NOT_OFFERED; }, "RTP/AVP", stack_order, false},
      {"feedback", [](auto& c) { c.feedback = TAVRIN_TOGGLE_ON; }, "RTP/AVPF", stack_order, false},
      {"ICE off", [](auto& c) { c.ice = TAVRIN_ICE_OFF; }, "RTP/AVP", stack_order, false},
  };
  uint64_t now = 1000;
  for (const OfferRow& row : rows) {
    SCOPED_TRACE(row.what);
    tavrin_call_config_t c = media_call();
    if (row.change) row.change(c);
    tavrin_handle_t call = TAVRIN_HANDLE_NONE;
    ASSERT_EQ(tavrin_call_place(stack_, account_, &c, &call, now), TAVRIN_STATUS_OK) << last_error();
    EXPECT_EQ(handle_kind(call), 2u);
    EXPECT_TRUE(stack_described(call));
    TakenTransmit invite = take_transmit(stack_);
    ASSERT_EQ(invite.status, TAVRIN_STATUS_OK);
    EXPECT_EQ(first_line(invite.bytes), "INVITE sip:bob@127.0.0.1:5090 SIP/2.0");
    EXPECT_EQ(invite.destination, kBob);
    EXPECT_EQ(field(invite.bytes, "Content-Type"), "application/sdp");
    const std::string sdp = body_of(invite.bytes);
    AudioOffer offer = read_audio(sdp);
    EXPECT_EQ(offer.port, 40000u);
    EXPECT_EQ(offer.profile, row.profile);
    EXPECT_EQ(offer.codecs, row.codecs);
    EXPECT_EQ(offer.crypto, row.crypto);
    EXPECT_EQ(offer.version, "1");
    EXPECT_EQ(lines_of(sdp, "c="), (std::vector<std::string>{"IN IP4 127.0.0.1"}));
    // The description parses as SDP.
    EXPECT_TRUE(sdp::sdp_parse_default(sdp).has_value()) << sdp;
    EXPECT_EQ(take_transmit(stack_).bytes, "");
    EXPECT_EQ(tavrin_call_hangup(stack_, call, now), TAVRIN_STATUS_OK) << last_error();
    now += 10;
  }
}

struct RefusalRow {
  const char* what;
  uint32_t account_srtp;
  std::function<void(tavrin_call_config_t&)> change;
  uint32_t status;
  std::string text;
};

// Refusals found inside the stack leave no call and send nothing; each is
// kept among the recent refusals. The account's SRTP floor: a call may ask
// for more than its account and never for less.
TEST_F(StackDescribedCalls, TheAccountsSrtpFloorAndTheRtpRangeHoldForAStackDescribedCall) {
  auto floor_text = [](const char* call, const char* account) {
    return std::string("this call asked for ") + call + ", and its account requires SRTP (" + account +
           "): a call may ask for more than its account and never for less";
  };
  auto srtp = [](uint32_t value) { return [value](tavrin_call_config_t& c) { c.srtp = value; }; };
  const std::vector<RefusalRow> rows = {
      {"the account's policy applies", TAVRIN_SRTP_REQUIRED, {}, TAVRIN_STATUS_OK, ""},
      {"asking for the same", TAVRIN_SRTP_REQUIRED, srtp(TAVRIN_SRTP_REQUIRED), TAVRIN_STATUS_OK, ""},
      {"offered under required", TAVRIN_SRTP_REQUIRED, srtp(TAVRIN_SRTP_OFFERED), TAVRIN_STATUS_SECURITY_POLICY,
       floor_text("Offered", "Required")},
      {"not offered under required", TAVRIN_SRTP_REQUIRED, srtp(TAVRIN_SRTP_NOT_OFFERED),
       TAVRIN_STATUS_SECURITY_POLICY, floor_text("NotOffered", "Required")},
      {"SDES on RTP/AVP under required", TAVRIN_SRTP_REQUIRED, srtp(TAVRIN_SRTP_BEST_EFFORT),
       TAVRIN_STATUS_SECURITY_POLICY, floor_text("BestEffort", "Required")},
      {"an account that only offers puts no floor", TAVRIN_SRTP_OFFERED, srtp(TAVRIN_SRTP_NOT_OFFERED),
       TAVRIN_STATUS_OK, ""},
      {"an unknown codec", 0, [](auto& c) { c.codecs = "PCMU,speex"; c.codecs_len = 10; },
       TAVRIN_STATUS_NOT_SUPPORTED,
       "this build has no codec called speex; it has opus, G722, PCMU, PCMA, G729, L16/16000, L16/8000"},
  };
  uint64_t now = 1000;
  for (const RefusalRow& row : rows) {
    SCOPED_TRACE(row.what);
    restart({}, row.account_srtp);
    tavrin_call_config_t c = media_call();
    if (row.change) row.change(c);
    tavrin_handle_t call = 0x77;
    size_t kept_before = refusals().size();
    EXPECT_EQ(tavrin_call_place(stack_, account_, &c, &call, now), row.status) << last_error();
    EXPECT_EQ(last_error(), row.text);
    std::vector<OutgoingMessage> sent = drain_transmits();
    if (row.status == TAVRIN_STATUS_OK) {
      ASSERT_EQ(sent.size(), 1u);
      // The account's required SRTP is offered on the secure profile.
      EXPECT_EQ(read_audio(body_of(sent.front().bytes)).profile,
                row.account_srtp == TAVRIN_SRTP_REQUIRED ? "RTP/SAVP" : "RTP/AVP");
      continue;
    }
    EXPECT_EQ(call, 0x77u);
    EXPECT_TRUE(sent.empty());
    // Argument refusals are not kept; those inside the stack are.
    bool inside = row.status == TAVRIN_STATUS_SECURITY_POLICY;
    EXPECT_EQ(refusals().size(), kept_before + (inside ? 1 : 0));
  }

  // A port outside the stack's RTP range, and the same call on a port of it.
  restart([](tavrin_stack_config_t& s) {
    s.rtp_port_min = 40000;
    s.rtp_port_max = 40100;
  });
  tavrin_call_config_t c = media_call("127.0.0.1:40001");
  tavrin_handle_t call = 0x77;
  EXPECT_EQ(tavrin_call_place(stack_, account_, &c, &call, now), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(),
            "the media address's port is 40001, and this stack's RTP range 40000..40100 hands out only even ports "
            "with the odd port above them inside it; tavrin_stack_rtp_port_reserve gives one");
  ASSERT_FALSE(refusals().empty());
  EXPECT_EQ(refusals().back().text, last_error());
  EXPECT_EQ(call, 0x77u);
  EXPECT_TRUE(drain_transmits().empty());
  c = media_call("127.0.0.1:40098");
  EXPECT_EQ(tavrin_call_place(stack_, account_, &c, &call, now), TAVRIN_STATUS_OK) << last_error();
  EXPECT_EQ(drain_transmits().size(), 1u);
}

// The members of a call configuration that place a call are refused first,
// in their order, then the media members; answering and ringing share the
// checks. Each is refused before the stack is touched, so none is kept.
TEST_F(StackDescribedCalls, AnsweringAndRingingWithAConfigurationCheckItsMembersInOrder) {
  tavrin_handle_t call = incoming_call("order-1", 100);
  ASSERT_NE(call, TAVRIN_HANDLE_NONE);
  auto not_read = [](const char* name) {
    return std::string(name) +
           " is not read here: the call already exists, and only media_address, srtp, codecs, ice, text_address, "
           "feedback and focus apply to one";
  };
  const tavrin_header_t header{"X-A", 3, "1", 1};
  struct Row {
    const char* what;
    std::function<void(tavrin_call_config_t&)> change;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"target first", [&](auto& c) { c.target_len = 5; c.sdp_len = 3; c.headers = &header; c.headers_len = 1; },
       not_read("target")},
      {"then sdp", [&](auto& c) { c.sdp_len = 3; c.destination_len = 4; }, not_read("sdp")},
      {"then destination", [&](auto& c) { c.destination_len = 4; c.transport = 1; }, not_read("destination")},
      {"then transport", [&](auto& c) { c.transport = 1; c.keep_all_forks = 1; }, not_read("transport")},
      {"then keep_all_forks", [&](auto& c) { c.keep_all_forks = 1; c.headers = &header; c.headers_len = 1; },
       not_read("keep_all_forks")},
      {"then headers", [&](auto& c) { c.headers = &header; c.headers_len = 1; c.srtp = 9; }, not_read("headers")},
      {"then the media address", [](auto& c) { c.media_address = nullptr; c.media_address_len = 0; c.srtp = 9; },
       "media_address is required and was not given"},
      {"a media address by name", [](auto& c) { c.media_address = "host:4000"; c.media_address_len = 9; },
       "media_address is \"host:4000\", which is not an address and a port"},
      {"then srtp", [](auto& c) { c.srtp = 9; c.codecs = ",PCMU"; c.codecs_len = 5; },
       "srtp is 9, and srtp is 0 to leave it unspecified, 1 for not offered, 2 for offered, 3 for required, 4 for "
       "DTLS-SRTP, 5 for DTLS-SRTP required, 6 for DTLS-SRTP falling back to SDES or 7 for SDES offered on RTP/AVP"},
      {"then codecs", [](auto& c) { c.codecs = ",PCMU"; c.codecs_len = 5; c.focus = 2; },
       "codecs names nothing at position 0, so the list has a stray comma"},
      {"then text_address", [](auto& c) { c.text_address = "t"; c.text_address_len = 1; c.focus = 2; },
       "text_address is \"t\", which is not an address and a port"},
      {"then focus", [](auto& c) { c.focus = 2; }, "focus is 2, and it is 0 or 1"},
  };
  for (const Row& row : rows) {
    for (bool answer : {true, false}) {
      SCOPED_TRACE(std::string(row.what) + (answer ? ", answering" : ", ringing"));
      tavrin_call_config_t c = media_call();
      c.target = nullptr;
      c.target_len = 0;
      c.destination = nullptr;
      c.destination_len = 0;
      row.change(c);
      size_t kept_before = refusals().size();
      uint32_t status = answer ? tavrin_call_answer_with(stack_, call, &c, 100) : tavrin_call_ring_media(stack_, call, &c, 100);
      EXPECT_EQ(status, TAVRIN_STATUS_INVALID_ARGUMENT);
      EXPECT_EQ(last_error(), row.text);
      EXPECT_EQ(refusals().size(), kept_before);
    }
  }
  // tavrin_call_answer_media reads its address the same way.
  EXPECT_EQ(tavrin_call_answer_media(stack_, call, nullptr, 0, 100), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "media_address is required and was not given");
  EXPECT_EQ(tavrin_call_answer_media(stack_, call, "127.0.0.1", 9, 100), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "media_address is \"127.0.0.1\", which is not an address and a port");
  EXPECT_EQ(tavrin_call_answer_with(stack_, call, nullptr, 100), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "tavrin_call_config is null");
  // follow_redirects is not read; focus 1 marks this end as the focus, so
  // the 200 carries one ";isfocus" on its Contact.
  tavrin_call_config_t c = media_call();
  c.target = nullptr;
  c.target_len = 0;
  c.destination = nullptr;
  c.destination_len = 0;
  c.focus = 1;
  c.follow_redirects = 7;
  EXPECT_EQ(tavrin_call_answer_with(stack_, call, &c, 100), TAVRIN_STATUS_OK) << last_error();
  std::vector<std::string> sent = responses();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(first_line(sent[0]), "SIP/2.0 200 OK");
  const std::string contact = field(sent[0], "Contact");
  EXPECT_NE(contact.find(";isfocus"), std::string::npos) << contact;
  EXPECT_EQ(contact.find(";isfocus"), contact.rfind(";isfocus")) << "once";
  EXPECT_TRUE(stack_described(call));
}

// Ringing with media sends a 183 with the stack's answer to the INVITE's
// offer; answering then sends the 200 with the same description. A call
// answered at once gets its 200 with the answer at version 2.
TEST_F(StackDescribedCalls, RingingAndAnsweringWithMediaSendTheStacksAnswer) {
  tavrin_handle_t rung = incoming_call("ring-1", 100);
  ASSERT_NE(rung, TAVRIN_HANDLE_NONE);
  tavrin_call_config_t c = media_call("127.0.0.1:41000");
  c.target = nullptr;
  c.target_len = 0;
  c.destination = nullptr;
  c.destination_len = 0;
  ASSERT_EQ(tavrin_call_ring_media(stack_, rung, &c, 110), TAVRIN_STATUS_OK) << last_error();
  EXPECT_TRUE(stack_described(rung));
  std::vector<std::string> sent = responses();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(first_line(sent[0]), "SIP/2.0 183 Session Progress");
  EXPECT_EQ(field(sent[0], "Content-Type"), "application/sdp");
  const std::string early = body_of(sent[0]);
  AudioOffer answer = read_audio(early);
  EXPECT_EQ(answer.port, 41000u);
  EXPECT_EQ(answer.profile, "RTP/AVP");
  // The stack's order, restricted to what the far end offered.
  EXPECT_EQ(answer.codecs, (std::vector<std::string>{"PCMU", "PCMA"}));
  EXPECT_EQ(answer.version, "1");
  uint32_t state = 0;
  ASSERT_EQ(tavrin_call_state(stack_, rung, &state), TAVRIN_STATUS_OK);
  EXPECT_EQ(state, TAVRIN_CALL_STATE_EARLY_MEDIA);
  // Ringing twice is refused by the call's state.
  EXPECT_EQ(tavrin_call_ring_media(stack_, rung, &c, 110), TAVRIN_STATUS_WRONG_STATE);
  ASSERT_EQ(tavrin_call_answer_media(stack_, rung, "127.0.0.1:41000", 15, 120), TAVRIN_STATUS_OK) << last_error();
  sent = responses();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(first_line(sent[0]), "SIP/2.0 200 OK");
  EXPECT_EQ(body_of(sent[0]), early);

  tavrin_handle_t answered = incoming_call("answer-1", 200);
  ASSERT_NE(answered, TAVRIN_HANDLE_NONE);
  ASSERT_EQ(tavrin_call_answer_media(stack_, answered, "127.0.0.1:41002", 15, 210), TAVRIN_STATUS_OK) << last_error();
  EXPECT_TRUE(stack_described(answered));
  sent = responses();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(first_line(sent[0]), "SIP/2.0 200 OK");
  answer = read_audio(body_of(sent[0]));
  EXPECT_EQ(answer.port, 41002u);
  EXPECT_EQ(answer.codecs, (std::vector<std::string>{"PCMU", "PCMA"}));
  EXPECT_EQ(answer.version, "2");

  // The call's codecs narrow the answer to what both sides name.
  tavrin_handle_t narrowed = incoming_call("answer-2", 300);
  ASSERT_NE(narrowed, TAVRIN_HANDLE_NONE);
  c = media_call("127.0.0.1:41004");
  c.target = nullptr;
  c.target_len = 0;
  c.destination = nullptr;
  c.destination_len = 0;
  c.codecs = "PCMA";
  c.codecs_len = 4;
  ASSERT_EQ(tavrin_call_answer_with(stack_, narrowed, &c, 310), TAVRIN_STATUS_OK) << last_error();
  sent = responses();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(read_audio(body_of(sent[0])).codecs, (std::vector<std::string>{"PCMA"}));

}

// With a NAT part: a socket whose mapping is awaited is refused (kept among
// the refusals, nothing sent); once the mapping is known the offer describes
// the public address with RTCP multiplexing, and the socket goes from the NAT
// part to the call. Answering with media takes the same steps.
TEST_F(StackDescribedCalls, TheNatPartsMappingIsDescribedAndTheSocketGoesToTheCall) {
  FakeNat& nat = install_nat();
  const util::SocketAddress socket = address(kMedia);
  nat.mappings[kMedia] = {nat::MappingState::Kind::Waiting, {}};
  tavrin_call_config_t c = media_call();
  tavrin_handle_t call = 0x77;
  EXPECT_EQ(tavrin_call_place(stack_, account_, &c, &call, 100), TAVRIN_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error(),
            "the STUN server has not answered for 127.0.0.1:40000 yet: wait for TAVRIN_EVENT_KIND_NAT_MAPPING about "
            "it, which arrives within five and a half seconds either way");
  ASSERT_FALSE(refusals().empty());
  EXPECT_EQ(refusals().back().text, last_error());
  EXPECT_EQ(call, 0x77u);
  EXPECT_TRUE(drain_transmits().empty());
  EXPECT_TRUE(nat.tracked.empty());

  nat.mappings[kMedia] = {nat::MappingState::Kind::Mapped, address("203.0.113.9:61000")};
  ASSERT_EQ(tavrin_call_place(stack_, account_, &c, &call, 100), TAVRIN_STATUS_OK) << last_error();
  std::vector<OutgoingMessage> sent = drain_transmits();
  ASSERT_EQ(sent.size(), 1u);
  const std::string sdp = body_of(sent.front().bytes);
  EXPECT_EQ(read_audio(sdp).port, 61000u);
  EXPECT_EQ(lines_of(sdp, "c="), (std::vector<std::string>{"IN IP4 203.0.113.9"}));
  EXPECT_EQ(lines_of(sdp, "a=rtcp-mux").size(), 1u);
  EXPECT_EQ(nat.tracked, (std::vector<util::SocketAddress>{socket}));
  EXPECT_EQ(nat.flushes, 1);
  EXPECT_TRUE(stack_described(call));

  // Answering: the relay of the answering socket is still being allocated.
  tavrin_handle_t incoming = incoming_call("nat-1", 200);
  ASSERT_NE(incoming, TAVRIN_HANDLE_NONE);
  const util::SocketAddress answering = address("127.0.0.1:40002");
  nat.relays_waiting.push_back(answering);
  EXPECT_EQ(tavrin_call_answer_media(stack_, incoming, "127.0.0.1:40002", 15, 210), TAVRIN_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error(),
            "the TURN server has not answered for 127.0.0.1:40002 yet: wait for TAVRIN_EVENT_KIND_NAT_RELAY about it");
  EXPECT_TRUE(responses().empty());
  nat.relays_waiting.clear();
  nat.mappings["127.0.0.1:40002"] = {nat::MappingState::Kind::Mapped, address("203.0.113.9:61002")};
  ASSERT_EQ(tavrin_call_answer_media(stack_, incoming, "127.0.0.1:40002", 15, 220), TAVRIN_STATUS_OK) << last_error();
  std::vector<std::string> answered = responses();
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(first_line(answered[0]), "SIP/2.0 200 OK");
  EXPECT_EQ(read_audio(body_of(answered[0])).port, 61002u);
  EXPECT_EQ(nat.tracked, (std::vector<util::SocketAddress>{socket, answering}));
  EXPECT_EQ(nat.flushes, 2);
  EXPECT_TRUE(stack_described(incoming));
}

// The far end's answer to `request` (its Via, From, Call-ID and CSeq, its To
// with a tag), with a Contact and `body` as its description.
std::string bob_answers(const std::string& request, const std::string& body) {
  std::string out = "SIP/2.0 200 OK\r\nVia: " + field(request, "Via") + "\r\nFrom: " + field(request, "From") +
                    "\r\nTo: " + field(request, "To") + ";tag=bob1\r\nCall-ID: " + field(request, "Call-ID") +
                    "\r\nCSeq: " + field(request, "CSeq") + "\r\nContact: <sip:bob@" + std::string(kBob) +
                    ">\r\nContent-Type: application/sdp\r\n";
  return out + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Bob's re-INVITE in the dialog the INVITE and its 200 made, with a new offer.
std::string bob_reinvite(const std::string& invite, const std::string& ok, const std::string& body) {
  std::string out = "INVITE sip:alice@127.0.0.1:5070 SIP/2.0\r\nVia: SIP/2.0/UDP " + std::string(kBob) +
                    ";branch=z9hG4bK-re-" + field(invite, "Call-ID") + "\r\nMax-Forwards: 70\r\nFrom: " + field(ok, "To") + "\r\nTo: " +
                    field(invite, "From") + "\r\nCall-ID: " + field(invite, "Call-ID") +
                    "\r\nCSeq: 2 INVITE\r\nContact: <sip:bob@" + std::string(kBob) +
                    ">\r\nContent-Type: application/sdp\r\n";
  return out + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A new offer from the far end of a stack-described call is the engine's to
// answer: the application is not asked (no "session offered" event), while
// a call the application describes still gets one.
TEST_F(StackDescribedCalls, TheFarEndsNewOfferIsNotRaisedForAStackDescribedCall) {
  // A new port and format: another session, which the agent does not settle by itself.
  const std::string reoffer =
      "v=0\r\no=- 7 8 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4002 RTP/AVP 8\r\n";
  const std::string app_offer =
      "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n";
  for (bool stack_writes : {true, false}) {
    SCOPED_TRACE(stack_writes ? "stack-described" : "application-described");
    tavrin_call_config_t c = media_call();
    if (!stack_writes) {
      c.media_address = nullptr;
      c.media_address_len = 0;
      c.sdp = reinterpret_cast<const uint8_t*>(app_offer.data());
      c.sdp_len = app_offer.size();
    }
    (void)drain_transmits();  // what the call before left
    tavrin_handle_t call = TAVRIN_HANDLE_NONE;
    ASSERT_EQ(tavrin_call_place(stack_, account_, &c, &call, 100), TAVRIN_STATUS_OK) << last_error();
    std::vector<OutgoingMessage> sent = drain_transmits();
    ASSERT_EQ(sent.size(), 1u);
    const std::string invite = sent.front().bytes;
    const std::string ok = bob_answers(invite, kFarOffer);
    ASSERT_EQ(receive(ok, 110, kBob), TAVRIN_STATUS_OK) << last_error();
    ASSERT_EQ(poll(110), TAVRIN_STATUS_OK) << last_error();
    (void)drain_transmits();  // the ACK
    auto offered = [&] {
      return std::count_if(events.begin(), events.end(), [&](const DeliveredEvent& e) {
        return e.kind == TAVRIN_EVENT_KIND_SESSION_OFFERED && e.call == call;
      });
    };
    ASSERT_EQ(receive(bob_reinvite(invite, ok, reoffer), 120, kBob), TAVRIN_STATUS_OK) << last_error();
    ASSERT_EQ(poll(120), TAVRIN_STATUS_OK) << last_error();
    EXPECT_EQ(offered(), stack_writes ? 0 : 1);
    EXPECT_EQ(stack_described(call), stack_writes);
  }
}

// --- Two stacks on loopback UDP sockets ---

// One stack driven as an application drives it: its signalling socket, the
// events its polls delivered, and what it sent (first lines, with bodies).
struct Side {
  explicit Side(uint8_t seed) : socket(address("127.0.0.1:0")) {
    entropy.fill(seed);
    media_seed.fill(static_cast<uint8_t>(seed + 1));
  }

  static void on_event(const tavrin_event_t* event, void* user_data) {
    auto* self = static_cast<Side*>(user_data);
    DeliveredEvent copy = delivered_copy(*event);
    self->events.push_back(std::move(copy));
  }

  std::vector<const DeliveredEvent*> of(uint32_t kind) const {
    std::vector<const DeliveredEvent*> out;
    for (const DeliveredEvent& event : events) {
      if (event.kind == kind) out.push_back(&event);
    }
    return out;
  }

  UdpSocket socket;
  std::array<uint8_t, 32> entropy{};
  std::array<uint8_t, 32> media_seed{};
  std::string bind;
  tavrin_handle_t stack = TAVRIN_HANDLE_NONE;
  tavrin_handle_t account = TAVRIN_HANDLE_NONE;
  std::vector<DeliveredEvent> events;
  std::vector<std::string> sent;
};

class StackDescribedCallsOverUdp : public ::testing::Test {
 protected:
  void SetUp() override {
    for (Side* side : {&a_, &b_}) {
      ASSERT_TRUE(side->socket.bound());
      side->bind = side->socket.local().to_string();
      tavrin_stack_config_t c = loopback_stack_config(&Side::on_event, side, side->entropy.data(), side->media_seed.data());
      c.bind_address = side->bind.c_str();
      c.bind_address_len = side->bind.size();
      ASSERT_EQ(tavrin_stack_create(&c, &side->stack), TAVRIN_STATUS_OK) << last_error();
    }
    add_account(a_, "alice");
    add_account(b_, "bob");
  }
  void TearDown() override {
    for (Side* side : {&a_, &b_}) {
      if (side->stack != TAVRIN_HANDLE_NONE) tavrin_stack_destroy(side->stack);
    }
  }

  void add_account(Side& side, const std::string& user) {
    const std::string aor = "sip:" + user + "@" + side.bind;
    const std::string registrar = "sip:" + side.bind;
    tavrin_account_config_t c = alice_account_config();
    c.aor = aor.c_str();
    c.aor_len = aor.size();
    c.registrar = registrar.c_str();
    c.registrar_len = registrar.size();
    c.contact = aor.c_str();
    c.contact_len = aor.size();
    ASSERT_EQ(tavrin_account_add(side.stack, &c, &side.account), TAVRIN_STATUS_OK) << last_error();
  }

  uint64_t now_ms() const {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count());
  }

  // One round: each stack polled, its datagrams sent from its socket, and
  // what reached each socket handed in.
  void pump() {
    for (Side* side : {&a_, &b_}) {
      ASSERT_EQ(tavrin_stack_poll(side->stack, now_ms(), nullptr), TAVRIN_STATUS_OK) << last_error();
      for (;;) {
        TakenTransmit out = take_transmit(side->stack);
        ASSERT_EQ(out.status, TAVRIN_STATUS_OK) << last_error();
        if (out.bytes.empty()) break;
        side->sent.push_back(out.bytes);
        auto destination = util::SocketAddress::parse(out.destination);
        ASSERT_TRUE(destination.has_value()) << out.destination;
        ASSERT_TRUE(side->socket.send_to(
            std::span(reinterpret_cast<const uint8_t*>(out.bytes.data()), out.bytes.size()), *destination));
      }
    }
    for (Side* side : {&a_, &b_}) {
      while (auto datagram = side->socket.receive(util::Duration::from_millis(2))) {
        const std::string from = datagram->source.to_string();
        ASSERT_EQ(tavrin_stack_receive_datagram(side->stack, TAVRIN_TRANSPORT_MAIN, datagram->bytes.data(),
                                                datagram->bytes.size(), from.c_str(), from.size(), nullptr, 0,
                                                now_ms()),
                  TAVRIN_STATUS_OK)
            << last_error();
      }
    }
  }

  // Pumps until `done`, for at most five seconds.
  bool pump_until(const std::function<bool()>& done) {
    for (int round = 0; round < 1000; ++round) {
      if (done()) return true;
      pump();
      if (::testing::Test::HasFatalFailure()) return false;
    }
    return done();
  }

  // A call configuration with only the media members a call already made takes.
  static tavrin_call_config_t media_only(const char* media) {
    tavrin_call_config_t c{};
    c.size = sizeof c;
    c.media_address = media;
    c.media_address_len = std::strlen(media);
    return c;
  }

  // The sent datagrams whose first line starts with `start`.
  static std::vector<std::string> sent_starting(const Side& side, std::string_view start) {
    std::vector<std::string> out;
    for (const std::string& one : side.sent) {
      if (one.rfind(start, 0) == 0) out.push_back(one);
    }
    return out;
  }

  // The 200s a side sent to requests of `method`.
  static std::vector<std::string> answers_to(const Side& side, std::string_view method) {
    std::vector<std::string> out;
    for (const std::string& one : sent_starting(side, "SIP/2.0 200 ")) {
      std::string cseq = field(one, "CSeq");
      if (cseq.size() > method.size() && cseq.substr(cseq.size() - method.size()) == method) out.push_back(one);
    }
    return out;
  }

  // The RTCP goodbye the stack hands out for `call`: the packet and its
  // destination; an empty packet when there is none.
  static std::pair<std::vector<uint8_t>, std::string> farewell(tavrin_handle_t stack, tavrin_handle_t* call) {
    std::vector<uint8_t> data(TAVRIN_MEDIA_PACKET_BYTES);
    char destination[TAVRIN_ADDRESS_BYTES];
    tavrin_media_packet_t packet{};
    packet.size = sizeof packet;
    packet.data = data.data();
    packet.capacity = data.size();
    packet.destination = destination;
    packet.destination_capacity = sizeof destination;
    EXPECT_EQ(tavrin_stack_poll_farewell(stack, call, &packet), TAVRIN_STATUS_OK) << last_error();
    data.resize(packet.len);
    return {data, std::string(destination, packet.destination_len)};
  }

  Side a_{0x31};
  Side b_{0x51};
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// The RTCP packet types of a compound packet in order, walking the length
// fields (RFC 3550 section 6.4); empty when a length runs past the end.
std::vector<uint8_t> rtcp_types(const std::vector<uint8_t>& compound) {
  std::vector<uint8_t> types;
  size_t at = 0;
  while (at + 4 <= compound.size()) {
    if ((compound[at] >> 6) != 2) return {};
    types.push_back(compound[at + 1]);
    size_t words = (size_t{compound[at + 2]} << 8) | compound[at + 3];
    at += 4 * (words + 1);
  }
  return at == compound.size() ? types : std::vector<uint8_t>{};
}

// Stack A places a stack-described call to stack B over real UDP sockets on
// loopback; B rings with media (183 with its answer) and answers with media
// (200 with the same); A acknowledges; A hangs up. Both sides report media
// started and ended and hand out an RTCP BYE to the other's RTCP port. The
// signalling takes a few dozen rounds of 2 ms waits.
TEST_F(StackDescribedCallsOverUdp, AStackDescribedCallRingsIsAnsweredAndHangsUpWithMediaOnBothSides) {
  const std::string target = "sip:bob@" + b_.bind;
  constexpr const char* kMediaA = "127.0.0.1:42000";
  constexpr const char* kMediaB = "127.0.0.1:43000";
  tavrin_call_config_t c{};
  c.size = sizeof c;
  c.target = target.c_str();
  c.target_len = target.size();
  c.destination = b_.bind.c_str();
  c.destination_len = b_.bind.size();
  c.media_address = kMediaA;
  c.media_address_len = std::strlen(kMediaA);
  tavrin_handle_t call_a = TAVRIN_HANDLE_NONE;
  ASSERT_EQ(tavrin_call_place(a_.stack, a_.account, &c, &call_a, now_ms()), TAVRIN_STATUS_OK) << last_error();

  ASSERT_TRUE(pump_until([&] { return !b_.of(TAVRIN_EVENT_KIND_INCOMING_CALL).empty(); }));
  const DeliveredEvent& incoming = *b_.of(TAVRIN_EVENT_KIND_INCOMING_CALL).front();
  EXPECT_EQ(incoming.account, b_.account);
  const tavrin_handle_t call_b = incoming.call;
  ASSERT_EQ(sent_starting(a_, "INVITE ").size(), 1u);
  AudioOffer offer = read_audio(body_of(a_.sent.front()));
  EXPECT_EQ(offer.port, 42000u);
  EXPECT_EQ(offer.codecs, (std::vector<std::string>{"opus", "G722", "PCMU", "PCMA"}));
  EXPECT_EQ(offer.version, "1");
  EXPECT_EQ(body_of(incoming.message), body_of(a_.sent.front()));

  tavrin_call_config_t ring = media_only(kMediaB);
  ASSERT_EQ(tavrin_call_ring_media(b_.stack, call_b, &ring, now_ms()), TAVRIN_STATUS_OK) << last_error();
  ASSERT_TRUE(pump_until([&] { return !a_.of(TAVRIN_EVENT_KIND_CALL_PROGRESS).empty(); }));
  const DeliveredEvent& progress = *a_.of(TAVRIN_EVENT_KIND_CALL_PROGRESS).back();
  EXPECT_EQ(progress.call, call_a);
  EXPECT_EQ(progress.payload.call.status_code, 183u);
  const std::string early = body_of(progress.message);
  AudioOffer answer = read_audio(early);
  EXPECT_EQ(answer.port, 43000u);
  EXPECT_EQ(answer.codecs, (std::vector<std::string>{"opus", "G722", "PCMU", "PCMA"}));

  tavrin_call_config_t take = media_only(kMediaB);
  ASSERT_EQ(tavrin_call_answer_with(b_.stack, call_b, &take, now_ms()), TAVRIN_STATUS_OK) << last_error();
  ASSERT_TRUE(pump_until([&] {
    return !a_.of(TAVRIN_EVENT_KIND_CALL_CONFIRMED).empty() && !b_.of(TAVRIN_EVENT_KIND_CALL_CONFIRMED).empty();
  }));
  // The 183 went reliably (A's INVITE offers 100rel): A's PRACK has its own 200.
  EXPECT_EQ(field(sent_starting(b_, "SIP/2.0 183 ").at(0), "Require"), "100rel");
  EXPECT_EQ(sent_starting(a_, "PRACK ").size(), 1u);
  std::vector<std::string> oks = answers_to(b_, "INVITE");
  ASSERT_EQ(oks.size(), 1u);
  // The 200 carries no description: the reliable 183 already agreed it.
  EXPECT_EQ(body_of(oks[0]), "");
  EXPECT_EQ(sent_starting(a_, "ACK ").size(), 1u);
  uint32_t state = 0;
  ASSERT_EQ(tavrin_call_state(a_.stack, call_a, &state), TAVRIN_STATUS_OK);
  EXPECT_EQ(state, TAVRIN_CALL_STATE_CONFIRMED);
  ASSERT_EQ(tavrin_call_state(b_.stack, call_b, &state), TAVRIN_STATUS_OK);
  EXPECT_EQ(state, TAVRIN_CALL_STATE_CONFIRMED);
  // Media runs on both sides once the call is up (B's from its early media).
  ASSERT_TRUE(pump_until([&] {
    return !a_.of(TAVRIN_EVENT_KIND_MEDIA_STARTED).empty() && !b_.of(TAVRIN_EVENT_KIND_MEDIA_STARTED).empty();
  }));
  EXPECT_EQ(a_.of(TAVRIN_EVENT_KIND_MEDIA_STARTED).front()->call, call_a);
  EXPECT_EQ(b_.of(TAVRIN_EVENT_KIND_MEDIA_STARTED).front()->call, call_b);

  ASSERT_EQ(tavrin_call_hangup(a_.stack, call_a, now_ms()), TAVRIN_STATUS_OK) << last_error();
  ASSERT_TRUE(pump_until([&] {
    return !a_.of(TAVRIN_EVENT_KIND_CALL_ENDED).empty() && !b_.of(TAVRIN_EVENT_KIND_CALL_ENDED).empty();
  }));
  EXPECT_EQ(sent_starting(a_, "BYE ").size(), 1u);
  EXPECT_EQ(answers_to(b_, "BYE").size(), 1u);
  // Each side's media ended with the call, and its RTCP BYE goes to the
  // other side's RTCP port (the media port plus one).
  ASSERT_TRUE(pump_until([&] {
    return !a_.of(TAVRIN_EVENT_KIND_MEDIA_STATISTICS).empty() && !b_.of(TAVRIN_EVENT_KIND_MEDIA_STATISTICS).empty();
  }));
  const std::pair<Side*, std::pair<tavrin_handle_t, const char*>> goodbyes[] = {
      {&a_, {call_a, "127.0.0.1:43001"}}, {&b_, {call_b, "127.0.0.1:42001"}}};
  for (const auto& [side, expected] : goodbyes) {
    SCOPED_TRACE(side == &a_ ? "A" : "B");
    tavrin_handle_t of = TAVRIN_HANDLE_NONE;
    auto [packet, destination] = farewell(side->stack, &of);
    EXPECT_EQ(of, expected.first);
    EXPECT_EQ(destination, expected.second);
    std::vector<uint8_t> types = rtcp_types(packet);
    ASSERT_FALSE(types.empty());
    EXPECT_TRUE(types.front() == 200 || types.front() == 201);
    EXPECT_EQ(types.back(), 203);
    EXPECT_EQ(farewell(side->stack, &of).first.size(), 0u);
  }
}

}  // namespace
}  // namespace tavrin::test
