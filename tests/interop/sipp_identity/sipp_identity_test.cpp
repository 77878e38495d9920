// The caller identity views of a call sipp (Debian package sip-tester)
// places over loopback UDP, through tavrin.h alone: sipp's INVITE carries
// two P-Asserted-Identity fields, a Remote-Party-ID, two Diversion fields
// (one without a reason), two History-Info entries and two Alert-Info
// values (data/uac_identity.xml); the account trusts 127.0.0.1, so the
// assertions are read. From inside the "incoming call" event the test reads
// every kind, then refuses the call with 486, which sipp expects and
// acknowledges; sipp's exit status is the far end's verdict.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/peer_programs.hpp"
#include "support/sipp_run.hpp"
#include "support/socket_application.hpp"
#include "tavrin.h"

namespace tavrin::test {
namespace {

// Every text of one kind: the count, then each index into a buffer the
// length asked for first.
std::vector<std::string> texts_of(tavrin_handle_t stack, tavrin_handle_t call, uint32_t kind) {
  uint64_t count = 0;
  EXPECT_EQ(tavrin_call_identity_count(stack, call, kind, &count), TAVRIN_STATUS_OK) << last_error();
  std::vector<std::string> out;
  for (uint64_t i = 0; i < count && i < 16; ++i) {
    size_t needed = 0;
    EXPECT_EQ(tavrin_call_identity_text(stack, call, i, kind, nullptr, 0, &needed), TAVRIN_STATUS_BUFFER_TOO_SMALL);
    std::string text(needed, 'x');
    EXPECT_EQ(tavrin_call_identity_text(stack, call, i, kind, text.data(), text.size(), nullptr), TAVRIN_STATUS_OK)
        << last_error();
    EXPECT_EQ(text.back(), '\0');
    text.pop_back();
    out.push_back(text);
  }
  return out;
}

TEST(SippIdentity, EveryIdentityTextOfSippsInviteReads) {
  TAVRIN_REQUIRE_PROGRAM("sipp", "sip-tester");
  SocketApplication app;
  ASSERT_EQ(app.created(), TAVRIN_STATUS_OK) << last_error();
  tavrin_handle_t account = TAVRIN_HANDLE_NONE;
  ASSERT_EQ(app.add_account(&account, "127.0.0.1"), TAVRIN_STATUS_OK) << last_error();

  SippRun sipp(std::filesystem::path(TAVRIN_TEST_DATA_DIR) / "uac_identity.xml", {app.local(), "-s", "alice"});
  const std::string sipp_host = sipp.address().ip.to_string();
  struct Case {
    uint32_t kind;
    const char* name;
    std::vector<std::string> texts;
  };
  const std::vector<Case> cases = {
      {TAVRIN_IDENTITY_TEXT_ASSERTED_URI, "asserted uri", {"sip:sipp@" + sipp_host, "tel:+15550001111"}},
      {TAVRIN_IDENTITY_TEXT_ASSERTED_DISPLAY, "asserted display", {"Sipp Asserted", ""}},
      {TAVRIN_IDENTITY_TEXT_REMOTE_PARTY_URI, "remote party uri", {"sip:party@" + sipp_host}},
      {TAVRIN_IDENTITY_TEXT_REMOTE_PARTY_DISPLAY, "remote party display", {"Sipp Party"}},
      {TAVRIN_IDENTITY_TEXT_DIVERSION_URI, "diversion uri", {"sip:reception@example.net", "sip:pbx@example.net"}},
      {TAVRIN_IDENTITY_TEXT_DIVERSION_DISPLAY, "diversion display", {"Reception", ""}},
      {TAVRIN_IDENTITY_TEXT_DIVERSION_REASON, "diversion reason", {"unconditional", ""}},
      {TAVRIN_IDENTITY_TEXT_HISTORY_URI, "history uri", {"sip:reception@example.net", "sip:alice@" + app.local()}},
      {TAVRIN_IDENTITY_TEXT_HISTORY_INDEX, "history index", {"1", "1.1"}},
      {TAVRIN_IDENTITY_TEXT_ALERT_INFO, "alert info", {"urn:alert:source:external", "http://" + sipp_host + "/ring.wav"}},
      {TAVRIN_IDENTITY_TEXT_ALERT_NAME, "alert name", {"alert-external"}},
      {TAVRIN_IDENTITY_TEXT_VERIFICATION_ORIG, "orig", {}},
      {TAVRIN_IDENTITY_TEXT_VERIFICATION_ORIGID, "origid", {}},
      {TAVRIN_IDENTITY_TEXT_VERIFICATION_CERTIFICATE_URL, "certificate url", {}},
      {TAVRIN_IDENTITY_TEXT_VERIFICATION_DETAIL, "detail", {}},
  };

  tavrin_handle_t call = TAVRIN_HANDLE_NONE;
  app.step_until([&] { return sipp.finished().has_value(); }, 25'000, [&](const SeenEvent& event) {
    if (event.kind != TAVRIN_EVENT_KIND_INCOMING_CALL) return;
    EXPECT_EQ(call, TAVRIN_HANDLE_NONE);
    EXPECT_EQ(event.account, account);
    call = event.call;
    for (const Case& one : cases) {
      SCOPED_TRACE(one.name);
      EXPECT_EQ(texts_of(app.stack(), call, one.kind), one.texts);
    }
    // Index 0 of a kind with no entries.
    char buffer[8];
    EXPECT_EQ(tavrin_call_identity_text(app.stack(), call, 0, TAVRIN_IDENTITY_TEXT_VERIFICATION_ORIG, buffer,
                                        sizeof buffer, nullptr),
              TAVRIN_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "index 0 is past the 0 entries there are");
    EXPECT_EQ(tavrin_call_reject(app.stack(), call, 486, app.now_ms()), TAVRIN_STATUS_OK) << last_error();
  });
  if (HasFatalFailure()) return;
  ASSERT_TRUE(sipp.finished().has_value()) << sipp.transcript();
  EXPECT_EQ(*sipp.finished(), 0) << sipp.transcript();
  EXPECT_NE(call, TAVRIN_HANDLE_NONE);
  EXPECT_TRUE(app.saw(TAVRIN_EVENT_KIND_CALL_ENDED, call));
}

}  // namespace
}  // namespace tavrin::test
