// A small fixture for the full ICE agent's tests: an agent with one stream
// and given candidates, a far end that answers or sends checks with its own
// credentials, and instants on a virtual clock.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nat/ice/full_agent.hpp"
#include "nat/stun_message.hpp"
#include "support/time_and_address.hpp"

namespace tavrin::ice::testing {

// Plays both ends of an ICE session so that a test can act as the far end by hand. Far-end checks
// are signed with the local password and far-end answers with the remote one, because ICE signs a
// check and its answer with the password of the side that receives the check. Ids go into the
// agent before a timer step, sent datagrams come out through the drain helper, and the answer
// builders take the transaction id from them. The ufrags of 4 and passwords of 22 characters are
// the shortest RFC 8839 allows.
inline constexpr std::string_view kLocalUfrag = "LoCa";
inline constexpr std::string_view kLocalPassword = "localpasswordlocalpass";
inline constexpr std::string_view kRemoteUfrag = "FaRe";
inline constexpr std::string_view kRemotePassword = "remotepasswordremotepa";

inline Instant at_ms(uint64_t ms) { return Instant::from_offset(Duration::from_millis(ms)); }

// The first two bytes tell the senders apart and bytes 8 to 11 hold n in big-endian order: n = 258
// gives 0, 0, 1, 2. Far-end checks start with 0x77, so they cannot share an id with an agent
// request of the same number.
inline StunTransactionId id_of(uint32_t n, uint8_t first = 0x42, uint8_t second = 0x42) {
  StunTransactionId id{};
  id[0] = first;
  id[1] = second;
  id[8] = static_cast<uint8_t>(n >> 24);
  id[9] = static_cast<uint8_t>(n >> 16);
  id[10] = static_cast<uint8_t>(n >> 8);
  id[11] = static_cast<uint8_t>(n);
  return id;
}

// The arguments have to be ones the agent accepts, since both results are dereferenced. The
// tie-breaker 1000 is above the 5 that far_check sends, so under RFC 8445 this agent wins a role
// conflict.
inline IceAgent make_agent(IceRole role = IceRole::Controlling, IceConfig config = {}, uint64_t tie_breaker = 1000) {
  auto credentials = IceCredentials::make(kLocalUfrag, kLocalPassword, kLocalUfragLongest);
  return std::move(*IceAgent::create(std::move(config), std::move(*credentials), role, tie_breaker));
}

// A host candidate is its own base and leaves from its own socket, hence one parsed address in
// three fields.
inline IceLocalCandidate host(size_t stream, uint16_t component, std::string_view address, uint32_t priority,
                              std::string foundation = "1") {
  const auto a = tavrin::test::addr(address);
  return IceLocalCandidate{.foundation = std::move(foundation),
                           .address = a,
                           .priority = priority,
                           .component = component,
                           .candidate_type = IceCandidateType::Host,
                           .base = a,
                           .socket = a,
                           .stream = stream};
}

inline IceRemoteCandidate remote(size_t stream, uint16_t component, std::string_view address, uint32_t priority,
                                 std::string foundation = "r") {
  return IceRemoteCandidate{.foundation = std::move(foundation),
                            .address = tavrin::test::addr(address),
                            .priority = priority,
                            .component = component,
                            .stream = stream};
}

// ASSERT_TRUE needs a function that returns void; its failure leaves this helper only, and the
// calling test runs on.
inline void far_credentials(IceAgent& agent, size_t stream) {
  ASSERT_TRUE(agent.set_remote_credentials(stream, *IceCredentials::make(kRemoteUfrag, kRemotePassword,
                                                                          kRemoteUfragLongest)));
}

// The far end's credentials again, without candidates: the pairs of the
// stream are formed anew from the candidates it holds.
inline nat::IceSdpAttributes far_description() {
  nat::IceSdpAttributes attributes;
  attributes.ufrag = std::string(kRemoteUfrag);
  attributes.password = std::string(kRemotePassword);
  return attributes;
}

// The counter belongs to the caller and moves on with each id, so later refills of the same test
// continue the sequence instead of repeating it.
inline void fill_ids(IceAgent& agent, uint32_t& counter, uint8_t first = 0x42, uint8_t second = 0x42) {
  while (agent.transaction_ids_wanted() > 0) agent.supply_transaction_id(id_of(counter++, first, second));
}

// Empties the queue, so a second call returns only what was queued in between.
inline std::vector<IceTransmit> drain(IceAgent& agent) {
  std::vector<IceTransmit> out;
  while (auto t = agent.poll_transmit()) out.push_back(std::move(*t));
  return out;
}

inline std::vector<IceEvent> events(IceAgent& agent) {
  std::vector<IceEvent> out;
  while (auto e = agent.poll_event()) out.push_back(std::move(*e));
  return out;
}

// The far end's answer to a check the agent sent, signed with the far end's
// password as RFC 8445 asks.
inline std::vector<uint8_t> success_to(const IceTransmit& check, const SocketAddress& mapped) {
  // The response has to carry the transaction id of the check, which is why the check is parsed
  // first. A mapped address other than the check's source makes the agent learn a peer-reflexive
  // candidate.
  const auto request = nat::StunMessage::parse(check.payload);
  EXPECT_TRUE(request.has_value());
  nat::StunPreparedKey key({reinterpret_cast<const uint8_t*>(kRemotePassword.data()), kRemotePassword.size()});
  return *nat::stun_success_response(*request, mapped, key, false);
}

inline std::vector<uint8_t> error_to(const IceTransmit& check, uint16_t code) {
  const auto request = nat::StunMessage::parse(check.payload);
  nat::StunPreparedKey key({reinterpret_cast<const uint8_t*>(kRemotePassword.data()), kRemotePassword.size()});
  return *nat::stun_error_response(*request, code, "refused", key, false);
}

// A check from the far end to this agent, with its own PRIORITY.
inline std::vector<uint8_t> far_check(uint32_t priority, bool use_candidate, bool controlling, uint32_t n,
                                      std::string_view far_ufrag = kRemoteUfrag, uint64_t tie_breaker = 5) {
  // The username of a check names its receiver first, here LoCa:FaRe, and the receiver's password
  // signs it.
  nat::StunCredentials to_us{std::vector<uint8_t>(kLocalUfrag.begin(), kLocalUfrag.end()),
                             util::SecretBuffer(kLocalPassword)};
  return *nat::stun_check_request(id_of(n, 0x77, 0x77), to_us,
                                  {reinterpret_cast<const uint8_t*>(far_ufrag.data()), far_ufrag.size()}, priority,
                                  use_candidate, controlling, tie_breaker);
}

// Empty both for bytes that are not STUN and for a message without an error code.
inline std::optional<uint16_t> error_code(const IceTransmit& t) {
  const auto m = nat::StunMessage::parse(t.payload);
  if (!m || !m->error_code()) return std::nullopt;
  return m->error_code()->code;
}

// Only the message class is tested, so an Allocate request passes as well. The tests that filter
// with it use agents without TURN servers or relays.
inline bool is_binding_request(const IceTransmit& t) {
  const auto m = nat::StunMessage::parse(t.payload);
  return m && m->stun_class() == nat::StunClass::Request;
}

}  // namespace tavrin::ice::testing
