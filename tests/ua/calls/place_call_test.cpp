// Placing a call: the refusals in their order, and the INVITE as it leaves.
#include <gtest/gtest.h>

#include "call_fixture.hpp"

namespace tavrin::ua::test {
namespace {

struct Refusal {
  const char* name;
  bool unknown_account;
  std::string contact;
  bool unlocated;
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<const std::string> sdp;
  const char* text;
};

TEST(PlaceCall, RefusalsLeaveNoCall) {
  auto loopback_sdp = std::make_shared<const std::string>(
      "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n");
  std::vector<Refusal> cases = {
      {"unknown account", true, "sip:alice@192.0.2.10:5060", false, {}, nullptr, "no such account"},
      {"field the stack writes", false, "sip:alice@192.0.2.10:5060", true, {{"Call-ID", "x"}}, nullptr,
       "cannot take the header field: Call-ID is written by the stack itself, and a second line of it is a message "
       "the two ends read differently"},
      {"not a name", false, "sip:alice@192.0.2.10:5060", false, {{"X Bad", "x"}}, nullptr,
       "cannot take the header field: the name is not a token"},
      {"server not located", false, "sip:alice@192.0.2.10:5060", true, {}, nullptr,
       "the account's server has not been located yet: no DNS answer has named an address"},
      {"loopback Contact", false, "sip:alice@127.0.0.1:5060", false, {}, nullptr,
       "127.0.0.1 is not an address 192.0.2.1 can reach this end at: bind to the address of the interface that "
       "routes to it"},
      {"loopback description", false, "sip:alice@192.0.2.10:5060", false, {}, loopback_sdp,
       "127.0.0.1 is not an address 192.0.2.1 can reach this end at: bind to the address of the interface that "
       "routes to it"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    UserAgent agent = make_agent();
    Account account = account_to(kRegistrar, row.contact);
    if (row.unlocated) account = std::move(account).with_server_uri(uri("sip:example.com:5060"), false);
    AccountId id = agent.add_account(std::move(account));
    PlaceRequest request = place_to("sip:bob@example.com");
    request.headers = row.headers;
    request.sdp = row.sdp;
    auto placed = agent.place_call(row.unknown_account ? id + 7 : id, request, at_ms(0));
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error().text(), row.text);
    EXPECT_TRUE(agent.call_handles().empty());
    EXPECT_TRUE(drain_sent(agent).empty());
  }
}

TEST(PlaceCall, InviteCarriesTheCallsFields) {
  UserAgent agent = make_agent();
  AccountId id = agent.add_account(account_to().with_trusted_peer(kBob.ip));
  PlaceRequest request = place_to("sip:bob@example.com");
  request.sdp = std::make_shared<const std::string>(
      "v=0\r\no=- 1 1 IN IP4 192.0.2.10\r\ns=-\r\nc=IN IP4 192.0.2.10\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n");
  request.headers = {{"Privacy", "id"}, {"P-Asserted-Identity", "<sip:boss@example.com>"}, {"X-Note", "hi"}};
  request.focus = true;
  auto placed = agent.place_call(id, request, at_ms(0));
  ASSERT_TRUE(placed) << placed.error().text();
  EXPECT_EQ(agent.call_state(*placed), static_cast<uint8_t>(CallState::Calling));

  auto sent = drain_sent(agent);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].transmit.destination, kRegistrar);
  sip::RawMessage invite = sent[0].message();
  EXPECT_TRUE(sent[0].text().starts_with("INVITE sip:bob@example.com SIP/2.0\r\n"));
  EXPECT_EQ(invite.header_by_name("To"), "<sip:bob@example.com>");
  EXPECT_TRUE(invite.header_by_name("From")->starts_with("<sip:alice@example.com>;tag="));
  EXPECT_EQ(invite.header_by_name("CSeq"), "1 INVITE");
  EXPECT_EQ(invite.header_by_name("Call-ID")->size(), 32u);
  EXPECT_EQ(invite.header_by_name("Contact"), "<sip:alice@192.0.2.10:5060>;isfocus");
  EXPECT_EQ(invite.header_by_name("Allow"), "INVITE, ACK, CANCEL, BYE, OPTIONS, UPDATE, PRACK, REFER, NOTIFY, MESSAGE, INFO");
  EXPECT_EQ(invite.header_by_name("Supported"), "timer, replaces, 100rel");
  EXPECT_EQ(invite.header_by_name("Content-Type"), "application/sdp");
  EXPECT_EQ(invite.header_by_name("Privacy"), "id");
  EXPECT_EQ(invite.header_by_name("X-Note"), "hi");
  // The registrar is not a trusted peer: the application's asserted identity stays home.
  EXPECT_FALSE(invite.header_by_name("P-Asserted-Identity"));
  EXPECT_TRUE(agent.find_call(*placed)->private_call);
}

}  // namespace
}  // namespace tavrin::ua::test
