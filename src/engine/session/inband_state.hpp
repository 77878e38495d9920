// The in-band analysis of a call's received audio as its media session keeps
// it: the analysis clock (8000 Hz for narrow-band audio, else 16000 Hz), the
// DTMF detector that the detection mode and the call's agreement on named
// events call for, and the optional call-progress analysis (progress tones,
// answering machine, beep) with the settings the application gave.
// push_media_event turns a progress-tone report into a Progress event dated
// on the analysis clock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/session/digit_queues.hpp"
#include "engine/session/media_event_queue.hpp"
#include "media/inband/answering_machine.hpp"
#include "media/inband/beep.hpp"
#include "media/inband/dtmf.hpp"
#include "media/inband/progress_tracker.hpp"
#include "util/time.hpp"

namespace tavrin::engine {

enum class DtmfDetectionMode : uint8_t { Off = 0, Auto = 1, Always = 2 };

// What the application asks of call-progress analysis, in its interface's
// order.
struct ProgressSettings {
  bool listen_for_beep = false;
  double beep_low_hz = 400.0;
  double beep_high_hz = 2000.0;
  double beep_minimum_dbm0 = -35.0;
  double beep_purity_db = 15.0;
  double beep_drift = 0.02;
  uint32_t beep_min_ms = 120;
  uint32_t beep_max_ms = 3000;
  util::Duration beep_listen_for{};
  media::inband::ProgressParameters tones{};
  bool detect_machine = false;
  media::inband::AmdLimits machine{};
  media::inband::ToneRegion region = media::inband::ToneRegion::Europe;
};

// Time on the analysis clock: a base (time since the media started) and the
// samples analysed since, at the analysis rate.
struct AnalysisClock {
  util::Duration base{};
  uint64_t samples = 0;
  uint32_t analysis_rate = 8000;
  uint32_t audio_rate = 8000;

  util::Duration now() const { return at(samples); }
  // The time of a sample count since the base (saturating).
  util::Duration at(uint64_t count) const;
};

struct ProgressAnalysis {
  ProgressSettings settings;
  std::optional<media::inband::ProgressToneTracker> tones;
  std::optional<media::inband::AnsweringMachineDetector> machine;
  util::Duration machine_started{};
  std::optional<media::inband::BeepTracker> beep;
  util::Duration beep_started{};
  std::optional<util::Duration> answered_at;
};

// An in-band digit heard and waiting for its due instant (times on the
// analysis clock).
struct PendingInbandDigit {
  char key = 0;
  util::Duration first{};
  util::Duration last{};
  util::Duration due{};
};

// An in-band digit and an RFC 4733 digit of the same key are one press when
// they overlap, give or take this much.
inline constexpr auto kNamedDigitSlack = util::Duration::from_millis(60);

// A digit the far end sent as an RFC 4733 event, on the analysis clock.
struct NamedDigit {
  char key = 0;
  util::Duration start{};
  util::Duration end{};
};

// The last eight RFC 4733 digits received, oldest first.
class NamedDigitLog {
 public:
  static constexpr size_t kKept = 8;
  void push(const NamedDigit& digit) {
    entries_[(first_ + count_) % kKept] = digit;
    if (count_ < kKept) {
      ++count_;
    } else {
      first_ = (first_ + 1) % kKept;
    }
  }
  size_t size() const { return count_; }
  const NamedDigit& operator[](size_t index) const { return entries_[(first_ + index) % kKept]; }

 private:
  std::array<NamedDigit, kKept> entries_{};
  size_t first_ = 0;
  size_t count_ = 0;
};

struct InBandState {
  AnalysisClock clock;
  std::optional<ProgressAnalysis> progress;
  std::optional<media::inband::DtmfDigitTracker> dtmf;
  uint64_t dtmf_origin = 0;  // the analysis sample the DTMF tracker's sample 0 stands for
  DigitRing<PendingInbandDigit> unreported_digits;
  NamedDigitLog named_digits;
  DtmfDetectionMode mode = DtmfDetectionMode::Auto;
  bool named_events = false;

  bool wideband() const { return clock.analysis_rate != 8000; }
};

// A fresh progress analysis for the settings at the state's analysis rate.
ProgressAnalysis progress_analysis(const InBandState& state, const ProgressSettings& settings);

// Queues the Progress event of a progress-tone report.
void push_media_event(MediaEventQueue& queue, const AnalysisClock& clock, const media::inband::ProgressReport& report);

}  // namespace tavrin::engine
