// Received input and stream transports through the C interface: a request
// reaches the endpoint (and is answered) with its trace lines; the argument
// refusals come before the stack is looked at; a stream that carries no SIP
// is refused and reported failed at the next poll, and stays known until the
// application closes it; closes and failures queue one "transport failed"
// each, and the poll after them forgets the number unless it was bound
// again; each transport error reaches the agent as its own kind of failure;
// a retired transport and a destroyed stack refuse input; the bind rules for
// numbers, protocols and far ends.
#include <gtest/gtest.h>

#include "diag/stack_recording.hpp"
#include "stack_fixture.hpp"

namespace tavrin::test {
namespace {

constexpr std::string_view kOptions =
    "OPTIONS sip:alice@127.0.0.1:5070 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 127.0.0.1:5080;branch=z9hG4bK-options-1\r\n"
    "Max-Forwards: 70\r\n"
    "From: <sip:bob@sip.test>;tag=b1\r\n"
    "To: <sip:alice@sip.test>\r\n"
    "Call-ID: options-1@127.0.0.1\r\n"
    "CSeq: 1 OPTIONS\r\n"
    "Content-Length: 0\r\n\r\n";

using Input = StackFixture;

const uint8_t* bytes(std::string_view text) { return reinterpret_cast<const uint8_t*>(text.data()); }

// Binds `number` as a TCP connection from 127.0.0.1:40002 to 127.0.0.1:5080.
uint32_t bind_tcp(tavrin_handle_t stack, uint32_t number, uint64_t now_ms) {
  return tavrin_stack_transport_bind(stack, number, TAVRIN_TRANSPORT_TCP, "127.0.0.1:40002", 15, "127.0.0.1:5080", 14,
                                     now_ms, nullptr);
}

TEST_F(Input, ARequestReachesTheEndpointWithItsTraceLines) {
  std::vector<std::string> trace;
  auto on_log = [](const tavrin_log_record_t* record, void* user_data) {
    if (record->level == TAVRIN_LOG_LEVEL_TRACE) {
      static_cast<std::vector<std::string>*>(user_data)->emplace_back(record->message, record->message_len);
    }
  };
  ASSERT_EQ(tavrin_stack_log(stack_, TAVRIN_LOG_LEVEL_TRACE, on_log, &trace), TAVRIN_STATUS_OK) << last_error();
  ASSERT_EQ(receive(kOptions, 10), TAVRIN_STATUS_OK) << last_error();
  tavrin_poll_result_t result{};
  result.size = sizeof result;
  ASSERT_EQ(poll(11, &result), TAVRIN_STATUS_OK);
  std::vector<OutgoingMessage> answers = drain_transmits();
  // The request reached the agent: answered, or handed on as an event.
  ASSERT_TRUE(!answers.empty() || result.events_unclaimed > 0);
  ASSERT_GE(trace.size(), 1u);
  EXPECT_NE(trace[0].find("OPTIONS"), std::string::npos) << trace[0];
  if (!answers.empty()) {
    EXPECT_EQ(answers[0].bytes.rfind("SIP/2.0 200", 0), 0u) << answers[0].bytes;
    EXPECT_EQ(answers[0].destination, "127.0.0.1:5080");
    ASSERT_EQ(trace.size(), 2u) << "one line received, one sent";
  }
}

TEST_F(Input, ArgumentRefusalsComeBeforeTheStackIsLookedAt) {
  std::string big(65536, 'x');
  struct Case {
    const char* name;
    std::function<uint32_t()> call;
    uint32_t status;
    std::string text;
  };
  const char* from = "127.0.0.1:5080";
  const std::vector<Case> cases = {
      {"null data", [&] { return tavrin_stack_receive_datagram(TAVRIN_HANDLE_NONE, 0, nullptr, 1, from, 14, nullptr, 0, 0); },
       TAVRIN_STATUS_INVALID_ARGUMENT, "data is null"},
      {"65536 bytes", [&] { return tavrin_stack_receive_datagram(TAVRIN_HANDLE_NONE, 0, bytes(big), big.size(), from, 14, nullptr, 0, 0); },
       TAVRIN_STATUS_INVALID_ARGUMENT, "data says it is 65536 bytes, and a datagram is 1 to 65535"},
      {"no bytes", [&] { return tavrin_stack_receive_datagram(TAVRIN_HANDLE_NONE, 0, bytes(big), 0, from, 14, nullptr, 0, 0); },
       TAVRIN_STATUS_INVALID_ARGUMENT, "data says it is 0 bytes, and a datagram is 1 to 65535"},
      {"no sender", [&] { return tavrin_stack_receive_datagram(TAVRIN_HANDLE_NONE, 0, bytes(big), 10, from, 0, nullptr, 0, 0); },
       TAVRIN_STATUS_INVALID_ARGUMENT, "from is required and was not given"},
      {"stream read too long", [&] { return tavrin_stack_receive_stream(TAVRIN_HANDLE_NONE, 0, bytes(big), big.size(), 0); },
       TAVRIN_STATUS_INVALID_ARGUMENT, "data says it is 65536 bytes, and a read is 1 to 65535"},
      {"stun without to", [&] { return tavrin_stack_receive_stun(TAVRIN_HANDLE_NONE, bytes(big), 20, from, 14, nullptr, 0, 0); },
       TAVRIN_STATUS_INVALID_ARGUMENT, "to names the socket the datagram arrived on, and a media socket has no default"},
      {"unknown transport error", [&] { return tavrin_stack_transport_failed(TAVRIN_HANDLE_NONE, 1, 6, 0); },
       TAVRIN_STATUS_INVALID_ARGUMENT, "6 is not a transport error this library names"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.status);
    EXPECT_EQ(last_error(), c.text);
  }
  // The largest datagram is taken (and read as the garbage it is).
  std::string largest(65535, 'x');
  receive(largest, 0);
  EXPECT_EQ(last_error().find("data says"), std::string::npos) << last_error();
}

TEST_F(Input, StunOnAStackWithoutNatGoesNowhere) {
  const uint8_t binding_response[20] = {0x01, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42};
  EXPECT_EQ(tavrin_stack_receive_stun(stack_, binding_response, sizeof binding_response, "192.0.2.1:3478", 14,
                                      "127.0.0.1:40000", 15, 0),
            TAVRIN_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error(), "this stack asks no STUN server: it was created with nat other than TAVRIN_NAT_STUN");
}

// On a stack that asks STUN the prober's answer is taken; the same bytes
// from another source are not.
TEST_F(Input, StunOnAStackWithStunReachesTheProber) {
  tavrin_stack_config_t config = this->config();
  config.nat = TAVRIN_NAT_STUN;
  config.stun_server = "192.0.2.1:3478";
  config.stun_server_len = 14;
  tavrin_handle_t stun_stack = TAVRIN_HANDLE_NONE;
  ASSERT_EQ(tavrin_stack_create(&config, &stun_stack), TAVRIN_STATUS_OK) << last_error();
  std::swap(stun_stack, stack_);
  std::vector<OutgoingMessage> sent = drain_transmits();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_GE(sent[0].bytes.size(), 20u);
  // A Binding success with the request's transaction id and no attributes
  // but XOR-MAPPED-ADDRESS 203.0.113.5:6000.
  std::string answer = sent[0].bytes.substr(0, 20);
  answer[0] = 0x01;
  answer[1] = 0x01;
  answer[3] = 12;
  const uint8_t mapped[12] = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 6000 >> 8 ^ 0x21, (6000 & 0xff) ^ 0x12,
                              203 ^ 0x21,  0 ^ 0x12,   113 ^ 0xa4, 5 ^ 0x42};
  answer.append(reinterpret_cast<const char*>(mapped), sizeof mapped);
  const auto* bytes = reinterpret_cast<const uint8_t*>(answer.data());
  EXPECT_EQ(tavrin_stack_receive_stun(stack_, bytes, answer.size(), "192.0.2.1:3478", 14, kBind, std::strlen(kBind), 1),
            TAVRIN_STATUS_OK)
      << last_error();
  EXPECT_EQ(tavrin_stack_receive_stun(stack_, bytes, answer.size(), "192.0.2.9:3478", 14, kBind, std::strlen(kBind), 2),
            TAVRIN_STATUS_INVALID_ARGUMENT)
      << "the same answer from a server the stack does not ask is nobody's";
  EXPECT_EQ(tavrin_stack_destroy(stun_stack), TAVRIN_STATUS_OK);
}

TEST_F(Input, AStreamThatCarriesNoSipIsRefusedAndReportedFailed) {
  ASSERT_EQ(tavrin_stack_transport_bind(stack_, 3, TAVRIN_TRANSPORT_TCP, "127.0.0.1:40001", 15, "127.0.0.1:5080", 14,
                                        0, nullptr),
            TAVRIN_STATUS_OK)
      << last_error();
  std::string_view junk = "\x16\x03\x01 this is no SIP\r\n\r\n";
  EXPECT_EQ(tavrin_stack_receive_stream(stack_, 3, bytes(junk), junk.size(), 1), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error().rfind("malformed message: ", 0), 0u) << last_error();
  ASSERT_EQ(poll(2), TAVRIN_STATUS_OK);
  auto failed = events_of(TAVRIN_EVENT_KIND_TRANSPORT_FAILED);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]->payload.transport_failed.transport, 3u);
  EXPECT_EQ(failed[0]->payload.transport_failed.protocol, TAVRIN_TRANSPORT_TCP);
  EXPECT_EQ(failed[0]->payload.transport_failed.error, 0u);
  EXPECT_EQ(failed[0]->detail.rfind("the stream carried something no message starts with: ", 0), 0u)
      << failed[0]->detail;
  // The application still holds the connection: the number stays known,
  // retired, until it reports the connection closed; the poll after that
  // forgets it.
  EXPECT_EQ(tavrin_stack_receive_stream(stack_, 3, bytes(junk), junk.size(), 3), TAVRIN_STATUS_WRONG_STATE);
  EXPECT_EQ(state_count("\ntransports: "), 2u);
  ASSERT_EQ(tavrin_stack_stream_closed(stack_, 3, 4), TAVRIN_STATUS_OK) << last_error();
  ASSERT_EQ(poll(5), TAVRIN_STATUS_OK);
  EXPECT_EQ(state_count("\ntransports: "), 1u);
  EXPECT_EQ(tavrin_stack_receive_stream(stack_, 3, bytes(junk), junk.size(), 6), TAVRIN_STATUS_INVALID_ARGUMENT);
}

