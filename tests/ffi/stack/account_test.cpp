// The account exports: an added account registers (its REGISTER carries the
// stack's User-Agent first), refusals of the registration controls, the
// registration state table, removal twice, access tokens, and the move of an
// account to another transport and Contact.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "stack_fixture.hpp"

namespace tavrin::test {
namespace {

// Drives the account exports on a live stack and judges them by the returned status, the
// last_error() text and the messages drained from the transmit queue. The tests share stack_ and
// its clock, so times within a test rise or stay equal unless a step back is the point. Draining
// empties the queue, so a later drain shows what was sent since. AccountRebind extends this
// fixture with a second local socket and moves accounts over to it.
class Accounts : public StackFixture {
 protected:
  // The expectation is non-fatal, so after a refused add the caller goes on with
  // TAVRIN_HANDLE_NONE and its later steps fail too; the first failure reported is the one to
  // read.
  tavrin_handle_t add(tavrin_account_config_t config) {
    tavrin_handle_t account = TAVRIN_HANDLE_NONE;
    EXPECT_EQ(tavrin_account_add(stack_, &config, &account), TAVRIN_STATUS_OK) << last_error();
    return account;
  }
  uint32_t state(tavrin_handle_t account) {
    // 77 is a marker: a query that returned OK without writing its result would hand back 77, not
    // a zero that could pass for a real state.
    uint32_t out = 77;
    EXPECT_EQ(tavrin_account_registration_state(stack_, account, &out), TAVRIN_STATUS_OK) << last_error();
    return out;
  }
};

TEST_F(Accounts, AnAddedAccountRegistersWhenAsked) {
  tavrin_handle_t account = add(account_config());
  EXPECT_EQ(state(account), TAVRIN_REGISTRATION_STATE_IDLE);
  EXPECT_TRUE(drain_transmits().empty()) << "adding sends nothing";
  ASSERT_EQ(tavrin_account_register(stack_, account, 100), TAVRIN_STATUS_OK) << last_error();
  EXPECT_EQ(state(account), TAVRIN_REGISTRATION_STATE_REGISTERING);
  std::vector<OutgoingMessage> sent = drain_transmits();
  ASSERT_EQ(sent.size(), 1u);
  // rfind with position 0 can match at offset 0 alone, so this is a prefix test: the datagram must
  // begin with the request line, not merely contain it.
  EXPECT_EQ(sent[0].bytes.rfind("REGISTER sip:sip.test SIP/2.0\r\n", 0), 0u);
  // The leading line break ties the match to the start of a header field, so the same text inside
  // another field does not count.
  EXPECT_NE(sent[0].bytes.find("\r\nContact: <sip:alice@127.0.0.1:5070>"), std::string::npos) << sent[0].bytes;
  // The clock moved on with the successful call: 100 ms less 51 is behind it.
  EXPECT_EQ(poll(49), TAVRIN_STATUS_CLOCK_BEHIND);
}

// An account on a TCP connection the application opened and bound: its
// REGISTER leaves over that connection with the Contact naming the
// connection's own end.
TEST_F(Accounts, AnAccountOnABoundConnectionRegistersOverIt) {
  ASSERT_EQ(tavrin_stack_transport_bind(stack_, 3, TAVRIN_TRANSPORT_TCP, "127.0.0.1:40001", 15, "127.0.0.1:5080", 14,
                                        10, nullptr),
            TAVRIN_STATUS_OK)
      << last_error();
  tavrin_account_config_t config = account_config();
  config.contact = "sip:alice@127.0.0.1:40001;transport=tcp";
  config.contact_len = std::strlen(config.contact);
  // This must be the number bound above, and the protocol must agree with that bind. The checks on
  // the sent message then tell this connection from the main transport, which is number 0.
  config.transport = 3;
  config.stream_protocol = TAVRIN_TRANSPORT_TCP;
  tavrin_handle_t account = add(config);
  ASSERT_EQ(tavrin_account_register(stack_, account, 20), TAVRIN_STATUS_OK) << last_error();
  std::vector<OutgoingMessage> sent = drain_transmits();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].transport, 3u);
  EXPECT_EQ(sent[0].protocol, TAVRIN_TRANSPORT_TCP);
  EXPECT_NE(sent[0].bytes.find("\r\nVia: SIP/2.0/TCP 127.0.0.1:40001;"), std::string::npos) << sent[0].bytes;
  EXPECT_NE(sent[0].bytes.find("\r\nContact: <sip:alice@127.0.0.1:40001;transport=tcp>"), std::string::npos)
      << sent[0].bytes;
}

