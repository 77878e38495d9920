// The call media session's timers: the stall watchdog at its boundary, the
// G.729 exception while RTCP keeps coming, RTCP held back while ICE has no
// path, the BYE and last telephone event at the end of media, the path
// report over an ICE agent double, the draws of the session's SplitMix64
// generator, and the quality grade of a stream's statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "engine/call_quality.hpp"
#include "engine/session/ice_agent_double.hpp"
#include "engine/session/session_fixture.hpp"
#include "engine/session/session_test_access.hpp"

namespace tavrin::engine {
namespace {

using session_test::at_ms;
using Access = CallMediaSessionTestAccess;

std::vector<MediaEvent> drain(CallMediaSession& session) {
  std::vector<MediaEvent> events;
  while (auto event = session.pop_event()) events.push_back(std::move(*event));
  return events;
}

// The packet types of an RTCP compound, in order.
std::vector<uint8_t> rtcp_types(std::span<const uint8_t> compound) {
  std::vector<uint8_t> types;
  size_t at = 0;
  while (at + 4 <= compound.size()) {
    types.push_back(compound[at + 1]);
    at += 4 * ((size_t{compound[at + 2]} << 8 | compound[at + 3]) + 1);
  }
  EXPECT_EQ(at, compound.size());
  return types;
}

uint32_t read_u32(std::span<const uint8_t> bytes, size_t at) {
  return uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 | uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
}

std::shared_ptr<CallMediaSession> watched_session(media::CodecKind codec, MediaDirection direction) {
  return session_test::make_session(CallMediaSetup{.codec = codec,
                                                   .direction = direction,
                                                   .stall_after = util::Duration::from_secs(5),
                                                   .rtcp_target = NoRtcp{}},
                                    session_test::plain_stream(codec));
}

TEST(SessionTimers, StallIsReportedOnceAtExactlyTheStallTimeAndOnlyWhenReceiving) {
  struct Case {
    const char* name;
    MediaDirection direction;
    uint64_t at_ms;
    bool stalls;
  };
  // The last RTP packet came at 1 s; the watchdog allows 5 s.
  const Case cases[] = {
      {"receiving, 5 s after the last packet", MediaDirection::SendRecv, 6000, true},
      {"receiving, 4.999 s after", MediaDirection::SendRecv, 5999, false},
      {"receive-only, 5 s after", MediaDirection::RecvOnly, 6000, true},
      {"send-only (held by the far end), an hour after", MediaDirection::SendOnly, 3'601'000, false},
      {"inactive, an hour after", MediaDirection::Inactive, 3'601'000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = watched_session(media::CodecKind::Pcmu, c.direction);
    Access::set_last_rtp(*session, at_ms(1000));
    const bool receives = c.direction == MediaDirection::SendRecv || c.direction == MediaDirection::RecvOnly;
    EXPECT_EQ(session->poll_timeout(), receives ? std::optional(at_ms(6000)) : std::nullopt);
    session->handle_timeout(at_ms(c.at_ms));
    const auto events = drain(*session);
    EXPECT_EQ(Access::stalled(*session), c.stalls);
    if (!c.stalls) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<media_events::Stalled>(events[0]));
    EXPECT_EQ(std::get<media_events::Stalled>(events[0]).silent_for, util::Duration::from_secs(5));
    // Reported once: no deadline and no second event while it stays stalled.
    EXPECT_EQ(session->poll_timeout(), std::nullopt);
    session->handle_timeout(at_ms(60'000));
    EXPECT_TRUE(drain(*session).empty());
  }
}

TEST(SessionTimers, G729DecodingSpeechIsNotStalledWhileRtcpKeepsComing) {
  struct Case {
    const char* name;
    media::CodecKind codec;
    bool stalled_at_6s;
  };
  // The last RTP at 1 s, the far end's last RTCP at 4 s; the check at 6 s.
  const Case cases[] = {
      {"PCMU counts RTP only", media::CodecKind::Pcmu, true},
      {"G.729 after speech counts the RTCP too", media::CodecKind::G729, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = watched_session(c.codec, MediaDirection::SendRecv);
    Access::set_last_rtp(*session, at_ms(1000));
    Access::set_last_rtcp(*session, at_ms(4000));
    session->handle_timeout(at_ms(6000));
    EXPECT_EQ(Access::stalled(*session), c.stalled_at_6s);
    if (c.stalled_at_6s) continue;
    EXPECT_EQ(session->poll_timeout(), at_ms(9000));
    session->handle_timeout(at_ms(9000));
    const auto events = drain(*session);
    ASSERT_EQ(events.size(), 1u);
    // The silence is counted from the last RTP packet all the same.
    EXPECT_EQ(std::get<media_events::Stalled>(events[0]).silent_for, util::Duration::from_secs(8));
  }
}

TEST(SessionTimers, IceWithoutAPathHasNoRtcpAndNoRtcpDeadline) {
  auto log = std::make_shared<session_test::IceAgentLog>();
  log->ids_wanted = 2;
  std::array<uint8_t, 32> seed{};
  seed[0] = 4;
  auto session = session_test::make_session(
      CallMediaSetup{.codec = media::CodecKind::Pcmu}, session_test::plain_stream(media::CodecKind::Pcmu),
      FullSessionIce{std::make_unique<session_test::IceAgentDouble>(log), endpoint::SeededRng(seed, false), 0});
  EXPECT_EQ(session->poll_timeout(), std::nullopt);
  for (uint64_t ms = 0; ms <= 30'000; ms += 250) ASSERT_FALSE(session->poll_rtcp(at_ms(ms))) << ms;

  // The agent's own timer counts, and the timer step runs it after topping
  // up its transaction ids.
  log->timeout = at_ms(31'000);
  EXPECT_EQ(session->poll_timeout(), at_ms(31'000));
  session->handle_timeout(at_ms(31'000));
  EXPECT_EQ(log->timeouts_run, std::vector<util::Instant>{at_ms(31'000)});
  EXPECT_EQ(log->ids.size(), 2u);

  // With a path the RTCP deadline (overdue by now) comes first, and the
  // report leaves wrapped along the path.
  log->path = nat::IcePath{::tavrin::test::addr("10.0.0.1:4000"), ::tavrin::test::addr("203.0.113.5:6000")};
  ASSERT_TRUE(session->poll_timeout());
  EXPECT_LT(*session->poll_timeout(), at_ms(31'000));
  auto report = session->poll_rtcp(at_ms(31'000));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->destination, ::tavrin::test::addr("203.0.113.5:6000"));
  ASSERT_GT(report->payload.size(), 4u);
  EXPECT_EQ(rtcp_types(report->payload.subspan(4)), (std::vector<uint8_t>{201, 202}));
}

TEST(SessionTimers, FarewellSendsByeWhereRtcpGoes) {
  struct Case {
    const char* name;
    RtcpTarget target;
    std::optional<util::SocketAddress> destination;
  };
  const Case cases[] = {
      {"multiplexed on the RTP address", RtcpToRtpAddress{}, ::tavrin::test::addr("192.0.2.20:5004")},
      {"an RTCP address of its own", ::tavrin::test::addr("192.0.2.20:5999"), ::tavrin::test::addr("192.0.2.20:5999")},
      {"no RTCP", NoRtcp{}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = session_test::make_session(CallMediaSetup{.codec = media::CodecKind::Pcmu, .rtcp_target = c.target},
                                              session_test::plain_stream(media::CodecKind::Pcmu));
    auto bye = session->farewell(at_ms(12'000));
    ASSERT_EQ(bye.has_value(), c.destination.has_value());
    if (!bye) continue;
    EXPECT_EQ(bye->destination, *c.destination);
    const auto types = rtcp_types(bye->payload);
    ASSERT_EQ(types, (std::vector<uint8_t>{201, 202, 203}));
    // The BYE at the end names this end's SSRC.
    EXPECT_EQ(read_u32(bye->payload, bye->payload.size() - 4), session_test::kSsrc);
  }
}

TEST(SessionTimers, FarewellReportsTheOpenTelephoneEventOnlyForAKey) {
  struct Case {
    const char* name;
    uint8_t event;
    std::optional<char> digit;
  };
  const Case cases[] = {
      {"event 5 is the key 5", 5, '5'},
      {"event 15 is the key D", 15, 'D'},
      {"event 16 is no key", 16, std::nullopt},
      {"event 200 is no key", 200, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = session_test::plain_session(media::CodecKind::Pcmu, 20, true);
    ASSERT_TRUE(session->send_dtmf("1", util::Duration::from_millis(100)));
    Access::set_telephone_event_rate(*session, 8000);
    // An event still open when media ends: 800 ticks so far.
    const uint8_t payload[4] = {c.event, 10, 0x03, 0x20};
    ASSERT_TRUE(Access::telephone_event_receiver(*session)->receive(session_test::kEventPayloadType, 4000, payload));
    ASSERT_TRUE(session->farewell(at_ms(5000)));
    // The digits waiting to be sent are dropped with the sender.
    EXPECT_FALSE(session->dialling().dialling);
    const auto events = drain(*session);
    if (!c.digit) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    const auto& digit = std::get<media_events::DigitReceived>(events[0]);
    EXPECT_EQ(digit.digit, c.digit);
    EXPECT_EQ(digit.event, c.event);
    EXPECT_EQ(digit.held, util::Duration::from_millis(100));
    EXPECT_EQ(digit.source, DigitSource::Rtp);
  }
}

using session_test::kSplitMix;

TEST(SessionTimers, RtcpDrawsOneValuePerIntervalAndOneMorePerReport) {
  const AgreedText agreed{.remote_address = ::tavrin::test::addr("192.0.2.20:6000"), .send_t140_pt = 98,
                          .recv_t140_pt = 98};
  struct Case {
    const char* name;
    uint64_t poll_at_ms;  // none: no poll
    size_t draws;         // values drawn before the text stream's three
    int polls = 1;        // polls at poll_at_ms
  };
  const Case cases[] = {
      {"no RTCP poll", 0, 0},
      {"a poll that is not due", 1, 1},
      {"three polls that are not due: the interval keeps its draw", 1, 1, 3},
      {"a poll that builds a report", 60'000, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = session_test::make_session(CallMediaSetup{.codec = media::CodecKind::Pcmu, .rtcp_rng = 1234567},
                                              session_test::plain_stream(media::CodecKind::Pcmu));
    for (int poll = 0; poll < c.polls && c.poll_at_ms != 0; ++poll) {
      EXPECT_EQ(session->poll_rtcp(at_ms(c.poll_at_ms)).has_value(), c.draws == 2);
    }
    session->setup_text_stream(agreed, at_ms(c.poll_at_ms));
    ASSERT_TRUE(session->text());
    ASSERT_TRUE(session->send_text("a"));
    auto packet = session->poll_text(at_ms(c.poll_at_ms));
    ASSERT_TRUE(packet);
    const auto sent = session_test::read_sent(packet->payload);
    EXPECT_EQ(rtp::RtpHeader::parse(packet->payload)->ssrc, static_cast<uint32_t>(kSplitMix[c.draws] >> 32));
    EXPECT_EQ(sent.sequence, (kSplitMix[c.draws + 1] >> 32) & 0x7fff);
    EXPECT_EQ(sent.timestamp, static_cast<uint32_t>(kSplitMix[c.draws + 2] >> 32));
  }
}

// Polled every 20 ms, as an application polls with each frame, reports
// come at RFC 3550's randomised interval: 5 s between two members, drawn
// from [0.5, 1.5] and divided by e - 3/2, a mean of 4.1 s. (A fresh draw at
// every poll would send each report at the first poll past the shortest
// draw, about 2.05 s.)
TEST(SessionTimers, ReportsPolledEveryFrameKeepTheRandomisedMeanInterval) {
  auto session = session_test::make_session(CallMediaSetup{.codec = media::CodecKind::Pcmu, .rtcp_rng = 4242},
                                            session_test::plain_stream(media::CodecKind::Pcmu));
  std::vector<uint64_t> sent_at;
  for (uint64_t ms = 0; ms <= 600'000; ms += 20) {
    if (session->poll_rtcp(at_ms(ms))) sent_at.push_back(ms);
  }
  ASSERT_GT(sent_at.size(), 20u);
  // The first interval has its own minimum (2.5 s); the rest are regular.
  const double mean_s = static_cast<double>(sent_at.back() - sent_at[1]) / static_cast<double>(sent_at.size() - 2) / 1000;
  uint64_t shortest = UINT64_MAX;
  for (size_t k = 2; k < sent_at.size(); ++k) shortest = std::min(shortest, sent_at[k] - sent_at[k - 1]);
  std::printf("%zu reports in 600 s, mean interval %.2f s, shortest %.2f s\n", sent_at.size(), mean_s,
              static_cast<double>(shortest) / 1000);
  EXPECT_GT(mean_s, 3.6);
  EXPECT_LT(mean_s, 4.6);
  EXPECT_GE(shortest, 2000u);
}

TEST(SessionTimers, PathReportListsPairsThenRelays) {
  using nat::IceCandidateType;
  auto log = std::make_shared<session_test::IceAgentLog>();
  const auto host = ::tavrin::test::addr("10.0.0.1:4000");
  const auto far = ::tavrin::test::addr("203.0.113.5:6000");
  const auto relayed = ::tavrin::test::addr("198.51.100.9:50000");
  const auto server = ::tavrin::test::addr("198.51.100.9:3478");
  log->pairs = {
      {.local = host, .remote = far, .status = nat::path_status::kSelected, .stream = 0, .priority = 9000,
       .component = 1, .local_type = IceCandidateType::Host, .remote_type = IceCandidateType::ServerReflexive},
      {.local = relayed, .remote = far, .status = 3, .error_code = 403, .stream = 0, .priority = 500, .component = 1,
       .local_type = IceCandidateType::Relayed, .remote_type = IceCandidateType::ServerReflexive},
      // Another stream's pair is not the call's.
      {.local = host, .remote = far, .status = nat::path_status::kChecking, .stream = 1},
  };
  log->relays = {{.status = nat::RelayStatus::Lost, .error_code = 437, .server = server, .relayed = relayed}};
  std::array<uint8_t, 32> seed{};
  auto session = session_test::make_session(
      CallMediaSetup{.codec = media::CodecKind::Pcmu}, session_test::plain_stream(media::CodecKind::Pcmu),
      FullSessionIce{std::make_unique<session_test::IceAgentDouble>(log), endpoint::SeededRng(seed, false), 0});
  const auto records = session->path_report();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].kind, PathKind::Pair);
  EXPECT_EQ(records[0].outcome, PathOutcome::Selected);
  EXPECT_EQ(records[0].priority, 9000u);
  EXPECT_EQ(records[0].local, host);
  EXPECT_EQ(records[0].remote_type, IceCandidateType::ServerReflexive);
  EXPECT_EQ(records[0].error_code, 0u);
  EXPECT_EQ(records[1].outcome, PathOutcome::RelayRefused);
  EXPECT_EQ(records[1].error_code, 403u);
  EXPECT_EQ(records[2].kind, PathKind::Relay);
  EXPECT_EQ(records[2].outcome, PathOutcome::RelayLost);
  EXPECT_EQ(records[2].error_code, 437u);
  EXPECT_EQ(records[2].local, relayed);
  EXPECT_EQ(records[2].remote, server);
  EXPECT_EQ(records[2].priority, 0u);
  EXPECT_EQ(records[2].remote_type, std::nullopt);

  // A call without ICE, and an ICE-lite call before the far end nominated, have none.
  EXPECT_TRUE(session_test::plain_session(media::CodecKind::Pcmu)->path_report().empty());
  auto lite = session_test::make_session(CallMediaSetup{.codec = media::CodecKind::Pcmu},
                                         session_test::plain_stream(media::CodecKind::Pcmu),
                                         LiteSessionIce{std::make_unique<nat::IceLite>("lite", "lite-password", 77)});
  EXPECT_TRUE(lite->path_report().empty());
  // Once the far end nominated, the ICE-lite call has its one path.
  nat::IceLite& responder = *std::get<LiteSessionIce>(lite->ice()).responder;
  ASSERT_EQ(session_test::nominating_check(responder, host, far).kind, nat::IceLiteOutcome::Kind::Answered);
  const auto nominated = lite->path_report();
  ASSERT_EQ(nominated.size(), 1u);
  EXPECT_EQ(nominated[0].local, host);
  EXPECT_EQ(nominated[0].remote, far);
  EXPECT_EQ(nominated[0].outcome, PathOutcome::Selected);
  EXPECT_EQ(nominated[0].priority, 0u);
  EXPECT_EQ(nominated[0].local_type, IceCandidateType::Host);
  EXPECT_EQ(nominated[0].remote_type, std::nullopt);
}

TEST(SessionTimers, RetiredAgentReleasesItsRelaysUnlessSkipped) {
  auto log = std::make_shared<session_test::IceAgentLog>();
  log->ids_wanted = 1;
  const auto server = ::tavrin::test::addr("198.51.100.9:3478");
  log->relays = {{.status = nat::RelayStatus::Held, .server = server}};
  log->datagrams.push_back(nat::IceTransmit{::tavrin::test::addr("203.0.113.5:6000"), {7}, false});
  std::array<uint8_t, 32> seed{};
  FullSessionIce ice{std::make_unique<session_test::IceAgentDouble>(log), endpoint::SeededRng(seed, false), 0};
  EXPECT_TRUE(CallMediaSession::ice_farewell_datagrams(true, ice, at_ms(100)).empty());
  EXPECT_TRUE(log->releases.empty());
  const auto datagrams = CallMediaSession::ice_farewell_datagrams(false, ice, at_ms(200));
  EXPECT_EQ(log->releases, std::vector<util::Instant>{at_ms(200)});
  EXPECT_EQ(log->ids.size(), 1u);
  // What was waiting, then the release's refresh.
  ASSERT_EQ(datagrams.size(), 2u);
  EXPECT_EQ(datagrams[0].bytes, std::vector<uint8_t>{7});
  EXPECT_EQ(datagrams[1].destination, server);
}

TEST(SessionTimers, QualityGradeOfAStreamsStatistics) {
  struct Case {
    const char* name;
    uint64_t received, lost;
    uint64_t jitter_ms, round_trip_ms;
    uint8_t grade;
  };
  const Case cases[] = {
      {"0.5 % loss, 10 ms jitter, 100 ms round trip", 995, 5, 10, 100, 1},
      {"3 % loss, 30 ms jitter, 200 ms round trip", 97, 3, 30, 200, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamStatistics statistics;
    statistics.quality.received = c.received;
    statistics.quality.lost = c.lost;
    statistics.quality.jitter = util::Duration::from_millis(c.jitter_ms);
    statistics.quality.delay = util::Duration::from_millis(40);
    statistics.round_trip = util::Duration::from_millis(c.round_trip_ms);
    const QualityEstimate estimate = call_quality_estimate(statistics);
    EXPECT_EQ(estimate.grade, c.grade);
    EXPECT_EQ(estimate.jitter, util::Duration::from_millis(c.jitter_ms));
    EXPECT_EQ(estimate.one_way_delay_ms, c.round_trip_ms / 2 + 40);
    if (c.grade == 1) {
      EXPECT_GE(estimate.mos, 4.0f);
    }
  }
}

}  // namespace
}  // namespace tavrin::engine
