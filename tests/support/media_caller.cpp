// MediaCaller.
#include "support/media_caller.hpp"

#include <array>

#include "core/auth/credentials.hpp"

namespace tavrin::test {
namespace {

// Runs a user agent and an engine through one socket driver for signalling, while audio travels
// over a separate loopback socket that the driver is never given. The constructor binds the
// signalling socket, adds the account and hooks up event collection. After that, place starts a
// call, and its number selects the media session that exchange feeds. Events gather in two public
// vectors that nothing here empties. The agent's entropy and the engine's media seed are fixed
// bytes, so those inputs are the same on every run.
ua::UserAgent make_agent() {
  std::array<uint8_t, endpoint::Endpoint::kEntropySize> entropy{};
  entropy.fill(0x6d);
  return std::move(*ua::UserAgent::create(endpoint::EndpointConfig{}, entropy));
}

engine::EngineSettings settings_of(const engine::MediaOptions& catalogue) {
  engine::EngineSettings settings;
  settings.call_defaults = catalogue;
  const std::vector<uint8_t> seed(32, 0x4d);
  settings.media_seed = util::SecretBuffer(std::span<const uint8_t>(seed));
  return settings;
}

}  // namespace

MediaCaller::MediaCaller(const util::SocketAddress& server, const engine::MediaOptions& catalogue)
    : agent_(make_agent()),
      engine_(settings_of(catalogue)),
      driver_(agent_, engine_),
      media_(*util::SocketAddress::parse("127.0.0.1:0")) {
  // Port 0 leaves the choice to the system, so the bind must come before the account, whose second
  // URI carries the resulting address.
  local_ = driver_.bind_udp(0, *util::SocketAddress::parse("127.0.0.1:0")).value();
  account_ = agent_.add_account(ua::Account::create(*sip::SipUri::parse("sip:alice@sip.test"),
                                                    *sip::SipUri::parse("sip:alice@" + local_.to_string()),
                                                    std::nullopt, server, 0, std::nullopt, util::Duration::zero())
                                    .with_credentials(auth::Credentials::create("alice", "alicepw")));
  // The callback holds this, which stays valid because the class can be neither copied nor moved.
  // Events of other kinds are dropped.
  driver_.on_engine_event = [this](const engine::EngineEvent& event) {
    if (const auto* media = std::get_if<engine::CallMediaEvent>(&event)) media_events.push_back(*media);
    if (const auto* shared = std::get_if<ua::SharedAgentEvent>(&event)) agent_events.push_back(*shared);
  };
}

std::expected<uint32_t, engine::EngineError> MediaCaller::place(const std::string& target,
                                                                const util::SocketAddress& destination) {
  ua::PlaceRequest request{.headers = {}, .target = *sip::SipUri::parse(target), .sdp = nullptr,
                           .recording_metadata = nullptr, .transport = 0, .destination = destination};
  return engine_.place_call_defaults(agent_, account_, request, media_.local(), driver_.now());
}

bool MediaCaller::run_until(const std::function<bool()>& done, util::Duration timeout) {
  return driver_.run_until(done, timeout);
}

void MediaCaller::run_for(util::Duration duration) {
  // The condition never holds, so only the elapsed duration ends the run.
  driver_.run_until([] { return false; }, duration);
}

std::shared_ptr<engine::CallMediaSession> MediaCaller::session(uint32_t call) const {
  // Null when the session has gone or is of another type; otherwise the returned pointer keeps it
  // alive while the caller holds it.
  return std::dynamic_pointer_cast<engine::CallMediaSession>(engine_.media_weak(call).lock());
}

MediaCaller::Exchanged MediaCaller::exchange(uint32_t call, std::span<const int16_t> audio) {
  Exchanged out;
  const std::shared_ptr<engine::CallMediaSession> media = session(call);
  if (!media) return out;
  const size_t frame = static_cast<size_t>(media->frame_samples());
  std::vector<int16_t> played(frame);
  util::Instant next = driver_.now();
  // Only whole frames are carried: with 160-sample frames, 400 samples give two passes and the
  // last 80 are left out.
  for (size_t k = 0; (k + 1) * frame <= audio.size(); ++k) {
    const util::Instant now = driver_.now();
    auto sent = media->capture(audio.subspan(k * frame, frame), now);
    // Capture may fail or succeed without a datagram, so both layers are tested before sending,
    // and only accepted sends are counted.
    if (sent && *sent && media_.send_to((*sent)->payload, (*sent)->destination)) ++out.sent;
    while (auto report = media->poll_transmit(now)) (void)media_.send_to(report->payload, report->destination);
    // Only the first receive waits up to 15 ms; once something arrives, the wait drops to zero and
    // the loop just drains what is already queued.
    for (util::Duration wait = util::Duration::from_millis(15); auto back = media_.receive(wait);
         wait = util::Duration::zero()) {
      out.inputs.push_back(media->receive_datagram(back->bytes, back->source, driver_.now()));
    }
    (void)media->playback(played);
    out.played.insert(out.played.end(), played.begin(), played.end());
    // The deadline advances from the previous deadline, not from the current time, so small delays
    // do not add up. A pass that took 15 ms leaves 5 ms for the driver.
    next = next.saturating_add(util::Duration::from_millis(20));
    driver_.run_until([] { return false; }, next.saturating_since(driver_.now()));
  }
  return out;
}

std::vector<engine::Farewell> MediaCaller::send_farewells() {
  std::vector<engine::Farewell> out;
  while (auto farewell = engine_.pop_farewell()) {
    (void)media_.send_to(farewell->packet, farewell->destination);
    // Each popped farewell is returned whatever send_to reported, and a later call yields only
    // those queued since.
    out.push_back(std::move(*farewell));
  }
  return out;
}

}  // namespace tavrin::test
