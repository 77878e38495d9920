// A soak of calls between two stacks in one process, through tavrin.h alone,
// on virtual time with the datagrams carried in memory (the pair of
// tests/support/media_call_pair.hpp): alice places calls to bob in batches,
// PCMU with SDES, bob answers each with his stack's own description
// (tavrin_call_answer_media); every 20 ms each end of every call captures a
// frame (alice a 1 kHz tone, bob 400 Hz), hands its packet to the other end,
// polls its ICE datagrams and RTCP and carries them too, and plays one frame;
// after the media time alice hangs up (BYE) and the pair runs on until every
// transaction of the batch is over. The size comes from the environment:
// TAVRIN_SOAK_CALLS (calls in all), TAVRIN_SOAK_PARALLEL (calls at a time),
// TAVRIN_SOAK_MEDIA_S (seconds of media per call); by default 200 calls, 40
// at a time, 5 s each (some 40 s under the sanitizers). scripts/soak runs
// 10,000 calls, 500 at a time, 10 s each, in the optimised build. Under
// AddressSanitizer, TAVRIN_SOAK_PROFILE=1 prints the live heap by allocation
// site at the end.
//
// Checked: every call is set up (confirmed, media started and encrypted at
// both ends) and ended at both ends; each end takes all but at most two of
// the packets sent to it and plays decoded audio for all but the first
// frames; the first call of the last batch hears the other end's tone at 30
// dB or better. The live heap after each batch, once everything has ended,
// is back at the baseline taken after the first two batches (the warm-up, in
// which the stacks' bounded stores, such as the diagnostic records of ended
// calls, grow to their working size); and while a batch's calls run, from
// the end of its third second of media on, the heap stays within a
// tolerance of what it was then. Printed: the
// memory of one call (the heap with the batch running less the baseline,
// over the calls of the batch), the run times and the cost of media and
// stack polls.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "support/live_heap.hpp"
#include "support/media_call_pair.hpp"
#include "support/tone_measure.hpp"
#include "tavrin.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's profile of the live heap by allocation site (its runtime's
// interface; GCC ships no header for it).
extern "C" void __sanitizer_print_memory_profile(size_t, size_t);
#endif
namespace tavrin::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kFrame = 160;  // 20 ms of PCMU
// What the heap may move while a batch's calls run, and by which a settled
// batch may differ from the baseline: the allocator's bookkeeping and the
// spare capacity of containers that grow in steps (a vector doubling, a hash
// table's bucket array), measured at a few KiB; a call left behind costs
// tens of KiB, so even one lost call shows.
constexpr uint64_t kHeapTolerance = 16 * 1024;
// The first RTP port of each end's calls; call k takes the k-th pair.
constexpr unsigned kAlicePorts = 20000;
constexpr unsigned kBobPorts = 40000;
// Batches run before the baseline is taken.
constexpr uint32_t kWarmUpBatches = 2;

uint32_t setting(const char* name, uint32_t otherwise) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return otherwise;
  return static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One call as one end sees it.
struct Leg {
  std::string media;  // where this end takes RTP
  std::string rtcp;   // and RTCP
  tavrin_handle_t call = TAVRIN_HANDLE_NONE;
  tavrin_handle_t handle = TAVRIN_HANDLE_NONE;  // its media
  bool confirmed = false;
  bool started = false;
  bool encrypted = false;
  bool ended = false;
  uint64_t sent = 0;      // RTP packets handed out
  uint64_t taken = 0;     // RTP packets of the far end taken for playout
  uint64_t reports = 0;   // RTCP packets of the far end read
  uint64_t decoded = 0;   // frames played from received packets
};

class CallSoak : public ::testing::Test {
 protected:
  void SetUp() override {
    calls_ = setting("TAVRIN_SOAK_CALLS", 200);
    parallel_ = std::max<uint32_t>(1, setting("TAVRIN_SOAK_PARALLEL", 40));
    media_frames_ = 50 * std::max<uint32_t>(4, setting("TAVRIN_SOAK_MEDIA_S", 5));
    // Room for every call of a batch, its INVITE and its BYE transactions.
    pair_.alice.max_calls = pair_.bob.max_calls = 2 * parallel_ + 16;
    ASSERT_TRUE(pair_.create()) << pair_.failure;
    // A whole batch's INVITEs arrive from alice at once: past the stack's
    // own limit per source (a burst of 10).
    ASSERT_EQ(tavrin_stack_invite_limit(pair_.bob.stack, 1, 2 * parallel_ + 16), TAVRIN_STATUS_OK);
    for (unsigned k = 0; k < parallel_; ++k) {
      for (auto [legs, base] : {std::pair{&alice_legs_, kAlicePorts}, std::pair{&bob_legs_, kBobPorts}}) {
        legs->push_back(Leg{.media = "127.0.0.1:" + std::to_string(base + 2 * k),
                            .rtcp = "127.0.0.1:" + std::to_string(base + 2 * k + 1)});
      }
    }
    for (MediaEnd* end : {&pair_.alice, &pair_.bob}) end->events.reserve(8 * parallel_ + 64);
    heard_.reserve(kFrame * media_frames_);
    storage_.resize(TAVRIN_MEDIA_PACKET_BYTES);
    samples_.resize(kFrame);
    alice_tone_ = tone(kFrame, 1000, 8000, 8000);
    bob_tone_ = tone(kFrame, 400, 8000, 8000);
  }

