// Redirection: building the 3xx of an incoming call, its Contact value and
// the reason of its Diversion value.
#include "ua/call_redirect.hpp"

#include "core/sip/raw_message.hpp"
#include "ua/agent_errors.hpp"

namespace tavrin::ua {

namespace {

bool token_byte(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!%'*+-._`~").find(c) != std::string_view::npos;
}

}  // namespace

std::expected<Redirection, AgentError> Redirection::create(uint16_t status) {
  if (status < 300 || status > 399) return std::unexpected(agent_errors::not_a_redirection(sip::StatusCode{status}));
  return Redirection(status);
}

void Redirection::add_target(std::string_view uri, std::optional<uint16_t> q) {
  targets_.push_back(RedirectionTarget{std::string(uri), q});
}

std::string write_q_value(uint16_t thousandths) {
  if (thousandths >= 1000) return "1";
  if (thousandths == 0) return "0.0";
  std::string digits = {static_cast<char>('0' + thousandths / 100), static_cast<char>('0' + thousandths / 10 % 10),
                        static_cast<char>('0' + thousandths % 10)};
  while (digits.back() == '0') digits.pop_back();
  return "0." + digits;
}

std::string redirection_contact_value(const std::vector<RedirectionTarget>& targets) {
  std::string out;
  for (const RedirectionTarget& target : targets) {
    if (!out.empty()) out += ", ";
    out += "<" + target.uri + ">";
    if (target.q) out += ";q=" + write_q_value(*target.q);
  }
  return out;
}

std::string diversion_reason_text(std::string_view reason) {
  bool token = !reason.empty();
  for (char c : reason) token = token && token_byte(c);
  if (token) return std::string(reason);
  std::string out = "\"";
  for (char c : reason) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 32 || byte == 127) continue;
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace tavrin::ua