TEST_F(Input, ClosesAndFailuresQueueOneEventEachAndThePollForgetsTheNumber) {
  for (uint32_t number : {4u, 5u}) {
    ASSERT_EQ(bind_tcp(stack_, number, 0), TAVRIN_STATUS_OK) << last_error();
  }
  ASSERT_EQ(tavrin_stack_stream_closed(stack_, 4, 1), TAVRIN_STATUS_OK) << last_error();
  std::string detail = "connection reset by peer";
  tavrin_transport_failure_t failure{};
  failure.size = sizeof failure;
  failure.transport = 5;
  failure.error = TAVRIN_TRANSPORT_ERROR_RESET;
  failure.detail = detail.data();
  failure.detail_len = detail.size();
  ASSERT_EQ(tavrin_stack_transport_failed_with(stack_, &failure, 1), TAVRIN_STATUS_OK) << last_error();
  ASSERT_EQ(poll(2), TAVRIN_STATUS_OK);
  auto failed = events_of(TAVRIN_EVENT_KIND_TRANSPORT_FAILED);
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0]->payload.transport_failed.transport, 4u);
  EXPECT_EQ(failed[0]->payload.transport_failed.error, TAVRIN_TRANSPORT_ERROR_CLOSED);
  EXPECT_EQ(failed[0]->detail, "");
  EXPECT_EQ(failed[1]->payload.transport_failed.transport, 5u);
  EXPECT_EQ(failed[1]->payload.transport_failed.error, TAVRIN_TRANSPORT_ERROR_RESET);
  EXPECT_EQ(failed[1]->detail, detail);

  // Forgotten by that poll: the numbers name nothing, and the state text
  // lists the main transport alone.
  std::string_view more = "OPTIONS";
  EXPECT_EQ(tavrin_stack_receive_stream(stack_, 5, bytes(more), more.size(), 3), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(),
            "transport 5 is not one this stack has; tavrin_stack_transport_bind is what adds one, and 0 is "
            "TAVRIN_TRANSPORT_MAIN, which every stack has from its creation");
  EXPECT_EQ(state_count("\ntransports: "), 1u);
  // Bound again, with its protocol named afresh, it takes input.
  ASSERT_EQ(tavrin_stack_transport_bind(stack_, 5, TAVRIN_TRANSPORT_TCP, "127.0.0.1:40003", 15, "127.0.0.1:5080", 14,
                                        4, nullptr),
            TAVRIN_STATUS_OK)
      << last_error();
  EXPECT_EQ(tavrin_stack_receive_stream(stack_, 5, bytes(more), more.size(), 5), TAVRIN_STATUS_OK) << last_error();
}

