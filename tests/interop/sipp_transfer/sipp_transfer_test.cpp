// Redirections and referrals through the C interface alone against sipp
// (Debian package sip-tester) on loopback, the test owning the socket and
// the clock as an application does: a call placed with follow_redirects to
// a sipp callee that answers 302 with two Contacts goes on to the one with
// the higher q, which answers; and a sipp referrer's REFER outside any
// dialog reaches the application as a referral, which is not a call, is
// accepted through its handle, and places the call it names to a second
// sipp with the REFER's Referred-By, while the referrer hears the progress
// in NOTIFYs up to the 200. Each sipp's exit status is its verdict.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "support/socket_application.hpp"
#include "support/peer_programs.hpp"
#include "support/sipp_run.hpp"
#include "tavrin.h"

namespace tavrin::test {
namespace {

constexpr const char* kOffer =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n"
    "a=rtpmap:0 PCMU/8000\r\n";

std::filesystem::path scenario(const char* name) { return std::filesystem::path(TAVRIN_TEST_DATA_DIR) / name; }

TEST(SippTransfer, ARedirectionGoesToThePreferredContact) {
  TAVRIN_REQUIRE_PROGRAM("sipp", "sip-tester");
  SocketApplication app;
  ASSERT_EQ(app.created(), TAVRIN_STATUS_OK) << last_error();
  tavrin_handle_t account = TAVRIN_HANDLE_NONE;
  ASSERT_EQ(app.add_account(&account), TAVRIN_STATUS_OK) << last_error();

  SippRun sipp(scenario("uas_redirect.xml"), {});
  const std::string far = sipp.address().to_string();
  const std::string target = "sip:bob@" + far;
  tavrin_call_config_t c{};
  c.size = sizeof c;
  c.target = target.c_str();
  c.target_len = target.size();
  c.sdp = reinterpret_cast<const uint8_t*>(kOffer);
  c.sdp_len = std::strlen(kOffer);
  c.destination = far.c_str();
  c.destination_len = far.size();
  c.follow_redirects = 1;
  tavrin_handle_t call = TAVRIN_HANDLE_NONE;
  ASSERT_EQ(tavrin_call_place(app.stack(), account, &c, &call, app.now_ms()), TAVRIN_STATUS_OK)
      << last_error();

  bool hung_up = false;
  app.step_until([&] { return sipp.finished().has_value(); }, 25'000, [&](const SeenEvent& event) {
    if (event.kind != TAVRIN_EVENT_KIND_CALL_CONFIRMED || event.call != call || hung_up) return;
    EXPECT_EQ(tavrin_call_hangup(app.stack(), call, app.now_ms()), TAVRIN_STATUS_OK) << last_error();
    hung_up = true;
  });
  if (HasFatalFailure()) return;
  app.step_until([&] { return app.saw(TAVRIN_EVENT_KIND_CALL_ENDED, call); }, 200);
  ASSERT_TRUE(sipp.finished().has_value()) << sipp.transcript();
  EXPECT_EQ(*sipp.finished(), 0) << sipp.transcript();
  EXPECT_TRUE(hung_up) << "the call to the preferred contact was answered under the handle it was placed with";
  EXPECT_TRUE(app.saw(TAVRIN_EVENT_KIND_CALL_ENDED, call));
}

TEST(SippTransfer, AReferralIsAcceptedThroughItsHandle) {
  TAVRIN_REQUIRE_PROGRAM("sipp", "sip-tester");
  SocketApplication app(true);
  ASSERT_EQ(app.created(), TAVRIN_STATUS_OK) << last_error();
  tavrin_handle_t account = TAVRIN_HANDLE_NONE;
  ASSERT_EQ(app.add_account(&account), TAVRIN_STATUS_OK) << last_error();

  SippRun carol(scenario("uas_referred.xml"), {});
  const std::string carol_address = carol.address().to_string();
  const std::string target = "sip:carol@" + carol_address;
  SippRun bob(scenario("uac_refer.xml"), {app.local(), "-key", "target", target});

  tavrin_handle_t referral = TAVRIN_HANDLE_NONE, placed = TAVRIN_HANDLE_NONE;
  uint32_t state_status = 0, state = 12345;
  app.step_until([&] { return bob.finished() && carol.finished(); }, 25'000, [&](const SeenEvent& event) {
    if (event.kind == TAVRIN_EVENT_KIND_REFERRAL && referral == TAVRIN_HANDLE_NONE) {
      referral = event.call;
      EXPECT_EQ(event.account, account);
      EXPECT_NE(event.message.find("\r\nRefer-To: <" + target + ">\r\n"), std::string::npos) << event.message;
      state_status = tavrin_call_state(app.stack(), referral, &state);
      tavrin_call_config_t c{};
      c.size = sizeof c;
      c.sdp = reinterpret_cast<const uint8_t*>(kOffer);
      c.sdp_len = std::strlen(kOffer);
      c.destination = carol_address.c_str();
      c.destination_len = carol_address.size();
      EXPECT_EQ(tavrin_call_accept_transfer(app.stack(), referral, &c, &placed, app.now_ms()), TAVRIN_STATUS_OK)
          << last_error();
    } else if (event.kind == TAVRIN_EVENT_KIND_CALL_CONFIRMED && event.call == placed) {
      EXPECT_EQ(tavrin_call_hangup(app.stack(), placed, app.now_ms()), TAVRIN_STATUS_OK)
          << last_error();
    }
  });
  if (HasFatalFailure()) return;
  app.step_until([&] { return app.saw(TAVRIN_EVENT_KIND_CALL_ENDED, placed); }, 200);
  ASSERT_TRUE(bob.finished().has_value()) << bob.transcript();
  ASSERT_TRUE(carol.finished().has_value()) << carol.transcript();
  EXPECT_EQ(*bob.finished(), 0) << bob.transcript();
  EXPECT_EQ(*carol.finished(), 0) << carol.transcript();
  ASSERT_NE(referral, TAVRIN_HANDLE_NONE);
  EXPECT_EQ(state_status, TAVRIN_STATUS_WRONG_STATE) << "a referral has no call state";
  EXPECT_EQ(state, 12345u);
  EXPECT_NE(placed, TAVRIN_HANDLE_NONE);
  EXPECT_TRUE(app.saw(TAVRIN_EVENT_KIND_CALL_ENDED, placed));
  EXPECT_EQ(tavrin_call_state(app.stack(), referral, &state), TAVRIN_STATUS_STALE_HANDLE) << "taken, so gone";
}

}  // namespace
}  // namespace tavrin::test
