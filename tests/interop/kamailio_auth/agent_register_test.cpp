// A user agent registers with kamailio (registrar with digest
// authentication) over real loopback sockets, driven the way an application
// drives it: the challenge is answered with the account's password, the
// binding shows in kamailio's location table, the agent refreshes it before
// it runs out (a short binding so that this happens within the test), and
// unregistering removes it. Over UDP and over TCP.
#include <gtest/gtest.h>

#include "core/auth/credentials.hpp"
#include "kamailio_peer.hpp"
#include "support/peer_programs.hpp"
#include "support/socket_driver.hpp"

namespace tavrin::ua {
namespace {

// The parameter is the transport the registration goes over. The fixture holds no state, so each
// case makes its own kamailio, agent and sockets in the test body.
class KamailioAgent : public ::testing::TestWithParam<sip::TransportProtocol> {};

TEST_P(KamailioAgent, RegistersRefreshesAndUnregisters) {
  TAVRIN_REQUIRE_PROGRAM("kamailio", "kamailio");
  TAVRIN_REQUIRE_PROGRAM("kamcmd", "kamailio");
  const bool tcp = GetParam() == sip::TransportProtocol::Tcp;
  test::KamailioPeer kamailio({});
  ASSERT_TRUE(kamailio.running() && kamailio.error().empty()) << kamailio.error();

  std::array<uint8_t, endpoint::Endpoint::kEntropySize> entropy{};
  entropy.fill(0x3c);
  auto agent = UserAgent::create(endpoint::EndpointConfig{}, entropy);
  ASSERT_TRUE(agent);
  test::SocketDriver driver(*agent);
  auto udp = driver.bind_udp(0, *util::SocketAddress::parse("127.0.0.1:0"));
  ASSERT_TRUE(udp);
  // Port 0 leaves the choice of port to the system, so the contact can only be written once the
  // socket exists. Over TCP the local end of the connection takes the place of the UDP address,
  // although the UDP socket stays bound as transport 0.
  std::optional<util::SocketAddress> local = udp;
  if (tcp) local = driver.connect_tcp(1, kamailio.address());
  ASSERT_TRUE(local);

  // Kept as a string because the same text goes into the account and is later searched for in
  // kamailio's location table.
  const std::string contact = "sip:alice@" + local->to_string() + (tcp ? ";transport=tcp" : "");
  // Twelve seconds is short enough for the refresh to fall inside the test: it is due at half the
  // lifetime, 12 / 2 = 6 s, and the wait for it below lasts up to 10 s.
  Account account = Account::create(*sip::SipUri::parse("sip:alice@sip.test"), *sip::SipUri::parse(contact),
                                    *sip::SipUri::parse("sip:sip.test"), kamailio.address(), 0,
                                    tcp ? std::optional(sip::TransportProtocol::Tcp) : std::nullopt,
                                    util::Duration::from_secs(12))
                        .with_credentials(auth::Credentials::create("alice", "alicepw"));
  AccountId id = agent->add_account(std::move(account));

  std::vector<agent_events::Registered> registered;
  int refreshing = 0;
  bool unregistered = false;
  std::vector<std::string> failures;
  // Set before register_account so that no event is missed. The handler writes to the locals above
  // by reference, so they must outlive the last run of the driver.
  driver.on_agent_event = [&](const AgentEvent& event) {
    if (const auto* e = std::get_if<agent_events::Registered>(&event)) registered.push_back(*e);
    if (std::holds_alternative<agent_events::Refreshing>(event)) ++refreshing;
    if (std::holds_alternative<agent_events::Unregistered>(event)) unregistered = true;
    if (const auto* e = std::get_if<agent_events::RegistrationFailed>(&event)) {
      failures.push_back("registration failed with " + (e->status ? std::to_string(e->status->value) : "no status"));
    }
    if (std::holds_alternative<agent_events::ChallengeDeclined>(event)) failures.push_back("challenge declined");
  };

  ASSERT_TRUE(agent->register_account(id, driver.now()));
  // Each wait also ends on a failure, so a refused registration is reported at once with its
  // reason and not as a timeout. The check of failures that follows tells the two outcomes apart.
  ASSERT_TRUE(driver.run_until([&] { return !registered.empty() || !failures.empty(); }, util::Duration::from_secs(5)))
      << kamailio.log_tail();
  ASSERT_TRUE(failures.empty()) << failures[0] << "\n" << kamailio.log_tail();
  EXPECT_EQ(registered[0].expires, util::Duration::from_secs(12));
  EXPECT_EQ(registered[0].refresh_in, util::Duration::from_secs(6));
  EXPECT_EQ(agent->registration_state(id), 2);
  std::string table = kamailio.rpc("ul.dump");
  EXPECT_NE(table.find(contact), std::string::npos) << table;

  // The refresh goes out on its own after 6 s, answered after its own challenge.
  ASSERT_TRUE(driver.run_until([&] { return registered.size() >= 2 || !failures.empty(); },
                               util::Duration::from_secs(10)))
      << kamailio.log_tail();
  ASSERT_TRUE(failures.empty()) << failures[0];
  // The wait stopped at the second Registered event, about 6 s in, and the next refresh would be
  // due some 6 s later, so exactly one has been announced.
  EXPECT_EQ(refreshing, 1);
  EXPECT_NE(kamailio.rpc("ul.dump").find(contact), std::string::npos);

  ASSERT_TRUE(agent->unregister_account(id, driver.now()));
  ASSERT_TRUE(driver.run_until([&] { return unregistered || !failures.empty(); }, util::Duration::from_secs(5)))
      << kamailio.log_tail();
  ASSERT_TRUE(failures.empty()) << failures[0];
  EXPECT_EQ(agent->registration_state(id), 6);
  table = kamailio.rpc("ul.dump");
  // The table is fetched again after the Unregistered event, so this checks the registrar's own
  // view and not just what the agent believes.
  EXPECT_EQ(table.find(contact), std::string::npos) << table;
}

// gtest appends the returned name to the test's name, so it must be unique among the cases and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Transports, KamailioAgent,
                         ::testing::Values(sip::TransportProtocol::Udp, sip::TransportProtocol::Tcp),
                         [](const auto& info) { return info.param == sip::TransportProtocol::Udp ? "udp" : "tcp"; });

}  // namespace
}  // namespace tavrin::ua
