// The receive side's record of a call media session, set directly by the
// timer and text tests (the receive path that fills it is not under test).
#pragma once

#include <optional>

#include "engine/session/call_media_session.hpp"

namespace tavrin::engine {

struct CallMediaSessionTestAccess {
  static void set_last_rtp(CallMediaSession& session, util::Instant at) { session.last_rtp_at_ = at; }
  static void set_last_rtcp(CallMediaSession& session, util::Instant at) { session.last_rtcp_at_ = at; }
  static bool stalled(const CallMediaSession& session) { return session.stalled_; }
  static void set_ntp_base(CallMediaSession& session, uint64_t ntp, util::Instant at) {
    session.ntp_base_ = ntp;
    session.ntp_base_at_ = at;
  }
  static void set_telephone_event_rate(CallMediaSession& session, uint32_t rate) {
    session.telephone_event_rate_ = rate;
  }
  static std::optional<rtp::TelephoneEventReceiver>& telephone_event_receiver(CallMediaSession& session) {
    return session.telephone_event_receiver_;
  }
  // The in-band analysis, for the tests that place digits on its time line.
  static InBandState& inband(CallMediaSession& session) { return session.inband_; }
};

}  // namespace tavrin::engine
