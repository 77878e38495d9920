// What the transfer and INFO tests share: a call alice placed to bob,
// answered and confirmed, and bob's requests in its dialog.
#pragma once

#include <string>

#include "../calls/call_fixture.hpp"

namespace tavrin::ua::test {

// A call alice placed to bob, answered and confirmed, with what bob needs
// to write requests in its dialog.
struct UpCall {
  CallId id = 0;
  std::string call_id;
  std::string local_tag;
  uint32_t cseq = 1;
};

inline UpCall up_call(UserAgent& agent, std::optional<AccountId> account = std::nullopt) {
  UpCall up;
  up.id = outgoing_call(agent, at_ms(0));
  bob_answers(agent, up.id, drain_sent(agent).at(0), at_ms(1));
  drain_sent(agent);
  drain_events(agent);
  auto info = agent.endpoint().dialog_info(*agent.call(up.id)->dialog);
  up.call_id = *info->call_id;
  up.local_tag = *info->local_tag;
  agent.find_call(up.id)->account = account;
  return up;
}

// Bob's request in the call's dialog with the fields and body given.
inline std::string in_dialog(UpCall& up, std::string_view method, const std::string& fields,
                             const std::string& content_type = "", const std::string& body = "") {
  uint32_t cseq = ++up.cseq;
  std::string text = std::string(method) + " sip:alice@192.0.2.10:5060 SIP/2.0\r\n"
                     "Via: SIP/2.0/UDP 192.0.2.2:5060;branch=z9hG4bKbob" + std::to_string(cseq) +
                     "\r\nMax-Forwards: 70\r\nFrom: <sip:bob@example.com>;tag=b1\r\n"
                     "To: <sip:alice@example.com>;tag=" + up.local_tag + "\r\nCall-ID: " + up.call_id +
                     "\r\nCSeq: " + std::to_string(cseq) + " " + std::string(method) +
                     "\r\nContact: <sip:bob@192.0.2.2:5060>\r\n" + fields;
  if (!content_type.empty()) text += "Content-Type: " + content_type + "\r\n";
  return text + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace tavrin::ua::test
