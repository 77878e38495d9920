// The small rules by which the user agent picks or tests one thing among
// many: which account an incoming request is for, whether a challenge names
// a realm the account does not answer for, which queued incoming call still
// waits for its announcement, and which subscription a NOTIFY belongs to.
// (The WebSocket answer's token tests live with the handshake.)
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/endpoint/request_target.hpp"
#include "core/sip/event_values.hpp"
#include "core/sip/uri.hpp"
#include "ua/account.hpp"
#include "ua/agent_event.hpp"
#include "util/ip_address.hpp"

namespace tavrin::ua {

struct AccountCandidate {
  AccountId id = 0;
  const Account* account = nullptr;
};

// The account a request is for, comparing the candidates pairwise in the
// order given: Contact URI equivalent to the Request-URI, then the account
// whose own connection the request came over (`input_account`), then the
// source equal to the account's server address, then the lower id. The
// outcome does not depend on the order. None when there is no candidate.
std::optional<AccountId> compare_account_matches(std::span<const AccountCandidate> candidates,
                                                 const sip::SipUri* request_uri,
                                                 std::optional<AccountId> input_account,
                                                 const std::optional<util::SocketAddress>& input_source);

// Whether the account's contact URI has a user part equal, byte for byte, to
// the Request-URI's: the match of a request that came over the account's own
// connection and names neither its contact nor its address of record.
bool contact_user_matches(const Account& account, const sip::SipUri& request_uri);

// Whether some text of `first` from `position` on has no byte-exact equal in
// `second`; `position` moves past the texts looked at.
bool first_missing_text(std::span<const std::string> first, size_t& position, std::span<const std::string> second);

struct UnannouncedCall {
  size_t position = 0;
  CallId call = 0;
  std::optional<sip::SipUri> caller;
};

// The next IncomingCall event of the queue, from `position` on, whose call
// is not announced; `position` counts every event passed.
std::optional<UnannouncedCall> next_unannounced_call(std::span<const AgentEvent> events, size_t& position,
                                                     const std::function<bool(CallId)>& announced);

// What the NOTIFY match reads of a subscription.
struct NotifyMatchFields {
  std::string_view call_id;
  std::string_view local_tag;
  std::optional<std::string_view> remote_tag;
  std::string_view event;
};

// The first of `subscriptions` (continuing from `position`) that a NOTIFY
// belongs to: Call-ID and To tag against the subscription's Call-ID and local
// tag, the Event by package and id, then the From tag against the remote tag
// (a subscription without one never matches). `position` moves past it.
template <class Handle>
std::optional<Handle> subscription_for_notify(std::span<const std::pair<Handle, NotifyMatchFields>> subscriptions,
                                              size_t& position, std::string_view call_id, std::string_view to_tag,
                                              const sip::EventHeader& event, std::string_view from_tag);

bool notify_matches(const NotifyMatchFields& subscription, std::string_view call_id, std::string_view to_tag,
                    const sip::EventHeader& event, std::string_view from_tag);

template <class Handle>
std::optional<Handle> subscription_for_notify(std::span<const std::pair<Handle, NotifyMatchFields>> subscriptions,
                                              size_t& position, std::string_view call_id, std::string_view to_tag,
                                              const sip::EventHeader& event, std::string_view from_tag) {
  while (position < subscriptions.size()) {
    const auto& [handle, fields] = subscriptions[position++];
    if (notify_matches(fields, call_id, to_tag, event, from_tag)) return handle;
  }
  return std::nullopt;
}

}  // namespace tavrin::ua
