// One call's signalling between two user agents, alice and bob, each with
// its own parse and build of every message: INVITE with an SDP offer, 100,
// 180, 200 with the SDP answer, ACK, BYE and its 200, seven datagrams.
//
// BM_call_signalling/tavrin: two UserAgents joined by an in-memory datagram
// link (what one queues reaches the other at once, on virtual time). Bob's
// end plays a user agent without reliable provisional responses: the link
// drops 100rel from the INVITE's Supported (alice's agent always offers it),
// so that the 180 goes unreliably and no PRACK is sent, as for oSIP, which
// has no PRACK of its own. Alice places the call with her offer; bob's
// application rings and answers with his description on the IncomingCall;
// alice's agent acknowledges the 200; alice hangs up on CallConfirmed;
// bob's agent answers the BYE. Then the
// virtual clock moves past every transaction's end (Timer K, the 2xx ACK
// wait, Timer J: 40 s) and both agents tick, so that each iteration leaves
// both agents as empty as it found them. Each agent reads its own
// description and the far end's.
//
// BM_call_signalling/osip2: the same seven messages between two osip_t ends
// of GNU oSIP, each passing what it sends to the other in memory through
// its send callback. Each end builds its messages with oSIP's message
// calls, writes them out with osip_message_to_str, parses what arrives with
// osip_parse and hands it to its transaction machine (ICT, IST, NICT, NIST)
// or, for the ACK of the 2xx, to its dialog; dialogs are made with
// osip_dialog_init_as_uac and _as_uas and matched for the ACK and the BYE;
// each end parses its own description and the far end's with
// sdp_message_parse. Differs: oSIP's transaction timers run on the wall
// clock, so instead of moving a clock past them each end frees its ended
// transactions at the end of the call; tavrin's agents also queue events
// for the application, keep call records and a flight recorder, arm the
// session timer and write Allow, Supported and Session-Expires fields, which
// oSIP leaves to its user. Identifiers (tags, Call-ID, branches) are 32 hex
// digits on both sides. tavrin does at least the work oSIP does per message,
// so the ratio holds.
//
// The tavrin case reports "allocations" per call (operator new of both
// agents). The osip2 case reports `x_tavrin`: its CPU time per call divided
// by the tavrin case's, run right after the osip2 loop for as many calls
// (above 1 means tavrin is faster; the goal is 2).
//
// One call-second of media, PCMU with SDES, 20 ms frames. Each iteration
// drives both ends of one call for one second and counts as two
// call-seconds: both ends do the same work, so half the iteration's time is
// one end's call-second (us_per_call_second; calls_per_core is a second
// over it, the concurrent calls one core carries). Per end and second: 50
// frames captured, 50 packets received, 50 frames played, and its RTCP when
// due. The counters rtp_sent, rtp_taken, decoded, rtcp_sent and rtcp_read
// are per end and second.
//
// BM_call_media_second/tavrin: two stacks in one process, the call set up
// once through tavrin.h (alice places it with a media address, bob answers
// with his stack's description, both under the stack's SRTP policy
// "required": SDES with the stack's first suite, AEAD_AES_256_GCM), then
// per 20 ms of virtual time (now_ms + 20) at each end tavrin_media_capture
// (the SRTP packet), tavrin_media_receive of the other end's packet,
// tavrin_media_playback, tavrin_media_poll_transmit (nothing under SDES) and
// tavrin_media_poll_rtcp, whose reports go to the other end's
// tavrin_media_receive.
//
// BM_call_media_second/libsrtp2_speexdsp_spandsp: the same call composed of
// the peers, each end with spandsp's G.711 coder, a libsrtp2 session each
// way in the same suite and speexdsp's jitter buffer: per 20 ms each end
// encodes, writes the RTP header by hand and protects; the other end
// unprotects, checks the header, keeps RFC 3550's receive statistics (the
// highest sequence, the count, the interarrival jitter) and puts the
// payload in its jitter buffer; each end gets a frame, decodes it and
// ticks. Every fifth second (RFC 3550's minimum interval) each end writes a
// sender report with a report block and a CNAME, protects it, and the other
// end unprotects and reads it. Differs: tavrin does more per packet (source
// and probation checks, a playout buffer with concealment history, speech
// detection on what it plays, an echo reference, its own RTCP reports
// written and read at the interval its stack agrees, about one every 2.4 s
// here against the peers' 5 s), so the ratio holds against us. It reports
// `x_tavrin`, its time over the tavrin case's run right after it for as many
// iterations.
//
// The /AES_CM_128_HMAC_SHA1_80 variants run the same call with both stacks
// (and libsrtp2) set to that suite, the one most phones offer first.
#include <benchmark/benchmark.h>

#include <osip2/osip.h>
#include <osip2/osip_dialog.h>
#include <osipparser2/osip_parser.h>
#include <osipparser2/sdp_message.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "interop/libsrtp2/libsrtp2_peer.hpp"
#include "paired_timing.hpp"
#include "support/allocation_report.hpp"
#include "support/media_call_pair.hpp"
#include "support/tone_measure.hpp"
#include "tavrin.h"
#include "ua/user_agent.hpp"

extern "C" {
#include <spandsp/telephony.h>
#include <spandsp/bit_operations.h>
#include <spandsp/g711.h>
#include <speex/speex_jitter.h>
}

