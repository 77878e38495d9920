// Fuzz target for a user agent's calls and what happens in their dialogs:
// the input is a script that plays a far end (bob at 192.0.2.2) against the
// agent (alice at 192.0.2.10, one account, a stack of 6 server
// transactions and 4 dialogs) on virtual time. Bob places calls (INVITEs
// with or without an offer, 100rel, a session timer, an Expires), sends
// requests in the dialogs he knows (re-INVITE, UPDATE, PRACK, ACK, BYE,
// CANCEL, INFO, OPTIONS) with the CSeq, To tag and body the bytes pick
// (descriptions that hold, resume, repeat or lower their version, and bytes
// that read as nothing), resends them, and answers what alice sends with
// any status, To tag (forks), reliability, session timer and body. The
// application places calls, rings, answers, refuses, hangs up, holds,
// resumes, re-offers, accepts or rejects the far end's offers and sends
// digits. The clock runs from deadline to deadline when the script says.
//
// After every step: every datagram alice sends parses; no call ends twice
// and none ends that was never shown or placed; the o= version each call
// wrote never falls; the server transactions stay within their limit, the
// agent holds no more calls than were shown; every table's own check passes.
// When the script is over the application hangs up every call it holds and
// the clock runs 5 minutes (past every timer and Expires): then no call is
// left, every call shown or placed ended exactly once, every request bob
// sent (but ACK) had a final response, and no server transaction or dialog
// is left.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_script.hpp"
#include "ua/agent_event_debug.hpp"
#include "ua/user_agent.hpp"

namespace {

using namespace tavrin;
using fuzz::Script;

constexpr uint64_t kServerTransactions = 6;
constexpr uint64_t kDialogs = 4;
constexpr size_t kMaxSteps = 256;
constexpr size_t kMaxPlaced = 6;
constexpr size_t kMaxBobCalls = 8;
constexpr std::string_view kAliceUri = "sip:alice@192.0.2.10:5060";

// TAVRIN_FUZZ_TRACE=1 prints every message and event of a run, to read a failing input.
const bool kTrace = std::getenv("TAVRIN_FUZZ_TRACE") != nullptr;

void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz_call_sequences: property broken: %s\n", what);
  std::abort();
}

std::string description(std::string_view user, std::string_view address, uint64_t version,
                        std::string_view direction, uint16_t port = 49170) {
  std::string out = "v=0\r\no=" + std::string(user) + " 1 " + std::to_string(version) + " IN IP4 192.0.2.2\r\ns=-\r\nc=IN IP4 " +
                    std::string(address) + "\r\nt=0 0\r\nm=audio " + std::to_string(port) + " RTP/AVP 0 101\r\n";
  out += "a=rtpmap:101 telephone-event/8000\r\n";
  if (!direction.empty()) out += "a=" + std::string(direction) + "\r\n";
  return out;
}

// Alice's own descriptions; the agent writes its own o= version over them.
std::string alice_description(uint8_t shape) {
  std::string out = "v=0\r\no=alice 1 " + std::to_string(shape % 4) +
                    " IN IP4 192.0.2.10\r\ns=-\r\nc=IN IP4 192.0.2.10\r\nt=0 0\r\nm=audio 40000 RTP/AVP 0\r\n";
  if (shape & 4) out += "m=video 40002 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
  if (shape & 8) out += "a=sendonly\r\n";
  return out;
}

