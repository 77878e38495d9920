// The matching rules of the user agent.
#include "ua/matching.hpp"

#include <algorithm>

#include "core/sip/name_addr.hpp"

namespace tavrin::ua {

namespace {

// Negative: a is better; positive: b is better; zero: the rule cannot tell.
int compare_on(bool a, bool b) { return a == b ? 0 : (a ? -1 : 1); }

}  // namespace

std::optional<AccountId> compare_account_matches(std::span<const AccountCandidate> candidates,
                                                 const sip::SipUri* request_uri,
                                                 std::optional<AccountId> input_account,
                                                 const std::optional<util::SocketAddress>& input_source) {
  if (candidates.empty()) return std::nullopt;
  const bool sip_request_uri = request_uri && request_uri->is_sip();
  auto uri_match = [&](const Account& account) {
    return sip_request_uri && sip::SipUri::equivalent(account.contact, *request_uri);
  };
  auto source_match = [&](const Account& account) {
    return input_source && account.address_known && account.address == *input_source;
  };
  const AccountCandidate* best = &candidates[0];
  for (const AccountCandidate& next : candidates.subspan(1)) {
    int order = compare_on(uri_match(*best->account), uri_match(*next.account));
    if (order == 0) order = compare_on(best->id == input_account, next.id == input_account);
    if (order == 0) order = compare_on(source_match(*best->account), source_match(*next.account));
    if (order == 0) order = best->id < next.id ? -1 : 1;
    if (order > 0) best = &next;
  }
  return best->id;
}

bool contact_user_matches(const Account& account, const sip::SipUri& request_uri) {
  auto contact = account.contact.parts();
  auto requested = request_uri.parts();
  return contact && requested && contact->user && requested->user && *contact->user == *requested->user;
}

bool first_missing_text(std::span<const std::string> first, size_t& position, std::span<const std::string> second) {
  while (position < first.size()) {
    const std::string& text = first[position++];
    if (std::find(second.begin(), second.end(), text) == second.end()) return true;
  }
  return false;
}

std::optional<UnannouncedCall> next_unannounced_call(std::span<const AgentEvent> events, size_t& position,
                                                     const std::function<bool(CallId)>& announced) {
  while (position < events.size()) {
    size_t at = position++;
    const auto* incoming = std::get_if<agent_events::IncomingCall>(&events[at]);
    if (!incoming || announced(incoming->call)) continue;
    UnannouncedCall out{at, incoming->call, std::nullopt};
    if (auto from = incoming->request.from_header()) {
      auto parsed = sip::SipUri::parse_utf8(
          std::span(reinterpret_cast<const uint8_t*>(from->addr_spec.data()), from->addr_spec.size()));
      if (parsed) out.caller = std::move(*parsed);
    }
    return out;
  }
  return std::nullopt;
}

bool notify_matches(const NotifyMatchFields& subscription, std::string_view call_id, std::string_view to_tag,
                    const sip::EventHeader& event, std::string_view from_tag) {
  if (subscription.call_id != call_id || subscription.local_tag != to_tag) return false;
  auto own = sip::parse_event(subscription.event);
  if (!own || !own->matches(event)) return false;
  return subscription.remote_tag && *subscription.remote_tag == from_tag;
}

}  // namespace tavrin::ua
