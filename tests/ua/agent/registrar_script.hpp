// A scripted registrar for the agent tests: answers the agent's REGISTER
// with a chosen status and extra header fields, and checks a Digest
// Authorization against the password it expects.
#pragma once

#include <string>
#include <string_view>

#include "agent_fixture.hpp"
#include "core/sip/params.hpp"
#include "crypto/hex.hpp"
#include "core/sip/sequence_values.hpp"
#include "crypto/md5.hpp"

namespace tavrin::ua::test {

// The answer to `request` with the status and extra fields (full lines with
// their CRLF), as a datagram from where the request went.
inline endpoint::input::Datagram registrar_answer(const Sent& request, uint16_t status, std::string_view fields,
                                                  std::string& storage) {
  std::string answer;
  (void)answer_input(request, status, answer);
  size_t at = answer.find("Content-Length:");
  storage = answer.substr(0, at) + std::string(fields) + answer.substr(at);
  return endpoint::input::Datagram{request.transmit.destination, kLocal, storage, 0};
}

// MD5(MD5(user:realm:password):nonce:MD5(method:uri)): the response of a
// challenge without qop, computed apart from the library's digest code.
inline std::string digest_without_qop(std::string_view user, std::string_view realm, std::string_view password,
                                      std::string_view nonce, std::string_view method, std::string_view uri) {
  auto hex = [](std::string_view text) { return crypto::to_lower_hex(crypto::md5(text)); };
  std::string ha1 = hex(std::string(user) + ":" + std::string(realm) + ":" + std::string(password));
  std::string ha2 = hex(std::string(method) + ":" + std::string(uri));
  return hex(ha1 + ":" + std::string(nonce) + ":" + ha2);
}

// A parameter of the request's Authorization field, unquoted; empty when absent.
inline std::string authorization_param(const Sent& request, std::string_view name) {
  auto message = request.message();
  auto value = message.header_by_name("Authorization");
  if (!value) return {};
  std::string_view text = *value;
  if (text.starts_with("Digest ")) text.remove_prefix(7);
  // The Digest parameters are comma-separated; read them as ;-parameters.
  std::string params(text);
  for (char& c : params) c = c == ',' ? ';' : c;
  auto found = sip::find_param(params, name);
  return found ? found->into_string() : std::string();
}

}  // namespace tavrin::ua::test
