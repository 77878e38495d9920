// The end-of-call quality report of a call that ended on alice's account,
// sent by a user agent over real loopback sockets through kamailio as a
// proxy that challenges every request of its local users (407). A sipp
// collector is registered behind it as bob, the account's report
// destination: the report goes with alice's password once challenged,
// kamailio relays it, sipp checks its header fields and the report's lines
// and answers 200, which the agent logs. With a wrong password kamailio
// challenges the resend too: the agent logs the 407 as the report's failure
// and sends nothing more in the 3 s that follow.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/auth/credentials.hpp"
#include "kamailio_peer.hpp"
#include "support/captured_log.hpp"
#include "support/peer_programs.hpp"
#include "support/sipp_run.hpp"
#include "support/socket_driver.hpp"
#include "ua/quality_report.hpp"

namespace tavrin::ua {
namespace {

std::filesystem::path data(std::string_view name) { return std::filesystem::path(TAVRIN_TEST_DATA_DIR) / name; }

sip::SipUri uri(std::string_view text) { return *sip::SipUri::parse(text); }

// What the collector checks line by line.
QualityReport report() {
  QualityReport out;
  out.start_unix_seconds = 1097432623;  // 2004-10-10T18:23:43Z
  out.stop_unix_seconds = 1097434836;   // 2004-10-10T19:00:36Z
  out.payload_type = 0;
  out.payload_name = "PCMU";
  out.sample_rate = 8000;
  out.local_address = *util::SocketAddress::parse("127.0.0.1:4000");
  out.remote_address = *util::SocketAddress::parse("127.0.0.1:4002");
  out.local_ssrc = 0x10;
  out.remote_ssrc = 0x20;
  out.local_metrics.loss_rate = 13;  // 5.0 %
  out.local_metrics.r_factor = 85;
  out.local_metrics.mos_listening = 42;
  return out;
}

// The CSeq of a PUBLISH the agent wrote; empty for anything else.
std::string publish_cseq(const endpoint::Transmit& transmit) {
  const std::string& text = *transmit.bytes;
  if (!text.starts_with("PUBLISH ")) return {};
  const size_t at = text.find("\r\nCSeq: ");
  if (at == std::string::npos) return "?";
  return text.substr(at + 8, text.find("\r\n", at + 8) - at - 8);
}

TEST(QualityReportInterop, ThroughAChallengingProxyToACollector) {
  TAVRIN_REQUIRE_PROGRAM("kamailio", "kamailio");
  TAVRIN_REQUIRE_PROGRAM("sipp", "sip-tester");
  struct Case {
    const char* name;
    const char* password;
    const char* outcome;
  };
  const Case cases[] = {
      {"alice's password", "alicepw", "call 3 call {}: quality report taken, status 200"},
      {"a wrong password", "WRONG", "call 2 call {}: quality report refused, status 407"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool taken = &c == &cases[0];
    test::KamailioPeer kamailio({"WITH_MESSAGE", "WITH_PUBLISH_RELAY"});
    ASSERT_TRUE(kamailio.running() && kamailio.error().empty()) << kamailio.error();

    // The collector, and bob's binding naming it.
    std::optional<test::SippRun> collector;
    if (taken) {
      collector.emplace(data("collector.xml"), std::vector<std::string>{});
      const std::filesystem::path registration =
          std::filesystem::path(TAVRIN_SOURCE_DIR) / "tests/interop/kamailio_auth/data/register_contact.xml";
      test::SippRun registers(registration, {kamailio.address().to_string(), "-s", "bob", "-au", "bob", "-ap", "bobpw",
                                             "-key", "contact", "sip:bob@" + collector->address().to_string(),
                                             "-key", "expires", "60"});
      ASSERT_EQ(registers.wait(5000), 0) << registers.transcript() << kamailio.log_tail();
    }

    std::array<uint8_t, endpoint::Endpoint::kEntropySize> entropy{};
    entropy.fill(0x5d);
    auto agent = UserAgent::create(endpoint::EndpointConfig{}, entropy);
    ASSERT_TRUE(agent);
    test::CapturedLog log(3);
    agent->set_logger(log.logger);
    test::SocketDriver driver(*agent);
    std::optional<util::SocketAddress> local = driver.bind_udp(0, *util::SocketAddress::parse("127.0.0.1:0"));
    ASSERT_TRUE(local);
    std::vector<std::string> publishes;
    driver.on_transmit = [&](const endpoint::Transmit& transmit) {
      if (std::string cseq = publish_cseq(transmit); !cseq.empty()) publishes.push_back(cseq);
    };
    AccountId account = agent->add_account(
        Account::create(uri("sip:alice@sip.test"), uri("sip:alice@" + local->to_string()), uri("sip:sip.test"),
                        kamailio.address(), 0, std::nullopt, util::Duration::zero())
            .with_credentials(auth::Credentials::create("alice", c.password))
            .with_quality_report_uri(uri("sip:bob@sip.test")));

    // A call alice placed to carol, ended.
    Call call;
    call.account = account;
    call.from = "<sip:alice@sip.test>";
    call.call_id = std::make_shared<const std::string>("qr-interop-1");
    call.place_request.emplace(PlaceRequest{.headers = {}, .target = uri("sip:carol@sip.test"), .sdp = nullptr,
                                            .recording_metadata = nullptr, .transport = 0,
                                            .destination = std::nullopt});
    CallId id = agent->insert_call(std::move(call));
    agent->end_call(id, CallEndReason::LocalHangup, std::nullopt, std::nullopt);

    ASSERT_EQ(agent->send_quality_report(id, report(), driver.now()), QualityReportOutcome::Sent);
    std::vector<std::string> lines;
    driver.run_until(
        [&] {
          for (std::string& line : log.take()) lines.push_back(std::move(line));
          return !lines.empty();
        },
        util::Duration::from_secs(10));
    std::string outcome = c.outcome;
    outcome.replace(outcome.find("{}"), 2, std::to_string(id));
    EXPECT_EQ(lines, std::vector<std::string>{outcome}) << kamailio.log_tail();
    if (collector) {
      EXPECT_EQ(collector->wait(5000), 0) << collector->transcript();
    }

    // Nothing goes after the outcome: one resend with credentials in all.
    driver.run_until([] { return false; }, util::Duration::from_secs(taken ? 1 : 3));
    EXPECT_TRUE(log.take().empty());
    EXPECT_EQ(std::set<std::string>(publishes.begin(), publishes.end()),
              (std::set<std::string>{"1 PUBLISH", "2 PUBLISH"}));
    EXPECT_EQ(agent->quality_reports().size(), 0u);
  }
}

}  // namespace
}  // namespace tavrin::ua
