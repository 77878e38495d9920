// RTCP report timing: the RFC 3550 6.3 interval with its randomisation and
// timer reconsideration (RtcpInterval), and the RTP/AVPF regular and early
// slots of RFC 4585 3.5 (FeedbackTiming). Times are durations since the
// owner's epoch; random numbers come from the caller, in [0, 1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "util/time.hpp"

namespace tavrin::rtp {

inline const util::Duration kRtcpMinInterval = util::Duration::from_secs(5);
inline const util::Duration kRtcpInitialMinInterval = util::Duration::from_millis(2500);
inline const util::Duration kAvpfInitialMinInterval = util::Duration::from_secs(1);

struct RtcpInterval {
  util::Duration tp{};  // when the last report was sent
  util::Duration tn{};  // when the next report is due
  double rtcp_bw = 0.0;  // octets per second
  double avg_rtcp_size = 0.0;
  uint32_t pmembers = 1;
  uint32_t members = 1;
  uint32_t senders = 0;
  bool we_sent = false;
  bool initial = true;
  bool leaving = false;
  bool avpf = false;

  // tp 0, one member, the first interval (Tmin 2.5 s, n 1, share 0.75) after time 0.
  RtcpInterval(double bandwidth, size_t initial_size, double x);

  // The deterministic interval Td (before randomisation) with a minimum.
  double deterministic(util::Duration tmin) const;
  // The randomised, compensated interval T.
  util::Duration interval(util::Duration tmin, double x) const;
  // The minimum for the next report: 2.5 s (1 s with AVPF) before the first
  // report, else 5 s (0 s with AVPF).
  util::Duration current_min() const;
  // After a report of `size` octets went out at `now`: the average size,
  // tp, initial off and tn; gives tn.
  util::Duration after_report(size_t size, util::Duration now, double x);
  // The average size alone (an early packet, a received compound).
  void average_in(size_t size);
  // Reverse reconsideration after a member left (RFC 3550 6.3.4).
  void reverse_reconsider(util::Duration now);
};

// T = Td x (x + 0.5) / (e - 3/2), Td = max(size x n / (share x bw), tmin).
util::Duration rtcp_randomised(double td, double x);

enum class PendingReport : uint8_t { None, Regular, Early };

// The answer of an early feedback request.
struct EarlyAnswer {
  enum class Kind : uint8_t { Early, WithNextRegular, TooLate } kind = Kind::Early;
  util::Duration at{};  // for Early
};

struct FeedbackTiming {
  util::Duration trr{};  // the agreed trr-int; zero for none
  bool point_to_point = true;
  util::Duration t_last{};
  util::Duration t_next{};
  util::Duration t_interval{};
  std::optional<util::Duration> t_rr_last{};
  std::optional<util::Duration> early_at{};
  bool allow_early = true;
  PendingReport pending = PendingReport::None;

  // The regular slot under interval `t`: 0 send a full report, 1 send a
  // compound without XR carrying the waiting NACK, 2 suppress. Moves the
  // slot on.
  int regular_slot(util::Duration t, double x, bool missing_waiting);
  // An early packet wanted at `now`, at the latest `latest` from now.
  EarlyAnswer request_early(util::Duration now, std::optional<util::Duration> latest, double x);
};

}  // namespace tavrin::rtp