// The stack's recording writes down each input as the agent took it: the
// interface's errors 1 to 5 are the agent's failure kinds 0 to 4 in order,
// and 0 ("other") is its kind 5.
TEST_F(Input, EachTransportErrorReachesTheAgentAsItsKind) {
  struct Case {
    uint32_t error;
    uint8_t kind;
  };
  const std::vector<Case> cases = {{TAVRIN_TRANSPORT_ERROR_UNSPECIFIED, 5}, {TAVRIN_TRANSPORT_ERROR_REFUSED, 0},
                                   {TAVRIN_TRANSPORT_ERROR_RESET, 1},       {TAVRIN_TRANSPORT_ERROR_TIMED_OUT, 2},
                                   {TAVRIN_TRANSPORT_ERROR_UNANSWERED, 3},  {TAVRIN_TRANSPORT_ERROR_CLOSED, 4}};
  for (uint32_t number = 2; number < 2 + cases.size(); ++number) {
    ASSERT_EQ(bind_tcp(stack_, number, 0), TAVRIN_STATUS_OK) << last_error();
  }
  ASSERT_EQ(tavrin_stack_recording_start(stack_, nullptr, 0), TAVRIN_STATUS_OK) << last_error();
  for (uint32_t i = 0; i < cases.size(); ++i) {
    ASSERT_EQ(tavrin_stack_transport_failed(stack_, 2 + i, cases[i].error, 1), TAVRIN_STATUS_OK) << last_error();
  }
  size_t needed = 0;
  ASSERT_EQ(tavrin_stack_recording_stop(stack_, nullptr, 0, &needed), TAVRIN_STATUS_BUFFER_TOO_SMALL);
  std::string text(needed, '\0');
  ASSERT_EQ(tavrin_stack_recording_stop(stack_, text.data(), text.size(), nullptr), TAVRIN_STATUS_OK) << last_error();
  text.resize(needed - 1);
  auto read = diag::read_recording(text);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  std::vector<const diag::RecordingEntry*> failures;
  for (const diag::RecordingEntry& entry : read->entries) {
    if (entry.kind == diag::RecordingEntry::Kind::Failed) failures.push_back(&entry);
  }
  ASSERT_EQ(failures.size(), cases.size()) << text;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].error);
    EXPECT_EQ(failures[i]->transport, 2 + i);
    EXPECT_EQ(static_cast<uint8_t>(failures[i]->reason), cases[i].kind);
  }
  // The application's events carry the errors as it gave them.
  ASSERT_EQ(poll(2), TAVRIN_STATUS_OK);
  auto failed = events_of(TAVRIN_EVENT_KIND_TRANSPORT_FAILED);
  ASSERT_EQ(failed.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(failed[i]->payload.transport_failed.error, cases[i].error);
}

