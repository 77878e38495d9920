// Requests too large for a datagram with no stream transport: the smaller
// offer of a challenged INVITE (one crypto line per media section), and the
// immediate 513 when the application reports it could not open the stream.
// Also the probe's 401, whose challenge is forgotten rather than answered.
#include <gtest/gtest.h>

#include "agent_fixture.hpp"
#include "ua/smaller_offer.hpp"

namespace tavrin::ua {
namespace {

using namespace tavrin::ua::test;

// A table runs keep_one_crypto_line as a plain function from a body to an optional smaller body.
// The two tests after it drive a whole UserAgent by hand: each builds its own agent, feeds it
// inputs at made-up instants and drains the queued events and messages to see what came of them. A
// drain empties the queue, so a second drain shows what happened since the first.
TEST(SmallerOffer, OneCryptoLinePerSection) {
  const std::string a32 = "a=crypto:1 AES_CM_128_HMAC_SHA1_32 inline:AAAA\r\n";
  const std::string a80 = "a=crypto:2 AES_CM_128_HMAC_SHA1_80 inline:BBBB\r\n";
  const std::string gcm = "a=crypto:3 AEAD_AES_256_GCM inline:CCCC\r\n";
  const std::string head = "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nt=0 0\r\n";
  const std::string audio = "m=audio 4000 RTP/SAVP 0\r\n";
  const std::string video = "m=video 4002 RTP/SAVP 96\r\n";
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> smaller;
  };
  // The 80-bit line wins wherever it stands in its section, and without one the first crypto line
  // stays. In the fourth row audio has a32 then a80 and keeps a80, while video has gcm then a32
  // and keeps gcm. An unchanged body gives nullopt, not a copy.
  const Case cases[] = {
      {"three suites: the 80-bit one stays", head + audio + a32 + a80 + gcm + "a=sendrecv\r\n",
       head + audio + a80 + "a=sendrecv\r\n"},
      {"no 80-bit suite: the first stays", head + audio + gcm + a32, head + audio + gcm},
      {"one line per section: nothing removed", head + audio + a32 + video + gcm, std::nullopt},
      {"each section on its own", head + audio + a32 + a80 + video + gcm + a32,
       head + audio + a80 + video + gcm},
      {"the session part is a section too", head + a32 + a80 + audio, head + a80 + audio},
      {"bare line feeds and a last line without one", "m=audio 1 RTP/SAVP 0\na=crypto:1 X\na=crypto:2 Y",
       "m=audio 1 RTP/SAVP 0\na=crypto:1 X\n"},
      {"no 80-bit match without the spaces around it",
       "m=audio 1 RTP/SAVP 0\na=crypto:1 AES_CM_128_HMAC_SHA1_80x\na=crypto:2 AES_CM_128_HMAC_SHA1_80 k\n",
       "m=audio 1 RTP/SAVP 0\na=crypto:2 AES_CM_128_HMAC_SHA1_80 k\n"},
      {"empty body", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keep_one_crypto_line(c.body), c.smaller);
  }
}

TEST(AgentOversize, FailedStreamTransportFailsTheWaitingRegisterAtOnce) {
  UserAgent agent = make_agent();
  AccountId id = agent.add_account(account_to());
  // A default TransactionId will do, because the waiting state is set directly instead of being
  // reached through a REGISTER that is really too large.
  agent.set_register_waiting(id, transaction::TransactionId{});
  agent.tick(at_ms(0));
  ASSERT_TRUE(agent.oversize_deadline());
  ASSERT_TRUE(agent.has_requests_in_flight());
  // No tick follows this call, so the failure drained next comes from the call itself and not from
  // the oversize deadline running out.
  agent.stream_transport_failed(at_ms(5));
  auto failed = events_of<agent_events::RegistrationFailed>(drain_events(agent));
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].status, sip::StatusCode{513});
  EXPECT_EQ(failed[0].reason, RegistrationFailure::Unreachable);
  EXPECT_FALSE(agent.has_requests_in_flight());
  EXPECT_FALSE(agent.oversize_deadline());

  // With nothing waiting, a failed stream transport fails nothing.
  agent.stream_transport_failed(at_ms(6));
  EXPECT_TRUE(drain_events(agent).empty());
}

TEST(AgentProbe, ChallengeOfA401IsForgotten) {
  UserAgent agent = make_agent();
  AccountId id = agent.add_account(account_to());
  ASSERT_TRUE(agent.probe_server(id, at_ms(0)));
  Sent options = drain_sent(agent).at(0);
  sip::RawMessage request = options.message();
  auto draft = sip::add_to_tag(sip::response_from_request(request, 401), "srv");
  std::string text(sip::write_response(std::move(draft))->bytes());
  // The first line break ends the status line, so two characters past it is where the first header
  // field starts.
  text.insert(text.find("\r\n") + 2, "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n1\"\r\n");
  ASSERT_TRUE(agent.pump_input(endpoint::input::Datagram{kRegistrar, kLocal, text, 0}, at_ms(10)));
  auto probed = events_of<agent_events::ServerProbed>(drain_events(agent));
  ASSERT_EQ(probed.size(), 1u);
  EXPECT_EQ(probed[0].outcome.status.value, 401);
  // Nothing pending here and nothing sent below together show that the 401 ended the probe without
  // a second OPTIONS.
  EXPECT_EQ(agent.endpoint().auth_state().pending_count(), 0u);
  EXPECT_TRUE(drain_sent(agent).empty());
}

}  // namespace
}  // namespace tavrin::ua
