// tavrin_account_publish_presence and tavrin_account_unpublish_presence:
// the record's size rule before the stack, its members once the account is
// known, the document the PUBLISH carries, the "presence changed" events of
// the publication, and the removal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stack_fixture.hpp"

namespace tavrin::test {
namespace {

using AccountPresence = StackFixture;

std::string field(const std::string& message, std::string_view name) {
  size_t at = message.find("\r\n" + std::string(name) + ": ");
  if (at == std::string::npos) return "<none>";
  size_t start = at + 4 + name.size();
  return message.substr(start, message.find("\r\n", start) - start);
}

// A 200 to a PUBLISH with the entity tag and Expires 3600.
std::string accept(const std::string& request, std::string_view etag) {
  return "SIP/2.0 200 OK\r\nVia: " + field(request, "Via") + "\r\nFrom: " + field(request, "From") +
         "\r\nTo: " + field(request, "To") + ";tag=es1\r\nCall-ID: " + field(request, "Call-ID") +
         "\r\nCSeq: " + field(request, "CSeq") + "\r\nSIP-ETag: " + std::string(etag) +
         "\r\nExpires: 3600\r\nContent-Length: 0\r\n\r\n";
}

tavrin_presence_t presence(uint32_t basic, uint32_t activity, std::string_view note = {}) {
  tavrin_presence_t p{};
  p.size = sizeof p;
  p.basic = basic;
  p.activity = activity;
  p.note = note.data();
  p.note_len = note.size();
  return p;
}

TEST_F(AccountPresence, RecordCheckedBeforeTheStackAndMembersAfterTheAccount) {
  tavrin_account_config_t c = account_config();
  tavrin_handle_t account = TAVRIN_HANDLE_NONE;
  ASSERT_EQ(tavrin_account_add(stack_, &c, &account), TAVRIN_STATUS_OK) << last_error();
  struct Wide {
    tavrin_presence_t known;
    uint64_t unknown;
  };
  Wide wide{presence(TAVRIN_BASIC_OPEN, 0), 1};
  wide.known.size = sizeof wide;
  tavrin_presence_t short_one = presence(TAVRIN_BASIC_OPEN, 0);
  short_one.size = 16;
  struct Case {
    const char* name;
    const tavrin_presence_t* record;
    uint32_t status;
    const char* text;
  };
  const Case before[] = {
      {"null", nullptr, TAVRIN_STATUS_INVALID_ARGUMENT, "tavrin_presence is null"},
      {"too short", &short_one, TAVRIN_STATUS_UNSUPPORTED_VERSION,
       "tavrin_presence says it is 16 bytes and this build needs at least 32"},
      {"unknown tail set", &wide.known, TAVRIN_STATUS_NOT_SUPPORTED,
       "tavrin_presence carries 8 bytes this build does not know, and they are not zero, so something was set that "
       "nothing here reads"},
  };
  for (const Case& k : before) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(tavrin_account_publish_presence(TAVRIN_HANDLE_NONE, account, k.record, 0), k.status);
    EXPECT_EQ(last_error(), k.text);
  }

  const tavrin_presence_t no_basic = presence(0, 0);
  const tavrin_presence_t unknown_activity = presence(TAVRIN_BASIC_OPEN, 6);
  const Case members[] = {
      {"basic 0", &no_basic, TAVRIN_STATUS_INVALID_ARGUMENT,
       "basic is 0, and a published presence is open (1) or closed (2)"},
      {"activity 6", &unknown_activity, TAVRIN_STATUS_INVALID_ARGUMENT,
       "activity is 6, which is not one this ABI can publish"},
  };
  for (const Case& k : members) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(tavrin_account_publish_presence(TAVRIN_HANDLE_NONE, account, k.record, 0), TAVRIN_STATUS_INVALID_HANDLE)
        << "the member is read once the account is known";
    EXPECT_EQ(tavrin_account_publish_presence(stack_, account, k.record, 0), k.status);
    EXPECT_EQ(last_error(), k.text);
  }
  EXPECT_TRUE(drain_transmits().empty());
}

