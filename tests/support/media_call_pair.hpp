// Two stacks in one process that call each other through tavrin.h alone, on
// an in-memory link stepped in virtual time: alice (127.0.0.1:5070) places a
// call whose description her stack writes, bob (127.0.0.1:5090) answers it
// with his stack's own answer, and the pair carries every SIP datagram from
// one stack's tavrin_stack_poll_transmit to the other's
// tavrin_stack_receive_datagram. Media datagrams an end hands out (a
// capture, a poll) are given to the end whose media, RTCP or text address
// they are sent to, from the sender's address of the same kind. No sockets,
// no GoogleTest: the fuzz target uses it too. Failures are reported as a
// text in `failure`.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "c_stack_setup.hpp"
#include "tavrin.h"

namespace tavrin::test {

// An event as the callback saw it, with its text payload copied.
struct PairEvent {
  uint32_t kind = 0;
  tavrin_handle_t call = TAVRIN_HANDLE_NONE;
  tavrin_event_payload_t payload{};
  std::string text;  // the received text of a kind-51 event
};

struct MediaEnd {
  MediaEnd(std::string name, std::string bind, std::string media, std::string rtcp, std::string text)
      : name(std::move(name)), bind(std::move(bind)), media(std::move(media)), rtcp(std::move(rtcp)),
        text(std::move(text)) {}

  std::string name;
  std::string bind;
  std::string media;  // RTP; RTCP on the port above
  std::string rtcp;
  std::string text;   // real-time text, when the call carries it
  // The stack's frame length in milliseconds; 0 for 20.
  uint32_t frame_ms = 0;
  // The stack's SRTP suites (tavrin_stack_config_t's srtp_suites); empty
  // for the stack's own.
  std::string srtp_suites;
  // The most calls the stack holds at once (its dialogs and server
  // transactions); 0 for the stack's own limits.
  uint32_t max_calls = 0;
  // The stack's offer_rtcp_mux toggle; 0 for the default (off).
  uint32_t offer_rtcp_mux = 0;
  // The account's recording_in_clear toggle; 0 for the default (off).
  uint64_t recording_in_clear = 0;
  // The stack's path_mtu; 0 for unknown (SIP datagrams of at most 1300 bytes).
  uint32_t path_mtu = 0;
  // The stack's referrals toggle (out-of-dialog REFERs); 0 for the default (off).
  uint32_t referrals = 0;
  // The stack's offer_dtmf toggle (RFC 4733 named events); 0 for the
  // default (on).
  uint32_t offer_dtmf = 0;
  // The stack's ICE mode (tavrin_stack_config_t's ice); 0 for off.
  uint32_t ice = 0;
  // With a STUN server the stack maps its sockets (TAVRIN_NAT_STUN), and
  // with a TURN server too it holds a relay for each media socket mapped;
  // empty for neither.
  std::string stun_server;
  std::string turn_server;
  std::string turn_username;
  std::string turn_password;
  // The account's quality_report_uri; empty for none.
  std::string quality_report_uri;
  std::array<uint8_t, 32> entropy{};
  std::array<uint8_t, 32> media_seed{};
  tavrin_handle_t stack = TAVRIN_HANDLE_NONE;
  tavrin_handle_t account = TAVRIN_HANDLE_NONE;
  tavrin_handle_t call = TAVRIN_HANDLE_NONE;
  std::vector<PairEvent> events;

  size_t count(uint32_t kind) const {
    size_t n = 0;
    for (const PairEvent& event : events) n += event.kind == kind ? 1 : 0;
    return n;
  }
};

// What a call carries: the codec name for `codecs`, the SRTP policy of both
// ends, and whether each end offers a real-time text stream.
struct CallShape {
  const char* codec = "PCMU";
  uint32_t srtp = TAVRIN_SRTP_NOT_OFFERED;
  bool text = false;
};

// A datagram handed out by a media function, copied.
struct OutPacket {
  std::vector<uint8_t> bytes;
  std::string destination;
  uint32_t protocol = 0;
};

class MediaCallPair {
 public:
  MediaEnd alice{"alice", "127.0.0.1:5070", "127.0.0.1:40000", "127.0.0.1:40001", "127.0.0.1:40010"};
  MediaEnd bob{"bob", "127.0.0.1:5090", "127.0.0.1:50000", "127.0.0.1:50001", "127.0.0.1:50010"};
  uint64_t now_ms = 1000;
  std::string failure;
  // When set, sees each SIP datagram an end sends (with the destination the
  // stack printed) before the other end does; true: it took the datagram,
  // which then goes nowhere else (a third party on the link).
  std::function<bool(MediaEnd& from, const std::string& destination, std::string_view bytes)> elsewhere;
  // When set, step leaves the farewells of ended calls to the test, which
  // takes them with tavrin_stack_poll_farewell and sends them itself.
  bool keep_farewells = false;