namespace {

using namespace tavrin;

const std::string kAliceSdp =
    "v=0\r\n"
    "o=alice 2890844526 2890844526 IN IP4 192.0.2.1\r\n"
    "s=-\r\n"
    "c=IN IP4 192.0.2.1\r\n"
    "t=0 0\r\n"
    "m=audio 49170 RTP/AVP 0 8 101\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-16\r\n"
    "a=ptime:20\r\n"
    "a=sendrecv\r\n";
const std::string kBobSdp =
    "v=0\r\n"
    "o=bob 2808844564 2808844564 IN IP4 192.0.2.2\r\n"
    "s=-\r\n"
    "c=IN IP4 192.0.2.2\r\n"
    "t=0 0\r\n"
    "m=audio 3456 RTP/AVP 0 101\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-16\r\n"
    "a=ptime:20\r\n"
    "a=sendrecv\r\n";

// The seven datagrams of a call, in order.
constexpr size_t kDatagramsPerCall = 7;

// ---------------------------------------------------------------- tavrin

const util::SocketAddress kAliceAddress = *util::SocketAddress::parse("192.0.2.1:5060");
const util::SocketAddress kBobAddress = *util::SocketAddress::parse("192.0.2.2:5060");

// What the INVITE's Supported ends with, dropped on the link.
constexpr std::string_view kReliableOffer = ", 100rel";

// Past every transaction's end over UDP.
constexpr util::Duration kSettle = util::Duration::from_secs(40);

class AgentCall {
 public:
  AgentCall() {
    std::array<uint8_t, 32> alice_entropy{}, bob_entropy{};
    alice_entropy.fill(0xa1);
    bob_entropy.fill(0xb2);
    auto alice = ua::UserAgent::create({}, alice_entropy);
    auto bob = ua::UserAgent::create({}, bob_entropy);
    if (!alice || !bob) return;
    alice_.emplace(std::move(*alice));
    bob_.emplace(std::move(*bob));
    (void)alice_->pump_input(endpoint::input::Bound{kAliceAddress, std::nullopt, 0, sip::TransportProtocol::Udp}, now_);
    (void)bob_->pump_input(endpoint::input::Bound{kBobAddress, std::nullopt, 0, sip::TransportProtocol::Udp}, now_);
    account_ = alice_->add_account(ua::Account::create(*sip::SipUri::parse("sip:alice@example.com"),
                                                       *sip::SipUri::parse("sip:alice@192.0.2.1:5060"), std::nullopt,
                                                       kBobAddress, 0, std::nullopt, util::Duration::zero()));
    request_.emplace(ua::PlaceRequest{.headers = {},
                                      .target = *sip::SipUri::parse("sip:bob@192.0.2.2:5060"),
                                      .sdp = std::make_shared<const std::string>(kAliceSdp),
                                      .recording_metadata = nullptr,
                                      .transport = 0,
                                      .destination = kBobAddress});
    ready_ = true;
  }

  bool ready() const { return ready_; }
  uint64_t datagrams() const { return datagrams_; }

  // One whole call and the time past its transactions; false when the call
  // did not run its course.
  bool once() {
    auto placed = alice_->place_call(account_, *request_, now_);
    if (!placed) return false;
    bool confirmed = false, ended_alice = false, ended_bob = false;
    while (carry()) {
      while (auto event = bob_->pop_event()) {
        if (auto* incoming = std::get_if<ua::agent_events::IncomingCall>(&*event)) {
          if (!bob_->ring(incoming->call, std::nullopt, now_) || !bob_->answer(incoming->call, kBobSdp, now_)) {
            return false;
          }
        } else if (std::holds_alternative<ua::agent_events::CallEnded>(*event)) {
          ended_bob = true;
        }
      }
      while (auto event = alice_->pop_event()) {
        if (std::holds_alternative<ua::agent_events::CallConfirmed>(*event)) {
          confirmed = true;
          if (!alice_->hangup_with_reason(*placed, {}, now_)) return false;
        } else if (std::holds_alternative<ua::agent_events::CallEnded>(*event)) {
          ended_alice = true;
        }
      }
    }
    now_ = now_.saturating_add(kSettle);
    alice_->tick(now_);
    bob_->tick(now_);
    carry();
    now_ = now_.saturating_add(util::Duration::from_millis(1));
    return confirmed && ended_alice && ended_bob && !alice_->next_wakeup() && !bob_->next_wakeup();
  }

 private:
  // Hands what each agent queued to the other; false when nothing was queued.
  bool carry() {
    bool moved = false;
    for (int side = 0; side < 2; ++side) {
      ua::UserAgent& from = side == 0 ? *alice_ : *bob_;
      ua::UserAgent& to = side == 0 ? *bob_ : *alice_;
      const util::SocketAddress& source = side == 0 ? kAliceAddress : kBobAddress;
      while (auto transmit = from.poll_transmit()) {
        moved = true;
        ++datagrams_;
        std::string_view bytes = *transmit->bytes;
        if (side == 0 && bytes.starts_with("INVITE ")) {
          // Bob's end does not take reliable provisional responses.
          std::string invite(bytes);
          if (size_t at = invite.find(kReliableOffer); at != std::string::npos) {
            invite.erase(at, kReliableOffer.size());
          }
          (void)to.pump_input(endpoint::input::Datagram{source, transmit->destination, invite, 0}, now_);
          continue;
        }
        (void)to.pump_input(endpoint::input::Datagram{source, transmit->destination, bytes, 0}, now_);
      }
    }
    return moved;
  }

