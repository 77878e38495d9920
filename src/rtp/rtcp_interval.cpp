// The RTCP interval and the RTP/AVPF slots.
#include "rtp/rtcp_interval.hpp"

#include <algorithm>
#include <cmath>

namespace tavrin::rtp {

namespace {

constexpr double kCompensation = 1.218281828459045;  // e - 3/2

double clamp_unit(double x) { return std::min(std::max(x, 0.0), 1.0); }

// A non-negative number of seconds as a duration; anything else is zero.
util::Duration seconds(double s) {
  if (!(s > 0.0) || !std::isfinite(s) || s >= 1.8e19) return util::Duration{};
  const double whole = std::floor(s);
  uint64_t nanos = static_cast<uint64_t>(std::llround((s - whole) * 1e9));
  return util::Duration::from_parts(static_cast<uint64_t>(whole), nanos);
}

util::Duration scaled(util::Duration d, double factor) { return seconds(d.as_secs_f64() * factor); }

}  // namespace

util::Duration rtcp_randomised(double td, double x) {
  double t = std::isfinite(x) ? td * (clamp_unit(x) + 0.5) : td;
  return seconds(t / kCompensation);
}

RtcpInterval::RtcpInterval(double bandwidth, size_t initial_size, double x)
    : rtcp_bw(bandwidth > 0.0 && std::isfinite(bandwidth) ? bandwidth : 0.0),
      avg_rtcp_size(static_cast<double>(initial_size)) {
  const double share_bw = 0.75 * rtcp_bw;
  const double tmin = kRtcpInitialMinInterval.as_secs_f64();
  const double td = share_bw > 0.0 ? std::max(avg_rtcp_size / share_bw, tmin) : tmin;
  tn = rtcp_randomised(td, x);
}

double RtcpInterval::deterministic(util::Duration tmin) const {
  double share = 1.0;
  double n = members;
  if (static_cast<double>(senders) <= static_cast<double>(members) * 0.25) {
    if (we_sent) {
      share = 0.25;
      n = senders;
    } else {
      share = 0.75;
      n = members > senders ? members - senders : 0;
    }
  }
  const double min = tmin.as_secs_f64();
  const double share_bw = share * rtcp_bw;
  if (!(share_bw > 0.0)) return min;
  const double td = avg_rtcp_size * n / share_bw;
  return td > min ? td : min;
}

util::Duration RtcpInterval::interval(util::Duration tmin, double x) const {
  return rtcp_randomised(deterministic(tmin), x);
}

util::Duration RtcpInterval::current_min() const {
  if (avpf) return initial ? kAvpfInitialMinInterval : util::Duration{};
  return initial ? kRtcpInitialMinInterval : kRtcpMinInterval;
}

void RtcpInterval::average_in(size_t size) {
  const double bounded = static_cast<double>(std::min<size_t>(size, UINT32_MAX));
  avg_rtcp_size = avg_rtcp_size * 15.0 / 16.0 + bounded / 16.0;
}

util::Duration RtcpInterval::after_report(size_t size, util::Duration now, double x) {
  average_in(size);
  tp = now;
  initial = false;
  tn = now.saturating_add(interval(avpf ? util::Duration{} : kRtcpMinInterval, x));
  return tn;
}

void RtcpInterval::reverse_reconsider(util::Duration now) {
  if (members >= pmembers || pmembers == 0) return;
  const double ratio = static_cast<double>(members) / static_cast<double>(pmembers);
  tn = now.saturating_add(scaled(tn.saturating_sub(now), ratio));
  tp = now.saturating_sub(scaled(now.saturating_sub(tp), ratio));
  pmembers = members;
}

int FeedbackTiming::regular_slot(util::Duration t, double x, bool missing_waiting) {
  const double f = std::isfinite(x) ? clamp_unit(x) + 0.5 : 1.0;
  int answer = 0;
  if (trr.is_zero() || !t_rr_last) {
    t_rr_last = t_next;
  } else if (t_rr_last->saturating_add(scaled(trr, f)) > t_next) {
    answer = missing_waiting ? 1 : 2;
  } else {
    t_rr_last = t_next;
  }
  t_last = t_next;
  t_interval = t;
  t_next = t_next.saturating_add(t);
  allow_early = true;
  early_at.reset();
  return answer;
}

EarlyAnswer FeedbackTiming::request_early(util::Duration now, std::optional<util::Duration> latest, double x) {
  if (early_at) return EarlyAnswer{EarlyAnswer::Kind::Early, std::max(*early_at, now)};
  const util::Duration dither_max = point_to_point ? util::Duration{} : t_interval.div(2);
  if (allow_early && dither_max <= t_next.saturating_sub(now)) {
    const double factor = std::isnan(x) ? 0.5 : clamp_unit(x);
    early_at = now.saturating_add(scaled(dither_max, factor));
    allow_early = false;
    const util::Duration old_next = t_next;
    t_next = t_last.saturating_add(t_interval.saturating_mul(2));
    t_last = old_next;
    return EarlyAnswer{EarlyAnswer::Kind::Early, *early_at};
  }
  if (!latest || t_next.saturating_sub(now) < *latest) return EarlyAnswer{EarlyAnswer::Kind::WithNextRegular, {}};
  return EarlyAnswer{EarlyAnswer::Kind::TooLate, {}};
}

}  // namespace tavrin::rtp