TEST_F(AccountPresence, PublishedDocumentEventsAndRemoval) {
  tavrin_account_config_t c = account_config();
  tavrin_handle_t account = TAVRIN_HANDLE_NONE;
  ASSERT_EQ(tavrin_account_add(stack_, &c, &account), TAVRIN_STATUS_OK) << last_error();
  EXPECT_EQ(tavrin_account_unpublish_presence(stack_, account, 0), TAVRIN_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error(), "this account has published no presence");

  const tavrin_presence_t busy = presence(TAVRIN_BASIC_OPEN, TAVRIN_ACTIVITY_BUSY, "in a meeting");
  ASSERT_EQ(tavrin_account_publish_presence(stack_, account, &busy, 10), TAVRIN_STATUS_OK) << last_error();
  auto sent = drain_transmits();
  ASSERT_EQ(sent.size(), 1u);
  const std::string& publish = sent[0].bytes;
  EXPECT_TRUE(publish.starts_with("PUBLISH sip:alice@sip.test SIP/2.0\r\n")) << publish;
  EXPECT_EQ(field(publish, "Event"), "presence");
  EXPECT_EQ(field(publish, "Content-Type"), "application/pidf+xml");
  EXPECT_NE(publish.find("entity=\"sip:alice@sip.test\""), std::string::npos) << publish;
  EXPECT_NE(publish.find("<tuple id=\"t1\">"), std::string::npos);
  EXPECT_NE(publish.find("<basic>open</basic>"), std::string::npos);
  EXPECT_NE(publish.find("in a meeting</note>"), std::string::npos);
  EXPECT_NE(publish.find("id=\"p1\""), std::string::npos);
  EXPECT_NE(publish.find("busy/>"), std::string::npos);

  ASSERT_EQ(receive(accept(publish, "et1"), 20), TAVRIN_STATUS_OK) << last_error();
  ASSERT_EQ(poll(20), TAVRIN_STATUS_OK);
  auto published = events_of(TAVRIN_EVENT_KIND_PRESENCE_CHANGED);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0]->account, account);
  EXPECT_EQ(published[0]->payload.presence.kind, TAVRIN_PRESENCE_KIND_PUBLICATION);
  EXPECT_EQ(published[0]->payload.presence.publication_state, TAVRIN_PUBLICATION_STATE_PUBLISHED);
  EXPECT_EQ(published[0]->payload.presence.expires_ms, 3600000u);
  EXPECT_EQ(published[0]->payload.presence.refresh_in_ms, 3060000u);

  // A change without activity or note: no person element and no note.
  const tavrin_presence_t closed = presence(TAVRIN_BASIC_CLOSED, TAVRIN_ACTIVITY_NONE);
  ASSERT_EQ(tavrin_account_publish_presence(stack_, account, &closed, 30), TAVRIN_STATUS_OK) << last_error();
  sent = drain_transmits();
  ASSERT_EQ(sent.size(), 1u);
  const std::string& modify = sent[0].bytes;
  EXPECT_EQ(field(modify, "SIP-If-Match"), "et1");
  EXPECT_NE(modify.find("<basic>closed</basic>"), std::string::npos) << modify;
  EXPECT_EQ(modify.find("<note"), std::string::npos);
  EXPECT_EQ(modify.find("<dm:person"), std::string::npos);
  ASSERT_EQ(receive(accept(modify, "et2"), 40), TAVRIN_STATUS_OK);

  ASSERT_EQ(tavrin_account_unpublish_presence(stack_, account, 50), TAVRIN_STATUS_OK) << last_error();
  sent = drain_transmits();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(field(sent[0].bytes, "Expires"), "0");
  EXPECT_EQ(field(sent[0].bytes, "SIP-If-Match"), "et2");
  ASSERT_EQ(receive(accept(sent[0].bytes, "et3"), 60), TAVRIN_STATUS_OK);
  ASSERT_EQ(poll(60), TAVRIN_STATUS_OK);
  auto all = events_of(TAVRIN_EVENT_KIND_PRESENCE_CHANGED);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back()->payload.presence.publication_state, TAVRIN_PUBLICATION_STATE_REMOVED);
  EXPECT_EQ(tavrin_account_unpublish_presence(stack_, account, 70), TAVRIN_STATUS_WRONG_STATE)
      << "the publication is gone";
}

}  // namespace
}  // namespace tavrin::test
