// Time to connect two ICE agents over real UDP sockets, from both
// descriptions set to both sides selected, as manual (wall) time:
// BM_ice_connect/tavrin has our agent controlling and libnice controlled,
// BM_ice_connect/libnice has libnice on both sides. Both use the same two
// addresses (10.99.0.1 and 10.99.0.2, one host candidate each), a pacing of
// 20 ms (libnice's stun-pacing-timer, our IceConfig::pacing) and regular
// nomination on the controlling side, so the work is the same: gather
// beforehand, then checks, the nominating check and selection. Run it in
// the private namespace of tests/interop/libnice_ice/data/run_in_namespace.sh.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "nat/ice/full_agent.hpp"
#include "support/udp_socket.hpp"

#ifdef TAVRIN_HAVE_LIBNICE
#include <agent.h>
#include <glib.h>
#endif

namespace {

using namespace tavrin;
using util::Duration;
using util::Instant;

constexpr const char* kFirstIp = "10.99.0.1";
constexpr const char* kSecondIp = "10.99.0.2";
constexpr unsigned kPacingMs = 20;

Instant clock_now() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return Instant::from_offset(
      Duration::from_nanos(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count())));
}

bool addresses_present() {
  test::UdpSocket a(*util::SocketAddress::parse(std::string(kFirstIp) + ":0"));
  test::UdpSocket b(*util::SocketAddress::parse(std::string(kSecondIp) + ":0"));
  return a.bound() && b.bound();
}

#ifdef TAVRIN_HAVE_LIBNICE

struct NiceEnd {
  GMainContext* context = nullptr;
  NiceAgent* agent = nullptr;
  guint stream = 0;
  bool gathered = false;
  bool ready = false;

  NiceEnd(const char* ip, bool controlling) {
    context = g_main_context_new();
    agent = nice_agent_new_full(context, NICE_COMPATIBILITY_RFC5245,
                                controlling ? NICE_AGENT_OPTION_REGULAR_NOMINATION : NiceAgentOption(0));
    g_object_set(agent, "controlling-mode", controlling, "upnp", FALSE, "ice-tcp", FALSE, "stun-pacing-timer",
                 kPacingMs, NULL);
    NiceAddress local;
    nice_address_init(&local);
    nice_address_set_from_string(&local, ip);
    nice_agent_add_local_address(agent, &local);
    g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(+[](NiceAgent*, guint, gpointer self) {
                       static_cast<NiceEnd*>(self)->gathered = true;
                     }),
                     this);
    g_signal_connect(agent, "component-state-changed",
                     G_CALLBACK(+[](NiceAgent*, guint, guint, guint state, gpointer self) {
                       if (state == NICE_COMPONENT_STATE_READY) static_cast<NiceEnd*>(self)->ready = true;
                     }),
                     this);
    stream = nice_agent_add_stream(agent, 1);
    nice_agent_attach_recv(agent, stream, 1, context,
                           +[](NiceAgent*, guint, guint, guint, gchar*, gpointer) {}, nullptr);
    nice_agent_gather_candidates(agent, stream);
    while (!gathered) g_main_context_iteration(context, TRUE);
  }
  ~NiceEnd() {
    nice_agent_remove_stream(agent, stream);
    g_object_unref(agent);
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_unref(context);
  }
  void step() {
    while (g_main_context_iteration(context, FALSE)) {
    }
  }
  void set_remote(const std::string& ufrag, const std::string& pwd, GSList* candidates) {
    nice_agent_set_remote_credentials(agent, stream, ufrag.c_str(), pwd.c_str());
    nice_agent_set_remote_candidates(agent, stream, 1, candidates);
  }
  void take_remote_from(NiceEnd& other) {
    gchar* ufrag = nullptr;
    gchar* pwd = nullptr;
    nice_agent_get_local_credentials(other.agent, other.stream, &ufrag, &pwd);
    GSList* locals = nice_agent_get_local_candidates(other.agent, other.stream, 1);
    set_remote(ufrag, pwd, locals);
    g_slist_free_full(locals, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    g_free(ufrag);
    g_free(pwd);
  }
};

