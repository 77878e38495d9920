// RTP port pairs: the pairs a range holds, reservation in rotation around
// calls' ports and other reservations, exhaustion, release, and the release
// a call's use and end brings about.
#include <gtest/gtest.h>

#include "engine/engine.hpp"
#include "support/engine_doubles.hpp"

namespace tavrin::engine {
namespace {

Engine engine_with(uint16_t first, uint16_t last) {
  EngineSettings settings;
  settings.rtp_ports = *RtpPortRange::make(first, last);
  return Engine(std::move(settings));
}

uint16_t reserved(Engine& engine) {
  RtpPortReservation answer = engine.reserve_rtp_port();
  EXPECT_EQ(answer.kind, RtpPortReservation::Kind::Reserved);
  return answer.port;
}

EngineCall using_port(uint16_t port) {
  auto address = *util::SocketAddress::parse("192.0.2.1:5004");
  address.port = port;
  return EngineCall{.media_address = address};
}

TEST(RtpPortRange, CountsPairsWithBothPortsInside) {
  struct Case {
    uint16_t first, last;
    uint32_t pairs;
  };
  for (const Case& c : {Case{10000, 10003, 2}, Case{10000, 10002, 1}, Case{10001, 10004, 1}, Case{10001, 10005, 2},
                        Case{65534, 65535, 1}}) {
    EXPECT_EQ(RtpPortRange::make(c.first, c.last)->pair_count(), c.pairs) << c.first << ".." << c.last;
  }
}

TEST(RtpPorts, RotatesUntilExhaustedThenHandsOutWhatIsReleased) {
  Engine none;
  EXPECT_EQ(none.reserve_rtp_port().kind, RtpPortReservation::Kind::NoRange);

  Engine engine = engine_with(20000, 20005);
  EXPECT_EQ(reserved(engine), 20000);
  EXPECT_EQ(reserved(engine), 20002);
  EXPECT_EQ(reserved(engine), 20004);
  RtpPortReservation full = engine.reserve_rtp_port();
  EXPECT_EQ(full.kind, RtpPortReservation::Kind::Exhausted);
  EXPECT_EQ(full.exhausted_text(), "every one of the 3 RTP port pairs in 20000..20005 is in use");
  EXPECT_FALSE(engine.release_rtp_port(20003)) << "the odd port names no reservation";
  EXPECT_FALSE(engine.release_rtp_port(30000));
  EXPECT_TRUE(engine.release_rtp_port(20002));
  EXPECT_FALSE(engine.release_rtp_port(20002));
  EXPECT_EQ(reserved(engine), 20002);
  EXPECT_EQ(engine.reserved_rtp_pairs(), 3u);
}

TEST(RtpPorts, SkipsPairsACallUsesEvenByItsOddPort) {
  Engine engine = engine_with(20000, 20007);
  engine.set_call(1, using_port(20001));  // bound outside the pool
  engine.set_call(2, using_port(20004));
  EXPECT_EQ(reserved(engine), 20002);
  EXPECT_EQ(reserved(engine), 20006);
  EXPECT_EQ(engine.reserve_rtp_port().kind, RtpPortReservation::Kind::Exhausted);
}

TEST(RtpPorts, AReservationACallUsedGoesBackOnceTheCallLetsItGo) {
  Engine engine = engine_with(20000, 20003);
  test::QueueAgent agent;
  uint16_t used = reserved(engine);
  uint16_t idle = reserved(engine);
  engine.set_call(1, using_port(used));
  (void)engine.next_event(agent, util::Instant{});
  EXPECT_EQ(engine.reserved_rtp_pairs(), 2u) << "in use: kept";
  engine.set_call(1, EngineCall{});
  (void)engine.next_event(agent, util::Instant{});
  EXPECT_EQ(engine.reserved_rtp_pairs(), 1u) << "used and let go: released; never used: kept";
  EXPECT_FALSE(engine.release_rtp_port(used));
  EXPECT_TRUE(engine.release_rtp_port(idle));
}

// The count of calls per port decides the release at once, as the calls
// change: the reservation stays while any call names its port (two calls may
// share one), goes when the last one lets it go by ending or by moving to
// another port, and a call on a port outside every reservation touches none.
TEST(RtpPorts, AReservationGoesWithTheLastCallThatUsedItsPort) {
  Engine engine = engine_with(20000, 20007);
  uint16_t shared = reserved(engine);
  uint16_t moved = reserved(engine);
  engine.set_call(1, using_port(shared));
  engine.set_call(2, using_port(shared));
  engine.set_call(3, using_port(moved));
  engine.set_call(4, using_port(30000));
  EXPECT_EQ(engine.reserved_rtp_pairs(), 2u);
  engine.remove_call(1);
  EXPECT_EQ(engine.reserved_rtp_pairs(), 2u) << "call 2 still uses " << shared;
  engine.remove_call(4);
  EXPECT_EQ(engine.reserved_rtp_pairs(), 2u) << "a port outside the reservations releases none";
  engine.set_media_address(3, using_port(30002).media_address);
  EXPECT_EQ(engine.reserved_rtp_pairs(), 1u) << "call 3 moved off " << moved;
  EXPECT_EQ(reserved(engine), 20004) << "the rotation goes on past the released pair";
  engine.remove_call(2);
  EXPECT_EQ(engine.reserved_rtp_pairs(), 1u) << "20004 is held, never used";
  EXPECT_FALSE(engine.release_rtp_port(shared));
  EXPECT_FALSE(engine.release_rtp_port(moved));
  EXPECT_EQ(reserved(engine), 20006);
  EXPECT_EQ(reserved(engine), 20000) << "both released pairs come round again";
  EXPECT_EQ(reserved(engine), 20002);
}

}  // namespace
}  // namespace tavrin::engine
