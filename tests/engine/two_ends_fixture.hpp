// Two engines that call each other without an agent: end A writes an offer
// from its catalogue (with its SDES keys when its policy offers SRTP), end B
// answers it, each keeps the pair in its record of the call and starts its
// media from what the pair settled. A helper joins them by hand: datagrams
// captured at one end are handed to the other's receive path.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/sdp/answered_media.hpp"
#include "engine/agreed_stream.hpp"
#include "engine/engine.hpp"
#include "engine/sdp/call_answer.hpp"
#include "engine/sdp/call_keys.hpp"
#include "engine/sdp/call_offer.hpp"
#include "engine/sdp/far_end.hpp"
#include "engine/session/call_media_session.hpp"
#include "support/engine_doubles.hpp"
#include "support/time_and_address.hpp"
#include "support/tone_measure.hpp"

namespace tavrin::engine::two_ends {

inline constexpr uint32_t kCallA = 11;
inline constexpr uint32_t kCallB = 22;
inline constexpr std::string_view kTagA = "5e55a11d000003e801f4123456789abc";
inline constexpr std::string_view kTagB = "b0b0b0b000000064700012345678abcd";

inline util::SocketAddress address_a() { return ::tavrin::test::addr("192.0.2.1:40000"); }
inline util::SocketAddress address_b() { return ::tavrin::test::addr("192.0.2.2:50000"); }

inline util::Instant at_ms(uint64_t millis) { return util::Instant::from_offset(util::Duration::from_millis(millis)); }

inline EngineSettings settings_with_seed(uint8_t fill) {
  EngineSettings settings;
  const std::vector<uint8_t> seed(32, fill);
  settings.media_seed = util::SecretBuffer(std::span<const uint8_t>(seed));
  return settings;
}

inline MediaOptions catalogue_of(std::vector<media::CodecKind> order, SrtpPolicy srtp) {
  MediaOptions options;
  options.codecs.order = std::move(order);
  options.srtp = srtp;
  return options;
}

// What the call's pair of descriptions settled for its first audio stream,
// as a media start takes it; none when the pair settles nothing.
inline std::optional<MediaStart> media_start_from_pair(const EngineCall& call) {
  if (!call.local_description || !call.remote_description) return std::nullopt;
  const auto& ours = call.local_description->media;
  size_t index = 0;
  while (index < ours.size() && (ours[index].media != "audio" || ours[index].port == 0)) ++index;
  if (index >= ours.size() || index >= call.remote_description->media.size()) return std::nullopt;
  auto read = sdp::read_answered_media(*call.local_description, *call.remote_description, index);
  if (!read || !*read) return std::nullopt;
  MediaStart start;
  start.stream = std::move(**read);
  const auto codec = codec_of_rtpmap(start.stream.codec);
  if (!codec) return std::nullopt;
  start.codec = *codec;
  start.candidates = codec_candidates(call.catalogue.codecs.order, call.remote_description->media[index], *codec);
  return start;
}

// The media events the engine hands out at its next poll, in order.
inline std::vector<CallMediaEvent> drain_media_events(Engine& engine, util::Instant now) {
  ::tavrin::test::QueueAgent agent;
  std::vector<CallMediaEvent> out;
  for (;;) {
    EngineEvent next = engine.next_event(agent, now);
    if (std::holds_alternative<std::monostate>(next)) return out;
    if (auto* media = std::get_if<CallMediaEvent>(&next)) out.push_back(std::move(*media));
  }
}

inline std::shared_ptr<CallMediaSession> call_session(const Engine& engine, uint32_t call) {
  return std::dynamic_pointer_cast<CallMediaSession>(engine.media_weak(call).lock());
}

struct TwoEnds {
  Engine a{settings_with_seed(0xa1)};
  Engine b{settings_with_seed(0xb2)};

  // Writes the offer and the answer, records the call at both ends and
  // starts both ends' media at `now`.
  void connect(const MediaOptions& options_a, const MediaOptions& options_b, util::Instant now) {
    describe(options_a, options_b);
    start(a, kCallA, now);
    start(b, kCallB, now);
  }

