// Two engines in a DTLS-SRTP call without an agent: end A offers with its
// stack's DTLS terms (actpass), end B answers with its own, both keep the
// pair and the a=setup each wrote, and both start media. The helpers carry
// the sessions' DTLS datagrams between the two ends (with A at 192.0.2.1 and
// B at 192.0.2.2) and read the media events.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine_event.hpp"
#include "engine/session/dtls_slot.hpp"
#include "engine/two_ends_fixture.hpp"

namespace tavrin::engine::dtls_ends {

using namespace ::tavrin::engine::two_ends;

inline constexpr uint64_t kUnixSecond = 1700000000;

inline EngineSettings dtls_settings(uint8_t fill) {
  EngineSettings settings = settings_with_seed(fill);
  settings.wall_clock = wall_clock_at(kUnixSecond, at_ms(0));
  return settings;
}

inline MediaOptions dtls_catalogue(SrtpPolicy policy = SrtpPolicy::DtlsRequired,
                                   std::optional<std::vector<sdp::CryptoSuite>> suites = std::nullopt) {
  MediaOptions options = catalogue_of({media::CodecKind::Pcmu}, policy);
  options.suite_order = std::move(suites);
  options.offer_rtcp_mux = true;
  return options;
}

struct DtlsEnds {
  Engine a{dtls_settings(0xa1)};
  Engine b{dtls_settings(0xb2)};
  std::shared_ptr<CallMediaSession> session_a, session_b;

  // The offer and the answer written with each end's DTLS terms and kept at
  // both ends; `far_setup_b`, when given, replaces the a=setup of B's answer
  // as A reads it.
  void describe(const MediaOptions& options_a, const MediaOptions& options_b, util::Instant now) {
    const auto identity_a = call_sdp::media_ids_from_tag(kTagA);
    const auto identity_b = call_sdp::media_ids_from_tag(kTagB);
    ASSERT_TRUE(identity_a && identity_b);
    auto terms_a = a.local_dtls_attributes(options_a, nullptr, false, std::nullopt, now);
    ASSERT_TRUE(terms_a && *terms_a) << (terms_a ? "no terms" : terms_a.error().text());
    std::vector<call_sdp::SdesKeyEntry> keys;
    if (options_a.srtp == SrtpPolicy::DtlsOrSdes) keys = call_sdp::offer_sdes_keys(options_a, a.media_rng());
    sdp::SessionDescription offer = call_sdp::write_call_offer(options_a, address_a(), identity_a->sdp_session_id, 1,
                                                               keys, &**terms_a, std::nullopt);
    auto terms_b = b.local_dtls_attributes(options_b, &offer, true, std::nullopt, now);
    ASSERT_TRUE(terms_b && *terms_b) << (terms_b ? "no terms" : terms_b.error().text());
    auto answer = call_sdp::write_call_answer(options_b, offer, address_b(), identity_b->sdp_session_id, 2,
                                              std::nullopt, &**terms_b, std::nullopt);
    ASSERT_TRUE(answer) << answer.error().text();

    EngineCall call_a{.catalogue = options_a, .identity = *identity_a};
    call_a.local_description = std::move(offer);
    call_a.remote_description = *answer;
    call_a.media_address = address_a();
    call_a.local_setup = (*terms_a)->setup;
    call_a.dtls_identity = (*terms_a)->identity;
    EngineCall call_b{.catalogue = options_b, .identity = *identity_b};
    call_b.local_description = std::move(*answer);
    call_b.remote_description = sdp::SessionDescription(*call_a.local_description);
    call_b.local_is_answer = true;
    call_b.media_address = address_b();
    call_b.local_setup = (*terms_b)->setup;
    call_b.dtls_identity = (*terms_b)->identity;
    a.set_call(kCallA, std::move(call_a));
    b.set_call(kCallB, std::move(call_b));
  }

  void connect(const MediaOptions& options, util::Instant now) {
    describe(options, options, now);
    if (::testing::Test::HasFatalFailure()) return;
    TwoEnds::start(a, kCallA, now);
    TwoEnds::start(b, kCallB, now);
    session_a = call_session(a, kCallA);
    session_b = call_session(b, kCallB);
  }

  // Every DTLS datagram `from` has to send, handed to `to` as coming from
  // `source`; the datagrams, in order.
  static std::vector<std::vector<uint8_t>> flush(CallMediaSession& from, CallMediaSession& to,
                                                 const util::SocketAddress& source, util::Instant now) {
    std::vector<std::vector<uint8_t>> sent;
    while (auto datagram = from.poll_transmit(now)) {
      sent.emplace_back(datagram->payload.begin(), datagram->payload.end());
      EXPECT_EQ(to.receive_datagram(sent.back(), source, now), MediaInput::DtlsTaken);
    }
    return sent;
  }

  // Carries flights both ways until neither end has anything to send (at
  // most 10 rounds); every datagram in order, B's first.
  std::vector<std::vector<uint8_t>> handshake(util::Instant now) {
    std::vector<std::vector<uint8_t>> all;
    for (int round = 0; round < 10; ++round) {
      auto from_b = flush(*session_b, *session_a, address_b(), now);
      auto from_a = flush(*session_a, *session_b, address_a(), now);
      if (from_a.empty() && from_b.empty()) break;
      all.insert(all.end(), from_b.begin(), from_b.end());
      all.insert(all.end(), from_a.begin(), from_a.end());
    }
    return all;
  }
};

// The events of one kind among the engine's media events.
template <class Kind>
std::vector<Kind> events_of(const std::vector<CallMediaEvent>& events) {
  std::vector<Kind> out;
  for (const CallMediaEvent& event : events) {
    if (const auto* found = std::get_if<Kind>(&event.event)) out.push_back(*found);
  }
  return out;
}

}  // namespace tavrin::engine::dtls_ends
