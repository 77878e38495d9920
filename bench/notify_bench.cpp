// A dialog-info NOTIFY (the RFC 4235 example of a confirmed dialog, with
// local and remote identities and targets) taken from bytes in to its 200
// and its events, in a user agent holding 1 or 1,000 active dialog
// subscriptions over TCP, each NOTIFY to the next subscription in turn with
// its next CSeq and document version; and the same NOTIFY parsed by
// sofia-sip with its typed headers (Via, From, To, Call-ID, CSeq, Event,
// Subscription-State, Content-Type) and its body read by libxml2 into the
// fields our reader keeps (version, state, entity; per dialog its id,
// call-id, tags, direction, state, duration, identities and targets).
//
// BM_notify/tavrin does more than its peer: it also finds the subscription,
// applies the Subscription-State, merges the document into the watched
// dialogs and writes and hands out the 200, and the benchmark's label says
// so. The comparison still holds as a floor: the peer's work is a part of
// ours. BM_notify/sofia_libxml2 reports `x_tavrin` (its CPU time per NOTIFY
// over ours with one subscription, timed right after its loop) and
// `x_tavrin_1000` (the same over ours with 1,000).
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sofia-sip/msg.h>
#include <sofia-sip/sip.h>
#include <sofia-sip/sip_header.h>
#include <sofia-sip/sip_protos.h>

#include <memory>
#include <string>
#include <vector>

#include "paired_timing.hpp"
#include "ua/user_agent.hpp"

