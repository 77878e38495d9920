// The index of pending server requests and the merged-request check built on
// it: which requests are indexed, one key holding several Request-URIs, and
// Request-URIs that count as the same.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/endpoint/endpoint.hpp"

namespace tavrin::endpoint {
namespace {

sip::RawMessage request(const std::string& uri, const std::string& from = "<sip:a@h>;tag=f1",
                        const std::string& call_id = "c1", const std::string& cseq = "CSeq: 4 INVITE\r\n",
                        const std::string& to = "<sip:b@h>") {
  std::vector<sip::HeaderField> scratch;
  auto parsed = sip::RawMessage::parse_default("INVITE " + uri + " SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\n"
                                               "From: " + from + "\r\nTo: " + to + "\r\nCall-ID: " + call_id +
                                                   "\r\n" + cseq + "Content-Length: 0\r\n\r\n",
                                               scratch);
  EXPECT_TRUE(parsed);
  return *parsed;
}

TEST(RequestKey, WhatIsIndexed) {
  struct Case {
    const char* name;
    sip::RawMessage message;
    bool indexed;
  };
  const Case cases[] = {
      {"complete", request("sip:b@h"), true},
      {"From without a tag", request("sip:b@h", "<sip:a@h>"), false},
      {"two CSeq fields", request("sip:b@h", "<sip:a@h>;tag=f1", "c1", "CSeq: 4 INVITE\r\nCSeq: 5 INVITE\r\n"), false},
      {"no Call-ID", request("sip:b@h", "<sip:a@h>;tag=f1", "c1\r\nCall-ID: c2"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RequestKey::from_message(c.message).has_value(), c.indexed);
  }
  auto key = RequestKey::from_message(request("sip:b@h", "<sip:a@h>;tag=f1", "  c1 \t"));
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, (RequestKey{"c1", "f1", 4, "INVITE"}));
}

TEST(PendingRequests, OneKeySeveralUris) {
  PendingRequests index;
  auto one = request("sip:b@h");
  auto two = request("sip:b@other");
  index.note(one);
  index.note(two);
  index.note(request("sip:b@h", "<sip:a@h>"));  // no key: not indexed
  EXPECT_EQ(index.size(), 1u);
  EXPECT_EQ(index.find(*RequestKey::from_message(one)), (std::vector<std::string_view>{"sip:b@h", "sip:b@other"}));
  index.forget(one);
  EXPECT_EQ(index.find(*RequestKey::from_message(one)), std::vector<std::string_view>{"sip:b@other"});
  index.forget(two);
  EXPECT_EQ(index.size(), 0u);
}

// The index keeps what it needs of a request after the caller's message is
// gone, counts keys (not requests), and forgets one occurrence at a time.
TEST(PendingRequests, KeysOutliveTheNotedMessages) {
  PendingRequests index;
  for (const char* uri : {"sip:b@h", "sip:b@h", "sip:b@third"}) index.note(request(uri));
  index.note(request("sip:b@h", "<sip:a@h>;tag=f2"));
  EXPECT_EQ(index.size(), 2u);
  const RequestKey first{"c1", "f1", 4, "INVITE"};
  EXPECT_EQ(index.find(first), (std::vector<std::string_view>{"sip:b@h", "sip:b@h", "sip:b@third"}));
  EXPECT_EQ(index.find(RequestKey{"c1", "f2", 4, "INVITE"}), std::vector<std::string_view>{"sip:b@h"});
  EXPECT_TRUE(index.find(RequestKey{"c1", "f1", 4, "BYE"}).empty());
  index.forget(request("sip:b@h"));
  EXPECT_EQ(index.find(first), (std::vector<std::string_view>{"sip:b@h", "sip:b@third"}));
  index.forget(request("sip:b@nowhere"));  // not pending: nothing changes
  index.forget(request("sip:b@h"));
  index.forget(request("sip:b@third"));
  EXPECT_TRUE(index.find(first).empty());
  EXPECT_EQ(index.size(), 1u);
}

// forget_noted finds the noted message by its bytes in the bucket its note
// answered; a request that is not that message (an equal one parsed apart, a
// hash that is not its own) is forgotten as forget would, one occurrence at
// a time, and one not pending changes nothing.
TEST(PendingRequests, ForgetNotedByBytesOrByKey) {
  PendingRequests index;
  const RequestKey key{"c1", "f1", 4, "INVITE"};
  auto first = request("sip:b@h");
  auto second = request("sip:b@h");
  auto third = request("sip:b@third");
  auto first_hash = index.note(first);
  auto second_hash = index.note(second);
  auto third_hash = index.note(third);
  ASSERT_TRUE(first_hash && second_hash && third_hash);
  EXPECT_FALSE(index.note(request("sip:b@h", "<sip:a@h>")));  // no key: no hash
  EXPECT_EQ(index.size(), 1u);

  // The second of two equal requests, by its own bytes: the first stays.
  index.forget_noted(sip::RawMessage(second), *second_hash);
  EXPECT_EQ(index.find(key), (std::vector<std::string_view>{"sip:b@h", "sip:b@third"}));
  // Not pending under that hash nor by key: nothing changes.
  index.forget_noted(request("sip:b@nowhere"), *first_hash);
  index.forget_noted(request("sip:b@h", "<sip:a@h>;tag=f9"), *first_hash);
  EXPECT_EQ(index.find(key), (std::vector<std::string_view>{"sip:b@h", "sip:b@third"}));
  // An equal request parsed apart, and a hash that is not the request's own:
  // each found by its key.
  index.forget_noted(request("sip:b@h"), *first_hash);
  EXPECT_EQ(index.find(key), std::vector<std::string_view>{"sip:b@third"});
  index.forget_noted(third, *third_hash + 1);
  EXPECT_TRUE(index.find(key).empty());
  EXPECT_EQ(index.size(), 0u);
}

TEST(KnowsDialog, MergedRequests) {
  std::array<uint8_t, 32> entropy{};
  auto endpoint = Endpoint::create(EndpointConfig{}, entropy);
  ASSERT_TRUE(endpoint);
  endpoint->note_pending_request(request("sip:bob@Example.COM"));
  struct Case {
    const char* name;
    sip::RawMessage message;
    bool known;
  };
  const Case cases[] = {
      {"same Request-URI", request("sip:bob@Example.COM"), true},
      {"host in another letter case", request("sip:bob@example.com"), true},
      {"another user", request("sip:carol@example.com"), false},
      {"a To tag", request("sip:bob@Example.COM", "<sip:a@h>;tag=f1", "c1", "CSeq: 4 INVITE\r\n", "<sip:b@h>;tag=t"),
       false},
      {"another CSeq", request("sip:bob@Example.COM", "<sip:a@h>;tag=f1", "c1", "CSeq: 5 INVITE\r\n"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(endpoint->knows_dialog(c.message), c.known);
  }
  endpoint->forget_pending_request(request("sip:bob@Example.COM"));
  EXPECT_FALSE(endpoint->knows_dialog(request("sip:bob@Example.COM")));
}

}  // namespace
}  // namespace tavrin::endpoint
