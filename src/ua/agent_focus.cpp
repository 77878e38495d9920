// The conference focus role of a call (RFC 4579): noting from the far end's
// Contact whether it is a focus and where its conference is, subscribing to
// that conference, and declaring this end the focus on the call's Contact.
#include <string>
#include <string_view>

#include "core/sip/name_addr.hpp"
#include "core/sip/params.hpp"
#include "core/sip/raw_message.hpp"
#include "core/sip/uri.hpp"
#include "ua/agent_focus.hpp"

#include "ua/agent_errors.hpp"
#include "ua/user_agent.hpp"
#include "util/byte_scan.hpp"
#include "util/text.hpp"

namespace tavrin::ua {

namespace {

constexpr std::string_view kFocusParam = "isfocus";

// Where ";isfocus" stands in a call's Contact parameters, as a whole piece.
std::optional<size_t> focus_param_at(std::string_view params) {
  size_t at = 0;
  while (at < params.size()) {
    size_t start = params.find(';', at);
    if (start == std::string_view::npos) return std::nullopt;
    size_t end = params.find(';', start + 1);
    std::string_view piece = params.substr(start + 1, end == std::string_view::npos ? end : end - start - 1);
    if (piece == kFocusParam) return start;
    at = start + 1;
  }
  return std::nullopt;
}

// Whether some Contact field holds "isfocus" in any letter case: a message
// without it cannot make the far end a focus.
bool may_name_focus(const sip::RawMessage& message) {
  sip::FindHeaders fields(message, sip::HeaderKind::Contact);
  while (auto field = fields.next()) {
    const std::string_view value = field->value;
    // Only where an 'i' or 'I' stands can the parameter's name start.
    for (size_t at = util::find_any_byte(value, 0, 'i', 'I'); at + kFocusParam.size() <= value.size();
         at = util::find_any_byte(value, at + 1, 'i', 'I')) {
      if (util::equals_ignore_case(value.substr(at, kFocusParam.size()), kFocusParam)) return true;
    }
  }
  return false;
}

}  // namespace

void note_focus_contact(Call& held, const sip::RawMessage& message) {
  // Nothing to note and nothing to forget: the Contact need not be read.
  if (!held.remote_focus.conference_uri && !may_name_focus(message)) return;
  auto contacts = message.contacts();
  if (!contacts || contacts->wildcard) return;
  auto contact = sip::header_name_addr(message, sip::HeaderKind::Contact);
  if (!contact || !*contact) return;
  std::optional<std::string> focus;
  if (sip::has_param((*contact)->params(), kFocusParam)) {
    std::string_view spec = (*contact)->addr_spec;
    auto uri = sip::SipUri::parse_utf8(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(spec.data()), spec.size()));
    if (uri) focus = std::string(spec);
  }
  held.remote_focus.conference_uri = std::move(focus);
}

std::optional<std::string> conference_uri(const UserAgent& agent, CallId id) {
  const Call* held = agent.call(id);
  if (!held) return std::nullopt;
  return held->remote_focus.conference_uri;
}

std::expected<SubscriptionId, AgentError> subscribe_conference(UserAgent& agent, CallId id, util::Instant now) {
  const Call* held = agent.call(id);
  if (!held) return std::unexpected(agent_errors::no_such_call());
  if (!held->account) return std::unexpected(agent_errors::no_such_account());
  if (!held->remote_focus.conference_uri) return std::unexpected(agent_errors::not_a_focus());
  auto focus = sip::SipUri::parse(*held->remote_focus.conference_uri);
  if (!focus) return std::unexpected(agent_errors::not_a_focus());
  return start_conference_subscription(agent, *held->account, *focus, now);
}

std::expected<SubscriptionId, AgentError> start_conference_subscription(UserAgent& agent, AccountId account,
                                                                        const sip::SipUri& focus, util::Instant now) {
  SubscribeRequest request =
      SubscribeRequest::create(focus, "conference").with_accept("application/conference-info+xml");
  auto added = agent.add_subscription(account, request);
  if (!added) return std::unexpected(added.error());
  agent.send_subscribe(*added, now);
  agent.run_endpoint_events(now);
  return *added;
}

std::expected<void, AgentError> set_focus(UserAgent& agent, CallId id, bool on) {
  Call* held = agent.find_call(id);
  if (!held) return std::unexpected(agent_errors::no_such_call());
  std::optional<size_t> at = focus_param_at(held->contact_params);
  if (on && !at) held->contact_params += ";isfocus";
  if (!on && at) held->contact_params.erase(*at, 1 + kFocusParam.size());
  return {};
}

}  // namespace tavrin::ua