  void TearDown() override {
    for (std::vector<Leg>* legs : {&alice_legs_, &bob_legs_}) {
      for (Leg& leg : *legs) {
        if (leg.handle != TAVRIN_HANDLE_NONE) tavrin_media_release(leg.handle);
      }
    }
  }

  static Leg* leg_of(std::vector<Leg>& legs, tavrin_handle_t call) {
    for (Leg& leg : legs) {
      if (leg.call == call) return &leg;
    }
    return nullptr;
  }

  // The events both ends raised since the last look, applied to the legs.
  void take_events() {
    for (const PairEvent& event : pair_.bob.events) {
      if (event.kind != TAVRIN_EVENT_KIND_INCOMING_CALL) continue;
      ASSERT_LT(answered_, bob_legs_.size()) << "more incoming calls than were placed";
      Leg& leg = bob_legs_[answered_++];
      leg.call = event.call;
      ASSERT_EQ(tavrin_call_answer_media(pair_.bob.stack, leg.call, leg.media.c_str(), leg.media.size(), pair_.now_ms),
                TAVRIN_STATUS_OK)
          << MediaCallPair::last_error();
    }
    for (MediaEnd* end : {&pair_.alice, &pair_.bob}) {
      std::vector<Leg>& legs = end == &pair_.alice ? alice_legs_ : bob_legs_;
      for (const PairEvent& event : end->events) {
        Leg* leg = leg_of(legs, event.call);
        switch (event.kind) {
          case TAVRIN_EVENT_KIND_CALL_CONFIRMED:
            ASSERT_NE(leg, nullptr);
            leg->confirmed = true;
            break;
          case TAVRIN_EVENT_KIND_MEDIA_STARTED:
            ASSERT_NE(leg, nullptr);
            EXPECT_EQ(event.payload.media.codec, TAVRIN_CODEC_PCMU);
            leg->started = true;
            leg->encrypted = event.payload.media.encrypted != 0;
            break;
          case TAVRIN_EVENT_KIND_CALL_ENDED:
            ASSERT_NE(leg, nullptr) << end->name << ": an unknown call ended";
            leg->ended = true;
            break;
          case TAVRIN_EVENT_KIND_MEDIA_FAILED:
            ADD_FAILURE() << end->name << ": media failed";
            break;
          default:
            break;
        }
      }
      end->events.clear();
    }
  }

  // Steps the pair by `ms` and applies its events; the stack polls' time is
  // added up.
  void step(uint64_t ms) {
    const Clock::time_point start = Clock::now();
    ASSERT_TRUE(pair_.step(ms)) << pair_.failure;
    poll_seconds_ += seconds_since(start);
    ++polls_;
    take_events();
  }

  // A datagram `from` handed out, given to the other end's leg it is
  // addressed to, from `from`'s address of the same kind.
  void deliver(const Leg& from, std::vector<Leg>& others, const tavrin_media_packet_t& p) {
    const std::string_view destination(p.destination, p.destination_len);
    // The leg from the port: each end's legs take consecutive port pairs.
    unsigned port = 0;
    if (const size_t colon = destination.rfind(':'); colon != std::string_view::npos) {
      std::from_chars(destination.data() + colon + 1, destination.data() + destination.size(), port);
    }
    const unsigned base = &others == &alice_legs_ ? kAlicePorts : kBobPorts;
    const size_t index = port >= base ? (port - base) / 2 : others.size();
    if (index < others.size()) {
      Leg& to = others[index];
      const bool rtp = destination == to.media;
      if (!rtp && destination != to.rtcp) FAIL() << "a datagram for " << destination << ", which is no leg's";
      const std::string& source = rtp ? from.media : from.rtcp;
      uint32_t outcome = 99;
      ASSERT_EQ(tavrin_media_receive(to.handle, p.data, p.len, source.c_str(), source.size(), pair_.now_ms, &outcome),
                TAVRIN_STATUS_OK)
          << MediaCallPair::last_error();
      if (outcome == 1) ++to.taken;
      if (outcome == 3) ++to.reports;
      return;
    }
    FAIL() << "a datagram for " << destination << ", which is no leg's";
  }