  MediaCallPair() = default;
  MediaCallPair(const MediaCallPair&) = delete;
  MediaCallPair& operator=(const MediaCallPair&) = delete;
  ~MediaCallPair() {
    destroy(alice);
    destroy(bob);
  }

  // Back to no stacks at all, for a pair used again.
  void reset() {
    for (MediaEnd* end : {&alice, &bob}) {
      destroy(*end);
      end->account = end->call = TAVRIN_HANDLE_NONE;
      end->events.clear();
    }
    now_ms = 1000;
    failure.clear();
  }

  // Both stacks and their accounts; false with `failure` set.
  bool create() { return create_end(alice, bob, 0xa1) && create_end(bob, alice, 0xb2); }

  // alice calls bob; bob answers with his stack's description once the call
  // arrives; the link runs until both ends have "media started" (at most
  // five virtual seconds).
  bool connect(const CallShape& shape) {
    if (!place(shape, alice.media, &alice.call)) return false;
    for (int steps = 0; steps < 250; ++steps) {
      if (!step(20)) return false;
      if (bob.call == TAVRIN_HANDLE_NONE) {
        for (const PairEvent& event : bob.events) {
          if (event.kind != TAVRIN_EVENT_KIND_INCOMING_CALL) continue;
          bob.call = event.call;
          if (!answer(bob.call, shape, bob.media)) return false;
          break;
        }
      }
      if (alice.count(TAVRIN_EVENT_KIND_MEDIA_STARTED) > 0 && bob.count(TAVRIN_EVENT_KIND_MEDIA_STARTED) > 0) {
        return true;
      }
    }
    failure = "the media did not start on both ends within five seconds";
    return false;
  }

  // alice places a call of `shape` to bob that receives its media on
  // `media` (RTCP on the port above); its handle in `out`.
  bool place(const CallShape& shape, const std::string& media, tavrin_handle_t* out) {
    tavrin_call_config_t c{};
    c.size = sizeof c;
    const std::string target = "sip:bob@" + bob.bind;
    c.target = target.c_str();
    c.target_len = target.size();
    c.destination = bob.bind.c_str();
    c.destination_len = bob.bind.size();
    media_members(c, alice, media, shape);
    return ok(tavrin_call_place(alice.stack, alice.account, &c, out, now_ms), "placing the call");
  }

  // bob answers his incoming `call` with his stack's description of `shape`
  // for `media`.
  bool answer(tavrin_handle_t call, const CallShape& shape, const std::string& media) {
    tavrin_call_config_t answer{};
    answer.size = sizeof answer;
    media_members(answer, bob, media, shape);
    return ok(tavrin_call_answer_with(bob.stack, call, &answer, now_ms), "answering the call");
  }

  // Moves time on by `ms`, then carries the signalling both ways and polls
  // both stacks until neither has anything left to send.
  bool step(uint64_t ms) {
    now_ms += ms;
    for (int rounds = 0; rounds < 20; ++rounds) {
      bool moved = false;
      for (MediaEnd* end : {&alice, &bob}) {
        if (end->stack == TAVRIN_HANDLE_NONE) continue;
        if (!ok(unless_busy([&] { return tavrin_stack_poll(end->stack, now_ms, nullptr); }), "polling " + end->name)) {
          return false;
        }
        MediaEnd& other = end == &alice ? bob : alice;
        for (;;) {
          std::vector<uint8_t> buffer(65536);
          char destination[TAVRIN_ADDRESS_BYTES];
          tavrin_transmit_t t = transmit_into(buffer.data(), buffer.size(), destination, sizeof destination);
          if (!ok(unless_busy([&] { return tavrin_stack_poll_transmit(end->stack, &t); }),
                  "taking " + end->name + "'s transmit")) {
            return false;
          }
          if (t.len == 0) break;
          moved = true;
          if (elsewhere && elsewhere(*end, std::string(destination, t.destination_len),
                                     std::string_view(reinterpret_cast<const char*>(buffer.data()), t.len))) {
            continue;
          }
          if (other.stack == TAVRIN_HANDLE_NONE) continue;
          uint32_t status = unless_busy([&] {
            return tavrin_stack_receive_datagram(other.stack, TAVRIN_TRANSPORT_MAIN, buffer.data(), t.len,
                                                 end->bind.c_str(), end->bind.size(), nullptr, 0, now_ms);
          });
          if (!ok(status, other.name + " taking a datagram")) return false;
        }
        if (!keep_farewells) drain_farewells(*end);
      }
      if (!moved) return true;
    }
    return true;
  }

