// The user agent's tick plus next_wakeup. Idle: accounts whose keep-alives,
// registration retries and location deadlines lie ahead, calls answered and
// acknowledged with a session timer running, and subscriptions granted and
// notified; every record keeps deadlines in the agent and transactions or
// dialogs in the endpoint, and none is due while the ticks run. The cost must
// stay flat as any of the three grows (the deadlines sit in an index, never
// scanned): the families vary one count at a time, at 50, 500 and 5000.
// Busy: every account's keep-alive falls due on each tick, so the cost per
// due item shows. There is no peer library doing this work, so the cases
// stand alone.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "core/sip/builders.hpp"
#include "core/sip/raw_message.hpp"
#include "ua/user_agent.hpp"

namespace {

using namespace tavrin;

util::Instant at_ms(uint64_t ms) { return util::Instant::from_offset(util::Duration::from_millis(ms)); }

const util::SocketAddress kLocal = *util::SocketAddress::parse("192.0.2.10:5060");
const util::SocketAddress kServer = *util::SocketAddress::parse("192.0.2.1:5060");
const std::string kOffer =
    "v=0\r\no=- 1 1 IN IP4 192.0.2.10\r\ns=-\r\nc=IN IP4 192.0.2.10\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n";
const std::string kAnswer =
    "v=0\r\no=- 7 7 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\nm=audio 5000 RTP/AVP 0\r\n";

ua::Account account() {
  return ua::Account::create(*sip::SipUri::parse("sip:alice@example.com"),
                             *sip::SipUri::parse("sip:alice@192.0.2.10:5060"), *sip::SipUri::parse("sip:example.com"),
                             kServer, 0, std::nullopt, util::Duration::zero());
}

// The last request the agent sent, with its text (which the message borrows).
struct LastRequest {
  std::string text;
  std::vector<sip::HeaderField> scratch;
  std::optional<sip::RawMessage> message;
};

bool take_last(ua::UserAgent& agent, LastRequest& last) {
  std::optional<endpoint::Transmit> request;
  while (auto transmit = agent.poll_transmit()) request = std::move(transmit);
  if (!request) return false;
  last.text = *request->bytes;
  auto parsed = sip::RawMessage::parse_default(last.text, last.scratch);
  if (!parsed) return false;
  last.message = std::move(*parsed);
  return true;
}

// The server's answer to the request, fed back to the agent.
bool answer(ua::UserAgent& agent, const LastRequest& request, const sip::ResponseBuilder& builder,
            const std::string& tag, util::Instant now) {
  auto written = sip::write_builder_response(builder, *request.message, tag);
  if (!written) return false;
  return agent.pump_input(endpoint::input::Datagram{kServer, kLocal, std::string(written->bytes()), 0}, now)
      .has_value();
}

// An answered call: the INVITE, the 200 with a session timer this end
// refreshes (first refresh 900 s on), the ACK.
bool add_call(ua::UserAgent& agent, ua::AccountId owner, size_t index, util::Instant now) {
  ua::PlaceRequest request{.headers = {}, .target = *sip::SipUri::parse("sip:bob@example.com"),
                           .sdp = std::make_shared<const std::string>(kOffer), .recording_metadata = nullptr,
                           .transport = 0, .destination = kServer};
  LastRequest invite;
  if (!agent.place_call(owner, request, now) || !take_last(agent, invite)) return false;
  auto ok = sip::ResponseBuilder::with_status(200)
                .header(sip::HeaderKind::other("Session-Expires"), "1800;refresher=uac")
                .header(sip::HeaderKind::other("Require"), "timer")
                .with_contact("<sip:bob@192.0.2.1:5060>")
                .with_body("application/sdp", std::make_shared<const std::string>(kAnswer));
  return answer(agent, invite, ok, "b" + std::to_string(index), now);
}

// A subscription granted for an hour and made active by its first NOTIFY.
bool add_subscription(ua::UserAgent& agent, ua::AccountId owner, size_t index, util::Instant now) {
  LastRequest subscribe;
  if (!agent.subscribe(owner, ua::SubscribeRequest::create(*sip::SipUri::parse("sip:bob@example.com"), "dialog"),
                       now) ||
      !take_last(agent, subscribe)) {
    return false;
  }
  const std::string tag = "n" + std::to_string(index);
  const sip::RawMessage* message = &*subscribe.message;
  if (!answer(agent, subscribe, sip::ResponseBuilder::with_status(200).header(sip::HeaderKind::other("Expires"), "3600"),
              tag, now)) {
    return false;
  }
  const std::string notify =
      "NOTIFY sip:alice@192.0.2.10:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKnotify" + tag +
      "\r\nMax-Forwards: 70\r\nFrom: <sip:bob@example.com>;tag=" + tag + "\r\nTo: " +
      std::string(*message->header(sip::HeaderKind::From)) + "\r\nCall-ID: " +
      std::string(*message->header(sip::HeaderKind::CallId)) +
      "\r\nCSeq: 1 NOTIFY\r\nContact: <sip:bob@192.0.2.1:5060>\r\nEvent: dialog\r\n"
      "Subscription-State: active;expires=3600\r\nContent-Length: 0\r\n\r\n";
  return agent.pump_input(endpoint::input::Datagram{kServer, kLocal, notify, 0}, now).has_value();
}

// The records are made at 0 s; nothing they hold falls due before 15 s.
// The agent, or none when a record could not be made.
std::optional<ua::UserAgent> agent_with(size_t accounts, size_t calls, size_t subscriptions, util::Duration keepalive,
                                        bool idle_records) {
  std::array<uint8_t, 32> entropy{};
  endpoint::EndpointConfig config;
  config.max_dialogs = calls + subscriptions + 1;  // the default holds 128
  auto agent = ua::UserAgent::create(config, entropy);
  (void)agent->pump_input(endpoint::input::Bound{kLocal, std::nullopt, 0, sip::TransportProtocol::Udp}, at_ms(0));
  for (size_t i = 0; i < accounts; ++i) {
    auto made = account();
    if (idle_records && i % 2 == 0) made = std::move(made).with_server_uri(*sip::SipUri::parse("sip:example.com:5060"), false);
    ua::AccountId id = agent->add_account(std::move(made));
    agent->schedule_keepalive(id, keepalive, at_ms(0));
    if (idle_records) agent->schedule_register_retry(id, std::nullopt, std::nullopt, std::nullopt, at_ms(0));
    if (idle_records && i % 2 == 0) {
      agent->locate_server(id, at_ms(0));
      (void)agent->looked_up(id, endpoint::Query{std::make_shared<const std::string>("example.com"),
                                                 endpoint::DnsRecordType::A},
                             endpoint::DnsAnswer::failed(), at_ms(0));
    }
  }
  if (calls + subscriptions > 0) {
    ua::AccountId owner = agent->add_account(account());
    for (size_t i = 0; i < calls; ++i) {
      if (!add_call(*agent, owner, i, at_ms(0))) return std::nullopt;
    }
    for (size_t i = 0; i < subscriptions; ++i) {
      if (!add_subscription(*agent, owner, i, at_ms(0))) return std::nullopt;
    }
  }
  while (agent->poll_transmit()) {
  }
  while (agent->pop_event()) {
  }
  return std::move(*agent);
}

void BM_agent_idle_tick(benchmark::State& state) {
  const auto accounts = static_cast<size_t>(state.range(0));
  const auto calls = static_cast<size_t>(state.range(1));
  const auto subscriptions = static_cast<size_t>(state.range(2));
  auto made = agent_with(accounts, calls, subscriptions, util::Duration::from_secs(120), true);
  if (!made) {
    state.SkipWithError("a call or subscription could not be made");
    return;
  }
  ua::UserAgent& agent = *made;
  // From 1 s on, 100 ns apart and within 3 s: short of every deadline,
  // the endpoint's included.
  const util::Instant start = at_ms(1000);
  uint64_t step = 0;
  for (auto _ : state) {
    agent.tick(start.saturating_add(util::Duration::from_nanos(step++ % 20'000'000 * 100)));
    benchmark::DoNotOptimize(agent.next_wakeup());
  }
  if (agent.pop_event()) state.SkipWithError("an idle tick produced an event");
  state.counters["accounts"] = static_cast<double>(accounts);
  state.counters["calls"] = static_cast<double>(calls);
  state.counters["subscriptions"] = static_cast<double>(subscriptions);
}
BENCHMARK(BM_agent_idle_tick)
    ->ArgNames({"accounts", "calls", "subscriptions"})
    ->Args({50, 0, 0})
    ->Args({500, 0, 0})
    ->Args({5000, 0, 0})
    ->Args({0, 50, 0})
    ->Args({0, 500, 0})
    ->Args({0, 5000, 0})
    ->Args({0, 0, 50})
    ->Args({0, 0, 500})
    ->Args({0, 0, 5000})
    ->Args({500, 500, 500});

void BM_agent_keepalive_tick(benchmark::State& state) {
  ua::UserAgent agent = *agent_with(static_cast<size_t>(state.range(0)), 0, 0, util::Duration::from_secs(1), false);
  uint64_t now = 0;
  for (auto _ : state) {
    now += 1000;
    agent.tick(at_ms(now));
    benchmark::DoNotOptimize(agent.next_wakeup());
    while (auto transmit = agent.poll_transmit()) benchmark::DoNotOptimize(transmit);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_agent_keepalive_tick)->Arg(500);

}  // namespace