  tavrin_media_packet_t packet() {
    return MediaCallPair::packet_into(storage_, destination_, sizeof destination_);
  }

  // One 20 ms frame of one end of a call: capture and carry, ICE and RTCP
  // polled and carried, one frame played.
  void frame(Leg& leg, std::vector<Leg>& others, const std::vector<int16_t>& sound, bool keep) {
    tavrin_media_packet_t p = packet();
    ASSERT_EQ(tavrin_media_capture(leg.handle, pair_.now_ms, sound.data(), sound.size(), &p), TAVRIN_STATUS_OK)
        << MediaCallPair::last_error();
    if (p.len > 0) {
      ++leg.sent;
      ASSERT_NO_FATAL_FAILURE(deliver(leg, others, p));
    }
    for (int k = 0; k < 16; ++k) {
      p = packet();
      ASSERT_EQ(tavrin_media_poll_transmit(leg.handle, pair_.now_ms, &p), TAVRIN_STATUS_OK);
      if (p.len == 0) break;
      ASSERT_NO_FATAL_FAILURE(deliver(leg, others, p));
    }
    p = packet();
    ASSERT_EQ(tavrin_media_poll_rtcp(leg.handle, pair_.now_ms, &p), TAVRIN_STATUS_OK);
    if (p.len > 0) {
      ASSERT_NO_FATAL_FAILURE(deliver(leg, others, p));
    }
    uint32_t kind = 0;
    ASSERT_EQ(tavrin_media_playback(leg.handle, samples_.data(), samples_.size(), nullptr, &kind), TAVRIN_STATUS_OK);
    if (kind == 1) ++leg.decoded;
    if (keep) heard_.insert(heard_.end(), samples_.begin(), samples_.end());
  }

