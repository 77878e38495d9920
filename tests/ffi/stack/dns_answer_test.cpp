// Look-up answers through tavrin_account_looked_up: every reading refusal
// comes before the stack (a handle that names nothing still gets the text),
// and well-formed answers reach an account, including one that locates
// nothing.
#include <gtest/gtest.h>

#include "stack_fixture.hpp"

namespace tavrin::test {
namespace {

using DnsAnswers = StackFixture;

// Passes DNS answers as text, with records split by commas and fields by whitespace, and checks
// the refusal or the effect on an account. The malformed answers are tried without a live handle,
// while the other tests add an account first. The last test follows a whole chain: register, SRV
// wanted and answered, A wanted and answered, REGISTER sent. This helper gives the time as 0 and
// measures the name itself, so a null name must go to the export directly.
uint32_t answer(tavrin_handle_t stack, tavrin_handle_t account, uint32_t record, uint32_t kind,
                const std::string& records, const char* name = "_sip._udp.sip.test") {
  return tavrin_account_looked_up(stack, account, name, std::strlen(name), record, kind, records.data(),
                                  records.size(), 0);
}

TEST_F(DnsAnswers, MalformedAnswersAreRefusedBeforeTheStack) {
  std::string sixty_five;
  // Joins 65 equal records with commas, one more than the limit of 64, with no comma before the
  // first.
  for (int i = 0; i < 65; ++i) sixty_five += (i ? "," : "") + std::string("60 10.0.0.1");
  struct Case {
    const char* name;
    uint32_t record;
    uint32_t kind;
    std::string records;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no such record type", 5, 1, "", "record is 5, and a record type is 1 for NAPTR, 2 for SRV, 3 for A or 4 for AAAA"},
      {"records with nothing", 2, 2, "60 0 0 5060 a.test", "answer is 2, which carries no records, and records were given"},
      {"no such answer", 2, 4, "", "answer is 4, and an answer is 1 for records, 2 for nothing or 3 for a resolver that failed"},
      {"four SRV fields", 2, 1, "60 0 0 5060",
       "record 0 of the answer is 60 0 0 5060: 5 fields, the time-to-live first, make one of the kind asked for"},
      {"port past 16 bits", 2, 1, "60 0 0 65536 a.test", "record 0 of the answer has no port a DNS record could carry at field 3"},
      {"time-to-live not a number", 3, 1, "soon 10.0.0.1",
       "record 0 of the answer has no time-to-live a DNS record could carry at field 0"},
      {"IPv6 in an A answer", 3, 1, "60 10.0.0.1, 60 2001:db8::1",
       "record 1 of the answer names 2001:db8::1, and an A lookup answers with an IPv4 address"},
      {"IPv4 in an AAAA answer", 4, 1, "60 10.0.0.1",
       "record 0 of the answer names 10.0.0.1, and an AAAA lookup answers with an IPv6 address"},
      {"trailing comma", 3, 1, "60 10.0.0.1,",
       "record 1 of the answer is : 2 fields, the time-to-live first, make one of the kind asked for"},
      {"65 records", 3, 1, sixty_five, "the answer has 65 records, and one carries at most 64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Neither handle names anything, so a handle looked up first would change the status;
    // INVALID_ARGUMENT with the exact text shows the answer was read before that.
    EXPECT_EQ(answer(TAVRIN_HANDLE_NONE, TAVRIN_HANDLE_NONE, c.record, c.kind, c.records),
              TAVRIN_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), c.text);
  }
  EXPECT_EQ(tavrin_account_looked_up(TAVRIN_HANDLE_NONE, 0, nullptr, 0, 2, 2, nullptr, 0, 0),
            TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "name is required and was not given");
}

TEST_F(DnsAnswers, WellFormedAnswersReachTheAccount) {
  tavrin_handle_t fixed = TAVRIN_HANDLE_NONE;
  tavrin_account_config_t config = account_config();
  ASSERT_EQ(tavrin_account_add(stack_, &config, &fixed), TAVRIN_STATUS_OK);
  std::string sixty_four;
  for (int i = 0; i < 64; ++i) sixty_four += (i ? " ,  " : "") + std::string("+60 10.0.0.") + std::to_string(i + 1);
  // An account with a fixed address takes any answer and changes nothing.
  EXPECT_EQ(answer(stack_, fixed, 3, 1, sixty_four, "sip.test"), TAVRIN_STATUS_OK) << last_error();
  EXPECT_EQ(answer(stack_, fixed, 1, 1, "60 10 50 \"s\" \"SIP+D2U\" _sip._udp.sip.test"), TAVRIN_STATUS_OK)
      << last_error();
  EXPECT_EQ(answer(stack_, fixed, 2, 1, ""), TAVRIN_STATUS_OK) << "records with an empty text are no records";
  EXPECT_EQ(answer(stack_, fixed, 2, 3, ""), TAVRIN_STATUS_OK);
  EXPECT_TRUE(drain_transmits().empty());
}

TEST_F(DnsAnswers, FieldsAreSeparatedByAnyOfFiveWhitespaceBytes) {
  tavrin_handle_t fixed = TAVRIN_HANDLE_NONE;
  tavrin_account_config_t config = account_config();
  ASSERT_EQ(tavrin_account_add(stack_, &config, &fixed), TAVRIN_STATUS_OK);
  struct Type {
    uint32_t record;
    std::vector<std::string> fields;
  };
  const std::vector<Type> types = {
      {1, {"60", "10", "50", "\"s\"", "\"SIP+D2U\"", "_sip._udp.sip.test"}},
      {2, {"60", "0", "0", "5060", "a.test"}},
      {3, {"60", "10.0.0.1"}},
      {4, {"60", "2001:db8::1"}},
  };
  for (std::string separator : {" ", "\t", "\n", "\f", "\r", " \t\r\n\f "}) {
    for (const Type& type : types) {
      std::string record = separator;
      for (const std::string& field : type.fields) record += field + separator;
      std::string two = record + "," + record;
      // PrintToString writes control characters as escapes, which keeps a failure report readable
      // when the separator is a line break or form feed.
      SCOPED_TRACE(::testing::PrintToString(two));
      EXPECT_EQ(answer(stack_, fixed, type.record, 1, two), TAVRIN_STATUS_OK) << last_error();
    }
  }
  // Every other control byte is refused as in any other text argument, the
  // vertical tab included.
  for (char control : {'\x01', '\v', '\x1f', '\x7f'}) {
    SCOPED_TRACE(static_cast<int>(control));
    // The control byte stands right after "60", hence offset 2 in the expected text. The refusal
    // names the byte, not a wrong number of fields, so this check comes before the record is
    // split.
    EXPECT_EQ(answer(stack_, fixed, 3, 1, std::string("60") + control + "10.0.0.1"), TAVRIN_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(),
              "records carries a control byte at offset 2, and a header field written from it would not be the field "
              "the caller meant");
  }
}

TEST_F(DnsAnswers, AnSrvAndAnAAnswerLocateTheRegistrar) {
  tavrin_handle_t located = TAVRIN_HANDLE_NONE;
  tavrin_account_config_t config = account_config();
  // Without a fixed address the account has to find its registrar through DNS, starting from the
  // host in server_uri.
  config.registrar_address_len = 0;
  config.server_uri = "sip:sip.test";
  config.server_uri_len = 12;
  ASSERT_EQ(tavrin_account_add(stack_, &config, &located), TAVRIN_STATUS_OK) << last_error();
  ASSERT_EQ(tavrin_account_register(stack_, located, 0), TAVRIN_STATUS_OK) << last_error();
  ASSERT_EQ(poll(1), TAVRIN_STATUS_OK);
  auto wanted = events_of(TAVRIN_EVENT_KIND_LOOKUP_WANTED);
  ASSERT_EQ(wanted.size(), 1u);
  EXPECT_EQ(wanted[0]->payload.locate.record, TAVRIN_DNS_RECORD_TYPE_SRV);
  // The name defaults to _sip._udp.sip.test. The record mixes separators on purpose and gives port
  // 5099 on registrar.test, whose address is still unknown, so an A lookup is wanted next.
  ASSERT_EQ(answer(stack_, located, 2, 1, "60\t0\r\n0 5099\f registrar.test\n"), TAVRIN_STATUS_OK)
      << last_error();
  ASSERT_EQ(poll(2), TAVRIN_STATUS_OK);
  wanted = events_of(TAVRIN_EVENT_KIND_LOOKUP_WANTED);
  // The count is 2 because the events were not cleared: the SRV request is still at index 0 and
  // the new one is at index 1.
  ASSERT_EQ(wanted.size(), 2u);
  EXPECT_EQ(wanted[1]->payload.locate.record, TAVRIN_DNS_RECORD_TYPE_A);
  ASSERT_EQ(answer(stack_, located, 3, 1, "\t60\t127.0.0.9", "registrar.test"), TAVRIN_STATUS_OK) << last_error();
  ASSERT_EQ(poll(3), TAVRIN_STATUS_OK);
  std::vector<OutgoingMessage> sent = drain_transmits();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().destination, "127.0.0.9:5099");
  EXPECT_EQ(sent.back().bytes.rfind("REGISTER ", 0), 0u);
}

}  // namespace
}  // namespace tavrin::test
