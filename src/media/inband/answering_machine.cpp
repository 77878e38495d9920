// The answering-machine verdict from counted words, greeting length and
// silences, over 10 ms speech decisions.
#include "media/inband/answering_machine.hpp"

#include <algorithm>
#include <cmath>

namespace tavrin::media::inband {

namespace {

// Received samples are cut into 10 ms blocks, each judged speech or silence, and the runs of both
// drive the word count until a verdict is set. process() gathers samples and hands full blocks to
// block(), which updates the counters and then lets decide() test them. The constructor turns the
// limits from milliseconds into blocks, rounding up, so 125 ms becomes 13; the result is turned
// back into milliseconds.
uint64_t blocks_of(uint32_t ms, uint32_t fallback) {
  const uint64_t value = ms == 0 ? fallback : ms;
  return (value + 9) / 10;
}

// The test before the multiplication keeps the product from wrapping, so a huge count ends at
// UINT32_MAX.
uint32_t saturate_ms(uint64_t blocks) {
  const uint64_t ms = blocks > UINT64_MAX / 10 ? UINT64_MAX : blocks * 10;
  return static_cast<uint32_t>(std::min<uint64_t>(ms, UINT32_MAX));
}

}  // namespace

const char* amd_verdict_name(AmdVerdict verdict) {
  switch (verdict) {
    case AmdVerdict::Human: return "human";
    case AmdVerdict::Machine: return "machine";
    case AmdVerdict::NotSure: return "not sure";
  }
  return "unknown";
}

const char* amd_reason_name(AmdReason reason) {
  switch (reason) {
    case AmdReason::ShortGreeting: return "short greeting";
    case AmdReason::TooManyWords: return "too many words";
    case AmdReason::LongGreeting: return "long greeting";
    case AmdReason::InitialSilence: return "initial silence";
  }
  return "unknown";
}

AnsweringMachineDetector::AnsweringMachineDetector(bool wideband, const AmdLimits& limits)
    : block_length_(wideband ? 160 : 80),
      speech_(0),
      max_initial_silence_(blocks_of(limits.max_initial_silence_ms, 3000)),
      max_greeting_(blocks_of(limits.max_greeting_ms, 1600)),
      silence_after_greeting_(blocks_of(limits.silence_after_greeting_ms, 700)),
      max_words_(limits.max_words == 0 ? 4 : limits.max_words),
      min_word_(std::max<uint64_t>(1, blocks_of(limits.min_word_ms, 120))),
      min_word_gap_(blocks_of(limits.min_word_gap_ms, 60)),
      max_decision_(blocks_of(limits.max_decision_ms, 6000)),
      above_floor_(std::pow(10.0, (limits.min_speech_above_floor_db == 0 ? 6.0 : limits.min_speech_above_floor_db) /
                                      10.0)) {
  filling_.reserve(block_length_);
}

const AmdResult& AnsweringMachineDetector::process(std::span<const int16_t> samples) {
  while (!samples.empty() && !result_.verdict) {
    const size_t take = std::min(samples.size(), block_length_ - filling_.size());
    filling_.insert(filling_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
    samples = samples.subspan(take);
    // A partial block stays in filling_ for the next call, so callers may pass chunks of any size.
    if (filling_.size() < block_length_) break;
    block(filling_);
    filling_.clear();
  }
  return result_;
}

void AnsweringMachineDetector::block(std::span<const int16_t> samples) {
  const SpeechDecision decision = speech_.process(samples);
  double sum = 0.0;
  for (int16_t v : samples) sum += static_cast<double>(v) * v;
  const double energy = sum / static_cast<double>(samples.size());
  // Both tests must pass; the default 6 dB makes above_floor_ a power ratio of about 3.98.
  const bool speech = !decision.silent && energy >= above_floor_ * static_cast<double>(decision.floor);

  const uint64_t index = blocks_++;
  if (speech) {
    silence_run_ = 0;
    ++speech_run_;
    if (in_word_) {
      last_speech_ = index;
    } else if (speech_run_ >= min_word_) {
      in_word_ = true;
      ++words_;
      last_speech_ = index;
      if (!started_) {
        started_ = true;
        // Dates the word from its first speech block: a run of 12 completed at index 31 starts at
        // 20.
        first_word_start_ = index + 1 - speech_run_;
      }
    }
  } else {
    ++silence_run_;
    // A shorter pause neither ends the word nor clears speech_run_, so the speech on both sides
    // counts as one run.
    if (silence_run_ >= min_word_gap_) {
      in_word_ = false;
      speech_run_ = 0;
    }
  }
  decide();
}

// The order matters, as the first matching rule wins. Speech too short to be a word leaves
// started_ false, so it does not stop the initial-silence rule.
void AnsweringMachineDetector::decide() {
  // Counts through the last speech block within a word, so trailing silence does not lengthen the
  // greeting.
  const uint64_t greeting = started_ ? last_speech_ - first_word_start_ + 1 : 0;
  if (words_ > max_words_) {
    result_.verdict = AmdVerdict::Machine;
    result_.reason = AmdReason::TooManyWords;
  } else if (greeting > max_greeting_) {
    result_.verdict = AmdVerdict::Machine;
    result_.reason = AmdReason::LongGreeting;
  } else if (words_ >= 1 && silence_run_ >= silence_after_greeting_) {
    result_.verdict = AmdVerdict::Human;
    result_.reason = AmdReason::ShortGreeting;
  } else if (!started_ && blocks_ >= max_initial_silence_) {
    result_.verdict = AmdVerdict::NotSure;
    result_.reason = AmdReason::InitialSilence;
  } else if (blocks_ >= max_decision_) {
    // The reason stays empty here, which tells a timeout from initial silence.
    result_.verdict = AmdVerdict::NotSure;
  } else {
    return;
  }
  result_.samples = blocks_ * block_length_;
  result_.initial_silence_ms = saturate_ms(started_ ? first_word_start_ : blocks_);
  result_.greeting_ms = saturate_ms(greeting);
  result_.words = static_cast<uint32_t>(std::min<uint64_t>(words_, UINT32_MAX));
}

}  // namespace tavrin::media::inband