  // One batch of `count` calls from the INVITEs to the last transaction's
  // end; the heap while they ran, at the end of the third second of media
  // (each call's first RTCP has gone by then) and the farthest from it after.
  void batch(size_t count, bool last) {
    for (std::vector<Leg>* legs : {&alice_legs_, &bob_legs_}) {
      for (Leg& leg : *legs) leg = Leg{.media = std::move(leg.media), .rtcp = std::move(leg.rtcp)};
    }
    answered_ = 0;
    heard_.clear();

    Clock::time_point start = Clock::now();
    const CallShape shape{.codec = "PCMU", .srtp = TAVRIN_SRTP_REQUIRED, .text = false};
    for (size_t k = 0; k < count; ++k) {
      ASSERT_TRUE(pair_.place(shape, alice_legs_[k].media, &alice_legs_[k].call)) << pair_.failure;
    }
    for (int steps = 0; steps < 250; ++steps) {
      ASSERT_NO_FATAL_FAILURE(step(20));
      const auto up = [&](const Leg& leg) { return leg.confirmed && leg.started; };
      if (std::all_of(alice_legs_.begin(), alice_legs_.begin() + count, up) &&
          std::all_of(bob_legs_.begin(), bob_legs_.begin() + count, up)) {
        break;
      }
    }
    ASSERT_EQ(answered_, count);
    for (size_t k = 0; k < count; ++k) {
      for (Leg* leg : {&alice_legs_[k], &bob_legs_[k]}) {
        ASSERT_TRUE(leg->confirmed && leg->started) << "call " << k << " not up within five seconds";
        EXPECT_TRUE(leg->encrypted) << "call " << k;
      }
      ASSERT_EQ(tavrin_call_media(pair_.alice.stack, alice_legs_[k].call, &alice_legs_[k].handle), TAVRIN_STATUS_OK);
      ASSERT_EQ(tavrin_call_media(pair_.bob.stack, bob_legs_[k].call, &bob_legs_[k].handle), TAVRIN_STATUS_OK);
    }
    setup_seconds_ += seconds_since(start);

    start = Clock::now();
    const double polls_before = poll_seconds_;
    uint64_t heap_at_third = 0, heap_farthest = 0, drift = 0;
    for (size_t f = 0; f < media_frames_; ++f) {
      ASSERT_NO_FATAL_FAILURE(step(20));
      for (size_t k = 0; k < count; ++k) {
        ASSERT_NO_FATAL_FAILURE(frame(alice_legs_[k], bob_legs_, alice_tone_, false));
        ASSERT_NO_FATAL_FAILURE(frame(bob_legs_[k], alice_legs_, bob_tone_, last && k == 0));
      }
      if (f % 50 == 49 && f >= 149) {
        const uint64_t heap = live_heap_bytes();
        if (f == 149) heap_at_third = heap;
        const uint64_t apart = heap > heap_at_third ? heap - heap_at_third : heap_at_third - heap;
        if (apart >= drift) {
          drift = apart;
          heap_farthest = heap;
        }
      }
    }
    media_seconds_ += seconds_since(start);
    media_poll_seconds_ += poll_seconds_ - polls_before;
    // Checked after the last batch: a failure recorded now would itself
    // take heap.
    if (heap_at_third != 0) running_.push_back({heap_at_third, heap_farthest});

    start = Clock::now();
    for (size_t k = 0; k < count; ++k) {
      tavrin_stream_stats_t stats{};
      stats.size = sizeof stats;
      for (Leg* leg : {&alice_legs_[k], &bob_legs_[k]}) {
        ASSERT_EQ(tavrin_media_statistics(leg->handle, pair_.now_ms, &stats), TAVRIN_STATUS_OK);
        EXPECT_EQ(stats.packets_sent, leg->sent);
      }
      ASSERT_EQ(tavrin_call_hangup(pair_.alice.stack, alice_legs_[k].call, pair_.now_ms), TAVRIN_STATUS_OK)
          << MediaCallPair::last_error();
    }
    // Past every transaction's last timer (32 s after the BYE). A second
    // after the BYEs every call has ended and its media handles are let go;
    // the heap then is what the calls' last transactions hold while they
    // wait out their timers.
    for (int steps = 0; steps < 90; ++steps) {
      ASSERT_NO_FATAL_FAILURE(step(500));
      if (steps != 1) continue;
      for (std::vector<Leg>* legs : {&alice_legs_, &bob_legs_}) {
        for (Leg& leg : *legs) {
          if (leg.handle != TAVRIN_HANDLE_NONE) {
            EXPECT_EQ(tavrin_media_release(leg.handle), TAVRIN_STATUS_OK);
          }
          leg.handle = TAVRIN_HANDLE_NONE;
        }
      }
      ended_heap_ = live_heap_bytes();
    }
    for (size_t k = 0; k < count; ++k) {
      const Leg& a = alice_legs_[k];
      const Leg& b = bob_legs_[k];
      EXPECT_TRUE(a.ended && b.ended) << "call " << k;
      EXPECT_GE(b.taken + 2, a.sent) << "call " << k;
      EXPECT_GE(a.taken + 2, b.sent) << "call " << k;
      EXPECT_GE(a.decoded + 5, media_frames_) << "call " << k;
      EXPECT_GE(b.decoded + 5, media_frames_) << "call " << k;
      // The first report is due within five seconds.
      if (media_frames_ >= 250) {
        EXPECT_GE(a.reports, 1u) << "call " << k;
        EXPECT_GE(b.reports, 1u) << "call " << k;
      }
      sent_ += a.sent + b.sent;
      taken_ += a.taken + b.taken;
      ended_ += a.ended && b.ended ? 1 : 0;
    }
    teardown_seconds_ += seconds_since(start);
    if (last && media_frames_ >= 75) {
      const double snr = tone_snr_db(std::span<const int16_t>(heard_).last(kFrame * 50), 1000, 8000);
      std::printf("first call of the last batch: bob hears alice's tone at %.1f dB\n", snr);
      EXPECT_GE(snr, 30);
    }
  }

  MediaCallPair pair_;
  uint32_t calls_ = 0, parallel_ = 0;
  size_t media_frames_ = 0;
  std::vector<Leg> alice_legs_, bob_legs_;
  size_t answered_ = 0;
  std::vector<uint8_t> storage_;
  char destination_[TAVRIN_ADDRESS_BYTES] = {};
  std::vector<int16_t> samples_, heard_, alice_tone_, bob_tone_;
  // Per batch: the heap at the third second of media, and the farthest
  // from it later.
  std::vector<std::pair<uint64_t, uint64_t>> running_;
  uint64_t ended_heap_ = 0;
  double poll_seconds_ = 0, media_poll_seconds_ = 0;
  uint64_t polls_ = 0;
  double setup_seconds_ = 0, media_seconds_ = 0, teardown_seconds_ = 0;
  uint64_t sent_ = 0, taken_ = 0, ended_ = 0;
};