  // Both ends on one catalogue, connected; their sessions.
  struct Sessions {
    std::shared_ptr<CallMediaSession> a;
    std::shared_ptr<CallMediaSession> b;
  };
  Sessions connect_alike(const MediaOptions& options, util::Instant now) {
    connect(options, options, now);
    return {call_session(a, kCallA), call_session(b, kCallB)};
  }

  // Writes the offer and the answer and records the call at both ends.
  void describe(const MediaOptions& options_a, const MediaOptions& options_b) {
    const auto identity_a = call_sdp::media_ids_from_tag(kTagA);
    const auto identity_b = call_sdp::media_ids_from_tag(kTagB);
    ASSERT_TRUE(identity_a && identity_b);
    std::vector<call_sdp::SdesKeyEntry> keys;
    if (options_a.srtp != SrtpPolicy::NotOffered) keys = call_sdp::offer_sdes_keys(options_a, a.media_rng());
    sdp::SessionDescription offer = call_sdp::write_call_offer(options_a, address_a(), identity_a->sdp_session_id, 1,
                                                               keys, nullptr, std::nullopt);
    auto answer_key = call_sdp::answer_sdes_key(options_b, offer.media, std::nullopt, b.media_rng());
    std::optional<sdp::KeySalt> key;
    if (answer_key) key = std::move(answer_key->key);
    auto answer = call_sdp::write_call_answer(options_b, offer, address_b(), identity_b->sdp_session_id, 2, key,
                                              nullptr, std::nullopt);
    ASSERT_TRUE(answer) << answer.error().text();

    EngineCall call_a{.catalogue = options_a, .identity = *identity_a};
    call_a.local_description = std::move(offer);
    call_a.remote_description = *answer;
    call_a.media_address = address_a();
    EngineCall call_b{.catalogue = options_b, .identity = *identity_b};
    call_b.local_description = std::move(*answer);
    call_b.remote_description = sdp::SessionDescription(*call_a.local_description);
    call_b.local_is_answer = true;
    call_b.media_address = address_b();
    a.set_call(kCallA, std::move(call_a));
    b.set_call(kCallB, std::move(call_b));
  }

  // Each end applies the pair it holds, which starts its media.
  static void start(Engine& engine, uint32_t call, util::Instant now) {
    engine.apply_agreed_description(call, now);
    ASSERT_TRUE(call_session(engine, call)) << "the pair settles an audio stream and starts it";
  }
};

// What carrying audio from one end to the other gave: each datagram's
// receive outcome and each frame played out, with its kind.
struct Carried {
  std::vector<MediaInput> inputs;
  std::vector<PlaybackKind> kinds;
  std::vector<int16_t> played;
};

// Captures the audio at `from` one frame at a time (every 20 ms from
// `start_ms`), hands each datagram, which must be addressed to `to_address`,
// to `to`'s receive path as coming from `from_address`, and plays one frame
// out at `to` after each.
inline Carried carry(CallMediaSession& from, CallMediaSession& to, const util::SocketAddress& from_address,
                     const util::SocketAddress& to_address, std::span<const int16_t> audio, uint64_t start_ms) {
  Carried out;
  const size_t frame = static_cast<size_t>(from.frame_samples());
  std::vector<int16_t> played(static_cast<size_t>(to.frame_samples()));
  for (size_t k = 0; (k + 1) * frame <= audio.size(); ++k) {
    const util::Instant now = at_ms(start_ms + 20 * k);
    auto sent = from.capture(audio.subspan(k * frame, frame), now);
    EXPECT_TRUE(sent) << (sent ? "" : sent.error().text());
    if (sent && *sent) {
      EXPECT_EQ((*sent)->destination, to_address) << "frame " << k;
      const std::vector<uint8_t> datagram((*sent)->payload.begin(), (*sent)->payload.end());
      out.inputs.push_back(to.receive_datagram(datagram, from_address, now));
    }
    out.kinds.push_back(to.playback(played));
    out.played.insert(out.played.end(), played.begin(), played.end());
  }
  return out;
}

// The tone and its measure (support/tone_measure.hpp).
using ::tavrin::test::tone;
using ::tavrin::test::tone_snr_db;

}  // namespace tavrin::engine::two_ends
