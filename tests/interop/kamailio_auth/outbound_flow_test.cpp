// A registration over TCP to kamailio with RFC 5626 outbound support (its
// outbound module, the registrar keeping flows) survives the loss of its
// connection: the test closes the connection under the registered account,
// the application reports the change, and the recovery ladder's first
// re-registration rung registers the account again over a new connection,
// before that rung's wait runs out. kamailio's location table shows the
// binding made over the new connection.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/auth/credentials.hpp"
#include "kamailio_peer.hpp"
#include "support/peer_programs.hpp"
#include "support/peers.hpp"
#include "support/socket_driver.hpp"

namespace tavrin::ua {
namespace {

TEST(KamailioOutbound, ALostConnectionIsReplacedWithinTheFirstRung) {
  TAVRIN_REQUIRE_PROGRAM("kamailio", "kamailio");
  TAVRIN_REQUIRE_PROGRAM("kamcmd", "kamailio");
  if (!std::filesystem::exists("/usr/lib/x86_64-linux-gnu/kamailio/modules/outbound.so")) {
    TAVRIN_PEER_MISSING("kamailio's outbound module is missing (Debian package kamailio-outbound-modules)");
  }
  test::KamailioPeer kamailio({"WITH_OUTBOUND"});
  ASSERT_TRUE(kamailio.running() && kamailio.error().empty()) << kamailio.error();

  std::array<uint8_t, endpoint::Endpoint::kEntropySize> entropy{};
  entropy.fill(0x5a);
  auto agent = UserAgent::create(endpoint::EndpointConfig{}, entropy);
  ASSERT_TRUE(agent);
  test::SocketDriver driver(*agent);
  ASSERT_TRUE(driver.bind_udp(0, *util::SocketAddress::parse("127.0.0.1:0")));
  auto local = driver.connect_tcp(1, kamailio.address());
  ASSERT_TRUE(local);

  const std::string instance = "urn:uuid:00000000-0000-4000-8000-00000000a11c";
  const std::string contact = "sip:alice@" + local->to_string() + ";transport=tcp";
  Account account = Account::create(*sip::SipUri::parse("sip:alice@sip.test"), *sip::SipUri::parse(contact),
                                    *sip::SipUri::parse("sip:sip.test"), kamailio.address(), 1,
                                    sip::TransportProtocol::Tcp, util::Duration::from_secs(300))
                        .with_credentials(auth::Credentials::create("alice", "alicepw"))
                        .with_instance_id(instance);
  AccountId id = agent->add_account(std::move(account));

  int registered = 0;
  std::vector<std::string> failures;
  std::optional<agent_events::TransportWanted> wanted;
  std::vector<agent_events::Lifecycle> steps;
  driver.on_agent_event = [&](const AgentEvent& event) {
    if (std::holds_alternative<agent_events::Registered>(event)) ++registered;
    if (const auto* e = std::get_if<agent_events::TransportWanted>(&event)) wanted = *e;
    if (const auto* e = std::get_if<agent_events::Lifecycle>(&event)) steps.push_back(*e);
    if (const auto* e = std::get_if<agent_events::RegistrationFailed>(&event)) {
      if (!e->retry_in) failures.push_back("registration failed with " + (e->status ? std::to_string(e->status->value) : "no status"));
    }
  };
  ASSERT_TRUE(agent->register_account(id, driver.now()));
  ASSERT_TRUE(driver.run_until([&] { return registered == 1 || !failures.empty(); }, util::Duration::from_secs(5)))
      << kamailio.log_tail();
  ASSERT_TRUE(failures.empty()) << failures[0] << "\n" << kamailio.log_tail();
  std::string table = kamailio.rpc("ul.dump");
  ASSERT_NE(table.find(local->to_string()), std::string::npos) << table;

  // The connection goes; the application reports the change it saw.
  driver.close_tcp(1);
  agent->on_network_event(NetworkEvent::LinkChanged, driver.now());
  const util::Instant lost = driver.now();
  std::optional<util::SocketAddress> second;
  ASSERT_TRUE(driver.run_until(
      [&] {
        if (wanted && !second) {
          EXPECT_EQ(wanted->protocol, sip::TransportProtocol::Tcp);
          EXPECT_EQ(wanted->destination, kamailio.address());
          second = driver.connect_tcp(2, wanted->destination.value_or(kamailio.address()));
        }
        return registered == 2 || !failures.empty();
      },
      util::Duration::from_secs(10)))
      << kamailio.log_tail();
  ASSERT_TRUE(failures.empty()) << failures[0];
  ASSERT_TRUE(second) << "the agent asked for a new connection";
  EXPECT_EQ(agent->account(id)->transport, 2u) << "registered over the new connection";
  EXPECT_EQ(agent->recovery().state, LifecycleState::Running);
  // Only the first rungs ran: the re-registration came before the wait after it ended.
  ASSERT_FALSE(steps.empty());
  std::optional<util::Duration> first_wait;
  for (const auto& step : steps) {
    if (step.rung == RecoveryRung::Reregister) {
      first_wait = step.next_in;
      break;
    }
  }
  ASSERT_TRUE(first_wait);
  EXPECT_LT(driver.now().saturating_since(lost), *first_wait);
  EXPECT_EQ(steps.back().state, LifecycleState::Running);

  table = kamailio.rpc("ul.dump");
  EXPECT_NE(table.find(instance), std::string::npos) << table;
}

}  // namespace
}  // namespace tavrin::ua
