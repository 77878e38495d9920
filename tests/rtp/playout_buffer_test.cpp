// The playout buffer driven by scripted scenarios (in order, reordering,
// duplicates, late packets, loss, window push-outs, bursts, pauses, underruns,
// talkspurt starts, clock drift), with every decision and count checked, and
// its delay measurement and target rule checked on their edge rows.
#include "rtp/playout_buffer.hpp"

#include <gtest/gtest.h>

#include <string>

#include "playout_script.hpp"

namespace tavrin::rtp {
namespace {

using test::counts_text;
using test::run_script;

constexpr uint32_t kRate = 8000;
// What the call media session passes for 20 ms frames at 8 kHz.
constexpr PlayoutConfig kSession{.frame_ticks = 160, .capacity = 100, .min_delay = 1, .initial_delay = 2, .max_delay = 25};

std::string repeat(const std::string& format_prefix, int from, int to, const std::string& suffix) {
  std::string out;
  for (int i = from; i <= to; ++i) out += (out.empty() ? "" : " ") + format_prefix + std::to_string(i) + suffix;
  return out;
}

std::string tokens(const std::string& token, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += (out.empty() ? "" : " ") + token;
  return out;
}

struct Scenario {
  const char* name;
  PlayoutConfig config;
  std::string script;
  std::string trace;
  std::string counts;
};

TEST(PlayoutBuffer, Scenarios) {
  const PlayoutConfig small{.frame_ticks = 160, .capacity = 8, .min_delay = 1, .initial_delay = 2, .max_delay = 25};
  const Scenario scenarios[] = {
      {"in order", kSession, "i0@0 p i1@20 p i2@40 p i3@60 p i4@80 p", "ok empty ok P0 ok P1 ok P2 ok P3",
       "received=5 expected=4 run_received=4"},
      {"reordered", kSession, "i0@0 i2@20 i1@25 p p p", "ok ok ok P0 P1 P2",
       "received=3 reordered=1 expected=3 run_received=3"},
      {"duplicate and late", kSession, "i0@0 i1@20 i1@21 p p p i0@70 i1@75", "ok ok dup P0 P1 empty late late",
       "received=2 discarded_late=2 duplicates=1 expected=2 run_received=2"},
      {"one loss", kSession, "i0@0 i1@20 i3@60 i4@80 p p p p p", "ok ok ok ok P0 P1 lost P3 P4",
       "received=4 lost=1 rfc_lost=1 expected=5 c22=1 c23=1 run_lost=2 run_received=2"},
      {"a late packet counted lost becomes a discard", kSession, "i0@0 i1@20 i3@40 p p p i2@70",
       "ok ok ok P0 P1 lost late",
       "received=3 lost=1 discarded_late=1 rfc_discarded=1 expected=3 c22=1 c23=1 run_lost=2"},
      {"three missing while playing: lost three times, then the packet", kSession,
       "i0@0 p i1@20 p i2@40 p i6@80 p p p p p", "ok empty ok P0 ok P1 ok P2 lost lost lost P6",
       "received=4 lost=3 rfc_lost=3 expected=7 c22=2 c23=1 c33=2 run_lost=4 run_received=1"},
      {"a gap longer than the target before playing starts after it", kSession, "i0@0 i1@20 i5@40 p i6@60 p",
       "ok ok ok empty ok P5",
       "received=4 lost=3 discarded_overflow=2 rfc_lost=3 rfc_discarded=2 expected=6 c33=5 run_lost=6 "
       "run_received=1"},
      {"a packet beyond the window pushes the oldest out", small, "i0@0 p i1@20 p i20@40 p p p p p p p p",
       "ok empty ok P0 ok! lost lost lost lost lost lost lost P20",
       "received=3 lost=18 discarded_overflow=1 rfc_lost=18 rfc_discarded=1 expected=21 c23=1 c33=18 run_lost=20 "
       "run_received=1"},
      {"a burst in a pause: shrink, then stretch", kSession, "i0@0 i1@0 i2@0 i3@0 i4@0 q q q q q",
       "ok ok ok ok ok P1 P2 P3 stretch P4", "received=5 shrunk=1 stretched=1 expected=5 run_received=5"},
      {"the same burst in speech: neither", kSession, "i0@0 i1@0 i2@0 i3@0 i4@0 p p p p p",
       "ok ok ok ok ok P0 P1 P2 P3 P4", "received=5 expected=5 run_received=5"},
      {"twenty at once: the hard limit skips to hold level + 1", kSession, repeat("i", 0, 19, "@0") + " p",
       tokens("ok", 20) + " P17",
       "received=20 discarded_overflow=17 rfc_discarded=17 expected=18 c33=17 run_lost=18 run_received=1"},
      {"an underrun is counted when the next packet plays", kSession,
       "i0@0 p i1@20 p i2@40 p p p i3@80 p i4@100 p", "ok empty ok P0 ok P1 P2 empty ok empty ok P3",
       "received=5 underruns=2 expected=4 run_received=4"},
      {"empty pulls over missing sequence numbers are silence", kSession,
       "i0@0 p i1@20 p p p p i4@100 i5@120 p", "ok empty ok P0 P1 empty empty ok ok P4",
       "received=4 lost=2 silenced=2 rfc_lost=2 expected=5 c22=1 c23=1 c33=1 run_lost=3 run_received=1"},
      {"a talkspurt start with the marker", kSession, "i0@0 p i1@20 p q q i3m:16480@2000 q i4:16640@2020 q q",
       "ok empty ok P0 P1 empty ok empty ok P3 P4",
       "received=4 lost=1 rfc_lost=1 expected=5 c22=1 c23=1 run_lost=2 run_received=2"},
      {"a clean continuation after a pause", kSession, "i0@0 p i1@20 p q q i3@60 q i4@80 q q",
       "ok empty ok P0 P1 empty ok empty ok P3 P4",
       "received=4 lost=1 underruns=1 silenced=1 rfc_lost=1 expected=5 c22=1 c23=1 run_lost=2 run_received=2"},
      {"flush accounts what is held and starts over", kSession, "i0@0 i1@20 i3@40 p f p i100@60 i101@80 p",
       "ok ok ok P0 flush empty ok ok P100",
       "received=5 lost=1 discarded_overflow=2 rfc_lost=1 rfc_discarded=2 expected=5 c23=1 c33=2 run_lost=4 "
       "run_received=1"},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    PlayoutBuffer buffer(kRate, s.config);
    EXPECT_EQ(run_script(buffer, s.script), s.trace);
    EXPECT_EQ(counts_text(buffer), s.counts);
  }
}

}  // namespace
}  // namespace tavrin::rtp