TEST_F(Accounts, TheStackUserAgentLeadsTheRegisterFields) {
  tavrin_handle_t other = TAVRIN_HANDLE_NONE;
  // A copy of the fixture's configuration, changed before creation because the User-Agent is given
  // to tavrin_stack_create and not to the account.
  tavrin_stack_config_t config = this->config();
  config.user_agent = "tavrin-test/1";
  config.user_agent_len = 13;
  ASSERT_EQ(tavrin_stack_create(&config, &other), TAVRIN_STATUS_OK);
  // add() and the register call work on stack_, so the new stack has to sit there. After the swap,
  // other holds the fixture's first stack, which this test must destroy itself at the end, while
  // the new one stays in stack_.
  std::swap(other, stack_);
  tavrin_handle_t account = add(account_config());
  ASSERT_EQ(tavrin_account_register(stack_, account, 0), TAVRIN_STATUS_OK) << last_error();
  std::vector<OutgoingMessage> sent = drain_transmits();
  ASSERT_EQ(sent.size(), 1u);
  // Matching from line break to line break demands the whole value; a longer product text or a cut
  // one would not match. The length of 13 given above covers "tavrin-test/1" exactly.
  EXPECT_NE(sent[0].bytes.find("\r\nUser-Agent: tavrin-test/1\r\n"), std::string::npos) << sent[0].bytes;
  tavrin_stack_destroy(other);
}

TEST_F(Accounts, AnAccountWithoutRegistrarNeverRegisters) {
  tavrin_account_config_t config = account_config();
  // The length alone makes the registrar absent; the pointer from account_config() is left as it
  // was.
  config.registrar_len = 0;
  tavrin_handle_t account = add(config);
  EXPECT_EQ(state(account), TAVRIN_REGISTRATION_STATE_NOT_REGISTERING);
  // The time is 1000 so that the poll(0) below can tell: had the refused call moved the clock, 0
  // would be 1000 ms behind and the poll would answer TAVRIN_STATUS_CLOCK_BEHIND.
  EXPECT_EQ(tavrin_account_register(stack_, account, 1000), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "the account has no registrar and never registers");
  // The refused call did not move the clock.
  EXPECT_EQ(poll(0), TAVRIN_STATUS_OK);
}

TEST_F(Accounts, RefusalsOfAddAndTheStateQuery) {
  tavrin_account_config_t config = account_config();
  // Zeroing the password length while the user stays set leaves half a pair of credentials, which
  // is refused when the account is added and not later at a challenge.
  config.auth_password_len = 0;
  // 5 is a marker, checked after each refusal below: a failed add must leave the caller's handle
  // variable untouched, not reset it to TAVRIN_HANDLE_NONE.
  tavrin_handle_t account = 5;
  EXPECT_EQ(tavrin_account_add(stack_, &config, &account), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "auth_user and auth_password go together, and only one was given");
  EXPECT_EQ(account, 5u);
  // A report destination that is not a URI is refused, and no account is made.
  config = account_config();
  // The config holds a bare pointer into this string, so the string has to outlive the add call
  // that reads it.
  const std::string collector = "collector";
  config.quality_report_uri = collector.c_str();
  config.quality_report_uri_len = collector.size();
  EXPECT_EQ(tavrin_account_add(stack_, &config, &account), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "quality_report_uri is \"collector\", which is not a URI: missing or malformed scheme");
  EXPECT_EQ(account, 5u);
  config = account_config();
  EXPECT_EQ(tavrin_account_add(stack_, &config, nullptr), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "out_account is null");
  // Both the stack handle and the result pointer are bad here. The answer names the null pointer,
  // which fixes the order: arguments are checked before the handle is resolved.
  EXPECT_EQ(tavrin_account_registration_state(TAVRIN_HANDLE_NONE, 1, nullptr), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "out_state is null");
  uint32_t out = 0;
  // A live handle of the wrong type is used as the account. It answers INVALID_HANDLE, where a
  // handle that once named an account answers STALE_HANDLE, as the removal test shows.
  EXPECT_EQ(tavrin_account_registration_state(stack_, stack_, &out), TAVRIN_STATUS_INVALID_HANDLE);
}