TEST_F(Input, AClosedNumberStaysRetiredUntilThePollAndBoundAgainStays) {
  for (uint32_t number : {4u, 5u}) {
    ASSERT_EQ(bind_tcp(stack_, number, 0), TAVRIN_STATUS_OK) << last_error();
    ASSERT_EQ(tavrin_stack_stream_closed(stack_, number, 1), TAVRIN_STATUS_OK) << last_error();
  }
  std::string_view more = "OPTIONS";
  EXPECT_EQ(tavrin_stack_receive_stream(stack_, 5, bytes(more), more.size(), 2), TAVRIN_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error(),
            "this stack's transport has been retired, and nothing arrives on it until tavrin_stack_transport_bind "
            "brings one back");
  // 4 is bound again (keeping its protocol) before the poll: the poll leaves it.
  ASSERT_EQ(tavrin_stack_transport_bind(stack_, 4, 0, "127.0.0.1:40003", 15, "127.0.0.1:5080", 14, 3, nullptr),
            TAVRIN_STATUS_OK)
      << last_error();
  ASSERT_EQ(poll(4), TAVRIN_STATUS_OK);
  EXPECT_EQ(events_of(TAVRIN_EVENT_KIND_TRANSPORT_FAILED).size(), 2u);
  EXPECT_EQ(state_count("\ntransports: "), 2u);
  EXPECT_EQ(tavrin_stack_receive_stream(stack_, 4, bytes(more), more.size(), 5), TAVRIN_STATUS_OK) << last_error();
  EXPECT_EQ(tavrin_stack_receive_stream(stack_, 5, bytes(more), more.size(), 5), TAVRIN_STATUS_INVALID_ARGUMENT);
}

