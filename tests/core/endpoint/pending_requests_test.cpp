// The index of pending server requests and the merged-request check built on
// it: which requests are indexed, one key holding several Request-URIs, and
// Request-URIs that count as the same.
#include <gtest/gtest.h>

#include <algorithm>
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

// A seeded run of 3,000 notes and forgets over 40 keys (each with two
// Request-URIs), checked after every step against a plain list of what is
// pending: entries freed and reused, keys leaving and coming back, and the
// index growing past its first size while keys leave from the middle of
// their probe runs.
TEST(PendingRequests, MatchesAListOverAMixedRun) {
  struct Pending {
    sip::RawMessage message;
    size_t key;
    size_t hash;
  };
  auto key_of = [](size_t key) {
    return RequestKey{"call-" + std::to_string(key), "f1", 4, "INVITE"};
  };
  auto make = [](size_t key, size_t uri) {
    return request(uri == 0 ? "sip:b@h" : "sip:b@other", "<sip:a@h>;tag=f1", "call-" + std::to_string(key));
  };
  PendingRequests index;
  std::vector<Pending> pending;
  uint64_t state = 0x9e3779b97f4a7c15u;
  auto next = [&state](size_t bound) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return static_cast<size_t>((state >> 33) % bound);
  };
  size_t notes = 0, noted_forgets = 0, key_forgets = 0;
  for (int step = 0; step < 3000; ++step) {
    const bool add = pending.size() < 10 || (pending.size() < 120 && next(2) == 0);
    if (add) {
      const size_t key = next(40);
      sip::RawMessage message = make(key, next(2));
      auto hash = index.note(message);
      ASSERT_TRUE(hash);
      pending.push_back(Pending{message, key, *hash});
      ++notes;
    } else {
      size_t at = next(pending.size());
      if (next(2) == 0) {
        index.forget_noted(pending[at].message, pending[at].hash);
        ++noted_forgets;
      } else {
        index.forget(pending[at].message);
        ++key_forgets;
        // forget takes the earliest noted request of that key and Request-URI.
        const size_t key = pending[at].key;
        const std::string_view uri = pending[at].message.request_uri_text();
        size_t first = 0;
        while (pending[first].key != key || pending[first].message.request_uri_text() != uri) ++first;
        at = first;
      }
      pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(at));
    }
    std::vector<size_t> keys;
    for (const Pending& p : pending) {
      if (std::find(keys.begin(), keys.end(), p.key) == keys.end()) keys.push_back(p.key);
    }
    ASSERT_EQ(index.size(), keys.size()) << "step " << step;
    const size_t probe = next(40);
    std::vector<std::string_view> expected;
    for (const Pending& p : pending) {
      if (p.key == probe) expected.push_back(p.message.request_uri_text());
    }
    std::vector<std::string_view> found = index.find(key_of(probe));
    ASSERT_EQ(found.size(), expected.size()) << "step " << step;
    for (size_t i = 0; i < found.size(); ++i) ASSERT_EQ(found[i], expected[i]) << "step " << step;
  }
  EXPECT_EQ(notes, 1559u);
  EXPECT_EQ(noted_forgets + key_forgets, 3000u - notes);
  EXPECT_GT(noted_forgets, 600u);
  EXPECT_GT(key_forgets, 600u);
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