  std::optional<ua::UserAgent> alice_, bob_;
  ua::AccountId account_ = 0;
  std::optional<ua::PlaceRequest> request_;
  util::Instant now_ = util::Instant::from_offset(util::Duration::from_secs(1));
  uint64_t datagrams_ = 0;
  bool ready_ = false;
};

// The case's loop: one call per iteration, each of seven datagrams.
template <class Calls>
void run_calls(benchmark::State& state, Calls& call) {
  for (auto _ : state) {
    if (!call.once()) {
      state.SkipWithError("the call did not run its course");
      break;
    }
  }
  if (call.datagrams() != kDatagramsPerCall * static_cast<uint64_t>(state.iterations())) {
    state.SkipWithError("a call did not take exactly seven datagrams");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_call_signalling_tavrin(benchmark::State& state) {
  AgentCall call;
  if (!call.ready()) {
    state.SkipWithError("no agents");
    return;
  }
  test::AllocationReport allocations(state);
  run_calls(state, call);
}
BENCHMARK(BM_call_signalling_tavrin)->Name("BM_call_signalling/tavrin");

// ---------------------------------------------------------------- osip2

// One end of the oSIP call: its osip_t, what reached it and not yet read,
// its dialog and the transactions it made, freed at the end of the call.
struct OsipEnd {
  osip_t* osip = nullptr;
  OsipEnd* peer = nullptr;
  const char* host = "";
  int port = 5060;
  std::deque<std::string> inbox;
  std::vector<osip_transaction_t*> transactions;
  osip_dialog_t* dialog = nullptr;
  uint64_t sent = 0;
  uint64_t next_id = 0;
  // What the transaction machines reported during the last execute.
  osip_transaction_t* invite_received = nullptr;
  osip_transaction_t* bye_received = nullptr;
  osip_message_t* provisional = nullptr;
  osip_message_t* answered = nullptr;
  bool bye_answered = false;
  bool failed = false;
  // How the call went.
  bool confirmed = false;
  bool ended = false;
};

OsipEnd* end_of(osip_transaction_t* transaction) {
  return static_cast<OsipEnd*>(osip_get_application_context(static_cast<osip_t*>(transaction->config)));
}

// Writes the message out and hands the bytes to the other end.
bool osip_send(OsipEnd& end, osip_message_t* message) {
  char* text = nullptr;
  size_t length = 0;
  if (osip_message_to_str(message, &text, &length) != 0) return false;
  end.peer->inbox.emplace_back(text, length);
  osip_free(text);
  ++end.sent;
  return true;
}

int send_callback(osip_transaction_t* transaction, osip_message_t* message, char*, int, int) {
  OsipEnd* end = end_of(transaction);
  if (!osip_send(*end, message)) end->failed = true;
  return 0;
}

void message_callback(int type, osip_transaction_t* transaction, osip_message_t* message) {
  OsipEnd* end = end_of(transaction);
  switch (type) {
    case OSIP_IST_INVITE_RECEIVED: end->invite_received = transaction; break;
    case OSIP_NIST_BYE_RECEIVED: end->bye_received = transaction; break;
    case OSIP_ICT_STATUS_1XX_RECEIVED: end->provisional = message; break;
    case OSIP_ICT_STATUS_2XX_RECEIVED: end->answered = message; break;
    case OSIP_NICT_STATUS_2XX_RECEIVED: end->bye_answered = true; break;
    default: break;
  }
}

void ignore_kill(int, osip_transaction_t*) {}

bool parse_sdp(const char* text) {
  sdp_message_t* sdp = nullptr;
  if (sdp_message_init(&sdp) != 0) return false;
  const bool read = sdp_message_parse(sdp, text) == 0 && sdp->m_medias.nb_elt == 1;
  sdp_message_free(sdp);
  return read;
}

bool parse_body_sdp(osip_message_t* message) {
  osip_body_t* body = nullptr;
  return osip_message_get_body(message, 0, &body) >= 0 && body != nullptr && parse_sdp(body->body);
}

// The prefix and 32 hex digits made from `n`: identifiers (tags, Call-ID,
// branches) as long as those tavrin's agents draw.
std::string numbered(const char* prefix, uint64_t n) {
  char text[96];
  std::snprintf(text, sizeof text, "%s%016llx%016llx", prefix,
                static_cast<unsigned long long>(n * 0x9E3779B97F4A7C15ull),
                static_cast<unsigned long long>(~n * 0xC2B2AE3D27D4EB4Full));
  return text;
}

// A request's first line, Via (a new branch) and Max-Forwards.
osip_message_t* new_request(OsipEnd& end, const char* method, osip_uri_t* uri) {
  osip_message_t* request = nullptr;
  osip_message_init(&request);
  osip_message_set_method(request, osip_strdup(method));
  osip_message_set_version(request, osip_strdup("SIP/2.0"));
  osip_message_set_uri(request, uri);
  char via[128];
  std::snprintf(via, sizeof via, "SIP/2.0/UDP %s:%d;branch=%s;rport", end.host, end.port,
                numbered("z9hG4bK", ++end.next_id).c_str());
  osip_message_set_via(request, via);
  osip_message_set_max_forwards(request, "70");
  return request;
}

// A request in the end's dialog: From and To with their tags, Call-ID and
// CSeq, to the far end's Contact.
osip_message_t* dialog_request(OsipEnd& end, const char* method, int cseq) {
  osip_dialog_t* dialog = end.dialog;
  osip_uri_t* uri = nullptr;
  osip_uri_clone(dialog->remote_contact_uri->url, &uri);
  osip_message_t* request = new_request(end, method, uri);
  osip_from_clone(dialog->local_uri, &request->from);
  osip_to_clone(dialog->remote_uri, &request->to);
  osip_message_set_call_id(request, dialog->call_id);
  char sequence[32];
  std::snprintf(sequence, sizeof sequence, "%d %s", cseq, method);
  osip_message_set_cseq(request, sequence);
  return request;
}

// A response to `request`: its Vias, From, To (with `to_tag` when it has
// none), Call-ID and CSeq, a Contact and a description when given.
osip_message_t* new_response(const OsipEnd& end, osip_message_t* request, int status, const char* to_tag,
                             const std::string* sdp) {
  osip_message_t* response = nullptr;
  osip_message_init(&response);
  osip_message_set_version(response, osip_strdup("SIP/2.0"));
  osip_message_set_status_code(response, status);
  osip_message_set_reason_phrase(response, osip_strdup(osip_message_get_reason(status)));
  for (int n = 0; n < osip_list_size(&request->vias); ++n) {
    osip_via_t* via = nullptr;
    osip_via_clone(static_cast<osip_via_t*>(osip_list_get(&request->vias, n)), &via);
    osip_list_add(&response->vias, via, -1);
  }
  osip_from_clone(request->from, &response->from);
  osip_to_clone(request->to, &response->to);
  osip_generic_param_t* tag = nullptr;
  if (to_tag != nullptr && osip_to_get_tag(response->to, &tag) != 0) osip_to_set_tag(response->to, osip_strdup(to_tag));
  osip_call_id_clone(request->call_id, &response->call_id);
  osip_cseq_clone(request->cseq, &response->cseq);
  if (status > 100 && MSG_IS_INVITE(request)) {
    char contact[64];
    std::snprintf(contact, sizeof contact, "<sip:bob@%s:%d>", end.host, end.port);
    osip_message_set_contact(response, contact);
  }
  if (sdp != nullptr) {
    osip_message_set_content_type(response, "application/sdp");
    osip_message_set_body(response, sdp->data(), sdp->size());
  }
  return response;
}

// Hands a message to a transaction and runs the machines.
void through(OsipEnd& end, osip_transaction_t* transaction, osip_message_t* message) {
  osip_transaction_add_event(transaction, osip_new_outgoing_sipmessage(message));
  osip_ict_execute(end.osip);
  osip_ist_execute(end.osip);
  osip_nict_execute(end.osip);
  osip_nist_execute(end.osip);
}

void osip_place(OsipEnd& alice) {
  osip_uri_t* uri = nullptr;
  osip_uri_init(&uri);
  osip_uri_parse(uri, "sip:bob@192.0.2.2:5060");
  osip_message_t* invite = new_request(alice, "INVITE", uri);
  osip_message_set_from(invite, numbered("<sip:alice@example.com>;tag=", alice.next_id).c_str());
  osip_message_set_to(invite, "<sip:bob@example.com>");
  osip_message_set_call_id(invite, numbered("", alice.next_id + (uint64_t{1} << 40)).c_str());
  osip_message_set_cseq(invite, "1 INVITE");
  osip_message_set_contact(invite, "<sip:alice@192.0.2.1:5060>");
  osip_message_set_content_type(invite, "application/sdp");
  osip_message_set_body(invite, kAliceSdp.data(), kAliceSdp.size());
  if (!parse_sdp(kAliceSdp.c_str())) alice.failed = true;
  osip_transaction_t* transaction = nullptr;
  if (osip_transaction_init(&transaction, ICT, alice.osip, invite) != 0) {
    osip_message_free(invite);
    alice.failed = true;
    return;
  }
  alice.transactions.push_back(transaction);
  through(alice, transaction, invite);
}

// What the end's user does after its machines ran.
void osip_react(OsipEnd& end) {
  if (osip_transaction_t* ist = std::exchange(end.invite_received, nullptr)) {
    // Bob: 100, then 180 and 200 with his answer, in a dialog.
    osip_message_t* invite = ist->orig_request;
    if (!parse_body_sdp(invite)) end.failed = true;
    const std::string tag = numbered("", ++end.next_id);
    through(end, ist, new_response(end, invite, 100, nullptr, nullptr));
    osip_message_t* ringing = new_response(end, invite, 180, tag.c_str(), nullptr);
    if (osip_dialog_init_as_uas(&end.dialog, invite, ringing) != 0) end.failed = true;
    through(end, ist, ringing);
    if (!parse_sdp(kBobSdp.c_str())) end.failed = true;
    through(end, ist, new_response(end, invite, 200, tag.c_str(), &kBobSdp));
  }
  if (osip_message_t* response = std::exchange(end.provisional, nullptr)) {
    // Alice: an early dialog from a provisional response with a tag.
    osip_generic_param_t* tag = nullptr;
    if (end.dialog == nullptr && osip_to_get_tag(response->to, &tag) == 0) {
      if (osip_dialog_init_as_uac(&end.dialog, response) != 0) end.failed = true;
    }
  }
  if (osip_message_t* ok = std::exchange(end.answered, nullptr)) {
    // Alice: the dialog confirmed, bob's answer read, the ACK sent; then
    // she hangs up.
    if (end.dialog == nullptr) {
      if (osip_dialog_init_as_uac(&end.dialog, ok) != 0) end.failed = true;
    } else if (osip_dialog_match_as_uac(end.dialog, ok) != 0 ||
               osip_dialog_update_route_set_as_uac(end.dialog, ok) != 0) {
      end.failed = true;
    }
    if (end.dialog == nullptr) return;
    osip_dialog_set_state(end.dialog, DIALOG_CONFIRMED);
    if (!parse_body_sdp(ok)) end.failed = true;
    osip_message_t* ack = dialog_request(end, "ACK", end.dialog->local_cseq);
    if (!osip_send(end, ack)) end.failed = true;
    osip_message_free(ack);
    end.confirmed = true;
    osip_message_t* bye = dialog_request(end, "BYE", ++end.dialog->local_cseq);
    osip_transaction_t* transaction = nullptr;
    if (osip_transaction_init(&transaction, NICT, end.osip, bye) != 0) {
      osip_message_free(bye);
      end.failed = true;
      return;
    }
    end.transactions.push_back(transaction);
    through(end, transaction, bye);
  }
  if (osip_transaction_t* nist = std::exchange(end.bye_received, nullptr)) {
    // Bob: the BYE ends his dialog and is answered 200.
    osip_message_t* bye = nist->orig_request;
    if (end.dialog == nullptr || osip_dialog_match_as_uas(end.dialog, bye) != 0) {
      end.failed = true;
      return;
    }
    osip_dialog_update_osip_cseq_as_uas(end.dialog, bye);
    osip_dialog_free(std::exchange(end.dialog, nullptr));
    through(end, nist, new_response(end, bye, 200, nullptr, nullptr));
    end.ended = true;
  }
  if (std::exchange(end.bye_answered, false)) {
    osip_dialog_free(std::exchange(end.dialog, nullptr));
    end.ended = true;
  }
}

// Reads one datagram: a transaction's, a new server transaction's, or the
// ACK of the 2xx for the dialog.
void osip_receive(OsipEnd& end, const std::string& bytes) {
  osip_event_t* event = osip_parse(bytes.data(), bytes.size());
  if (event == nullptr || event->sip == nullptr) {
    if (event != nullptr) osip_event_free(event);
    end.failed = true;
    return;
  }
  osip_message_t* message = event->sip;
  if (MSG_IS_REQUEST(message)) osip_message_fix_last_via_header(message, end.peer->host, end.peer->port);
  if (osip_find_transaction_and_add_event(end.osip, event) != 0) {
    if (MSG_IS_ACK(message)) {
      if (end.dialog == nullptr || osip_dialog_match_as_uas(end.dialog, message) != 0) end.failed = true;
      else osip_dialog_set_state(end.dialog, DIALOG_CONFIRMED);
      osip_event_free(event);
      return;
    }
    if (!MSG_IS_INVITE(message) && !MSG_IS_BYE(message)) {
      osip_event_free(event);
      end.failed = true;
      return;
    }
    osip_transaction_t* transaction = osip_create_transaction(end.osip, event);
    if (transaction == nullptr) {
      osip_event_free(event);
      end.failed = true;
      return;
    }
    end.transactions.push_back(transaction);
    osip_transaction_add_event(transaction, event);
  }
  osip_ict_execute(end.osip);
  osip_ist_execute(end.osip);
  osip_nict_execute(end.osip);
  osip_nist_execute(end.osip);
  osip_react(end);
}

class OsipCall {
 public:
  OsipCall() {
    alice_.host = "192.0.2.1";
    bob_.host = "192.0.2.2";
    alice_.peer = &bob_;
    bob_.peer = &alice_;
    for (OsipEnd* end : {&alice_, &bob_}) {
      if (osip_init(&end->osip) != 0) return;
      osip_set_application_context(end->osip, end);
      osip_set_cb_send_message(end->osip, send_callback);
      for (int type = 0; type < OSIP_MESSAGE_CALLBACK_COUNT; ++type) {
        osip_set_message_callback(end->osip, type, message_callback);
      }
      for (int type = 0; type < OSIP_KILL_CALLBACK_COUNT; ++type) {
        osip_set_kill_transaction_callback(end->osip, type, ignore_kill);
      }
    }
    ready_ = true;
  }
  ~OsipCall() {
    for (OsipEnd* end : {&alice_, &bob_}) {
      if (end->osip != nullptr) osip_release(end->osip);
    }
  }
  OsipCall(const OsipCall&) = delete;
  OsipCall& operator=(const OsipCall&) = delete;

  bool ready() const { return ready_; }
  uint64_t datagrams() const { return alice_.sent + bob_.sent; }

  bool once() {
    osip_place(alice_);
    for (bool moved = true; moved;) {
      moved = false;
      for (OsipEnd* end : {&bob_, &alice_}) {
        while (!end->inbox.empty()) {
          std::string bytes = std::move(end->inbox.front());
          end->inbox.pop_front();
          osip_receive(*end, bytes);
          moved = true;
        }
      }
    }
    bool ran = alice_.confirmed && alice_.ended && bob_.ended && !alice_.failed && !bob_.failed;
    for (OsipEnd* end : {&alice_, &bob_}) {
      for (osip_transaction_t* transaction : end->transactions) osip_transaction_free(transaction);
      end->transactions.clear();
      if (end->dialog != nullptr) osip_dialog_free(std::exchange(end->dialog, nullptr));
      end->confirmed = end->ended = false;
    }
    return ran;
  }

 private:
  OsipEnd alice_, bob_;
  bool ready_ = false;
};

void BM_call_signalling_osip2(benchmark::State& state) {
  OsipCall call;
  AgentCall tavrin_call;
  if (!call.ready() || !tavrin_call.ready()) {
    state.SkipWithError("no ends");
    return;
  }
  tavrin::bench::LoopTimer timed(state);
  run_calls(state, call);
  tavrin::bench::set_paired_ratio(state, "x_tavrin", timed, [&] { return tavrin_call.once(); });
}
BENCHMARK(BM_call_signalling_osip2)->Name("BM_call_signalling/osip2");

}  // namespace

// ================================================= one call-second of media

namespace {

using namespace tavrin;

// A call-second of 20 ms frames.
constexpr int kFramesPerSecond = 50;
constexpr size_t kPcmuFrame = 160;
// The SDES suites a case runs: the stack's first, AEAD_AES_256_GCM, and the
// one most phones offer first, AES_CM_128_HMAC_SHA1_80. Its packets are the
// header, 160 bytes of PCMU and the suite's tag.
struct MediaSuite {
  const char* name;  // as SDES and srtp_suites write it
  sdp::CryptoSuite suite;
  size_t key;
  size_t salt;
  size_t tag;
  bool stack_first;  // the stack's first suite: its own list is left as it is
  size_t packet() const { return 12 + kPcmuFrame + tag; }
};
constexpr MediaSuite kMediaSuites[] = {
    {"AEAD_AES_256_GCM", sdp::CryptoSuite::AeadAes256Gcm, 32, 12, 16, true},
    {"AES_CM_128_HMAC_SHA1_80", sdp::CryptoSuite::AesCm128HmacSha1_80, 16, 14, 10, false},
};
// The call-seconds run before the loop: past probation and the playout
// buffer's initial delay, with the first reports out.
constexpr int kWarmSeconds = 8;

// Each end sends its own tone; 400 Hz and 1000 Hz both fill 20 ms with whole
// periods, so one frame sent again and again is a steady tone.
const std::vector<int16_t> kAliceFrame = test::tone(kPcmuFrame, 400, 8000, 8000);
const std::vector<int16_t> kBobFrame = test::tone(kPcmuFrame, 1000, 8000, 8000);

// What a call-second of both ends did, summed over the iterations.
struct SecondTally {
  uint64_t sent = 0;      // RTP packets handed out by captures
  uint64_t taken = 0;     // RTP packets taken for playout
  uint64_t decoded = 0;   // frames played from a received packet
  uint64_t reports = 0;   // compound RTCP packets sent
  uint64_t read = 0;      // compound RTCP packets read
};

// Reports a case's figures: CPU microseconds per call-second of one end
// (the loop's time per iteration over the two ends it drives), the calls
// one core carries (a second over that), and the tally per end and second.
void report_seconds(benchmark::State& state, const bench::LoopTimer& timed, const SecondTally& tally) {
  const double per_end_ns = timed.nanoseconds_per_iteration() / 2;
  if (per_end_ns <= 0) return;
  state.counters["us_per_call_second"] = per_end_ns / 1e3;
  state.counters["calls_per_core"] = 1e9 / per_end_ns;
  const double end_seconds = 2.0 * static_cast<double>(state.iterations());
  state.counters["rtp_sent"] = static_cast<double>(tally.sent) / end_seconds;
  state.counters["rtp_taken"] = static_cast<double>(tally.taken) / end_seconds;
  state.counters["decoded"] = static_cast<double>(tally.decoded) / end_seconds;
  state.counters["rtcp_sent"] = static_cast<double>(tally.reports) / end_seconds;
  state.counters["rtcp_read"] = static_cast<double>(tally.read) / end_seconds;
}

// ---------------------------------------------------------------- tavrin

// A PCMU call with SDES between two stacks in one process, set up once
// through tavrin.h (alice places it with her media address, bob answers
// with his stack's own description: tests/support/media_call_pair.hpp), and
// its media driven as an application in application mode drives it, both
// ends at once, in virtual time.
class StackMediaSecond {
 public:
  explicit StackMediaSecond(const MediaSuite& suite) : suite_(suite) {
    if (!suite.stack_first) pair_.alice.srtp_suites = pair_.bob.srtp_suites = suite.name;
    if (!pair_.create() || !pair_.connect(test::CallShape{.codec = "PCMU", .srtp = TAVRIN_SRTP_REQUIRED})) return;
    if (tavrin_call_media(pair_.alice.stack, pair_.alice.call, &ends_[0].media) != TAVRIN_STATUS_OK ||
        tavrin_call_media(pair_.bob.stack, pair_.bob.call, &ends_[1].media) != TAVRIN_STATUS_OK) {
      return;
    }
    ends_[0].self = &pair_.alice;
    ends_[0].frame = &kAliceFrame;
    ends_[1].self = &pair_.bob;
    ends_[1].frame = &kBobFrame;
    for (int k = 0; k < kWarmSeconds; ++k) {
      if (!once()) return;
    }
    tally_ = {};
    ready_ = true;
  }
  ~StackMediaSecond() {
    for (End& end : ends_) {
      if (end.media != TAVRIN_HANDLE_NONE) tavrin_media_release(end.media);
    }
  }
  StackMediaSecond(const StackMediaSecond&) = delete;
  StackMediaSecond& operator=(const StackMediaSecond&) = delete;

  bool ready() const { return ready_; }
  const SecondTally& tally() const { return tally_; }
  const std::string& failure() const { return failure_; }

  // One call-second at both ends: per 20 ms each end captures a frame and
  // its packet goes to the other end, each plays a frame, and each polls
  // its ICE and DTLS datagrams (none under SDES) and its RTCP, carried to
  // the other end when due. False when anything was refused.
  bool once() {
    for (int frame = 0; frame < kFramesPerSecond; ++frame) {
      pair_.now_ms += 20;
      for (int side = 0; side < 2; ++side) {
        End& end = ends_[side];
        End& other = ends_[1 - side];
        tavrin_media_packet_t packet = packet_of(end);
        if (tavrin_media_capture(end.media, pair_.now_ms, end.frame->data(), end.frame->size(), &packet) !=
                TAVRIN_STATUS_OK ||
            packet.len != suite_.packet()) {
          return fail("a capture gave no SRTP packet");
        }
        ++tally_.sent;
        uint32_t outcome = 0;
        if (tavrin_media_receive(other.media, end.data.data(), packet.len, end.self->media.data(),
                                 end.self->media.size(), pair_.now_ms, &outcome) != TAVRIN_STATUS_OK) {
          return fail("a packet was not received");
        }
        tally_.taken += outcome == 1;
      }
      for (End& end : ends_) {
        uint32_t kind = 0;
        if (tavrin_media_playback(end.media, end.played.data(), end.played.size(), nullptr, &kind) !=
            TAVRIN_STATUS_OK) {
          return fail("a frame was not played");
        }
        tally_.decoded += kind == 1;
      }
      for (int side = 0; side < 2; ++side) {
        End& end = ends_[side];
        End& other = ends_[1 - side];
        tavrin_media_packet_t packet = packet_of(end);
        if (tavrin_media_poll_transmit(end.media, pair_.now_ms, &packet) != TAVRIN_STATUS_OK || packet.len != 0) {
          return fail("an SDES call handed out an ICE or DTLS datagram");
        }
        packet = packet_of(end);
        if (tavrin_media_poll_rtcp(end.media, pair_.now_ms, &packet) != TAVRIN_STATUS_OK) {
          return fail("the RTCP poll failed");
        }
        if (packet.len == 0) continue;
        ++tally_.reports;
        uint32_t outcome = 0;
        if (tavrin_media_receive(other.media, end.data.data(), packet.len, end.self->rtcp.data(),
                                 end.self->rtcp.size(), pair_.now_ms, &outcome) != TAVRIN_STATUS_OK) {
          return fail("a report was not received");
        }
        tally_.read += outcome == 3;
      }
    }
    return true;
  }

 private:
  struct End {
    const test::MediaEnd* self = nullptr;
    const std::vector<int16_t>* frame = nullptr;
    tavrin_handle_t media = TAVRIN_HANDLE_NONE;
    std::array<uint8_t, TAVRIN_MEDIA_PACKET_BYTES> data{};
    std::array<char, TAVRIN_ADDRESS_BYTES> destination{};
    std::array<int16_t, kPcmuFrame> played{};
  };

  static tavrin_media_packet_t packet_of(End& end) {
    tavrin_media_packet_t p{};
    p.size = sizeof p;
    p.data = end.data.data();
    p.capacity = end.data.size();
    p.destination = end.destination.data();
    p.destination_capacity = end.destination.size();
    return p;
  }

  bool fail(const char* what) {
    failure_ = std::string(what) + ": " + test::MediaCallPair::last_error();
    return false;
  }

  MediaSuite suite_;
  test::MediaCallPair pair_;
  std::array<End, 2> ends_{};
  SecondTally tally_;
  std::string failure_;
  bool ready_ = false;
};

// ---------------------------------------------------------------- peers

// One end of the composed call: spandsp's G.711 coder each way, a libsrtp2
// session each way (the far end's outbound key is this end's inbound key),
// speexdsp's jitter buffer, and what a sender and a receiver report needs:
// the sender's packet and octet counts, the receiver's highest sequence,
// count and interarrival jitter (RFC 3550 A.8, arrival on the 8 kHz clock of
// the virtual 20 ms steps).
struct PeerEnd {
  PeerEnd(const MediaSuite& suite, uint32_t ssrc, const srtp::SrtpMasterKey& own, const srtp::SrtpMasterKey& far,
          const std::vector<int16_t>& frame)
      : ssrc(ssrc), frame(&frame), packet_length(suite.packet()), out(params(suite), own, /*inbound=*/false),
        in(params(suite), far, /*inbound=*/true) {
    encoder = g711_init(nullptr, G711_ULAW);
    decoder = g711_init(nullptr, G711_ULAW);
    jitter = jitter_buffer_init(static_cast<int>(kPcmuFrame));
  }
  ~PeerEnd() {
    jitter_buffer_destroy(jitter);
    g711_free(decoder);
    g711_free(encoder);
  }
  PeerEnd(const PeerEnd&) = delete;
  PeerEnd& operator=(const PeerEnd&) = delete;

  static srtp::SrtpParams params(const MediaSuite& suite) {
    srtp::SrtpParams p;
    p.suite = suite.suite;
    return p;
  }

  uint32_t ssrc;
  const std::vector<int16_t>* frame;
  size_t packet_length;
  srtp::peer::LibSrtp out, in;
  g711_state_t* encoder = nullptr;
  g711_state_t* decoder = nullptr;
  JitterBuffer* jitter = nullptr;
  // Sending.
  uint16_t sequence = 1;
  uint32_t timestamp = 0;
  uint32_t packets_sent = 0, octets_sent = 0;
  // Receiving.
  uint32_t far_ssrc = 0;
  uint16_t highest = 0;
  uint32_t received = 0;
  int64_t transit = 0;
  double interarrival = 0;
  uint32_t last_report_ntp = 0;
  std::vector<uint8_t> packet = std::vector<uint8_t>(TAVRIN_MEDIA_PACKET_BYTES);
  std::vector<uint8_t> work = std::vector<uint8_t>(TAVRIN_MEDIA_PACKET_BYTES);
  std::array<char, TAVRIN_MEDIA_PACKET_BYTES> payload{};
  std::array<int16_t, kPcmuFrame> played{};
};

void put_u16(uint8_t* at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v >> 8);
  at[1] = static_cast<uint8_t>(v);
}
void put_u32(uint8_t* at, uint32_t v) {
  put_u16(at, static_cast<uint16_t>(v >> 16));
  put_u16(at + 2, static_cast<uint16_t>(v));
}
uint16_t get_u16(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }
uint32_t get_u32(const uint8_t* at) { return uint32_t{get_u16(at)} << 16 | get_u16(at + 2); }

constexpr std::string_view kPeerCname = "bench@192.0.2.10";

// The same call's media composed of the peers, both ends at once.
class PeerMediaSecond {
 public:
  explicit PeerMediaSecond(const MediaSuite& suite)
      : alice_key_(key_bytes(0x10, suite.key), key_bytes(0x90, suite.salt)),
        bob_key_(key_bytes(0x50, suite.key), key_bytes(0xb0, suite.salt)),
        alice_(suite, 0x11223344, alice_key_, bob_key_, kAliceFrame),
        bob_(suite, 0x55667788, bob_key_, alice_key_, kBobFrame) {
    for (int k = 0; k < kWarmSeconds; ++k) {
      if (!once()) return;
    }
    tally_ = {};
    ready_ = true;
  }

  bool ready() const { return ready_; }
  const SecondTally& tally() const { return tally_; }

  // One call-second at both ends: per 20 ms each end encodes, writes the
  // RTP header and protects, the other end unprotects, checks and counts
  // the packet and puts it in its jitter buffer; each end gets a frame,
  // decodes it and ticks. Every fifth second (RFC 3550's interval) each end
  // writes a sender report with a report block and a CNAME, protects it, and
  // the other end unprotects and reads it.
  bool once() {
    for (int frame = 0; frame < kFramesPerSecond; ++frame) {
      ++step_;
      if (!send(alice_, bob_) || !send(bob_, alice_)) return false;
      play(alice_);
      play(bob_);
    }
    if (++second_ % 5 == 0) {
      if (!report(alice_, bob_) || !report(bob_, alice_)) return false;
    }
    return true;
  }

 private:
  // A master key or salt of `length` bytes counting up from `first`.
  static std::vector<uint8_t> key_bytes(uint8_t first, size_t length) {
    std::vector<uint8_t> key(length);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(first + i);
    return key;
  }

  bool send(PeerEnd& from, PeerEnd& to) {
    uint8_t* p = from.packet.data();
    p[0] = 0x80;
    p[1] = 0x00;
    put_u16(p + 2, from.sequence);
    put_u32(p + 4, from.timestamp);
    put_u32(p + 8, from.ssrc);
    g711_encode(from.encoder, p + 12, from.frame->data(), static_cast<int>(kPcmuFrame));
    size_t length = 12 + kPcmuFrame;
    if (from.out.protect(from.packet, length) != srtp_err_status_ok || length != from.packet_length) return false;
    ++from.sequence;
    from.timestamp += kPcmuFrame;
    ++from.packets_sent;
    from.octets_sent += kPcmuFrame;
    ++tally_.sent;
    // The datagram arrives: into the receiver's buffer, unprotected there.
    std::memcpy(to.work.data(), from.packet.data(), length);
    if (to.in.unprotect(to.work, length) != srtp_err_status_ok || length < 12) return false;
    const uint8_t* q = to.work.data();
    if ((q[0] >> 6) != 2 || (q[1] & 0x7f) != 0) return true;
    const uint16_t sequence = get_u16(q + 2);
    const uint32_t timestamp = get_u32(q + 4);
    to.far_ssrc = get_u32(q + 8);
    if (static_cast<int16_t>(sequence - to.highest) > 0 || to.received == 0) to.highest = sequence;
    ++to.received;
    const int64_t arrival = static_cast<int64_t>(step_) * static_cast<int64_t>(kPcmuFrame);
    const int64_t transit = arrival - static_cast<int64_t>(timestamp);
    if (to.received > 1) {
      const double d = static_cast<double>(std::llabs(transit - to.transit));
      to.interarrival += (d - to.interarrival) / 16;
    }
    to.transit = transit;
    JitterBufferPacket in{};
    in.data = reinterpret_cast<char*>(to.work.data() + 12);
    in.len = static_cast<spx_uint32_t>(length - 12);
    in.timestamp = timestamp;
    in.span = kPcmuFrame;
    in.sequence = sequence;
    jitter_buffer_put(to.jitter, &in);
    ++tally_.taken;
    return true;
  }

  void play(PeerEnd& end) {
    JitterBufferPacket out{};
    out.data = end.payload.data();
    out.len = static_cast<spx_uint32_t>(end.payload.size());
    spx_int32_t offset = 0;
    if (jitter_buffer_get(end.jitter, &out, static_cast<spx_int32_t>(kPcmuFrame), &offset) == JITTER_BUFFER_OK) {
      g711_decode(end.decoder, end.played.data(), reinterpret_cast<const uint8_t*>(out.data),
                  static_cast<int>(out.len));
      ++tally_.decoded;
    } else {
      std::fill(end.played.begin(), end.played.end(), int16_t{0});
    }
    jitter_buffer_tick(end.jitter);
    benchmark::DoNotOptimize(end.played.data());
  }

  // A sender report with one report block, then SDES with the CNAME.
  bool report(PeerEnd& from, PeerEnd& to) {
    uint8_t* p = from.packet.data();
    const uint64_t ntp = (uint64_t{second_} << 32);
    p[0] = 0x81;
    p[1] = 200;
    put_u16(p + 2, 12);
    put_u32(p + 4, from.ssrc);
    put_u32(p + 8, static_cast<uint32_t>(ntp >> 32));
    put_u32(p + 12, static_cast<uint32_t>(ntp));
    put_u32(p + 16, from.timestamp);
    put_u32(p + 20, from.packets_sent);
    put_u32(p + 24, from.octets_sent);
    put_u32(p + 28, from.far_ssrc);
    put_u32(p + 32, 0);  // fraction and cumulative lost
    put_u32(p + 36, from.highest);
    put_u32(p + 40, static_cast<uint32_t>(from.interarrival));
    put_u32(p + 44, from.last_report_ntp);
    put_u32(p + 48, 0);
    const size_t sdes_words = (4 + 2 + kPeerCname.size() + 1 + 3) / 4;
    uint8_t* s = p + 52;
    std::memset(s, 0, 4 + 4 * sdes_words);
    s[0] = 0x81;
    s[1] = 202;
    put_u16(s + 2, static_cast<uint16_t>(sdes_words));
    put_u32(s + 4, from.ssrc);
    s[8] = 1;
    s[9] = static_cast<uint8_t>(kPeerCname.size());
    std::memcpy(s + 10, kPeerCname.data(), kPeerCname.size());
    size_t length = 52 + 4 + 4 * sdes_words;
    if (from.out.protect_rtcp(from.packet, length) != srtp_err_status_ok) return false;
    ++tally_.reports;
    std::memcpy(to.work.data(), from.packet.data(), length);
    if (to.in.unprotect_rtcp(to.work, length) != srtp_err_status_ok || length < 52) return false;
    const uint8_t* q = to.work.data();
    if (q[1] != 200 || get_u32(q + 28) != to.ssrc) return false;
    to.last_report_ntp = static_cast<uint32_t>(((uint64_t{get_u32(q + 8)} << 32 | get_u32(q + 12)) >> 16));
    benchmark::DoNotOptimize(get_u32(q + 20) + get_u32(q + 36) + get_u32(q + 40));
    ++tally_.read;
    return true;
  }

  srtp::SrtpMasterKey alice_key_, bob_key_;
  PeerEnd alice_, bob_;
  uint64_t step_ = 0;
  uint32_t second_ = 0;
  SecondTally tally_;
  bool ready_ = false;
};

template <class Second>
bool run_seconds(benchmark::State& state, Second& second) {
  for (auto _ : state) {
    if (!second.once()) {
      state.SkipWithError("a call-second did not run its course");
      return false;
    }
  }
  return true;
}

template <size_t kSuite>
void BM_call_media_second_tavrin(benchmark::State& state) {
  StackMediaSecond second(kMediaSuites[kSuite]);
  if (!second.ready()) {
    state.SkipWithError(("no call: " + second.failure()).c_str());
    return;
  }
  const bench::LoopTimer timed(state);
  if (!run_seconds(state, second)) return;
  report_seconds(state, timed, second.tally());
}

template <size_t kSuite>
void BM_call_media_second_peers(benchmark::State& state) {
  PeerMediaSecond second(kMediaSuites[kSuite]);
  StackMediaSecond tavrin_second(kMediaSuites[kSuite]);
  if (!second.ready() || !tavrin_second.ready()) {
    state.SkipWithError("no call");
    return;
  }
  const bench::LoopTimer timed(state);
  if (!run_seconds(state, second)) return;
  report_seconds(state, timed, second.tally());
  bench::set_paired_ratio(state, "x_tavrin", timed, [&] { return tavrin_second.once(); });
}

// The stack's own suite under the plain names; the other suite as a variant.
BENCHMARK_TEMPLATE(BM_call_media_second_tavrin, 0)->Name("BM_call_media_second/tavrin");
BENCHMARK_TEMPLATE(BM_call_media_second_peers, 0)->Name("BM_call_media_second/libsrtp2_speexdsp_spandsp");
BENCHMARK_TEMPLATE(BM_call_media_second_tavrin, 1)->Name("BM_call_media_second/tavrin/AES_CM_128_HMAC_SHA1_80");
BENCHMARK_TEMPLATE(BM_call_media_second_peers, 1)
    ->Name("BM_call_media_second/libsrtp2_speexdsp_spandsp/AES_CM_128_HMAC_SHA1_80");

}  // namespace