// The value of a parameter in a header value ("branch", "tag"), up to the next ';', ',' or '>'.
std::string parameter(std::string_view value, std::string_view name) {
  const std::string key = ";" + std::string(name) + "=";
  size_t at = value.find(key);
  if (at == std::string_view::npos) return {};
  at += key.size();
  size_t end = value.find_first_of(";,> \r\n", at);
  return std::string(value.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
}

// One dialog as bob knows it: the calls he placed and the branches of
// alice's INVITEs he answered with a To tag.
struct BobDialog {
  std::string call_id;
  std::string bob_party;    // bob's From (or To) with his tag
  std::string alice_party;  // alice's, with her tag once she gave one
  bool bob_called = false;
  uint32_t cseq = 1;         // bob's latest CSeq in the dialog
  uint32_t invite_cseq = 0;  // bob's latest INVITE, for its ACK and CANCEL
  std::string invite_branch;
  std::string invite_to;
  uint32_t rseq = 0;  // alice's latest reliable provisional
  uint32_t rseq_cseq = 0;
  uint64_t sdp_version = 1;
};

// A request alice sent that bob may answer.
struct AliceRequest {
  std::string text;
  std::string method;
  std::string call_id;
  std::string branch;
};

struct Harness {
  explicit Harness(ua::UserAgent made) : agent(std::move(made)) {}

  ua::UserAgent agent;
  ua::AccountId account = 0;
  util::Instant now;
  const util::SocketAddress local = *util::SocketAddress::parse("192.0.2.10:5060");
  const util::SocketAddress bob = *util::SocketAddress::parse("192.0.2.2:5060");

  // Calls the application was shown or placed, in the order it learnt of them.
  std::vector<ua::CallId> known;
  std::set<ua::CallId> known_set;
  std::set<ua::CallId> ended;
  std::map<ua::CallId, uint64_t> versions;  // the o= version each call last wrote
  size_t placed = 0;

  std::vector<BobDialog> dialogs;
  std::vector<AliceRequest> from_alice;  // the latest few, newest last
  std::string last_sent;                  // bob's latest request, for resends
  uint32_t branches = 0;
  size_t bob_calls = 0;
  // Bob's requests (but ACKs) by branch and method: whether a final response came.
  std::map<std::pair<std::string, std::string>, bool> bob_requests;

  void learn(ua::CallId id) {
    if (known_set.insert(id).second) known.push_back(id);
  }

  void to_alice(const std::string& text) {
    if (kTrace) std::fprintf(stderr, "--- bob at %s:\n%s\n", now.debug_text().c_str(), text.c_str());
    (void)agent.pump_input(endpoint::input::Datagram{bob, local, text, 0}, now);
    settle();
  }

  BobDialog* dialog_of(std::string_view call_id, std::string_view bob_tag) {
    for (BobDialog& dialog : dialogs) {
      if (dialog.call_id == call_id && parameter(dialog.bob_party, "tag") == bob_tag) return &dialog;
    }
    return nullptr;
  }

  void take_request(const sip::RawMessage& message) {
    AliceRequest request{std::string(message.bytes()), std::string(message.method_text()), "", ""};
    if (auto call_id = message.call_id()) request.call_id = std::string(*call_id);
    if (auto via = message.header(sip::HeaderKind::Via)) request.branch = parameter(*via, "branch");
    if (request.method == "ACK") return;
    for (AliceRequest& held : from_alice) {
      if (held.branch == request.branch && held.method == request.method) {
        held = std::move(request);  // a resend
        return;
      }
    }
    from_alice.push_back(std::move(request));
    if (from_alice.size() > 8) from_alice.erase(from_alice.begin());
  }

  void take_response(const sip::RawMessage& message) {
    const uint16_t status = message.status()->value;
    auto cseq = message.cseq();
    auto call_id = message.call_id();
    auto via = message.header(sip::HeaderKind::Via);
    auto to = message.header(sip::HeaderKind::To);
    auto from = message.header(sip::HeaderKind::From);
    check(cseq && call_id && via && to && from, "alice's response has its Via, From, To, Call-ID and CSeq");
    const std::string method(cseq->method.text());
    auto request = bob_requests.find({parameter(*via, "branch"), method});
    check(request != bob_requests.end(), "alice answers only bob's requests");
    if (status >= 200) request->second = true;
    if (method != "INVITE" || status == 100) return;
    BobDialog* dialog = dialog_of(*call_id, parameter(*from, "tag"));
    if (dialog == nullptr) return;
    if (parameter(dialog->alice_party, "tag").empty() && !parameter(*to, "tag").empty()) {
      dialog->alice_party = std::string(*to);
    }
    if (auto rseq = message.header_by_name("RSeq"); rseq && status < 200) {
      dialog->rseq = static_cast<uint32_t>(std::strtoul(std::string(*rseq).c_str(), nullptr, 10));
      dialog->rseq_cseq = cseq->number;
    }
  }

  // What alice sent and queued: her requests kept for bob to answer, her
  // responses matched to bob's requests; calls shown and ended.
  void settle() {
    std::vector<sip::HeaderField> scratch;
    while (auto transmit = agent.poll_transmit()) {
      check(transmit->bytes != nullptr, "a transmit has bytes");
      auto parsed = sip::RawMessage::parse_default(*transmit->bytes, scratch);
      check(parsed.has_value(), "every datagram alice sends parses");
      if (kTrace) std::fprintf(stderr, "--- alice at %s:\n%s\n", now.debug_text().c_str(), transmit->bytes->c_str());
      if (parsed->is_request()) {
        take_request(*parsed);
      } else {
        take_response(*parsed);
      }
    }
    while (auto event = agent.pop_event()) {
      if (kTrace) std::fprintf(stderr, "--- event %s\n", ua::debug_text(*event).c_str());
      if (const auto* incoming = std::get_if<ua::agent_events::IncomingCall>(&*event)) {
        check(!known_set.contains(incoming->call), "an incoming call is shown once");
        learn(incoming->call);
      } else if (const auto* forked = std::get_if<ua::agent_events::CallForked>(&*event)) {
        check(known_set.contains(forked->call), "a fork is of a call placed");
        learn(forked->sibling);
      } else if (const auto* gone = std::get_if<ua::agent_events::CallEnded>(&*event)) {
        check(known_set.contains(gone->call), "a call that ends was shown or placed");
        check(ended.insert(gone->call).second, "no call ends twice");
      }
    }
    check_tables();
  }

  void check_tables() {
    for (ua::CallId id : agent.call_handles()) {
      const ua::Call* held = agent.call(id);
      check(held != nullptr, "every handle names a call");
      if (kTrace && !known_set.contains(id)) {
        std::fprintf(stderr, "--- call %u not shown, state %u\n", id, static_cast<unsigned>(held->state));
      }
      check(known_set.contains(id) || held->state == ua::CallState::Incoming,
            "every call held was shown, placed or waits to be shown");
      auto [version, fresh] = versions.try_emplace(id, held->sdp_version);
      if (!fresh) {
        check(held->sdp_version >= version->second, "a call's o= version never falls");
        version->second = held->sdp_version;
      }
    }
    // Requests in a known dialog pass the transaction limit (at most 16 under
    // way in each), and so does the CANCEL of an INVITE under way; their
    // transactions linger after their dialog or INVITE is gone. So the
    // ceiling is the limit twice over and 16 for each dialog the table may hold.
    const auto& endpoint = agent.endpoint();
    const uint64_t dialog_ceiling = kDialogs + 2 * kMaxPlaced;
    if (kTrace) {
      std::fprintf(stderr, "--- servers %llu, dialogs %llu\n",
                   static_cast<unsigned long long>(endpoint.transactions().live_servers()),
                   static_cast<unsigned long long>(endpoint.dialogs().live_slots()));
    }
    check(endpoint.transactions().live_servers() <= 2 * kServerTransactions + 16 * dialog_ceiling,
          "server transactions within their limit");
    // Each INVITE placed may make its first dialog and one confirmed dialog past the limit.
    check(endpoint.dialogs().live_slots() <= kDialogs + 2 * placed, "dialogs within their limit");
    auto tables = agent.check();
    if (!tables) {
      std::fprintf(stderr, "fuzz_call_sequences: table check: %s\n", tables.error().c_str());
      std::abort();
    }
  }

  // Ticks at every deadline up to `until`; a tick leaves nothing due.
  void run_clock(util::Instant until) {
    for (auto wake = agent.next_wakeup(); wake && *wake <= until; wake = agent.next_wakeup()) {
      now = std::max(now, *wake);
      agent.tick(now);
      settle();
      if (auto next = agent.next_wakeup()) check(*next > now, "a tick leaves nothing due");
    }
    now = std::max(now, until);
  }

  std::optional<ua::CallId> pick_call(uint8_t byte) const {
    if (known.empty()) return std::nullopt;
    return known[known.size() - 1 - byte % known.size()];  // 0: the newest
  }

  // --- Bob's side ---

  std::string next_branch() { return "z9hG4bKb" + std::to_string(branches++); }

  std::string body_lines(Script& script, BobDialog* dialog, std::string& body) {
    const uint8_t kind = script.byte();
    uint64_t version = dialog ? dialog->sdp_version : 1;
    std::string type = "application/sdp";
    switch (kind % 10) {
      case 0:
      case 1:
        return "";
      case 2:
        // A new version; another port (a change to accept or reject) as the bits say.
        body = description("bob", "192.0.2.2", ++version, "", static_cast<uint16_t>(49170 + 2 * (kind >> 5)));
        break;
      case 3:
        body = description("bob", "192.0.2.2", version, "");  // the same version again
        break;
      case 4:
        body = description("bob", "192.0.2.2", ++version, kind & 0x10 ? "sendonly" : "inactive");
        break;
      case 5:
        body = description("bob", "0.0.0.0", ++version, "");  // the older form of hold
        break;
      case 6:
        body = description("bob", "192.0.2.2", version > 1 ? version - 1 : 0, "recvonly", kind & 0x20 ? 0 : 49170);
        break;
      case 7:
        body = script.take(script.byte() % 96);  // bytes that may read as nothing
        break;
      case 8:
        type = kind & 0x10 ? "application/dtmf-relay" : "application/dtmf";
        body = kind & 0x10 ? "Signal=5\r\nDuration=160\r\n" : "5";
        break;
      default:
        type = "multipart/mixed;boundary=b1";
        body = "--b1\r\nContent-Type: application/sdp\r\n\r\n" + description("bob", "192.0.2.2", ++version, "") +
               "\r\n--b1--\r\n";
        break;
    }
    if (dialog) dialog->sdp_version = version;
    return "Content-Type: " + type + "\r\n";
  }

  void send_bob_request(const std::string& method, const std::string& uri, const std::string& branch,
                        const BobDialog& dialog, const std::string& to, uint32_t cseq, const std::string& extra,
                        const std::string& body) {
    std::string text = method + " " + uri + " SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.2:5060;branch=" + branch +
                       "\r\nMax-Forwards: 70\r\nFrom: " + dialog.bob_party + "\r\nTo: " + to + "\r\nCall-ID: " +
                       dialog.call_id + "\r\nCSeq: " + std::to_string(cseq) + " " + method +
                       "\r\nContact: <sip:bob@192.0.2.2:5060>\r\n" + extra +
                       "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (method != "ACK") bob_requests.try_emplace({branch, method}, false);
    last_sent = text;
    to_alice(text);
  }

  void bob_invites(Script& script) {
    if (bob_calls >= kMaxBobCalls) return;
    const uint8_t shape = script.byte();
    BobDialog dialog;
    dialog.call_id = "bob-" + std::to_string(bob_calls++);
    dialog.bob_party = "\"Bob\" <sip:bob@example.com>;tag=b" + dialog.call_id;
    dialog.alice_party = "<sip:alice@example.com>";
    dialog.bob_called = true;
    dialog.invite_cseq = 1;
    dialog.invite_branch = next_branch();
    dialog.invite_to = dialog.alice_party;
    std::string extra = "Allow: INVITE, ACK, BYE, CANCEL, UPDATE, PRACK, INFO\r\n";
    if (shape & 1) extra += "Supported: 100rel, timer\r\n";
    if (shape & 2) extra += "Require: 100rel\r\n";
    if (shape & 4) extra += "Session-Expires: " + std::to_string(90 + (shape >> 6) * 30) + "\r\n";
    if (shape & 8) extra += "Expires: " + std::to_string(shape >> 4) + "\r\n";
    std::string body;
    extra += body_lines(script, &dialog, body);
    dialogs.push_back(dialog);
    send_bob_request("INVITE", std::string(kAliceUri), dialog.invite_branch, dialog, dialog.invite_to, 1, extra, body);
  }

  void bob_in_dialog(Script& script) {
    if (dialogs.empty()) return;
    BobDialog& dialog = dialogs[dialogs.size() - 1 - script.byte() % dialogs.size()];  // 0: the newest
    static const char* const kMethods[] = {"INVITE", "UPDATE", "PRACK", "ACK", "BYE", "CANCEL", "INFO", "OPTIONS"};
    const uint8_t shape = script.byte();
    const std::string method = kMethods[shape % 8];
    std::string to = dialog.alice_party;
    if (shape & 0x80) to = "<sip:alice@example.com>;tag=stray";
    const uint8_t numbering = script.byte();
    uint32_t cseq = dialog.cseq;
    if (method == "ACK" || method == "CANCEL") {
      cseq = dialog.invite_cseq;
    } else if (numbering % 8 == 6) {
      // the same number again
    } else if (numbering % 8 == 7) {
      cseq = cseq > 0 ? cseq - 1 : 0;
    } else {
      cseq = ++dialog.cseq;
    }
    std::string branch = next_branch();
    std::string extra;
    std::string body;
    if (method == "CANCEL") {
      if (dialog.invite_branch.empty()) return;
      send_bob_request(method, std::string(kAliceUri), dialog.invite_branch, dialog, dialog.invite_to, cseq, "", "");
      return;
    }
    if (method == "ACK" && (numbering & 0x40) && !dialog.invite_branch.empty()) {
      // The ACK of a refusal, in the INVITE's own transaction.
      branch = dialog.invite_branch;
      to = dialog.invite_to;
    }
    if (method == "PRACK") extra += "RAck: " + std::to_string(dialog.rseq) + " " + std::to_string(dialog.rseq_cseq) + " INVITE\r\n";
    if (method == "INVITE" || method == "UPDATE") {
      if (shape & 0x10) extra += "Supported: timer\r\nSession-Expires: " + std::to_string(90 + (shape & 0x60)) + "\r\n";
      if (shape & 0x20) extra += "Allow: INVITE, ACK, BYE, CANCEL, UPDATE, PRACK, INFO\r\n";
    }
    if (method == "BYE" && (shape & 0x40)) extra += "Reason: SIP;cause=200;text=\"Call completed elsewhere\"\r\n";
    if (method == "INFO" && (shape & 0x40)) extra += "Info-Package: dtmf\r\n";
    if (method != "BYE" && method != "OPTIONS") extra += body_lines(script, &dialog, body);
    if (method == "INVITE") {
      dialog.invite_cseq = cseq;
      dialog.invite_branch = branch;
      dialog.invite_to = to;
    }
    send_bob_request(method, std::string(kAliceUri), branch, dialog, to, cseq, extra, body);
  }

  // Bob's answer to one of alice's latest requests: the status, To tag,
  // reliability, session timer and body the bytes pick.
  void bob_answers(Script& script) {
    if (from_alice.empty()) return;
    const AliceRequest& request = from_alice[from_alice.size() - 1 - script.byte() % from_alice.size()];
    static const uint16_t kStatuses[] = {100, 180, 181, 183, 183, 199, 200, 200, 200, 202, 302, 401, 403, 404, 408,
                                         415, 420, 422, 480, 481, 486, 487, 488, 489, 491, 500, 503, 504, 600, 603};
    const uint16_t status = kStatuses[script.byte() % std::size(kStatuses)];
    const uint8_t shape = script.byte();
    std::vector<sip::HeaderField> scratch;
    auto message = sip::RawMessage::parse_default(request.text, scratch);
    check(message.has_value(), "alice's request parses again");
    const std::string via(*message->header(sip::HeaderKind::Via));
    const std::string from(*message->header(sip::HeaderKind::From));
    std::string to(*message->header(sip::HeaderKind::To));
    const std::string cseq(*message->header(sip::HeaderKind::CSeq));
    if (parameter(to, "tag").empty() && status != 100) to += ";tag=f" + std::to_string(shape % 4);
    std::string text = "SIP/2.0 " + std::to_string(status) + " Any\r\nVia: " + via + "\r\nFrom: " + from +
                       "\r\nTo: " + to + "\r\nCall-ID: " + request.call_id + "\r\nCSeq: " + cseq + "\r\n";
    const bool invite = request.method == "INVITE";
    const bool dialog_forming = (invite || request.method == "UPDATE" || request.method == "PRACK") &&
                                status > 100 && status < 300;
    if (dialog_forming) text += "Contact: <sip:bob@192.0.2.2:5060>\r\n";
    if (shape & 0x04) text += "Allow: INVITE, ACK, BYE, CANCEL, UPDATE, PRACK, INFO\r\n";
    if (invite && status > 100 && status < 200 && (shape & 0x08)) {
      text += "Require: 100rel\r\nRSeq: " + std::to_string(1 + (shape >> 5)) + "\r\n";
    }
    if (status == 200 && (shape & 0x10)) text += "Require: timer\r\nSession-Expires: 90;refresher=uac\r\n";
    if (status == 422) text += "Min-SE: " + std::to_string(90 * (1 + (shape >> 6))) + "\r\n";
    if (status == 491 || status == 503) text += "Retry-After: " + std::to_string(shape >> 4) + "\r\n";
    if (status == 302) text += "Contact: <sip:carol@192.0.2.3:5060>\r\n";
    // A bob dialog for the branch of a call alice placed.
    BobDialog* dialog = nullptr;
    if (invite && status > 100 && status < 300) {
      dialog = dialog_of(request.call_id, parameter(to, "tag"));
      if (dialog == nullptr && parameter(from, "tag").size() > 0) {
        BobDialog made;
        made.call_id = request.call_id;
        made.bob_party = to;
        made.alice_party = from;
        made.cseq = 100;
        dialogs.push_back(made);
        if (dialogs.size() > 16) dialogs.erase(dialogs.begin());
        dialog = &dialogs.back();
      }
    }
    std::string body;
    if (status != 100 && (invite || request.method == "UPDATE" || request.method == "PRACK")) {
      text += body_lines(script, dialog, body);
    }
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    to_alice(text);
  }

  // --- The application's side ---

  void application(Script& script) {
    const uint8_t op = script.byte();
    const std::optional<ua::CallId> call = pick_call(script.byte());
    const uint8_t shape = script.byte();
    const std::string sdp = alice_description(shape);
    switch (op % 12) {
      case 0: {
        if (placed >= kMaxPlaced) break;
        ua::PlaceRequest request{.headers = {},
                                 .target = *sip::SipUri::parse("sip:bob@example.com"),
                                 .sdp = nullptr,
                                 .recording_metadata = nullptr,
                                 .transport = 0,
                                 .destination = bob};
        if (shape & 0x10) request.sdp = std::make_shared<const std::string>(sdp);
        request.keep_all_forks = shape & 0x20;
        if (shape & 0x40) request.headers.emplace_back("Supported", "100rel");
        ++placed;
        const std::vector<ua::CallId> before = agent.call_handles();
        auto made = agent.place_call(account, request, now);
        if (made) learn(*made);
        if (!made) {
          if (kTrace) std::fprintf(stderr, "--- place_call refused: %s\n", made.error().text().c_str());
          for (ua::CallId id : agent.call_handles()) {
            check(std::find(before.begin(), before.end(), id) != before.end(),
                  "a refused place_call leaves no call behind");
          }
        }
        break;
      }
      case 1:
        if (call) (void)agent.ring(*call, shape & 0x10 ? std::optional<std::string_view>(sdp) : std::nullopt, now);
        break;
      case 2:
        if (call) {
          std::optional<std::string_view> given;
          if (shape & 0x10) given = sdp;
          if (agent.call_is_incoming(*call) == 1) {
            (void)agent.answer(*call, given, now);
          } else {
            (void)agent.answer_far_end_offer(*call, given, now);
          }
        }
        break;
      case 3:
        if (call) agent.hangup(*call, now);
        break;
      case 4:
        if (call) (void)agent.reject_call(*call, shape & 1 ? 603 : 486, now);
        break;
      case 5:
        if (call) (void)agent.set_hold(*call, shape & 1, now);
        break;
      case 6:
        if (call) (void)agent.accept_session(*call, sdp, now);
        break;
      case 7:
        if (call) (void)agent.reject_session(*call, shape & 1 ? 488 : 606, now);
        break;
      case 8:
        if (call) (void)agent.reoffer(*call, sdp, now);
        break;
      case 9:
        if (call) {
          (void)agent.send_dtmf(*call, shape & 1 ? "1#" : "5", shape & 2 ? ua::DtmfBodyForm::Plain : ua::DtmfBodyForm::Relay,
                                0, now);
        }
        break;
      case 10:
        if (call) (void)agent.update_offer(*call, sdp, now);
        break;
      default:
        if (call) {
          (void)agent.hangup_with_reason(*call, {}, now);
        }
        break;
    }
    settle();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::array<uint8_t, 32> entropy{};
  endpoint::EndpointConfig config;
  config.max_server_transactions = kServerTransactions;
  config.max_dialogs = kDialogs;
  auto created = ua::UserAgent::create(config, entropy);
  check(created.has_value(), "the agent is made");
  Harness h(std::move(*created));
  (void)h.agent.pump_input(endpoint::input::Bound{h.local, std::nullopt, 0, sip::TransportProtocol::Udp}, h.now);
  h.account = h.agent.add_account(ua::Account::create(
      *sip::SipUri::parse("sip:alice@example.com"), *sip::SipUri::parse(kAliceUri),
      *sip::SipUri::parse("sip:example.com"), *util::SocketAddress::parse("192.0.2.1:5060"), 0, std::nullopt,
      util::Duration::zero()));
  h.settle();

  Script script{std::span<const uint8_t>(data, size)};
  for (size_t steps = 0; !script.done() && steps < kMaxSteps; ++steps) {
    const uint8_t op = script.byte();
    switch (op % 7) {
      case 0:
        h.application(script);
        break;
      case 1:
        h.bob_invites(script);
        break;
      case 2:
      case 3:
        h.bob_in_dialog(script);
        break;
      case 4:
        h.bob_answers(script);
        break;
      case 5:
        if (!h.last_sent.empty()) h.to_alice(h.last_sent);
        break;
      default:
        h.run_clock(h.now.saturating_add(util::Duration::from_millis(uint64_t{script.byte()} * 50)));
        break;
    }
  }

  // The application hangs up what it holds; bob is silent for 5 minutes.
  for (ua::CallId id : h.agent.call_handles()) {
    auto ended = h.agent.hangup_with_reason(id, {}, h.now);
    if (kTrace && !ended) std::fprintf(stderr, "--- hang up call %u refused: %s\n", id, ended.error().text().c_str());
    h.settle();
  }
  h.run_clock(h.now.saturating_add(util::Duration::from_secs(300)));
  for (ua::CallId id : h.agent.call_handles()) {
    if (kTrace) {
      std::fprintf(stderr, "--- call %u left in state %u\n", id, static_cast<unsigned>(h.agent.call(id)->state));
    }
    check(false, "no call is left once every call is hung up and the timers ran");
  }
  for (ua::CallId id : h.known) check(h.ended.contains(id), "every call shown or placed ended");
  // Bob ends every dialog he knows, as a far end does whose 2xx was never
  // acknowledged (a late fork's 2xx to an undescribed call, a 2xx after the
  // call ended, which this end leaves to the far end); then every dialog is gone.
  for (BobDialog& dialog : h.dialogs) {
    if (parameter(dialog.alice_party, "tag").empty()) continue;
    h.send_bob_request("BYE", std::string(kAliceUri), h.next_branch(), dialog, dialog.alice_party, ++dialog.cseq, "",
                       "");
  }
  h.run_clock(h.now.saturating_add(util::Duration::from_secs(300)));
  check(h.agent.call_handles().empty(), "the far end's BYEs start no call");
  for (const auto& [request, answered] : h.bob_requests) {
    if (!answered) {
      std::fprintf(stderr, "fuzz_call_sequences: %s with branch %s\n", request.second.c_str(), request.first.c_str());
    }
    check(answered, "every request bob sent had a final response");
  }
  check(h.agent.endpoint().transactions().live_servers() == 0, "no server transaction is left");
  check(h.agent.endpoint().dialogs().live_slots() == 0, "no dialog is left");
  return 0;
}
