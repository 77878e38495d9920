// MediaCaller: an application on loopback whose calls the stack describes:
// a user agent with its stack engine, run by the socket driver over a UDP
// socket for SIP as the stack's poll runs them, and a UDP socket of its own
// for the calls' media, which the test drives: each frame of audio is
// captured by the call's media session, sent from the media socket, what
// comes back is handed to the session's receive path, and a frame is played
// out. Interop tests call sipp with it, directly or through kamailio.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "engine/engine.hpp"
#include "engine/session/call_media_session.hpp"
#include "support/socket_driver.hpp"
#include "support/udp_socket.hpp"
#include "ua/user_agent.hpp"

namespace tavrin::test {

class MediaCaller {
 public:
  // alice (sip:alice@sip.test) with her account's requests going to
  // `server`, answering its challenges with alicepw; calls of the engine's
  // catalogue `catalogue`.
  MediaCaller(const util::SocketAddress& server, const engine::MediaOptions& catalogue);
  MediaCaller(const MediaCaller&) = delete;
  MediaCaller& operator=(const MediaCaller&) = delete;

  ua::UserAgent& agent() { return agent_; }
  engine::Engine& engine() { return engine_; }
  // Where SIP and media are taken.
  const util::SocketAddress& local() const { return local_; }
  util::SocketAddress media() const { return media_.local(); }
  util::Instant now() const { return driver_.now(); }

  // Places a call to `target` whose offer the engine writes for the media
  // socket; the INVITE goes to `destination`.
  std::expected<uint32_t, engine::EngineError> place(const std::string& target,
                                                     const util::SocketAddress& destination);
  // Runs the agent and its engine until `done` holds (true) or the time passes.
  bool run_until(const std::function<bool()>& done, util::Duration timeout = util::Duration::from_secs(10));
  void run_for(util::Duration duration);

  // What the engine handed out, in order.
  std::vector<engine::CallMediaEvent> media_events;
  std::vector<ua::SharedAgentEvent> agent_events;
  template <typename T>
  std::vector<T> agent_events_of() const {
    std::vector<T> out;
    for (const auto& event : agent_events) {
      if (const auto* one = std::get_if<T>(event.get())) out.push_back(*one);
    }
    return out;
  }
  template <typename T>
  std::vector<T> media_events_of(uint32_t call) const {
    std::vector<T> out;
    for (const engine::CallMediaEvent& event : media_events) {
      if (const auto* one = std::get_if<T>(&event.event); one && event.call == call) out.push_back(*one);
    }
    return out;
  }

  std::shared_ptr<engine::CallMediaSession> session(uint32_t call) const;

  // What carrying audio through a call's session gave: the datagrams sent
  // from the media socket, the receive outcome of each datagram that came
  // back, and the frames played out.
  struct Exchanged {
    size_t sent = 0;
    std::vector<engine::MediaInput> inputs;
    std::vector<int16_t> played;
  };
  // Captures `audio` one frame every 20 ms through the call's session and
  // sends each datagram from the media socket; whatever arrives within 15 ms
  // goes to the session's receive path, then one frame is played out. The
  // agent and the engine run in between.
  Exchanged exchange(uint32_t call, std::span<const int16_t> audio);
  // Sends every farewell the engine queued from the media socket; those sent.
  std::vector<engine::Farewell> send_farewells();

 private:
  ua::UserAgent agent_;
  engine::Engine engine_;
  SocketDriver driver_;
  UdpSocket media_;
  util::SocketAddress local_;
  ua::AccountId account_ = 0;
};

}  // namespace tavrin::test
