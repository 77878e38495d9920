// The far end's session changes on a call whose descriptions the
// application writes, through the C interface alone against sipp (Debian
// package sip-tester) on loopback. sipp calls, the application answers with
// its description, and sipp then offers four changes inside the dialog: a
// re-INVITE, an UPDATE, an UPDATE and a re-INVITE, each with its own port
// and a new codec list (an offer that only moves ports describes the same
// session and the stack answers it itself). Each must reach the application
// as "session offered" carrying that offer; the application accepts the
// first (PCMA, port 5002) and third (PCMU, port 5004) with descriptions of
// its own and refuses the second with 488 and the fourth with 606. The third
// repeats the refused second: had the refusal taken that offer in, the stack
// would answer the third itself as the session in force. sipp's scenario checks the answers, the 488's Warning and the ACK of
// the refused re-INVITE; its exit status is the verdict.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "support/peer_programs.hpp"
#include "support/sipp_run.hpp"
#include "support/socket_application.hpp"
#include "tavrin.h"

namespace tavrin::test {
namespace {

std::string description(int version, int port, const char* format) {
  return "v=0\r\no=- 2 " + std::to_string(version) + " IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n" +
         "m=audio " + std::to_string(port) + " RTP/AVP " + format + "\r\n";
}

// What the application does with each offer sipp sends, in order.
struct OfferStep {
  const char* method;  // the request that carried it
  const char* offer;   // a line only this offer has
  uint32_t refusal;    // 0: accepted with version `answer_version` of this end's description
  int answer_version;
  int answer_port;
  const char* answer_format;
};

constexpr OfferStep kSteps[] = {
    {"INVITE", "m=audio 6002 RTP/AVP 8 0\r\n", 0, 2, 5002, "8\r\na=rtpmap:8 PCMA/8000"},
    {"UPDATE", "m=audio 6003 RTP/AVP 0\r\n", 488, 0, 0, nullptr},
    {"UPDATE", "m=audio 6004 RTP/AVP 0\r\n", 0, 3, 5004, "0\r\na=rtpmap:0 PCMU/8000"},
    {"INVITE", "m=audio 6005 RTP/AVP 8\r\n", 606, 0, 0, nullptr},
};

TEST(SippSessionChange, ReinviteAndUpdateOffersAreAcceptedAndRefusedByTheApplication) {
  TAVRIN_REQUIRE_PROGRAM("sipp", "sip-tester");
  SocketApplication app;
  ASSERT_EQ(app.created(), TAVRIN_STATUS_OK) << last_error();
  tavrin_handle_t account = TAVRIN_HANDLE_NONE;
  ASSERT_EQ(app.add_account(&account), TAVRIN_STATUS_OK) << last_error();

  SippRun sipp(std::filesystem::path(TAVRIN_TEST_DATA_DIR) / "uac_session_changes.xml",
               {app.local(), "-s", "alice"});
  tavrin_handle_t call = TAVRIN_HANDLE_NONE;
  size_t offers = 0;
  app.step_until([&] { return sipp.finished().has_value(); }, 25'000, [&](const SeenEvent& event) {
    if (event.kind == TAVRIN_EVENT_KIND_INCOMING_CALL) {
      EXPECT_EQ(call, TAVRIN_HANDLE_NONE);
      call = event.call;
      const std::string answer = description(1, 5000, "0\r\na=rtpmap:0 PCMU/8000");
      EXPECT_EQ(tavrin_call_answer(app.stack(), call, reinterpret_cast<const uint8_t*>(answer.data()),
                                   answer.size(), app.now_ms()),
                TAVRIN_STATUS_OK)
          << last_error();
      return;
    }
    if (event.kind != TAVRIN_EVENT_KIND_SESSION_OFFERED) return;
    ASSERT_LT(offers, std::size(kSteps)) << event.message;
    const OfferStep& step = kSteps[offers++];
    SCOPED_TRACE(step.offer);
    EXPECT_EQ(event.call, call);
    EXPECT_EQ(event.message.rfind(step.method, 0), 0u) << event.message;
    EXPECT_NE(event.message.find(step.offer), std::string::npos) << event.message;
    if (step.refusal != 0) {
      EXPECT_EQ(tavrin_call_reject_session(app.stack(), call, step.refusal, app.now_ms()), TAVRIN_STATUS_OK)
          << last_error();
      return;
    }
    const std::string answer = description(step.answer_version, step.answer_port, step.answer_format);
    EXPECT_EQ(tavrin_call_accept_session(app.stack(), call, reinterpret_cast<const uint8_t*>(answer.data()),
                                         answer.size(), app.now_ms()),
              TAVRIN_STATUS_OK)
        << last_error();
  });
  if (HasFatalFailure()) return;
  app.step_until([&] { return app.saw(TAVRIN_EVENT_KIND_CALL_ENDED, call); }, 200);
  ASSERT_TRUE(sipp.finished().has_value()) << sipp.transcript();
  EXPECT_EQ(*sipp.finished(), 0) << sipp.transcript();
  EXPECT_EQ(offers, std::size(kSteps));
  EXPECT_TRUE(app.saw(TAVRIN_EVENT_KIND_CALL_CONFIRMED, call));
  EXPECT_TRUE(app.saw(TAVRIN_EVENT_KIND_CALL_ENDED, call));
}

}  // namespace
}  // namespace tavrin::test
