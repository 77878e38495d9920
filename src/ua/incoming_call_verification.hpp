// Verifying the caller of an incoming INVITE (STIR, RFC 8224): the agent's
// STIR settings and wall clock, what a call waiting for its certificate
// keeps, the parties the PASSporT must name, the request's Date, and the
// verdict of a verification with the response it prescribes. Pure pieces;
// the agent runs them (agent_incoming_call_verification.cpp).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sip/raw_message.hpp"
#include "ua/account.hpp"
#include "ua/agent_event.hpp"
#include "ua/stir/chain_verification.hpp"
#include "util/time.hpp"

namespace tavrin::ua {

// The STIR settings of the agent and its wall clock.
struct StirState {
  static constexpr util::Duration kDefaultCertificateWait = util::Duration::from_millis(4000);
  static constexpr uint64_t kDefaultFreshnessSeconds = 60;

  stir::VerdictCache verdict_cache;
  // Absent until the application first configures STIR.
  std::optional<std::vector<stir::TrustAnchor>> anchors;
  util::Duration certificate_wait = kDefaultCertificateWait;
  uint64_t freshness_seconds = kDefaultFreshnessSeconds;
  uint64_t cache_capacity = stir::VerdictCache::kDefaultCapacity;
  bool accept_service_provider_codes = false;
  // The Unix seconds the application gave and the instant it gave them.
  std::optional<std::pair<uint64_t, util::Instant>> wall_clock;

  // Replaces the settings; a zero wait is 4 s and a zero freshness 60 s. The
  // verdict cache keeps its entries unless this is the first configuration
  // or the capacity changes.
  void configure(std::vector<stir::TrustAnchor> trust_anchors, util::Duration wait, uint64_t freshness,
                 uint64_t capacity, bool accept_codes);
  // The Unix seconds at `now`: the wall clock plus the whole seconds since
  // it was given (saturating); 0 without a wall clock.
  uint64_t unix_time(util::Instant now) const;
};

// How a call's caller is verified under the account's policy and the
// settings: none when it is not verified.
struct VerificationPlan {
  stir::VerifyPolicy policy;
  util::Duration certificate_wait;
};
std::optional<VerificationPlan> verification_plan(VerificationPolicy mode, const StirState& state);

// One party the PASSporT may be signed for: a telephone number or a URI in
// canonical form.
struct CalledIdentity {
  bool tn = true;
  std::string value;
  friend bool operator==(const CalledIdentity&, const CalledIdentity&) = default;
};

// What an incoming call needs until its verification ends.
struct PendingIncomingCall {
  std::optional<AccountId> account;
  sip::RawMessage request;
  std::shared_ptr<const CallerIdentity> identity;
  VerificationPolicy policy = VerificationPolicy::Report;
  // The calling number: the first asserted identity that names one, else the From URI's.
  std::optional<std::string> calling;
  // The To URI's, then the Request-URI's number and canonical URI, each once.
  std::vector<CalledIdentity> called;
};

// The calling number and called identities of an INVITE.
void read_parties(const sip::RawMessage& invite, const CallerIdentity* identity, PendingIncomingCall& pending);

// A call waiting for the certificate its PASSporT names.
struct CertificateWait {
  stir::PendingPassport passport;
  PendingIncomingCall call;
  util::Instant deadline;
};

// The request's Date in Unix seconds: "Day, DD Mon YYYY hh:mm:ss GMT" with
// nothing after; none for anything else.
std::optional<uint64_t> read_date(const sip::RawMessage& request);
// Days from 1970-01-01 to the date (month 1 to 12), none before it or for day 0.
std::optional<uint64_t> days_from_civil(uint64_t year, uint64_t month, uint64_t day);
// Exactly `digits` ASCII digits as a number; none for anything else.
std::optional<uint64_t> parse_fixed_digits(std::string_view text, size_t digits);

// The verdict of a verification that failed, or of a PASSporT whose chain
// held, checked against the call's parties.
CallerVerification identity_response(const std::expected<stir::PassportVerdict, stir::VerificationError>& result,
                                     const PendingIncomingCall& call);
// The reason phrase of the response a verdict prescribes.
std::string_view verification_reason(const CallerVerification& verification);

}  // namespace tavrin::ua