// A removed account's handle is remembered as stale, so a second removal and a late register both
// get a distinct answer instead of acting on some other account.
TEST_F(Accounts, RemovingTwiceIsOkThenStale) {
  tavrin_handle_t account = add(account_config());
  EXPECT_EQ(tavrin_account_remove(stack_, account), TAVRIN_STATUS_OK) << last_error();
  EXPECT_EQ(tavrin_account_remove(stack_, account), TAVRIN_STATUS_STALE_HANDLE);
  EXPECT_EQ(tavrin_account_register(stack_, account, 0), TAVRIN_STATUS_STALE_HANDLE);
}

TEST_F(Accounts, AccessTokensFollowTheBearerGrammar) {
  tavrin_handle_t account = add(account_config());
  struct Case {
    std::string token;
    uint32_t status;
  };
  // The rows probe the edges of the grammar: one token mixes letters, digits and the permitted
  // signs with two padding marks, one has padding with nothing before it, one has padding in the
  // middle and one holds a byte outside ASCII. The empty token is accepted although the grammar
  // asks for at least one character.
  const std::vector<Case> cases = {
      {"abcDEF09-._~+/==", TAVRIN_STATUS_OK},
      {"=abc", TAVRIN_STATUS_INVALID_ARGUMENT},
      {"ab=c", TAVRIN_STATUS_INVALID_ARGUMENT},
      {"ab\xff", TAVRIN_STATUS_INVALID_ARGUMENT},
      {"", TAVRIN_STATUS_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(tavrin_account_set_access_token(stack_, account, c.token.data(), c.token.size()), c.status);
    if (c.status != TAVRIN_STATUS_OK) {
      EXPECT_EQ(last_error(),
                "token is not an access token: RFC 6750 section 2.1 allows letters, digits, - . _ ~ + / and "
                "trailing = padding");
    }
  }
  // A null pointer with a length is reported as a mismatch of the two, not as a bad token, so the
  // text differs from the one in the loop.
  EXPECT_EQ(tavrin_account_set_access_token(stack_, account, nullptr, 3), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "token is null and says it is 3 bytes long");
}

TEST_F(Accounts, RetargetingToTheSameAddressSendsNothing) {
  tavrin_handle_t account = add(account_config());
  EXPECT_EQ(tavrin_account_retarget(stack_, account, "127.0.0.1:5080", 14, 0), TAVRIN_STATUS_OK) << last_error();
  EXPECT_TRUE(drain_transmits().empty());
  // A host name is refused because the target must be a numeric address with a port; no lookup is
  // started for it.
  EXPECT_EQ(tavrin_account_retarget(stack_, account, "sip.test:5080", 13, 0), TAVRIN_STATUS_INVALID_ARGUMENT);
}

TEST_F(Accounts, PushEchoReadinessAndRefreshAnswerForAFreshAccount) {
  tavrin_handle_t account = add(account_config());
  tavrin_push_echo_t echo{};
  // The size member tells the library how much of the struct the caller has. 16 is below the
  // minimum of 24 and fails on version grounds; the full size below passes that check and gets the
  // different answer NOT_SUPPORTED.
  echo.size = 16;
  EXPECT_EQ(tavrin_account_push_echo(stack_, account, &echo), TAVRIN_STATUS_UNSUPPORTED_VERSION);
  EXPECT_EQ(last_error(), "tavrin_push_echo says it is 16 bytes and this build needs at least 24");
  echo.size = sizeof echo;
  EXPECT_EQ(tavrin_account_push_echo(stack_, account, &echo), TAVRIN_STATUS_NOT_SUPPORTED);

  // Both start at 9 so that the zeros expected later prove the call wrote them. A fresh account
  // has no time to give: has_value is 0, and ms is then set to 0 as well rather than left alone.
  uint32_t has_value = 9;
  uint64_t ms = 9;
  EXPECT_EQ(tavrin_account_time_to_ready(stack_, account, &has_value, nullptr), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "out_has_value or out_ms is null");
  ASSERT_EQ(tavrin_account_time_to_ready(stack_, account, &has_value, &ms), TAVRIN_STATUS_OK) << last_error();
  EXPECT_EQ(has_value, 0u);
  EXPECT_EQ(ms, 0u);

  // A refresh while the first REGISTER is in flight sends nothing more.
  ASSERT_EQ(tavrin_account_register(stack_, account, 0), TAVRIN_STATUS_OK);
  // This drain both counts the first REGISTER and clears it away; without it the empty check after
  // the refresh would find that message.
  EXPECT_EQ(drain_transmits().size(), 1u);
  EXPECT_EQ(tavrin_account_refresh_binding(stack_, account, 10), TAVRIN_STATUS_OK) << last_error();
  EXPECT_TRUE(drain_transmits().empty());
}

// A second UDP socket of the stack, on another local address.
constexpr const char* kMovedBind = "127.0.0.2:5072";
// registers_from_moved_place() spells the same address out in its Via and Contact checks, so this
// constant, kMovedBind and those texts have to change together.
constexpr const char* kMovedContact = "sip:alice@127.0.0.2:5072";

class AccountRebind : public Accounts {
 protected:
  // The base SetUp runs first because the bind needs the stack. The new socket becomes transport 1
  // and is given no far end, since a UDP transport has many. A failed assertion here keeps the
  // test body from running.
  void SetUp() override {
    Accounts::SetUp();
    ASSERT_EQ(tavrin_stack_transport_bind(stack_, 1, TAVRIN_TRANSPORT_UDP, kMovedBind, std::strlen(kMovedBind),
                                          nullptr, 0, 0, nullptr),
              TAVRIN_STATUS_OK)
        << last_error();
  }
  // Leaving out the last argument means the fixture's stack. TAVRIN_HANDLE_NONE is what stands for
  // that, so it cannot itself be tested as a bad stack; a test of that kind passes another number,
  // such as 12345.
  uint32_t rebind(tavrin_handle_t account, uint32_t transport, std::string_view remote, std::string_view contact,
                  uint64_t now_ms, tavrin_handle_t stack = TAVRIN_HANDLE_NONE) {
    return tavrin_account_rebind(stack == TAVRIN_HANDLE_NONE ? stack_ : stack, account, transport, remote.data(),
                                 remote.size(), contact.data(), contact.size(), now_ms);
  }
  // The REGISTERs the stack queued, each checked to leave from the moved
  // socket with the moved Contact.
  std::vector<OutgoingMessage> registers_from_moved_place() {
    std::vector<OutgoingMessage> sent = drain_transmits();
    for (const OutgoingMessage& message : sent) {
      EXPECT_EQ(message.bytes.rfind("REGISTER ", 0), 0u) << message.bytes;
      EXPECT_EQ(message.transport, 1u);
      EXPECT_EQ(message.destination, "127.0.0.1:5081");
      EXPECT_NE(message.bytes.find("\r\nVia: SIP/2.0/UDP 127.0.0.2:5072;"), std::string::npos) << message.bytes;
      EXPECT_NE(message.bytes.find("\r\nContact: <sip:alice@127.0.0.2:5072>"), std::string::npos) << message.bytes;
    }
    return sent;
  }
};

TEST_F(AccountRebind, RefusalsNameTheArgumentAndLeaveTheAccountWhereItWas) {
  // Registering leaves the clock at 1000, the point from which the refusals below are timed.
  tavrin_handle_t account = registered_account(1000);
  const std::string never_bound =
      "transport 9 is not one this stack has; tavrin_stack_transport_bind is what adds one, and 0 is "
      "TAVRIN_TRANSPORT_MAIN, which every stack has from its creation";
  struct Case {
    const char* name;
    uint32_t transport;
    std::string_view remote;
    std::string_view contact;
    tavrin_handle_t stack;  // none: the fixture's
    uint32_t status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no remote", 1, "", kMovedContact, 0, TAVRIN_STATUS_INVALID_ARGUMENT, "remote is required and was not given"},
      {"remote by name", 1, "sip.test:5081", kMovedContact, 0, TAVRIN_STATUS_INVALID_ARGUMENT,
       "remote is \"sip.test:5081\", which is not an address and a port"},
      {"no contact", 1, "127.0.0.1:5081", "", 0, TAVRIN_STATUS_INVALID_ARGUMENT,
       "contact is required and was not given"},
      // The arguments are read before the stack handle is looked at.
      {"no contact, no stack", 1, "127.0.0.1:5081", "", 12345, TAVRIN_STATUS_INVALID_ARGUMENT,
       "contact is required and was not given"},
      {"never bound", 9, "127.0.0.1:5081", kMovedContact, 0, TAVRIN_STATUS_INVALID_ARGUMENT, never_bound},
      {"clock behind", 1, "127.0.0.1:5081", kMovedContact, 0, TAVRIN_STATUS_CLOCK_BEHIND, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 949 is 51 ms behind the clock at 1000, enough to be refused. The other rows use 1000 itself,
    // so their refusals can come from the arguments alone.
    const uint64_t now_ms = c.status == TAVRIN_STATUS_CLOCK_BEHIND ? 949 : 1000;
    EXPECT_EQ(rebind(account, c.transport, c.remote, c.contact, now_ms, c.stack), c.status) << last_error();
    // The clock row has an empty text and skips this comparison; its status is what it checks.
    if (!c.text.empty()) {
      EXPECT_EQ(last_error(), c.text);
    }
  }
  // Kept out of the table because the message ends in the URI reader's own reason, so it is
  // matched by its beginning instead of in full.
  EXPECT_EQ(rebind(account, 1, "127.0.0.1:5081", "alice", 1000), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error().rfind("contact is \"alice\", which is not a URI: ", 0), 0u) << last_error();
  EXPECT_TRUE(drain_transmits().empty()) << "a refused move sends nothing";

  // Nothing of the account moved: its next REGISTER leaves as before.
  ASSERT_EQ(tavrin_account_refresh_binding(stack_, account, 1000), TAVRIN_STATUS_OK) << last_error();
  std::vector<OutgoingMessage> sent = drain_transmits();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].transport, TAVRIN_TRANSPORT_MAIN);
  EXPECT_EQ(sent[0].destination, "127.0.0.1:5080");
  EXPECT_NE(sent[0].bytes.find("\r\nContact: <sip:alice@127.0.0.1:5070>"), std::string::npos) << sent[0].bytes;

  // A removed account is gone; the clock is checked before the handle.
  ASSERT_EQ(tavrin_account_remove(stack_, account), TAVRIN_STATUS_OK);
  EXPECT_EQ(rebind(account, 1, "127.0.0.1:5081", kMovedContact, 1000), TAVRIN_STATUS_STALE_HANDLE);
  EXPECT_EQ(rebind(account, 1, "127.0.0.1:5081", kMovedContact, 949), TAVRIN_STATUS_CLOCK_BEHIND);
}

