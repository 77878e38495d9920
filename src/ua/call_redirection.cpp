// Redirection and the redirecting answer to an incoming call.
#include "ua/call_redirection.hpp"

#include "core/sip/builders.hpp"
#include "core/sip/name_addr.hpp"
#include "ua/agent_errors.hpp"
#include "ua/call_header_fields.hpp"
#include "ua/user_agent.hpp"

namespace tavrin::ua {

namespace {

// A reason is written bare when it is a token, else quoted with '"' and '\'
// escaped and control bytes left out.
std::string reason_text(std::string_view reason) {
  auto token_byte = [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("!%'*+-._`~").find(static_cast<char>(c)) != std::string_view::npos;
  };
  bool token = !reason.empty();
  for (unsigned char c : reason) token = token && token_byte(c);
  if (token) return std::string(reason);
  std::string out = "\"";
  for (unsigned char c : reason) {
    if (c < 0x20 || c == 0x7F) continue;
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(static_cast<char>(c));
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::expected<Redirection, AgentError> Redirection::create(uint16_t status) {
  if (status < 300 || status > 399) return std::unexpected(agent_errors::not_a_redirection(sip::StatusCode{status}));
  return Redirection(status);
}

void Redirection::add_target(std::string uri, std::optional<uint16_t> q) {
  targets_.push_back(RedirectionTarget{std::move(uri), q});
}

void Redirection::set_reason(std::string reason) {
  if (reason.empty()) {
    reason_.reset();
  } else {
    reason_ = std::move(reason);
  }
}

std::string qvalue_text(uint16_t thousandths) {
  if (thousandths >= 1000) return "1";
  if (thousandths == 0) return "0.0";
  std::string digits = std::to_string(1000 + thousandths).substr(1);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  return "0." + digits;
}

std::optional<std::string> Redirection::contact_value() const {
  if (targets_.empty()) return std::nullopt;
  std::string out;
  for (const RedirectionTarget& target : targets_) {
    if (!out.empty()) out += ", ";
    out += "<" + target.uri + ">";
    if (target.q) out += ";q=" + qvalue_text(*target.q);
  }
  return out;
}

std::optional<std::string> Redirection::diversion_value(std::string_view diverted) const {
  if (!reason_) return std::nullopt;
  return "<" + std::string(diverted) + ">;reason=" + reason_text(*reason_) + ";counter=1";
}

std::expected<void, AgentError> UserAgent::redirect_call(CallId id, const Redirection& redirection,
                                                         util::Instant now) {
  const uint16_t status = redirection.status();
  // 380 names an alternative service and may name no target.
  if (redirection.targets().empty() && status != 380) {
    return std::unexpected(agent_errors::not_a_redirection(sip::StatusCode{status}));
  }
  const Call* held = call(id);
  if (!held) return std::unexpected(agent_errors::no_such_call());
  if (!held->invite_server) return std::unexpected(agent_errors::wrong_state(held->state));

  sip::ResponseBuilder response;
  response.status = status;
  if (auto contact = redirection.contact_value()) response.with_contact(*contact);
  if (held->request) {
    auto to = held->request->to_header();
    std::optional<std::string> ours = to ? redirection.diversion_value(to->addr_spec) : std::nullopt;
    const sip::HeaderKind diversion = sip::HeaderKind::other("Diversion");
    if (ours) response.header(diversion, *ours);
    sip::FindHeaders received = sip::find_headers(*held->request, diversion);
    while (auto field = received.next()) response.header(diversion, field->value);
  }
  add_header_fields(response, held->extra_headers);
  auto sent = endpoint_.respond_invite(
      transaction::TransactionId::of(transaction::TransactionKind::InviteServer, *held->invite_server), response, now);
  if (!sent) return std::unexpected(agent_errors::respond(sent.error()));
  end_call(id, CallEndReason::LocalHangup, sip::StatusCode{status}, std::nullopt);
  run_endpoint_events(now);
  return {};
}

}  // namespace tavrin::ua