  // One datagram a media function handed out by `from`, given to the end it
  // is addressed to: its RTP or RTCP address through tavrin_media_receive,
  // its text address through tavrin_media_receive_text. The outcome or the
  // taken flag, or none when it names neither end or was refused.
  std::optional<uint32_t> deliver(const MediaEnd& from, tavrin_handle_t to_media, const OutPacket& packet) {
    const MediaEnd& to = &from == &alice ? bob : alice;
    uint32_t out = 99;
    uint32_t status = 0;
    if (packet.destination == to.media || packet.destination == to.rtcp) {
      const std::string& source = packet.destination == to.media ? from.media : from.rtcp;
      status = tavrin_media_receive(to_media, packet.bytes.data(), packet.bytes.size(), source.c_str(), source.size(),
                                    now_ms, &out);
    } else if (packet.destination == to.text) {
      status = tavrin_media_receive_text(to_media, packet.bytes.data(), packet.bytes.size(), from.text.c_str(),
                                         from.text.size(), now_ms, &out);
    } else {
      failure = "a datagram for " + packet.destination + ", which is neither end's";
      return std::nullopt;
    }
    if (status != TAVRIN_STATUS_OK) {
      failure = "delivering to " + to.name + ": status " + std::to_string(status) + ", " + last_error();
      return std::nullopt;
    }
    return out;
  }

  // Hands what tavrin_media_poll_transmit gives out on `from_media` (ICE
  // checks and answers, DTLS flights) to the other end; false with `failure`
  // set.
  bool carry_transmits(const MediaEnd& from, tavrin_handle_t from_media, tavrin_handle_t to_media) {
    std::vector<uint8_t> storage(TAVRIN_MEDIA_PACKET_BYTES);
    char destination[TAVRIN_ADDRESS_BYTES];
    for (int k = 0; k < 64; ++k) {
      tavrin_media_packet_t p = packet_into(storage, destination, sizeof destination);
      if (!ok(tavrin_media_poll_transmit(from_media, now_ms, &p), "polling " + from.name + "'s media transmits")) {
        return false;
      }
      if (p.len == 0) return true;
      if (!deliver(from, to_media, copy_out(p))) return false;
    }
    return true;
  }

  static std::string last_error() {
    char text[1024];
    size_t needed = 0;
    if (tavrin_last_error_message(text, sizeof text, &needed) != TAVRIN_STATUS_OK) return "(too long)";
    return std::string(text);
  }

  // A packet record over `storage` (TAVRIN_MEDIA_PACKET_BYTES or more) and
  // `destination`.
  static tavrin_media_packet_t packet_into(std::vector<uint8_t>& storage, char* destination, size_t capacity) {
    tavrin_media_packet_t p{};
    p.size = sizeof p;
    p.data = storage.data();
    p.capacity = storage.size();
    p.destination = destination;
    p.destination_capacity = capacity;
    return p;
  }

  static OutPacket copy_out(const tavrin_media_packet_t& p) {
    OutPacket out;
    out.bytes.assign(p.data, p.data + p.len);
    out.destination.assign(p.destination, p.destination_len);
    out.protocol = p.protocol;
    return out;
  }

  void destroy(MediaEnd& end) {
    if (end.stack != TAVRIN_HANDLE_NONE) tavrin_stack_destroy(end.stack);
    end.stack = TAVRIN_HANDLE_NONE;
  }

 private:
  // A stack call tried again while another thread holds the stack (the
  // stress test's threads mint media handles); a million tries at most.
  template <class Call>
  static uint32_t unless_busy(Call call) {
    uint32_t status = call();
    for (int tries = 0; status == TAVRIN_STATUS_BUSY && tries < 1000000; ++tries) {
      std::this_thread::yield();
      status = call();
    }
    return status;
  }