TEST_F(CallSoak, CallsComeAndGoAndTheHeapReturnsToItsBaseline) {
  std::printf("soak: %u calls, %u at a time, %zu s of media each, PCMU with SDES\n", calls_, parallel_,
              media_frames_ / 50);
  running_.reserve(calls_ / parallel_ + 2);
  const uint64_t heap_at_start = live_heap_bytes();
  const Clock::time_point start = Clock::now();
  uint64_t baseline = 0;
  uint32_t done = 0, batches = 0;
  std::vector<uint64_t> after(calls_ / parallel_ + 2, 0);
  while (done < calls_) {
    const uint32_t count = std::min(parallel_, calls_ - done);
    const Clock::time_point batch_start = Clock::now();
    ASSERT_NO_FATAL_FAILURE(batch(count, done + count >= calls_));
    done += count;
    const uint64_t heap = live_heap_bytes();
    after[batches] = heap;
    if (batches + 1 == kWarmUpBatches) baseline = heap;
    std::printf("batch %u: %u calls in %.1f s, heap after %llu bytes", batches + 1, count, seconds_since(batch_start),
                static_cast<unsigned long long>(heap));
    if (batches + 1 < kWarmUpBatches) {
      std::printf(" (warm-up)\n");
    } else {
      std::printf(" (%+lld from the baseline)\n", static_cast<long long>(heap) - static_cast<long long>(baseline));
    }
    ++batches;
  }
  EXPECT_GT(batches, kWarmUpBatches) << "no batch after the warm-up to check";
  for (uint32_t b = kWarmUpBatches; b < batches; ++b) {
    EXPECT_LE(std::max(after[b], baseline) - std::min(after[b], baseline), kHeapTolerance)
        << "batch " << b + 1 << " left " << after[b] << " bytes, the baseline is " << baseline;
  }
  for (size_t b = kWarmUpBatches; b < running_.size(); ++b) {
    const auto [third, farthest] = running_[b];
    EXPECT_LE(std::max(third, farthest) - std::min(third, farthest), kHeapTolerance)
        << "batch " << b + 1 << ": the heap moved while its calls ran, " << third << " bytes at the third second, "
        << farthest << " later";
  }
  EXPECT_EQ(ended_, calls_);
#if defined(__SANITIZE_ADDRESS__)
  // What holds the heap at the end, by allocation site: comparing two runs
  // of different lengths shows what grows with the calls made.
  if (std::getenv("TAVRIN_SOAK_PROFILE") != nullptr) __sanitizer_print_memory_profile(95, 60);
#endif
  const double call_seconds = static_cast<double>(calls_) * static_cast<double>(media_frames_) / 50;
  std::printf("heap: %llu bytes at the start, baseline %llu after the warm-up\n",
              static_cast<unsigned long long>(heap_at_start), static_cast<unsigned long long>(baseline));
  for (size_t b = 0; b < running_.size(); ++b) {
    std::printf("batch %zu running: %llu bytes at the third second (%+lld later at most), %.0f bytes per call\n",
                b + 1, static_cast<unsigned long long>(running_[b].first),
                static_cast<long long>(running_[b].second) - static_cast<long long>(running_[b].first),
                (static_cast<double>(running_[b].first) - static_cast<double>(baseline)) / parallel_);
  }
  if (!running_.empty()) {
    std::printf("memory of one call (both ends): %.0f bytes\n",
                (static_cast<double>(running_.back().first) - static_cast<double>(baseline)) /
                    std::min<uint32_t>(parallel_, calls_));
  }
  std::printf("a second after the last batch's BYEs, media handles released: %.0f bytes per call above the "
              "baseline, until the transactions' timers end\n",
              (static_cast<double>(ended_heap_) - static_cast<double>(baseline)) /
                  std::min<uint32_t>(parallel_, calls_));
  std::printf("times: %.1f s in all; set-up %.1f s, media %.1f s, hang-up and settling %.1f s\n", seconds_since(start),
              setup_seconds_, media_seconds_, teardown_seconds_);
  std::printf("media: %.1f us per call-second for both ends (stack polls %.1f us of it); %.1f us per stack poll step "
              "with %u calls\n",
              1e6 * media_seconds_ / call_seconds, 1e6 * media_poll_seconds_ / call_seconds,
              1e6 * media_poll_seconds_ / (static_cast<double>(batches) * static_cast<double>(media_frames_)),
              parallel_);
  std::printf("packets: %llu sent, %llu taken\n", static_cast<unsigned long long>(sent_),
              static_cast<unsigned long long>(taken_));
}

}  // namespace
}  // namespace tavrin::test
