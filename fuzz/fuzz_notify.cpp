// Fuzz target for NOTIFYs into a user agent that holds client subscriptions
// of each package (dialog, presence, message-summary, conference), each with
// its dialog made by a first NOTIFY, one with a sibling made by a second
// notifier, one still waiting for its NOTIFY. The input is a script: NOTIFYs
// written from the bytes (to a subscription the agent sent, from one of six
// notifiers, with a Subscription-State and Event picked from a list or taken
// raw, a body type picked and a body of raw bytes), whole datagrams of raw
// bytes, answers to the SUBSCRIBEs the agent sends, the application ending a
// subscription, and steps of the virtual clock.
// Whatever happens: every datagram sent parses; a NOTIFY written whole gets
// exactly one answer (200, 400, 481 or 489; 500 or 503 from the endpoint); the agent's tables check; no
// subscription is forked from more than 16 siblings and there are never more
// subscriptions than those made plus 16 siblings each; no subscription
// watches more than 512 dialogs; the events one step queues stay within a
// few per subscription held, and the Unclaimed ones (late outcomes of
// SUBSCRIBEs whose subscription moved on) within one per request sent or
// datagram handed in.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "fuzz_script.hpp"
#include "ua/user_agent.hpp"

namespace {

using namespace tavrin;
using fuzz::Script;

const util::SocketAddress kServer = *util::SocketAddress::parse("192.0.2.1:5060");
const util::SocketAddress kLocal = *util::SocketAddress::parse("192.0.2.10:5060");
constexpr const char* kPackages[] = {"dialog", "presence", "message-summary", "conference"};
constexpr size_t kMade = 5;            // the subscriptions the application made
constexpr size_t kMaxTemplates = 16;   // SUBSCRIBEs a NOTIFY can be written for
// What one step may queue: a NOTIFY's few events, and a tick's few per
// subscription held.
constexpr size_t kEventsPerStep = 16;
constexpr size_t kEventsPerSubscription = 4;

void check(bool holds) {
  if (!holds) std::abort();
}

// What a NOTIFY for one SUBSCRIBE the agent sent names.
struct Template {
  std::string call_id;
  std::string to;  // the SUBSCRIBE's From, with the agent's tag
  std::string event;
};

struct Harness {
  explicit Harness(ua::UserAgent made) : agent(std::move(made)) {}

  ua::UserAgent agent;
  util::Instant now = util::Instant::from_offset(util::Duration::from_secs(1));
  std::vector<Template> templates;
  std::vector<std::string> subscribes;  // sent and not yet answered by the script
  std::vector<ua::SubscriptionId> made;
  std::map<std::string, uint32_t> cseq;  // per Call-ID and notifier
  uint32_t branch = 0;
  size_t requests_sent = 0;  // by the agent
  size_t inputs = 0;         // datagrams handed in
  size_t unclaimed = 0;      // Unclaimed events

  // Drains what the agent sent: every datagram parses; SUBSCRIBEs become
  // templates and wait for an answer. Gives the statuses of the responses.
  std::vector<uint16_t> collect() {
    std::vector<uint16_t> answers;
    while (auto transmit = agent.poll_transmit()) {
      std::vector<sip::HeaderField> scratch;
      auto message = sip::RawMessage::parse_default(*transmit->bytes, scratch);
      check(message.has_value());
      if (auto status = message->status()) {
        answers.push_back(status->value);
        continue;
      }
      ++requests_sent;
      auto method = message->request_method();
      if (!method || !method->is(sip::Method::Subscribe)) continue;
      if (subscribes.size() < 8) subscribes.push_back(*transmit->bytes);
      Template next{std::string(message->call_id().value_or("")),
                    std::string(message->header(sip::HeaderKind::From).value_or("")),
                    std::string(message->header(sip::HeaderKind::Event).value_or(""))};
      if (templates.size() == kMaxTemplates) templates.erase(templates.begin());
      templates.push_back(std::move(next));
    }
    return answers;
  }

