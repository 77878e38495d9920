// The engine's log lines: which line each event makes at which level, the
// exact texts, and the decision pass writing each decision once.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "diag/diagnostic_store.hpp"
#include "diag/logger.hpp"
#include "engine/engine.hpp"
#include "engine/engine_log.hpp"
#include "support/engine_doubles.hpp"

namespace tavrin::engine {
namespace {

namespace ae = ua::agent_events;
namespace me = media_events;

// Checks the log text that engine events and diagnostic decisions produce, and the level from
// which a line shows. CapturedLog collects what reaches a real logger's sink; line_cases pairs a
// log call with the line it must give, and the first test runs those pairs at four levels. The
// decision tests build events with sent, record them in a DiagnosticStore and run the pass several
// times over one set of cursors, because what a pass skips depends on them. The last test drives a
// whole Engine until it runs dry.
const util::Instant kNow = util::Instant::from_offset(util::Duration::from_secs(5));

// A logger at `level` whose records land in `lines` as "target level text".
struct CapturedLog {
  // The sink lambda holds this, so a CapturedLog has to stay where it was built: a copy would
  // share the logger, yet its records would still land in the first object's lines.
  explicit CapturedLog(uint8_t level) : logger(diag::Logger::create(std::array<uint8_t, 32>{})) {
    logger->set_sink(std::make_shared<const diag::LogSinkFunction>([this](const diag::LogRecord& record) {
      lines.push_back(std::string(diag::log_target_text(record.target)) + " " + std::to_string(record.level) + " " +
                      record.message);
    }),
                     level);
  }
  // Flushes first, so that records the logger may still hold are in lines before they are handed
  // over. The exchange leaves lines empty, so a second call returns just what was written since
  // the first, which the decision test counts on.
  std::vector<std::string> take() {
    logger->flush();
    return std::exchange(lines, {});
  }
  std::shared_ptr<diag::Logger> logger;
  std::vector<std::string> lines;
};

struct LineCase {
  std::function<void(diag::Logger&)> write;
  std::string line;  // "target level text"
};

std::vector<LineCase> line_cases() {
  using F = ua::RegistrationFailure;
  auto agent = [](ua::AgentEvent event) {
    return [event = std::move(event)](diag::Logger& logger) { log_agent_event(logger, event, kNow); };
  };
  auto media = [](uint32_t call, MediaEvent event) {
    return [call, event = std::move(event)](diag::Logger& logger) { log_media_event(logger, call, event, kNow); };
  };
  StreamStatistics figures;
  figures.codec = media::CodecKind::L16_16000;
  figures.packets_sent = 500;
  figures.quality.received = 480;
  figures.quality.lost = 20;
  ua::CallerVerification refused;
  refused.outcome = ua::VerificationOutcome::Invalid;
  refused.failure = ua::VerificationFailure::BadSignature;
  refused.detail = "the PASSporT signature does not verify";
  refused.attestation = ua::Attestation::B;
  refused.refused = true;
  refused.response = 438;
  ua::CallerVerification valid;
  valid.outcome = ua::VerificationOutcome::Valid;
  valid.attestation = ua::Attestation::A;
  // The lambda that uses this copies it and passes the address of its own copy, since a pointer to
  // this local would dangle once the cases are returned. A null pointer in its place selects the
  // level 3 line.
  const std::string rekey_error = "no such call";
  // A delay of 32500 ms reads as 32 s, in whole seconds, and no delay reads as not retrying. The
  // level 4 signalling lines carry just the variant's name, without the number in the event.
  return {
      {agent(ae::RegistrationFailed{7, F::BadCredentials, sip::StatusCode{403}, std::nullopt, std::nullopt}),
       "registration 2 account 7: registration failed, BadCredentials, status 403, not retrying"},
      {agent(ae::RegistrationFailed{7, F::Unreachable, std::nullopt, util::Duration::from_millis(32500), std::nullopt}),
       "registration 2 account 7: registration failed, Unreachable, retrying in 32 s"},
      {agent(ae::CallerVerified{4, 1, refused, sip::RawMessage::parse_owned("OPTIONS sip:a@b SIP/2.0\r\n\r\n").value()}),
       "identity 2 call 4: caller Invalid, attestation B, the PASSporT signature does not verify, refused 438"},
      {media(9, me::Stalled{util::Duration::from_secs(2)}), "media 2 call 9: inbound audio stopped arriving"},
      {[](diag::Logger& logger) { log_sdes_in_clear(logger, 3, kNow); },
       "media 2 call 3: its SDES keys travel in signalling that is not encrypted, readable on every hop that carries "
       "it (RFC 4568 8.3)"},
      {[](diag::Logger& logger) { log_recording_sdes_in_clear(logger, 11, 3, kNow); },
       "media 2 recording 11 of call 3: its SDES keys travel in signalling that is not encrypted, readable on every "
       "hop that carries it (RFC 4568 8.3)"},
      {[rekey_error](diag::Logger& logger) { log_fork_rekey(logger, &rekey_error, 3, kNow); },
       "media 2 call 3: its INVITE forked, and the re-offer with a key of its own did not go: no such call"},
      {agent(ae::Unregistered{7}), "registration 3 account 7: unregistered"},
      {agent(ae::CallConfirmed{17, std::nullopt, false}), "call 3 call 17: confirmed"},
      {agent(ae::CallEnded{17, ua::CallEndReason::Refused, sip::StatusCode{486}, std::nullopt, std::nullopt, {}}),
       "call 3 call 17: ended, Refused, status 486"},
      {agent(ae::CallEnded{17, ua::CallEndReason::LocalHangup, std::nullopt, std::nullopt, std::nullopt, {}}),
       "call 3 call 17: ended, LocalHangup"},
      {agent(ae::CallerVerified{4, std::nullopt, valid, sip::RawMessage::parse_owned("OPTIONS sip:a@b SIP/2.0\r\n\r\n").value()}),
       "identity 3 call 4: caller Valid, attestation A"},
      {media(9, me::Started{media::CodecKind::Opus, MediaDirection::SendRecv}), "media 3 call 9: media started"},
      {media(9, me::Resumed{util::Duration::from_secs(2)}), "media 3 call 9: inbound audio resumed"},
      {media(9, me::Ended{figures}), "media 3 call 9: media ended, L16/16000, sent 500, received 480, lost 20"},
      {[](diag::Logger& logger) { log_fork_rekey(logger, nullptr, 3, kNow); },
       "media 3 call 3: its INVITE forked; offering the branch that answered a key of its own (RFC 4568 7.3)"},
      {agent(ae::Refreshing{7}), "signalling 4 Refreshing"},
      {agent(ae::FlowFailed{2}), "signalling 4 FlowFailed"},
      {media(9, me::PathChosen{}), "media 4 call 9: PathChosen"},
  };
}

TEST(EngineLog, EachLineAppearsFromItsLevelUpWithItsExactText) {
  // No case has a level 1 line, so the first round proves that a logger at level 1 stays silent
  // for all of them.
  for (uint8_t level : {1, 2, 3, 4}) {
    for (const LineCase& c : line_cases()) {
      CapturedLog log(level);
      c.write(*log.logger);
      // Reads the level from the expected text: in "media 2 call 9" the first space is at index 5,
      // so the character at 6, '2', gives 2. This needs a target without spaces and a level of one
      // digit.
      uint8_t line_level = static_cast<uint8_t>(c.line[c.line.find(' ') + 1] - '0');
      std::vector<std::string> expected;
      if (line_level <= level) expected.push_back(c.line);
      EXPECT_EQ(log.take(), expected) << "at level " << int(level) << ": " << c.line;
    }
  }
}

TEST(EngineLog, IncomingCallNamesItsAccountWhenItMatchedOne) {
  auto invite = sip::RawMessage::parse_owned("INVITE sip:a@b SIP/2.0\r\n\r\n").value();
  CapturedLog log(3);
  log_agent_event(*log.logger, ae::IncomingCall{5, 2, invite, nullptr}, kNow);
  log_agent_event(*log.logger, ae::IncomingCall{6, std::nullopt, invite, nullptr}, kNow);
  EXPECT_EQ(log.take(), (std::vector<std::string>{"call 3 call 5: incoming on account 2", "call 3 call 6: incoming"}));
}

TEST(EngineLog, DigitsOnlyKeepsAsciiDigits) {
  // The two bytes above 0x7f are not ASCII and are dropped with the letters, the colon and the
  // spaces, which leaves 1, 7 and 9.
  EXPECT_EQ(digits_only("call 17:\xd9\xa3 x9"), "179");
  EXPECT_EQ(digits_only(""), "");
}

// The byte count is what tells one decision from another in these tests, as it shows up in the
// line.
diag::DiagnosticEvent sent(uint64_t bytes) {
  auto event = diag::DiagnosticEvent::of(diag::DecisionReason::RequestSent);
  event.message = diag::MessagePart{diag::Direction::Out, "INVITE", std::nullopt, bytes};
  event.protocol = sip::TransportProtocol::Tcp;
  return event;
}

TEST(EngineLog, DecisionLinesNameRecordMessageTransportAndSize) {
  auto event = sent(812);
  EXPECT_EQ(decision_line(event, nullptr), "request.sent endpoint out INVITE 812 bytes TCP");
  // Empty parts leave no gap: the method is empty and no transport is set, so the line goes from
  // "in" straight to 200 and has no transport word.
  auto refused = diag::DiagnosticEvent::of(diag::DecisionReason::TransportRefusedSize);
  refused.message = diag::MessagePart{diag::Direction::In, "", 200, 90};
  refused.size = diag::SizeCheck{1500, 1300};
  std::string call_id = "abc@host";
  EXPECT_EQ(decision_line(refused, &call_id), "transport.refused.size call-id abc@host in 200 90 bytes size 1500 limit 1300");
}

TEST(EngineLog, TheDecisionPassWritesEachDecisionOnceAndAgainAfterTheLevelDropped) {
  CapturedLog log(4);
  // The 2 is how many decisions a record holds. The endpoint and c1 have separate records, so the
  // endpoint's one decision outlives the later ones for c1.
  diag::DiagnosticStore store(4, 2);
  DecisionCursors cursors;
  store.record_decision(kNow, std::nullopt, sent(1));
  store.record_decision(kNow, "c1", sent(2));
  log_new_decisions(*log.logger, store, cursors, kNow);
  EXPECT_EQ(log.take().size(), 2u);
  log_new_decisions(*log.logger, store, cursors, kNow);
  EXPECT_TRUE(log.take().empty()) << "nothing new";

  // Three more in a record of two: only the two it still holds are written.
  for (uint64_t bytes : {3, 4, 5}) store.record_decision(kNow, "c1", sent(bytes));
  log_new_decisions(*log.logger, store, cursors, kNow);
  auto lines = log.take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("4 bytes"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("5 bytes"), std::string::npos) << lines[1];

  // Decisions are written at level 4, so at 3 the pass writes none and empties the cursors, which
  // makes the next pass at level 4 start again from the oldest decision held.
  log.logger->set_sink(nullptr, 3);
  log_new_decisions(*log.logger, store, cursors, kNow);
  EXPECT_TRUE(cursors.empty());
  log.logger->set_sink(std::make_shared<const diag::LogSinkFunction>(
                           [&](const diag::LogRecord& record) { log.lines.push_back(record.message); }),
                       4);
  log_new_decisions(*log.logger, store, cursors, kNow);
  // One from the endpoint's record and two, of 4 and 5 bytes, from c1.
  EXPECT_EQ(log.take().size(), 3u) << "every decision the records still hold, once";
}

TEST(EngineLog, ThePumpWritesEventLinesAndTheDecisionPassWhenDry) {
  CapturedLog log(4);
  Engine engine;
  engine.set_logger(log.logger);
  test::QueueAgent agent;
  agent.store.record_decision(kNow, std::nullopt, sent(9));
  agent.events.push_back(ae::CallConfirmed{17, std::nullopt, false});
  engine.queue_media_event(17, me::Started{media::CodecKind::Pcma, MediaDirection::SendRecv});
  // The events themselves are discarded; monostate marks a dry pump, and the decision recorded
  // first is written last because its pass waits for that.
  while (!std::holds_alternative<std::monostate>(engine.next_event(agent, kNow))) {
  }
  EXPECT_EQ(log.take(), (std::vector<std::string>{"media 3 call 17: media started", "call 3 call 17: confirmed",
                                                  "decision 4 request.sent endpoint out INVITE 9 bytes TCP"}));
}

}  // namespace
}  // namespace tavrin::engine
