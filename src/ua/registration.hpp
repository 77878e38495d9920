// Registration: the state the user agent keeps per account about its
// binding at the registrar, and registration_contact, the whole REGISTER an
// account sends (Contact with push parameters and stale bindings cleared,
// Expires, the account's extra fields, Supported with "gruu" for an account
// with an instance id).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sip/builders.hpp"
#include "core/sip/raw_message.hpp"
#include "core/transaction/transaction_id.hpp"
#include "ua/account.hpp"
#include "ua/registrar_info.hpp"
#include "util/time.hpp"

namespace tavrin::ua {

// The registration's state byte; the C interface maps 0 to 9 to its own values.
enum class RegistrationState : uint8_t {
  Idle = 0,
  Registering = 1,
  Registered = 2,
  Refreshing = 3,
  Unverified = 4,
  Retrying = 5,
  Unregistered = 6,
  Failed = 7,
  Restored = 8,
  NotRegistering = 9,
};

struct Registration {
  // The small fields every REGISTER reads come first, the REGISTER in flight
  // (which the end of each of its transactions reads) leading them; the
  // larger, rarer ones last.
  // The REGISTER in flight.
  std::optional<transaction::TransactionId> in_flight;
  uint32_t cseq = 0;
  uint32_t failures = 0;
  RegistrationState state = RegistrationState::Idle;
  bool unregistering = false;
  // A 423 retry was made in this cycle (cleared by the next granted binding).
  bool min_expires_retried = false;
  // A refresh asked for by refresh_binding could not start: the binding of
  // its transport, when it comes, sends it (cleared by every REGISTER sent).
  bool register_owed = false;
  // The REGISTER held by the endpoint until a stream transport opens.
  std::optional<transaction::TransactionId> waiting_for_stream;
  // Kept for every REGISTER of the account.
  std::shared_ptr<const std::string> call_id;
  util::Duration binding_duration;
  // When a REGISTER that waits for the account's stream transport is tried again.
  std::optional<util::Instant> wait_deadline;
  std::optional<util::Instant> refresh_deadline;
  std::optional<util::Instant> retry_deadline;
  // When the granted binding runs out.
  std::optional<util::Instant> binding_expires_at;
  // From the agent's cold start to the first granted binding after it.
  std::optional<util::Duration> ready_after;
  // The registrar's answer about push, for an account with push parameters.
  std::optional<PushEcho> push_echo;
  // Binding texts to clear with expires 0 in the next REGISTER.
  std::vector<std::string> stale_bindings;
  // What the last granted binding taught; none before one and after a
  // de-registration. Shared with the Registered event that reported it, so
  // it is never changed in place: forget_service_route replaces it.
  std::shared_ptr<const RegistrarInfo> info;
  // The last 401 or 407 to this account's REGISTER, until a resend with
  // credentials answers it; the event loop fails the registration with it
  // when nothing does.
  std::optional<sip::RawMessage> challenge_response;

  // The earliest of the wait, refresh and retry deadlines: what the tick fires.
  std::optional<util::Instant> deadline() const;
  // The registrar's Service-Route no longer holds: the info keeps the rest.
  void forget_service_route();
};

// The REGISTER of `account` to `registrar` asking for `duration` (zero for a
// de-registration): To the address of record, From the account's From value,
// the registration's Call-ID, CSeq counter + 1 (the largest value stays),
// Contact with the push parameters (device token left out at duration zero)
// followed by each stale binding with ";expires=0", Expires in whole seconds,
// the extra fields in order and, with an instance id, the Supported fields
// merged into one carrying "gruu".
sip::OutgoingRequest registration_contact(const Account& account, const sip::SipUri& registrar,
                                          const Registration& registration, util::Duration duration);

}  // namespace tavrin::ua