TEST_F(Input, BindingChecksNumbersProtocolsAndFarEnds) {
  ASSERT_EQ(tavrin_stack_transport_bind(stack_, 2, TAVRIN_TRANSPORT_TCP, "127.0.0.1:40004", 15, "127.0.0.1:5080", 14,
                                        0, nullptr),
            TAVRIN_STATUS_OK);
  ASSERT_EQ(tavrin_stack_transport_bind(stack_, 6, TAVRIN_TRANSPORT_WSS, "127.0.0.1:40005", 15, "127.0.0.1:5081", 14,
                                        0, nullptr),
            TAVRIN_STATUS_OK);
  struct Case {
    const char* name;
    uint32_t transport;
    uint32_t protocol;
    const char* remote;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"new number without protocol", 7, 0, "127.0.0.1:5080",
       "transport 7 is not one this stack has yet, and opening one needs a protocol to speak"},
      {"protocol change", 2, TAVRIN_TRANSPORT_TLS, "127.0.0.1:5080",
       "transport 2 already speaks TCP, and this call named TLS; a transport does not change protocol underneath "
       "the timers it was opened with"},
      {"far end over UDP", 8, TAVRIN_TRANSPORT_UDP, "127.0.0.1:5080", "remote names one far end and UDP has many"},
      {"no such protocol", 8, 6, "127.0.0.1:5080", "6 is not a transport this library speaks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t out = 1234;
    EXPECT_EQ(tavrin_stack_transport_bind(stack_, c.transport, c.protocol, "127.0.0.1:40006", 15, c.remote,
                                          std::strlen(c.remote), 1, &out),
              TAVRIN_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), c.text);
    EXPECT_EQ(out, 1234u);
  }
  // A TLS reason needs a transport that speaks TLS; a detail is at most 1024 bytes.
  std::string detail(1025, 'd');
  tavrin_transport_failure_t failure{};
  failure.size = sizeof failure;
  failure.transport = 2;
  failure.tls = TAVRIN_TLS_FAILURE_UNTRUSTED;
  EXPECT_EQ(tavrin_stack_transport_failed_with(stack_, &failure, 2), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "transport 2 speaks TCP, and a TLS reason is for one that speaks TLS");
  failure.transport = 6;
  failure.detail = detail.data();
  failure.detail_len = 1025;
  EXPECT_EQ(tavrin_stack_transport_failed_with(stack_, &failure, 2), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(), "detail is 1025 bytes, and a transport failure's is at most 1024");
  failure.detail_len = 1024;
  EXPECT_EQ(tavrin_stack_transport_failed_with(stack_, &failure, 2), TAVRIN_STATUS_OK) << last_error();
  // An unknown number with nothing waiting for a stream is refused.
  EXPECT_EQ(tavrin_stack_transport_failed(stack_, 9, TAVRIN_TRANSPORT_ERROR_REFUSED, 2), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error().rfind("transport 9 is not one this stack has", 0), 0u);
  // Binding transport 0 again moves the default local address of datagrams.
  uint32_t bound = 99;
  ASSERT_EQ(tavrin_stack_transport_bind(stack_, 0, 0, "127.0.0.1:5090", 14, nullptr, 0, 3, &bound), TAVRIN_STATUS_OK)
      << last_error();
  EXPECT_EQ(bound, 0u);
}

TEST_F(Input, AFailureStructWithAZeroTailIsReadAndASetTailRefused) {
  ASSERT_EQ(tavrin_stack_transport_bind(stack_, 2, TAVRIN_TRANSPORT_TCP, "127.0.0.1:40004", 15, "127.0.0.1:5080", 14,
                                        0, nullptr),
            TAVRIN_STATUS_OK);
  std::vector<uint8_t> longer(48, 0);
  tavrin_transport_failure_t failure{};
  failure.size = longer.size();
  failure.transport = 2;
  failure.error = TAVRIN_TRANSPORT_ERROR_TIMED_OUT;
  std::memcpy(longer.data(), &failure, sizeof failure);
  longer[44] = 1;
  auto* record = reinterpret_cast<const tavrin_transport_failure_t*>(longer.data());
  EXPECT_EQ(tavrin_stack_transport_failed_with(stack_, record, 1), TAVRIN_STATUS_NOT_SUPPORTED);
  longer[44] = 0;
  EXPECT_EQ(tavrin_stack_transport_failed_with(stack_, record, 1), TAVRIN_STATUS_OK) << last_error();
}

