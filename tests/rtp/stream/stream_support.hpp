// Helpers for the stream tests: configurations, addresses, an NTP clock, SRTP
// session pairs, and a seeded in-memory link with delay, loss, reordering and
// duplication stepped on virtual time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/sdp/crypto.hpp"
#include "rtp/rtp_stream.hpp"
#include "rtp/srtp/srtp_params.hpp"
#include "rtp/srtp/srtp_session.hpp"
#include "support/time_and_address.hpp"

namespace tavrin::rtp::test {

using ::tavrin::test::addr;

inline RtpStreamConfig stream_config(uint32_t ssrc, const char* remote = "192.0.2.20:5004",
                                     const char* cname = "tavrin@192.0.2.10") {
  RtpStreamConfig config;
  config.remote = addr(remote);
  config.accepted_payload_types.set(0);
  config.accepted_payload_types.set(101);
  config.cname = cname;
  config.rtcp_bandwidth = 200.0;  // 5 % of 64 kbit/s, in octets per second
  config.ssrc = ssrc;
  config.clock_rate = 8000;
  config.first_timestamp = 0;
  config.playout = PlayoutConfig{.frame_ticks = 160, .capacity = 100, .min_delay = 1, .initial_delay = 2,
                                 .max_delay = 25};
  config.first_sequence = 1;
  config.marker_on_talkspurt = true;
  config.payload_type = 0;
  return config;
}

inline util::Duration ms(uint64_t n) { return util::Duration::from_millis(n); }

// The NTP timestamp of a time since the epoch, on a clock starting at an
// arbitrary NTP second.
inline uint64_t ntp_at(util::Duration t) {
  const uint64_t seconds = 3'900'000'000ull + t.secs();
  const uint64_t fraction = (uint64_t{t.subsec_nanos()} << 32) / util::Duration::kNanosPerSecond;
  return seconds << 32 | fraction;
}

inline srtp::SrtpMasterKey key_of(uint8_t seed) {
  std::vector<uint8_t> key(16), salt(14);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed + i);
  for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<uint8_t>(seed * 3 + i);
  return srtp::SrtpMasterKey(key, salt);
}

inline srtp::SrtpParams srtp_params(sdp::CryptoSuite suite = sdp::CryptoSuite::AesCm128HmacSha1_80) {
  srtp::SrtpParams params;
  params.suite = suite;
  return params;
}

// The session of side a (sends under key 1, receives under key 2) or side b.
inline srtp::SrtpSession srtp_side(bool a, sdp::CryptoSuite suite = sdp::CryptoSuite::AesCm128HmacSha1_80) {
  return srtp::SrtpSession(srtp_params(suite), key_of(a ? 1 : 2), srtp_params(suite), key_of(a ? 2 : 1));
}

// A datagram in flight.
struct Datagram {
  std::vector<uint8_t> bytes;
  util::SocketAddress from;
  util::Duration deliver_at;
  bool rtcp = false;
};

struct LinkConditions {
  double loss = 0.0;
  double duplicate = 0.0;
  double reorder = 0.0;  // RTP held back 30 ms (RTCP keeps the plain delay, so round trips stay exact)
  util::Duration delay = util::Duration::from_millis(40);
  util::Duration jitter{};  // uniform extra delay up to this
};

// One direction of a link: what goes in comes out at its delivery time, in
// delivery order.
class Link {
 public:
  Link(LinkConditions conditions, uint64_t seed) : conditions_(conditions), rng_(seed) {}

  void send(std::span<const uint8_t> bytes, const util::SocketAddress& from, util::Duration now, bool rtcp) {
    if (chance(conditions_.loss)) return;
    const int copies = chance(conditions_.duplicate) ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
      util::Duration at = now.saturating_add(conditions_.delay);
      if (!conditions_.jitter.is_zero()) {
        at = at.saturating_add(util::Duration::from_nanos(rng_() % (conditions_.jitter.as_nanos_saturating() + 1)));
      }
      if (!rtcp && chance(conditions_.reorder)) at = at.saturating_add(util::Duration::from_millis(30));
      queue_.push_back({{bytes.begin(), bytes.end()}, from, at, rtcp});
    }
    std::stable_sort(queue_.begin(), queue_.end(),
                     [](const Datagram& a, const Datagram& b) { return a.deliver_at < b.deliver_at; });
  }

  std::optional<Datagram> take(util::Duration now) {
    if (queue_.empty() || queue_.front().deliver_at > now) return std::nullopt;
    Datagram d = std::move(queue_.front());
    queue_.pop_front();
    return d;
  }

 private:
  bool chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  LinkConditions conditions_;
  std::mt19937_64 rng_;
  std::deque<Datagram> queue_;
};

}  // namespace tavrin::rtp::test