  // The events queued since the last look, not counting Unclaimed ones:
  // those (a SUBSCRIBE's late outcome once the subscription moved on) are
  // counted apart.
  size_t drain_events() {
    size_t count = 0;
    while (auto event = agent.pop_event()) {
      if (std::holds_alternative<ua::agent_events::Unclaimed>(*event)) {
        ++unclaimed;
      } else {
        ++count;
      }
    }
    return count;
  }

  void pump(std::string_view bytes) {
    ++inputs;
    (void)agent.pump_input(endpoint::input::Datagram{kServer, kLocal, bytes, 0}, now);
  }

  std::string notify(const Template& to, std::string_view tag, std::string_view event, std::string_view state,
                     std::string_view content_type, std::string_view body) {
    const uint32_t number = ++cseq[to.call_id + "\n" + std::string(tag)];
    std::string text = "NOTIFY sip:alice@192.0.2.10:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKf" +
                       std::to_string(++branch) + "\r\nMax-Forwards: 70\r\nFrom: <sip:bob@example.com>;tag=" +
                       std::string(tag) + "\r\nTo: " + to.to + "\r\nCall-ID: " + to.call_id +
                       "\r\nCSeq: " + std::to_string(number) + " NOTIFY\r\nContact: <sip:bob@192.0.2.1:5060>\r\n";
    if (!event.empty()) text += "Event: " + std::string(event) + "\r\n";
    if (!state.empty()) text += "Subscription-State: " + std::string(state) + "\r\n";
    if (!content_type.empty()) text += "Content-Type: " + std::string(content_type) + "\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
    return text;
  }

  // One SUBSCRIBE waiting for the script's answer, answered with the status.
  void answer_subscribe(uint16_t status, bool with_expires) {
    if (subscribes.empty()) return;
    std::string request = std::move(subscribes.front());
    subscribes.erase(subscribes.begin());
    std::vector<sip::HeaderField> scratch;
    auto message = sip::RawMessage::parse_default(request, scratch);
    check(message.has_value());
    std::string text = "SIP/2.0 " + std::to_string(status) + " Answer\r\n";
    const std::pair<sip::HeaderKind, const char*> copied[] = {{sip::HeaderKind::Via, "Via"},
                                                              {sip::HeaderKind::From, "From"},
                                                              {sip::HeaderKind::CallId, "Call-ID"},
                                                              {sip::HeaderKind::CSeq, "CSeq"}};
    for (const auto& [kind, name] : copied) {
      text += std::string(name) + ": " + std::string(message->header(kind).value_or("")) + "\r\n";
    }
    text += "To: " + std::string(message->header(sip::HeaderKind::To).value_or("")) + ";tag=srv\r\n";
    if (with_expires) text += "Expires: 30\r\n";
    if (status == 401) text += "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n\"\r\n";
    if (status == 423 || status == 503) text += "Retry-After: 5\r\n";
    text += "Content-Length: 0\r\n\r\n";
    pump(text);
  }

