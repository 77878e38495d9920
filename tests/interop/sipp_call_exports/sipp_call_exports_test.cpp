// Calls through the C interface alone against sipp (Debian package
// sip-tester) on loopback: the test owns the UDP socket and the clock, as an
// application does, carries the stack's datagrams to and from sipp, drives
// tavrin_stack_poll and acts on the events it delivers. sipp plays the far
// end from a scenario that checks what it receives, as the callee of a call
// the stack places and as the caller of one it rings and answers; its exit
// status is the verdict.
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

constexpr const char* kAnswer =
    "v=0\r\no=- 2 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 5000 RTP/AVP 0\r\n"
    "a=rtpmap:0 PCMU/8000\r\n";
constexpr const char* kOffer =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n"
    "a=rtpmap:0 PCMU/8000\r\n";

TEST(SippCallExports, PlacedCallIsAnsweredBySippAndHungUpWithReasons) {
  TAVRIN_REQUIRE_PROGRAM("sipp", "sip-tester");
  SocketApplication app;
  ASSERT_EQ(app.created(), TAVRIN_STATUS_OK) << last_error();
  tavrin_handle_t account = TAVRIN_HANDLE_NONE;
  ASSERT_EQ(app.add_account(&account), TAVRIN_STATUS_OK) << last_error();

  SippRun sipp(std::filesystem::path(TAVRIN_TEST_DATA_DIR) / "uas_answer.xml", {});
  const std::string far = sipp.address().to_string();
  const std::string target = "sip:bob@" + far;
  const tavrin_header_t trace{"X-Trace", 7, "7", 1};
  tavrin_call_config_t c{};
  c.size = sizeof c;
  c.target = target.c_str();
  c.target_len = target.size();
  c.sdp = reinterpret_cast<const uint8_t*>(kOffer);
  c.sdp_len = std::strlen(kOffer);
  c.destination = far.c_str();
  c.destination_len = far.size();
  c.headers = &trace;
  c.headers_len = 1;
  tavrin_handle_t call = TAVRIN_HANDLE_NONE;
  ASSERT_EQ(tavrin_call_place(app.stack(), account, &c, &call, app.now_ms()), TAVRIN_STATUS_OK) << last_error();

  bool hung_up = false;
  app.step_until([&] { return sipp.finished().has_value(); }, 25'000, [&](const SeenEvent& event) {
    if (event.kind != TAVRIN_EVENT_KIND_CALL_CONFIRMED || event.call != call || hung_up) return;
    uint32_t state = 0;
    EXPECT_EQ(tavrin_call_state(app.stack(), call, &state), TAVRIN_STATUS_OK) << last_error();
    EXPECT_EQ(state, TAVRIN_CALL_STATE_CONFIRMED);
    EXPECT_EQ(tavrin_call_hangup_for(app.stack(), call, 200, 16, "done", 4, app.now_ms()), TAVRIN_STATUS_OK)
        << last_error();
    hung_up = true;
  });
  if (HasFatalFailure()) return;
  // The 200 to the BYE may come in after sipp's exit.
  app.step_until([&] { return app.saw(TAVRIN_EVENT_KIND_CALL_ENDED, call); }, 200);
  ASSERT_TRUE(sipp.finished().has_value()) << sipp.transcript();
  EXPECT_EQ(*sipp.finished(), 0) << sipp.transcript();
  EXPECT_TRUE(app.saw(TAVRIN_EVENT_KIND_CALL_PROGRESS, call));
  EXPECT_TRUE(hung_up);
  EXPECT_TRUE(app.saw(TAVRIN_EVENT_KIND_CALL_ENDED, call));
}

TEST(SippCallExports, SippsCallIsRungAndAnswered) {
  TAVRIN_REQUIRE_PROGRAM("sipp", "sip-tester");
  SocketApplication app;
  ASSERT_EQ(app.created(), TAVRIN_STATUS_OK) << last_error();
  tavrin_handle_t account = TAVRIN_HANDLE_NONE;
  ASSERT_EQ(app.add_account(&account), TAVRIN_STATUS_OK) << last_error();

  SippRun sipp(std::filesystem::path(TAVRIN_TEST_DATA_DIR) / "uac_call.xml", {app.local(), "-s", "alice"});
  tavrin_handle_t call = TAVRIN_HANDLE_NONE;
  app.step_until([&] { return sipp.finished().has_value(); }, 25'000, [&](const SeenEvent& event) {
    if (event.kind != TAVRIN_EVENT_KIND_INCOMING_CALL) return;
    EXPECT_EQ(call, TAVRIN_HANDLE_NONE);
    EXPECT_EQ(event.account, account);
    call = event.call;
    uint32_t state = 0;
    EXPECT_EQ(tavrin_call_state(app.stack(), call, &state), TAVRIN_STATUS_OK) << last_error();
    EXPECT_EQ(state, TAVRIN_CALL_STATE_INCOMING);
    EXPECT_EQ(tavrin_call_ring(app.stack(), call, nullptr, 0, app.now_ms()), TAVRIN_STATUS_OK) << last_error();
    EXPECT_EQ(tavrin_call_answer(app.stack(), call, reinterpret_cast<const uint8_t*>(kAnswer),
                                 std::strlen(kAnswer), app.now_ms()),
              TAVRIN_STATUS_OK)
        << last_error();
  });
  if (HasFatalFailure()) return;
  app.step_until([&] { return app.saw(TAVRIN_EVENT_KIND_CALL_ENDED, call); }, 200);
  ASSERT_TRUE(sipp.finished().has_value()) << sipp.transcript();
  EXPECT_EQ(*sipp.finished(), 0) << sipp.transcript();
  EXPECT_TRUE(app.saw(TAVRIN_EVENT_KIND_CALL_CONFIRMED, call));
  EXPECT_TRUE(app.saw(TAVRIN_EVENT_KIND_CALL_ENDED, call));
}

}  // namespace
}  // namespace tavrin::test
