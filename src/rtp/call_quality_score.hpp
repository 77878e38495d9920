// call_quality_score: the ITU-T G.107 E-model (default Ro - Is = 93.2,
// advantage factor A = 0) turned into the four quality fields of an RTCP XR
// VoIP metrics block: R factor, external R factor, MOS-LQ and MOS-CQ. Every
// other quality figure of the library (the call media session's statistics,
// the network test's estimate) is computed through it.
#pragma once

#include <cstdint>

namespace tavrin::rtp {

struct EmodelInput {
  bool present = false;  // false: the codec has no E-model parameters
  double ie = 0.0;       // equipment impairment
  double bpl = 0.0;      // packet-loss robustness
  double ppl = 0.0;      // packet loss in percent
  double burst_r = 1.0;  // burst ratio; 1 for random loss
  uint32_t ta_ms = 0;    // one-way (mouth-to-ear) delay
};

struct CallQualityScore {
  uint8_t r_factor = 127;  // 0 to 100; 127 when unavailable
  uint8_t ext_r_factor = 127;
  uint8_t mos_lq = 127;  // tenths of a MOS, 10 to 50; 127 when unavailable
  uint8_t mos_cq = 127;
  friend bool operator==(const CallQualityScore&, const CallQualityScore&) = default;
};

// The delay impairment Id of a one-way delay in milliseconds.
double emodel_delay_impairment(double ta_ms);
// The effective equipment impairment Ie-eff of the input's loss.
double emodel_effective_impairment(const EmodelInput& input);
// The rating R = 93.2 - Id - Ie-eff, clamped to 0..100.
double emodel_rating(const EmodelInput& input);
// The MOS a rating predicts (G.107 Annex B), 1 to 4.5.
double emodel_mos(double rating);

// All four fields 127 when the input is not present.
CallQualityScore call_quality_score(const EmodelInput& input);

}  // namespace tavrin::rtp