  bool ok(uint32_t status, const std::string& what) {
    if (status == TAVRIN_STATUS_OK) return true;
    failure = what + ": status " + std::to_string(status) + ", " + last_error();
    return false;
  }

  static void on_event(const tavrin_event_t* event, void* user_data) {
    auto* end = static_cast<MediaEnd*>(user_data);
    PairEvent copy;
    copy.kind = event->kind;
    copy.call = event->call;
    copy.payload = event->payload;
    if (event->kind == TAVRIN_EVENT_KIND_TEXT_RECEIVED && event->payload.text.text != nullptr) {
      copy.text.assign(event->payload.text.text, event->payload.text.text_len);
    }
    end->events.push_back(std::move(copy));
  }

  bool create_end(MediaEnd& end, const MediaEnd& other, uint8_t seed) {
    end.entropy.fill(seed);
    end.media_seed.fill(static_cast<uint8_t>(seed + 1));
    tavrin_stack_config_t c{};
    c.size = sizeof c;
    c.event_callback = &MediaCallPair::on_event;
    c.event_user_data = &end;
    c.transport = TAVRIN_TRANSPORT_UDP;
    c.bind_address = end.bind.c_str();
    c.bind_address_len = end.bind.size();
    c.entropy = end.entropy.data();
    c.entropy_len = end.entropy.size();
    c.media_seed = end.media_seed.data();
    c.media_seed_len = end.media_seed.size();
    c.frame_ms = end.frame_ms;
    if (!end.srtp_suites.empty()) {
      c.srtp_suites = end.srtp_suites.c_str();
      c.srtp_suites_len = end.srtp_suites.size();
    }
    c.max_dialogs = end.max_calls;
    c.max_server_transactions = end.max_calls;
    c.offer_rtcp_mux = end.offer_rtcp_mux;
    c.path_mtu = end.path_mtu;
    c.referrals = end.referrals;
    c.offer_dtmf = end.offer_dtmf;
    c.ice = end.ice;
    if (!end.stun_server.empty()) {
      c.nat = TAVRIN_NAT_STUN;
      c.stun_server = end.stun_server.c_str();
      c.stun_server_len = end.stun_server.size();
    }
    if (!end.turn_server.empty()) {
      c.turn_server = end.turn_server.c_str();
      c.turn_server_len = end.turn_server.size();
      c.turn_username = end.turn_username.c_str();
      c.turn_username_len = end.turn_username.size();
      c.turn_password = end.turn_password.c_str();
      c.turn_password_len = end.turn_password.size();
    }
    if (!ok(tavrin_stack_create(&c, &end.stack), "creating " + end.name + "'s stack")) return false;
    const std::string aor = "sip:" + end.name + "@" + end.bind;
    const std::string contact = aor;
    tavrin_account_config_t a{};
    a.size = sizeof a;
    a.aor = aor.c_str();
    a.aor_len = aor.size();
    a.contact = contact.c_str();
    a.contact_len = contact.size();
    a.registrar_address = other.bind.c_str();
    a.registrar_address_len = other.bind.size();
    a.recording_in_clear = end.recording_in_clear;
    a.quality_report_uri = end.quality_report_uri.empty() ? nullptr : end.quality_report_uri.c_str();
    a.quality_report_uri_len = end.quality_report_uri.size();
    return ok(tavrin_account_add(end.stack, &a, &end.account), "adding " + end.name + "'s account");
  }

  static void media_members(tavrin_call_config_t& c, const MediaEnd& end, const std::string& media,
                            const CallShape& shape) {
    c.media_address = media.c_str();
    c.media_address_len = media.size();
    c.codecs = shape.codec;
    c.codecs_len = std::strlen(shape.codec);
    c.srtp = shape.srtp;
    if (shape.text) {
      c.text_address = end.text.c_str();
      c.text_address_len = end.text.size();
    }
  }

  // The RTCP goodbyes of ended calls are not carried: the tests read the
  // ended calls through their events.
  static void drain_farewells(MediaEnd& end) {
    std::vector<uint8_t> storage(TAVRIN_MEDIA_PACKET_BYTES);
    for (int k = 0; k < 64; ++k) {
      tavrin_media_packet_t p = packet_into(storage, nullptr, 0);
      tavrin_handle_t call = TAVRIN_HANDLE_NONE;
      if (tavrin_stack_poll_farewell(end.stack, &call, &p) != TAVRIN_STATUS_OK || p.len == 0) return;
    }
  }
};

}  // namespace tavrin::test