// A REGISTER whose resend with credentials is too large for a datagram waits
// for a stream transport ("transport wanted"); the application reports that it
// could not open one, for a number it never bound, and the registration fails
// at once with 513 instead of waiting out the 10 s, and the "transport failed"
// it gets names no protocol.
TEST_F(Input, AFailedStreamEndsTheRequestsThatWaitedForIt) {
  tavrin_account_config_t config = account_config();
  // The first REGISTER stays within the datagram limit; the resend with
  // Authorization does not.
  tavrin_handle_t sizing = TAVRIN_HANDLE_NONE;
  ASSERT_EQ(tavrin_account_add(stack_, &config, &sizing), TAVRIN_STATUS_OK) << last_error();
  ASSERT_EQ(tavrin_account_register(stack_, sizing, 1), TAVRIN_STATUS_OK) << last_error();
  const size_t base = drain_transmits().at(0).bytes.size();
  ASSERT_EQ(tavrin_account_remove(stack_, sizing), TAVRIN_STATUS_OK) << last_error();
  std::string padding(1290 - base - std::string_view("X-Pad: \r\n").size(), 'p');
  tavrin_header_t pad{"X-Pad", 5, padding.data(), padding.size()};
  config.headers = &pad;
  config.headers_len = 1;
  tavrin_handle_t account = TAVRIN_HANDLE_NONE;
  ASSERT_EQ(tavrin_account_add(stack_, &config, &account), TAVRIN_STATUS_OK) << last_error();
  ASSERT_EQ(tavrin_account_register(stack_, account, 10), TAVRIN_STATUS_OK) << last_error();
  std::vector<OutgoingMessage> sent;
  for (OutgoingMessage& message : drain_transmits()) {
    if (message.bytes.find("X-Pad") != std::string::npos) sent.push_back(std::move(message));
  }
  ASSERT_EQ(sent.size(), 1u);
  const std::string& request = sent[0].bytes;
  auto field = [&](std::string_view name) {
    size_t at = request.find("\r\n" + std::string(name) + ": ");
    return request.substr(at + 2, request.find("\r\n", at + 2) - at);
  };
  std::string challenge = "SIP/2.0 401 Unauthorized\r\n" + field("Via") + field("From") + field("To").insert(
      field("To").size() - 2, ";tag=srv") + field("Call-ID") + field("CSeq") +
      "WWW-Authenticate: Digest realm=\"sip.test\", nonce=\"n1\", algorithm=MD5\r\nContent-Length: 0\r\n\r\n";
  ASSERT_EQ(receive(challenge, 20), TAVRIN_STATUS_OK) << last_error();
  ASSERT_EQ(poll(20), TAVRIN_STATUS_OK);
  ASSERT_EQ(events_of(TAVRIN_EVENT_KIND_TRANSPORT_WANTED).size(), 1u);
  for (const auto& out : drain_transmits()) EXPECT_EQ(out.bytes.find("Authorization"), std::string::npos);

  ASSERT_EQ(tavrin_stack_transport_failed(stack_, 9, TAVRIN_TRANSPORT_ERROR_REFUSED, 30), TAVRIN_STATUS_OK)
      << last_error();
  ASSERT_EQ(poll(30), TAVRIN_STATUS_OK);
  // The number was never bound: its "transport failed" names no protocol.
  auto reported = events_of(TAVRIN_EVENT_KIND_TRANSPORT_FAILED);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0]->payload.transport_failed.transport, 9u);
  EXPECT_EQ(reported[0]->payload.transport_failed.protocol, 0u);
  EXPECT_EQ(reported[0]->payload.transport_failed.error, TAVRIN_TRANSPORT_ERROR_REFUSED);
  bool failed = false;
  for (const DeliveredEvent* event : events_of(TAVRIN_EVENT_KIND_REGISTRATION_CHANGED)) {
    if (event->account == account && event->payload.registration.status_code == 513) failed = true;
  }
  EXPECT_TRUE(failed) << "the waiting REGISTER ends with 513 at once";
  uint32_t state = 0;
  ASSERT_EQ(tavrin_account_registration_state(stack_, account, &state), TAVRIN_STATUS_OK);
  EXPECT_EQ(state, TAVRIN_REGISTRATION_STATE_FAILED);
}

TEST_F(Input, InputOnADestroyedStackIsStale) {
  ASSERT_EQ(tavrin_stack_destroy(stack_), TAVRIN_STATUS_OK);
  EXPECT_EQ(receive(kOptions, 0), TAVRIN_STATUS_STALE_HANDLE);
  std::string_view read = "x";
  EXPECT_EQ(tavrin_stack_receive_stream(stack_, 0, bytes(read), 1, 0), TAVRIN_STATUS_STALE_HANDLE);
  stack_ = TAVRIN_HANDLE_NONE;
}

}  // namespace
}  // namespace tavrin::test