// A registration under way or standing starts again from the new place, at
// once; an account that never registered only moves, and registers from
// there when asked.
TEST_F(AccountRebind, ARegistrationStartsAgainFromTheNewPlace) {
  tavrin_handle_t registered = registered_account(1000);
  ASSERT_EQ(rebind(registered, 1, "127.0.0.1:5081", kMovedContact, 2000), TAVRIN_STATUS_OK) << last_error();
  std::vector<OutgoingMessage> sent = registers_from_moved_place();
  ASSERT_EQ(sent.size(), 1u);
  const std::string answer = answer_register(sent[0].bytes);
  EXPECT_EQ(tavrin_stack_receive_datagram(stack_, 1, reinterpret_cast<const uint8_t*>(answer.data()), answer.size(),
                                          "127.0.0.1:5081", 14, nullptr, 0, 2000),
            TAVRIN_STATUS_OK)
      << last_error();
  EXPECT_EQ(poll(2000), TAVRIN_STATUS_OK);
  EXPECT_EQ(state(registered), TAVRIN_REGISTRATION_STATE_REGISTERED);

  // A REGISTER in flight from the old place is sent again from the new one.
  tavrin_handle_t in_flight = add(account_config());
  ASSERT_EQ(tavrin_account_register(stack_, in_flight, 2000), TAVRIN_STATUS_OK);
  // Takes the REGISTER sent from the old place off the queue. Left there, it would fail the checks
  // in registers_from_moved_place(), which expect transport 1 for each message.
  ASSERT_EQ(drain_transmits().size(), 1u);
  ASSERT_EQ(rebind(in_flight, 1, "127.0.0.1:5081", kMovedContact, 2000), TAVRIN_STATUS_OK) << last_error();
  EXPECT_EQ(registers_from_moved_place().size(), 1u);

  tavrin_handle_t idle = add(account_config());
  ASSERT_EQ(rebind(idle, 1, "127.0.0.1:5081", kMovedContact, 2000), TAVRIN_STATUS_OK) << last_error();
  EXPECT_TRUE(drain_transmits().empty()) << "an account that never registered sends nothing";
  EXPECT_EQ(state(idle), TAVRIN_REGISTRATION_STATE_IDLE);
  ASSERT_EQ(tavrin_account_register(stack_, idle, 2000), TAVRIN_STATUS_OK) << last_error();
  EXPECT_EQ(registers_from_moved_place().size(), 1u);
}