namespace {

using namespace tavrin;

const util::SocketAddress kServer = *util::SocketAddress::parse("192.0.2.1:5060");
const util::SocketAddress kLocal = *util::SocketAddress::parse("192.0.2.10:5060");
constexpr endpoint::TransportId kStream = 1;

std::string dialog_info(uint32_t version) {
  return "<?xml version=\"1.0\"?>\n"
         "<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\"\n"
         "             version=\"" + std::to_string(version) + "\" state=\"full\"\n"
         "             entity=\"sip:alice@example.com\">\n"
         "  <dialog id=\"123456\" call-id=\"a84b4c76e66710\"\n"
         "          local-tag=\"1928301774\" remote-tag=\"456\"\n"
         "          direction=\"initiator\">\n"
         "    <state>confirmed</state>\n"
         "    <duration>274</duration>\n"
         "    <local>\n"
         "      <identity display=\"Alice\">sip:alice@example.com</identity>\n"
         "      <target uri=\"sip:alice@pc33.example.com\"/>\n"
         "    </local>\n"
         "    <remote>\n"
         "      <identity display=\"Bob\">sip:bob@example.org</identity>\n"
         "      <target uri=\"sip:bobster@phone21.example.org\"/>\n"
         "    </remote>\n"
         "  </dialog>\n"
         "</dialog-info>\n";
}

// The NOTIFY of one subscription (its Call-ID and the agent's tag in To).
std::string notify_text(const std::string& call_id, const std::string& to, uint32_t cseq, uint32_t version) {
  const std::string body = dialog_info(version);
  return "NOTIFY sip:alice@192.0.2.10:5060;transport=tcp SIP/2.0\r\n"
         "Via: SIP/2.0/TCP 192.0.2.1:5060;branch=z9hG4bKnt" + std::to_string(cseq) + "x" + call_id.substr(0, 8) +
         "\r\nMax-Forwards: 70\r\nFrom: <sip:alice@example.com>;tag=n1\r\nTo: " + to + "\r\nCall-ID: " + call_id +
         "\r\nCSeq: " + std::to_string(cseq) +
         " NOTIFY\r\nContact: <sip:notifier@192.0.2.1:5060;transport=tcp>\r\nEvent: dialog\r\n"
         "Subscription-State: active;expires=600\r\nContent-Type: application/dialog-info+xml\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// An agent holding `count` active dialog subscriptions over one TCP
// connection; once() takes one NOTIFY in for the next of them.
class TavrinNotifier {
 public:
  explicit TavrinNotifier(size_t count) {
    std::array<uint8_t, 32> entropy{};
    entropy[0] = 0x6e;
    endpoint::EndpointConfig config;
    agent_ = std::make_unique<ua::UserAgent>(std::move(*ua::UserAgent::create(config, entropy)));
    (void)agent_->pump_input(endpoint::input::Bound{kLocal, kServer, kStream, sip::TransportProtocol::Tcp}, now_);
    auto account = agent_->add_account(ua::Account::create(
        *sip::SipUri::parse("sip:bob@example.com"), *sip::SipUri::parse("sip:bob@192.0.2.10:5060;transport=tcp"),
        *sip::SipUri::parse("sip:example.com"), kServer, kStream, sip::TransportProtocol::Tcp,
        util::Duration::zero()));
    const sip::SipUri target = *sip::SipUri::parse("sip:alice@example.com");
    for (size_t n = 0; n < count; ++n) {
      if (!agent_->subscribe(account, ua::SubscribeRequest::create(target, "dialog"), now_)) return;
    }
    while (auto transmit = agent_->poll_transmit()) {
      std::vector<sip::HeaderField> scratch;
      auto message = sip::RawMessage::parse_default(*transmit->bytes, scratch);
      if (!message || message->status()) continue;
      held_.push_back({std::string(*message->call_id()), std::string(*message->header(sip::HeaderKind::From)), 0});
    }
    while (agent_->pop_event()) {
    }
    ok_ = held_.size() == count;
    // The first NOTIFY of each makes its dialog.
    for (size_t n = 0; n < count && ok_; ++n) ok_ = deliver();
  }

  bool ok() const { return ok_; }

  // One timed NOTIFY (a function of its own, so that a profiler can count
  // these apart from the set-up's).
  [[gnu::noinline]] bool once() { return deliver(); }

 private:
  bool deliver() {
    Held& next = held_[turn_];
    turn_ = (turn_ + 1) % held_.size();
    ++next.cseq;
    const std::string text = notify_text(next.call_id, next.to, next.cseq, next.cseq);
    now_ = now_.saturating_add(util::Duration::from_micros(10));
    if (!agent_->pump_input(endpoint::input::Stream{text, kStream}, now_)) return false;
    bool answered = false;
    while (auto transmit = agent_->poll_transmit()) answered = transmit->bytes->starts_with("SIP/2.0 200 ");
    bool notified = false;
    while (auto event = agent_->pop_event()) notified = notified || std::holds_alternative<ua::agent_events::Notified>(*event);
    if (auto wake = agent_->next_wakeup(); wake && *wake <= now_) agent_->tick(now_);
    return answered && notified;
  }

  struct Held {
    std::string call_id;
    std::string to;
    uint32_t cseq;
  };
  std::unique_ptr<ua::UserAgent> agent_;
  util::Instant now_ = util::Instant::from_offset(util::Duration::from_secs(1));
  std::vector<Held> held_;
  size_t turn_ = 0;
  bool ok_ = false;
};

void BM_notify_tavrin(benchmark::State& state) {
  TavrinNotifier notifier(static_cast<size_t>(state.range(0)));
  if (!notifier.ok()) {
    state.SkipWithError("the subscriptions were not made");
    return;
  }
  for (auto _ : state) {
    if (!notifier.once()) {
      state.SkipWithError("a NOTIFY was not answered 200 and reported");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetLabel("match, state, merge and 200 included");
}
BENCHMARK(BM_notify_tavrin)->Name("BM_notify/tavrin")->Arg(1)->Arg(1000);

// --- sofia-sip and libxml2 ---------------------------------------------------

std::string attribute(xmlNodePtr node, const char* name) {
  std::string out;
  if (xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name))) {
    out = reinterpret_cast<const char*>(value);
    xmlFree(value);
  }
  return out;
}

std::string text_of(xmlNodePtr node) {
  std::string out;
  if (xmlChar* value = xmlNodeGetContent(node)) {
    out = reinterpret_cast<const char*>(value);
    xmlFree(value);
  }
  return out;
}

bool named(xmlNodePtr node, const char* name) {
  return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

struct Party {
  std::string identity, display, target;
};
struct ReadDialog {
  std::string id, call_id, local_tag, remote_tag, direction, state, duration;
  Party local, remote;
};

Party party_of(xmlNodePtr node) {
  Party out;
  for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
    if (named(child, "identity")) {
      out.identity = text_of(child);
      out.display = attribute(child, "display");
    } else if (named(child, "target")) {
      out.target = attribute(child, "uri");
    }
  }
  return out;
}

bool sofia_libxml2_once(const std::string& text, msg_mclass_t const* sip_class) {
  msg_t* message = msg_make(sip_class, 0, text.data(), static_cast<ssize_t>(text.size()));
  if (message == nullptr) return false;
  bool ok = false;
  sip_t const* sip = sip_object(message);
  if (msg_get_flags(message, MSG_FLG_ERROR) == 0 && sip != nullptr && sip->sip_error == nullptr &&
      sip->sip_request != nullptr && sip->sip_via != nullptr && sip->sip_via->v_branch != nullptr &&
      sip->sip_from != nullptr && sip->sip_from->a_tag != nullptr && sip->sip_to != nullptr &&
      sip->sip_to->a_tag != nullptr && sip->sip_call_id != nullptr && sip->sip_cseq != nullptr &&
      sip->sip_event != nullptr && sip->sip_event->o_type != nullptr && sip->sip_subscription_state != nullptr &&
      sip->sip_subscription_state->ss_substate != nullptr && sip->sip_subscription_state->ss_expires != nullptr &&
      sip->sip_content_type != nullptr && sip->sip_content_type->c_type != nullptr && sip->sip_payload != nullptr) {
    xmlDocPtr doc = xmlReadMemory(sip->sip_payload->pl_data, static_cast<int>(sip->sip_payload->pl_len),
                                  "notify.xml", nullptr, XML_PARSE_NONET | XML_PARSE_NOBLANKS);
    if (doc != nullptr) {
      xmlNodePtr root = xmlDocGetRootElement(doc);
      std::string version = attribute(root, "version");
      std::string state = attribute(root, "state");
      std::string entity = attribute(root, "entity");
      std::vector<ReadDialog> dialogs;
      for (xmlNodePtr node = root->children; node != nullptr; node = node->next) {
        if (!named(node, "dialog")) continue;
        ReadDialog dialog{attribute(node, "id"), attribute(node, "call-id"), attribute(node, "local-tag"),
                          attribute(node, "remote-tag"), attribute(node, "direction"), {}, {}, {}, {}};
        for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
          if (named(child, "state")) dialog.state = text_of(child);
          if (named(child, "duration")) dialog.duration = text_of(child);
          if (named(child, "local")) dialog.local = party_of(child);
          if (named(child, "remote")) dialog.remote = party_of(child);
        }
        dialogs.push_back(std::move(dialog));
      }
      benchmark::DoNotOptimize(dialogs.data());
      ok = !version.empty() && state == "full" && dialogs.size() == 1 && dialogs[0].state == "confirmed" &&
           dialogs[0].remote.target == "sip:bobster@phone21.example.org";
      xmlFreeDoc(doc);
    }
  }
  msg_destroy(message);
  return ok;
}

void BM_notify_sofia_libxml2(benchmark::State& state) {
  xmlInitParser();
  msg_mclass_t const* sip_class = sip_default_mclass();
  TavrinNotifier one(1);
  TavrinNotifier thousand(1000);
  if (!one.ok() || !thousand.ok()) {
    state.SkipWithError("the subscriptions were not made");
    return;
  }
  // The same bytes as ours: a NOTIFY of one subscription, its CSeq and
  // version counting on.
  const std::string call_id = "3848276298220188511@192.0.2.10";
  const std::string to = "<sip:bob@example.com>;tag=4fa3";
  uint32_t cseq = 1;
  const tavrin::bench::LoopTimer timed(state);
  for (auto _ : state) {
    ++cseq;
    if (!sofia_libxml2_once(notify_text(call_id, to, cseq, cseq), sip_class)) {
      state.SkipWithError("sofia-sip or libxml2 refused the NOTIFY");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetLabel("parse and read only: no match, merge or answer");
  const double own = timed.nanoseconds_per_iteration();
  const double with_one = tavrin::bench::paired_nanoseconds(state, [&] { return one.once(); });
  const double with_thousand = tavrin::bench::paired_nanoseconds(state, [&] { return thousand.once(); });
  if (own > 0 && with_one > 0) state.counters["x_tavrin"] = own / with_one;
  if (own > 0 && with_thousand > 0) state.counters["x_tavrin_1000"] = own / with_thousand;
}
BENCHMARK(BM_notify_sofia_libxml2)->Name("BM_notify/sofia_libxml2");

}  // namespace
