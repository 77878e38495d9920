// What the agent tests share: an agent on a fixed entropy with the main UDP
// transport bound, accounts of a few shapes, the messages it sends, and
// answers to them written from the request.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "core/sip/raw_message.hpp"
#include "core/sip/serialiser.hpp"
#include "ua/user_agent.hpp"
#include "support/time_and_address.hpp"

namespace tavrin::ua::test {

using ::tavrin::test::at_ms;
using ::tavrin::test::addr;
inline sip::SipUri uri(std::string_view text) { return *sip::SipUri::parse(text); }

inline const util::SocketAddress kLocal = addr("192.0.2.10:5060");
inline const util::SocketAddress kRegistrar = addr("192.0.2.1:5060");

inline UserAgent make_agent(uint8_t seed = 1, endpoint::EndpointConfig config = {}) {
  std::array<uint8_t, 32> entropy{};
  entropy[0] = seed;
  auto agent = UserAgent::create(config, entropy);
  (void)agent->pump_input(endpoint::input::Bound{kLocal, std::nullopt, 0, sip::TransportProtocol::Udp}, at_ms(0));
  return std::move(*agent);
}

inline Account account_to(const util::SocketAddress& registrar = kRegistrar,
                          std::string_view contact = "sip:alice@192.0.2.10:5060") {
  return Account::create(uri("sip:alice@example.com"), uri(contact), uri("sip:example.com"), registrar, 0,
                         std::nullopt, util::Duration::zero());
}

struct Sent {
  endpoint::Transmit transmit;
  std::string text() const { return *transmit.bytes; }
  sip::RawMessage message() const {
    std::vector<sip::HeaderField> scratch;
    return *sip::RawMessage::parse_default(*transmit.bytes, scratch);
  }
};

inline std::vector<Sent> drain_sent(UserAgent& agent) {
  std::vector<Sent> out;
  while (auto transmit = agent.poll_transmit()) out.push_back({std::move(*transmit)});
  return out;
}

inline std::vector<AgentEvent> drain_events(UserAgent& agent) {
  std::vector<AgentEvent> out;
  while (auto event = agent.pop_event()) out.push_back(std::move(*event));
  return out;
}

// The request's answer with `status`, as the server at `from` would send it.
inline endpoint::input::Datagram answer_input(const Sent& request, uint16_t status, std::string& storage,
                                              endpoint::TransportId transport = 0) {
  sip::RawMessage message = request.message();
  auto draft = sip::add_to_tag(sip::response_from_request(message, status), "srv1");
  storage = std::string(sip::write_response(std::move(draft))->bytes());
  return endpoint::input::Datagram{request.transmit.destination, kLocal, storage, transport};
}

// The payload of one masked client frame, unmasked; the opcode in `opcode`.
inline std::string unmask(const std::string& frame, uint8_t& opcode) {
  opcode = static_cast<uint8_t>(frame[0]) & 0x0F;
  EXPECT_EQ(static_cast<uint8_t>(frame[0]) & 0x80, 0x80) << "final";
  EXPECT_EQ(static_cast<uint8_t>(frame[1]) & 0x80, 0x80) << "masked";
  size_t length = static_cast<uint8_t>(frame[1]) & 0x7F;
  size_t at = 2;
  if (length == 126) {
    length = (static_cast<uint8_t>(frame[2]) << 8) | static_cast<uint8_t>(frame[3]);
    at = 4;
  }
  std::string key = frame.substr(at, 4);
  std::string payload = frame.substr(at + 4);
  EXPECT_EQ(payload.size(), length);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ key[i % 4]);
  return payload;
}

// The query a LookupWanted asks, and an answer of A records.
inline endpoint::Query query_of(const agent_events::LookupWanted& wanted) {
  static const endpoint::DnsRecordType types[] = {endpoint::DnsRecordType::Naptr, endpoint::DnsRecordType::Srv,
                                                  endpoint::DnsRecordType::A, endpoint::DnsRecordType::Aaaa};
  return endpoint::Query{std::make_shared<const std::string>(wanted.query.name),
                         types[static_cast<size_t>(wanted.query.record)]};
}

inline endpoint::DnsAnswer a_records(std::vector<std::string_view> addresses, util::Instant expires) {
  std::vector<endpoint::DnsRecord> records;
  for (auto text : addresses) records.push_back(endpoint::AddressRecord{expires, *util::IpAddress::parse(text)});
  return endpoint::DnsAnswer::of(std::move(records));
}

template <class T>
std::vector<T> events_of(const std::vector<AgentEvent>& events) {
  std::vector<T> out;
  for (const AgentEvent& event : events) {
    if (const auto* e = std::get_if<T>(&event)) out.push_back(*e);
  }
  return out;
}

// The two servers a located account's server URI names, in order.
inline const util::SocketAddress kFirst = addr("192.0.2.50:5060");
inline const util::SocketAddress kSecond = addr("192.0.2.51:5060");

// An account whose server is located at kFirst, then kSecond.
inline AccountId located_account(UserAgent& agent) {
  AccountId id = agent.add_account(account_to().with_server_uri(uri("sip:example.com:5060"), false));
  agent.locate_server(id, at_ms(0));
  auto wanted = events_of<agent_events::LookupWanted>(drain_events(agent));
  EXPECT_EQ(wanted.size(), 1u);
  EXPECT_TRUE(agent.looked_up(id, query_of(wanted.at(0)), a_records({"192.0.2.50", "192.0.2.51"}, at_ms(600000)),
                              at_ms(0)));
  drain_events(agent);
  return id;
}

}  // namespace tavrin::ua::test
