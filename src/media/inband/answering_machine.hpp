// AnsweringMachineDetector decides, from the rhythm of the speech received
// after an outgoing call was answered, whether a person (a few words, then a
// wait) or a machine (a long greeting, or many words) answered.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "media/speech_detector.hpp"

namespace tavrin::media::inband {

enum class AmdVerdict : uint8_t { Human = 0, Machine = 1, NotSure = 2 };
enum class AmdReason : uint8_t { ShortGreeting = 0, TooManyWords = 1, LongGreeting = 2, InitialSilence = 3 };
const char* amd_verdict_name(AmdVerdict verdict);
const char* amd_reason_name(AmdReason reason);

// Each 0 means its default.
struct AmdLimits {
  uint32_t max_initial_silence_ms = 0;    // 3000
  uint32_t max_greeting_ms = 0;           // 1600
  uint32_t silence_after_greeting_ms = 0; // 700
  uint32_t max_words = 0;                 // 4
  uint32_t min_word_ms = 0;               // 120
  uint32_t min_word_gap_ms = 0;           // 60
  uint32_t max_decision_ms = 0;           // 6000
  uint32_t min_speech_above_floor_db = 0; // 6
};

struct AmdResult {
  std::optional<AmdVerdict> verdict;  // nothing until decided
  std::optional<AmdReason> reason;    // nothing when the decision time ran out
  uint64_t samples = 0;               // examined up to the verdict
  uint32_t initial_silence_ms = 0;
  uint32_t greeting_ms = 0;
  uint32_t words = 0;
};

class AnsweringMachineDetector {
 public:
  AnsweringMachineDetector(bool wideband, const AmdLimits& limits = {});
  // Consumes the samples 10 ms block by 10 ms block until a verdict; later
  // samples are ignored. Returns the result so far.
  const AmdResult& process(std::span<const int16_t> samples);
  const AmdResult& result() const { return result_; }

 private:
  void block(std::span<const int16_t> samples);
  void decide();

  size_t block_length_;
  std::vector<int16_t> filling_;
  SpeechDetector speech_;
  uint64_t max_initial_silence_;
  uint64_t max_greeting_;
  uint64_t silence_after_greeting_;
  uint64_t max_words_;
  uint64_t min_word_;
  uint64_t min_word_gap_;
  uint64_t max_decision_;
  double above_floor_;
  uint64_t blocks_ = 0;
  uint64_t speech_run_ = 0;
  uint64_t silence_run_ = 0;
  bool started_ = false;
  bool in_word_ = false;
  uint64_t words_ = 0;
  uint64_t first_word_start_ = 0;
  uint64_t last_speech_ = 0;
  AmdResult result_;
};

}  // namespace tavrin::media::inband