  void check_bounds(size_t events, size_t held_before) {
    const size_t held = std::max(held_before, agent.subscription_table().size());
    check(events <= kEventsPerStep + kEventsPerSubscription * held);
    // Each Unclaimed outcome stems from a request sent or a datagram handed in.
    check(unclaimed <= requests_sent + inputs);
    auto checked = agent.check();
    check(checked.has_value());
    const ua::SubscriptionTable& table = agent.subscription_table();
    check(table.size() <= kMade * (1 + ua::kMaxSubscriptionSiblings));
    for (ua::SubscriptionId id : table.ids()) {
      check(table.siblings_of(id) <= ua::kMaxSubscriptionSiblings);
      check(table.find(id)->dialogs.size() <= ua::kMaxSubscriptionDialogs);
    }
  }
};

constexpr const char* kStates[] = {"active",
                                   "active;expires=600",
                                   "pending;expires=30",
                                   "terminated;reason=deactivated",
                                   "terminated;reason=timeout",
                                   "terminated;reason=probation;retry-after=5",
                                   "terminated;reason=rejected",
                                   "terminated",
                                   "active;expires=0",
                                   ""};
constexpr const char* kTypes[] = {"application/dialog-info+xml", "application/simple-message-summary",
                                  "application/conference-info+xml", "application/pidf+xml", "text/plain", ""};
constexpr uint16_t kStatuses[] = {200, 202, 401, 423, 481, 489, 500, 503, 302, 404, 501, 603};

// Text of the script's bytes that stays on one header line.
std::string one_line(Script& script, size_t length) {
  std::string text = script.take(length);
  for (char& c : text) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::array<uint8_t, 32> entropy{};
  entropy[0] = 0x4e;
  auto created = ua::UserAgent::create({}, entropy);
  check(created.has_value());
  Harness h(std::move(*created));
  (void)h.agent.pump_input(endpoint::input::Bound{kLocal, std::nullopt, 0, sip::TransportProtocol::Udp}, h.now);
  auto account = h.agent.add_account(ua::Account::create(*sip::SipUri::parse("sip:alice@example.com"),
                                                         *sip::SipUri::parse("sip:alice@192.0.2.10:5060"),
                                                         *sip::SipUri::parse("sip:example.com"), kServer, 0, std::nullopt,
                                                         util::Duration::zero()));
  const auto target = *sip::SipUri::parse("sip:bob@example.com");
  for (size_t n = 0; n < kMade; ++n) {
    auto id = h.agent.subscribe(account, ua::SubscribeRequest::create(target, kPackages[n % 4]), h.now);
    check(id.has_value());
    h.made.push_back(*id);
  }
  h.collect();
  check(h.templates.size() == kMade);
  // Dialogs for the first four, a sibling of the first; the fifth waits.
  for (size_t n = 0; n < 4; ++n) {
    h.pump(h.notify(h.templates[n], "n1", h.templates[n].event, "active;expires=600", "", ""));
  }
  h.pump(h.notify(h.templates[0], "n2", h.templates[0].event, "active;expires=600", "", ""));
  h.collect();
  h.drain_events();
  check(h.agent.subscription_table().size() == kMade + 1);
  h.check_bounds(0, 0);

  Script script{std::span(data, size)};
  for (size_t steps = 0; steps < 256 && !script.done(); ++steps) {
    const size_t held_before = h.agent.subscription_table().size();
    const uint8_t op = script.byte() % 8;
    if (op <= 2) {
      if (h.templates.empty()) continue;
      const Template& to = h.templates[script.byte() % h.templates.size()];
      std::string tag = "n";  // (a literal + to_string trips GCC 12's -Wrestrict at -O3)
      tag += std::to_string(1 + script.byte() % 6);
      const uint8_t pick = script.byte();
      std::string event = to.event;
      if (pick % 8 == 6) event = kPackages[pick / 8 % 4];
      if (pick % 8 == 7) event = one_line(script, script.byte() % 32);
      const uint8_t state_pick = script.byte();
      std::string state = state_pick < 240 ? kStates[state_pick % std::size(kStates)]
                                           : one_line(script, script.byte() % 48);
      const std::string type = kTypes[script.byte() % std::size(kTypes)];
      const std::string body = script.take(size_t{script.byte()} * 8);
      h.pump(h.notify(to, tag, event, state, type, body));
      std::vector<uint16_t> answers = h.collect();
      size_t responses = 0;
      for (uint16_t status : answers) {
        // 500: a CSeq below one the dialog saw (a raw datagram may have sent
        // it); 503: the endpoint's server transactions are all taken.
        check(status == 200 || status == 400 || status == 481 || status == 489 || status == 500 || status == 503);
        ++responses;
      }
      check(responses == 1);
    } else if (op == 3) {
      h.pump(script.take(size_t{script.byte()} * 8));
      h.collect();
    } else if (op == 4) {
      const uint8_t pick = script.byte();
      h.answer_subscribe(kStatuses[pick % std::size(kStatuses)], pick & 0x80);
      h.collect();
    } else if (op == 5) {
      (void)h.agent.end_subscription(h.made[script.byte() % h.made.size()], h.now);
      h.collect();
    } else {
      const uint64_t ms = op == 6 ? uint64_t{script.byte()} * 250 : uint64_t{script.byte()} * 10000;
      h.now = h.now.saturating_add(util::Duration::from_millis(ms));
      h.agent.tick(h.now);
      h.collect();
    }
    h.check_bounds(h.drain_events(), held_before);
  }
  return 0;
}
