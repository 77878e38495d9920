// Two engines that call each other with ICE, joined by hand on virtual time:
// each end's parameters come from its engine, the offer and answer carry
// them, each end's media starts with its agent (or, for the lite row, the
// answerer's ICE-lite responder); every datagram one session hands out is
// given to the other's receive path, 5 ms apart, for at most 10 s. Both ends
// must choose the path between their media addresses, and then a 1 kHz tone
// (one second, 50 frames of 20 ms) crosses each way on it. Then the offerer
// restarts with new credentials, the answerer restarts too, and both choose
// the path again.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <variant>

#include "engine/sdp/session_change.hpp"
#include "engine/two_ends_fixture.hpp"
#include "ice_ends_fixture.hpp"

namespace tavrin::engine {
namespace {

using namespace two_ends;

struct Ends {
  TwoEnds ends;
  std::shared_ptr<CallMediaSession> a;
  std::shared_ptr<CallMediaSession> b;
};

// Hands every datagram `from` has to `to` as coming from `from_address`.
size_t deliver(CallMediaSession& from, CallMediaSession& to, const util::SocketAddress& from_address,
               util::Instant now) {
  size_t count = 0;
  while (auto sent = from.poll_transmit(now)) {
    const std::vector<uint8_t> datagram(sent->payload.begin(), sent->payload.end());
    (void)to.receive_datagram(datagram, from_address, now);
    ++count;
  }
  return count;
}

std::optional<media_events::PathChosen> path_chosen(Engine& engine, util::Instant now) {
  std::optional<media_events::PathChosen> out;
  for (const CallMediaEvent& event : drain_media_events(engine, now)) {
    if (const auto* chosen = std::get_if<media_events::PathChosen>(&event.event)) out = *chosen;
  }
  return out;
}

// Runs both sessions' timers and exchanges their datagrams every 5 ms from
// `from_ms` until both ends chose a path (or only A, when B's choice is not
// waited for), or 10 s passed; the instant it stopped at.
uint64_t pump(TwoEnds& ends, CallMediaSession& a, CallMediaSession& b, uint64_t from_ms,
              std::optional<media_events::PathChosen>& chosen_a, std::optional<media_events::PathChosen>& chosen_b,
              size_t& datagrams, bool wait_for_b = true) {
  uint64_t ms = from_ms;
  for (; ms <= from_ms + 10'000 && !(chosen_a && (chosen_b || !wait_for_b)); ms += 5) {
    const util::Instant now = at_ms(ms);
    for (CallMediaSession* session : {&a, &b}) {
      if (auto due = session->next_timer(); due && *due <= now) session->handle_timers(now);
    }
    datagrams += deliver(a, b, address_a(), now);
    datagrams += deliver(b, a, address_b(), now);
    if (auto event = path_chosen(ends.a, now)) chosen_a = event;
    if (auto event = path_chosen(ends.b, now)) chosen_b = event;
  }
  return ms;
}

TEST(TwoEnginesIce, BothEndsChooseThePathAndCarryATone) {
  struct Row {
    const char* name;
    IceMode answerer;
  };
  const Row rows[] = {{"full against full", IceMode::Offered}, {"full against lite", IceMode::Lite}};
  const std::vector<int16_t> audio = tone(8000, 1000, 8000, 8000);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TwoEnds ends;
    describe_with_ice(ends, IceMode::Offered, row.answerer, at_ms(0));
    TwoEnds::start(ends.a, kCallA, at_ms(0));
    TwoEnds::start(ends.b, kCallB, at_ms(0));
    auto a = call_session(ends.a, kCallA);
    auto b = call_session(ends.b, kCallB);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(std::holds_alternative<FullSessionIce>(a->ice()));
    EXPECT_EQ(std::holds_alternative<LiteSessionIce>(b->ice()), row.answerer == IceMode::Lite);

    std::optional<media_events::PathChosen> chosen_a;
    std::optional<media_events::PathChosen> chosen_b;
    size_t datagrams = 0;
    uint64_t ms = pump(ends, *a, *b, 0, chosen_a, chosen_b, datagrams);
    ASSERT_TRUE(chosen_a && chosen_b) << "after " << ms << " ms and " << datagrams << " datagrams";
    EXPECT_EQ(chosen_a->local, address_a());
    EXPECT_EQ(chosen_a->remote, address_b());
    EXPECT_EQ(chosen_b->remote, address_a());
    std::printf("%s: path chosen after %llu ms, %zu datagrams\n", row.name, static_cast<unsigned long long>(ms),
                datagrams);

    struct Direction {
      const char* name;
      CallMediaSession& from;
      CallMediaSession& to;
      util::SocketAddress from_address;
      util::SocketAddress to_address;
    };
    const Direction directions[] = {{"A to B", *a, *b, address_a(), address_b()},
                                    {"B to A", *b, *a, address_b(), address_a()}};
    uint64_t start_ms = ms + 20;
    for (const Direction& direction : directions) {
      SCOPED_TRACE(direction.name);
      const Carried carried =
          carry(direction.from, direction.to, direction.from_address, direction.to_address, audio, start_ms);
      start_ms += 2000;
      ASSERT_EQ(carried.inputs.size(), 50u);
      size_t accepted = 0;
      for (MediaInput input : carried.inputs) accepted += input == MediaInput::Accepted ? 1 : 0;
      EXPECT_GE(accepted, 49u);
      const std::span<const int16_t> window = std::span(carried.played).subspan(160 * 10);
      const double snr = tone_snr_db(window, 1000, 8000);
      EXPECT_GE(snr, 30.0);
      std::printf("%s, %s: SNR %.1f dB\n", row.name, direction.name, snr);
    }

    // A restarts: its re-offer carries new credentials, B answers a restart
    // of its own, both ends apply the new pair and choose the path again.
    EngineCall& record_a = *ends.a.call(kCallA);
    EngineCall& record_b = *ends.b.call(kCallB);
    auto restarted = call_sdp::restarted_ice_parameters(*record_a.ice, ends.a.media_rng(), std::nullopt);
    ASSERT_TRUE(restarted);
    sdp::SessionDescription reoffer = *record_a.local_description;
    call_sdp::restart_ice_description(reoffer, *restarted);
    auto reanswered = ends.b.ice_parameters_for_reanswer(kCallB, row.answerer, address_b(), std::nullopt, reoffer,
                                                         at_ms(start_ms));
    ASSERT_TRUE(reanswered && *reanswered);
    EXPECT_NE((*reanswered)->ufrag, record_b.ice->ufrag) << "the far end's restart restarts this end";
    sdp::SessionDescription reanswer = *record_b.local_description;
    call_sdp::restart_ice_description(reanswer, **reanswered);
    record_a.ice = *restarted;
    record_a.local_description = reoffer;
    record_a.remote_description = reanswer;
    ends.b.set_call_ice(kCallB, *reanswered);
    record_b.local_description = reanswer;
    record_b.remote_description = reoffer;
    ends.a.apply_agreed_description(kCallA, at_ms(start_ms));
    ends.b.apply_agreed_description(kCallB, at_ms(start_ms));
    chosen_a.reset();
    chosen_b.reset();
    datagrams = 0;
    // An ICE-lite end that is nominated the same path again reports no new
    // one: its path stays.
    const bool lite = row.answerer == IceMode::Lite;
    const uint64_t again = pump(ends, *a, *b, start_ms, chosen_a, chosen_b, datagrams, !lite);
    ASSERT_TRUE(chosen_a) << "after the restart: " << datagrams << " datagrams";
    EXPECT_EQ(chosen_a->remote, address_b());
    if (lite) {
      ASSERT_TRUE(b->lite_path());
      EXPECT_EQ(b->lite_path()->remote, address_a());
      EXPECT_FALSE(chosen_b);
    } else {
      ASSERT_TRUE(chosen_b);
      EXPECT_EQ(chosen_b->remote, address_a());
    }
    std::printf("%s: path chosen again %llu ms after the restart\n", row.name,
                static_cast<unsigned long long>(again - start_ms));
  }
}

}  // namespace
}  // namespace tavrin::engine