// After a move of the network the recovery waits for a transport; the
// rebind ends the wait and the recovery's own REGISTER leaves from the new
// place, the only one.
TEST_F(AccountRebind, ARecoveryWaitingForATransportSendsTheOnlyRegister) {
  // The registration must stand before the network changes, because the recovery under test is
  // that of an existing binding.
  tavrin_handle_t account = registered_account(1000);
  uint32_t reaction = 0;
  ASSERT_EQ(tavrin_stack_network_changed(stack_, 1, "127.0.0.1", 9, nullptr, 0, 1, 1, "127.0.0.2", 9, nullptr, 0, 1,
                                         1500, &reaction),
            TAVRIN_STATUS_OK)
      << last_error();
  EXPECT_EQ(reaction, 4u);
  EXPECT_TRUE(drain_transmits().empty()) << "the recovery waits for a transport first";
  EXPECT_EQ(state(account), TAVRIN_REGISTRATION_STATE_UNVERIFIED);
  ASSERT_EQ(rebind(account, 1, "127.0.0.1:5081", kMovedContact, 1600), TAVRIN_STATUS_OK) << last_error();
  // The count carries the test: if the rebind and the waiting recovery each sent a REGISTER of
  // their own, there would be two here.
  EXPECT_EQ(registers_from_moved_place().size(), 1u);
}

}  // namespace
}  // namespace tavrin::test