void BM_ice_connect_tavrin(benchmark::State& state) {
  if (!addresses_present()) {
    state.SkipWithError("10.99.0.1 and 10.99.0.2 are not here (run in the namespace script)");
    return;
  }
  uint32_t ids = 1;
  for (auto _ : state) {
    test::UdpSocket socket(*util::SocketAddress::parse(std::string(kFirstIp) + ":0"));
    ice::IceConfig config;
    config.pacing = Duration::from_millis(kPacingMs);
    auto agent = std::move(*ice::IceAgent::create(
        std::move(config), *ice::IceCredentials::make("BeNcHufr", "benchpasswordbenchpass", 32),
        nat::IceRole::Controlling, 0x7777777777777777ULL));
    auto top_up = [&] {
      while (agent.transaction_ids_wanted() > 0) {
        nat::StunTransactionId id{0x42, 0x4d};
        const uint32_t n = ids++;
        for (int i = 0; i < 4; ++i) id[8 + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
        agent.supply_transaction_id(id);
      }
    };
    const ice::IceStreamAddress address{1, socket.local()};
    (void)agent.add_stream(std::span(&address, 1));
    top_up();
    (void)ice::ice_start_gathering(agent, clock_now());
    while (agent.poll_event()) {
    }
    NiceEnd nice(kSecondIp, false);

    // Both descriptions.
    nat::IceSdpAttributes theirs;
    gchar* ufrag = nullptr;
    gchar* pwd = nullptr;
    nice_agent_get_local_credentials(nice.agent, nice.stream, &ufrag, &pwd);
    theirs.ufrag = ufrag;
    theirs.password = pwd;
    g_free(ufrag);
    g_free(pwd);
    GSList* locals = nice_agent_get_local_candidates(nice.agent, nice.stream, 1);
    for (GSList* i = locals; i; i = i->next) {
      gchar* line = nice_agent_generate_local_candidate_sdp(nice.agent, static_cast<NiceCandidate*>(i->data));
      if (auto c = nat::SdpCandidate::parse(std::string(line).substr(12))) theirs.candidates.push_back(*c);
      g_free(line);
    }
    g_slist_free_full(locals, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    GSList* ours = nullptr;
    for (const auto& c : agent.local_candidates(0)) {
      const std::string line = "a=candidate:" + c.value();
      if (NiceCandidate* parsed = nice_agent_parse_remote_candidate_sdp(nice.agent, nice.stream, line.c_str()))
        ours = g_slist_append(ours, parsed);
    }

    const auto start = std::chrono::steady_clock::now();
    top_up();
    (void)agent.set_remote_stream(0, theirs, clock_now());
    nice.set_remote(agent.local_credentials().ufrag, std::string(agent.local_credentials().password.text()), ours);
    g_slist_free_full(ours, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    bool selected = false;
    const auto give_up = start + std::chrono::seconds(10);
    while (!(selected && nice.ready) && std::chrono::steady_clock::now() < give_up) {
      while (auto t = agent.poll_transmit()) socket.send_to(t->payload, t->destination);
      while (auto e = agent.poll_event())
        if (std::holds_alternative<ice::ice_event::Selected>(*e)) selected = true;
      nice.step();
      if (auto d = socket.receive(Duration::zero())) {
        top_up();
        (void)agent.receive(socket.local(), d->source, d->bytes, clock_now());
      }
      if (auto at = agent.poll_timeout(); at && *at <= clock_now()) {
        top_up();
        agent.handle_timeout(clock_now());
      }
    }
    const auto spent = std::chrono::steady_clock::now() - start;
    if (!(selected && nice.ready)) {
      state.SkipWithError("no pair was selected in 10 s");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(spent).count());
  }
}

void BM_ice_connect_libnice(benchmark::State& state) {
  if (!addresses_present()) {
    state.SkipWithError("10.99.0.1 and 10.99.0.2 are not here (run in the namespace script)");
    return;
  }
  for (auto _ : state) {
    NiceEnd controlling(kFirstIp, true);
    NiceEnd controlled(kSecondIp, false);
    const auto start = std::chrono::steady_clock::now();
    controlling.take_remote_from(controlled);
    controlled.take_remote_from(controlling);
    const auto give_up = start + std::chrono::seconds(10);
    while (!(controlling.ready && controlled.ready) && std::chrono::steady_clock::now() < give_up) {
      controlling.step();
      controlled.step();
    }
    const auto spent = std::chrono::steady_clock::now() - start;
    if (!(controlling.ready && controlled.ready)) {
      state.SkipWithError("no pair was selected in 10 s");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(spent).count());
  }
}

BENCHMARK(BM_ice_connect_tavrin)->Name("BM_ice_connect/tavrin")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ice_connect_libnice)->Name("BM_ice_connect/libnice")->UseManualTime()->Unit(benchmark::kMillisecond);

#else

void BM_ice_connect_tavrin(benchmark::State& state) { state.SkipWithError("libnice is not installed"); }
BENCHMARK(BM_ice_connect_tavrin)->Name("BM_ice_connect/tavrin");

#endif

}  // namespace
