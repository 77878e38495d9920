// Transaction keys and tables: which Via branches give the RFC 3261 key and
// which fall back to RFC 2543, sent-by folding, ACK keyed as its INVITE,
// CANCEL finding what it cancels, client keys, slab reuse last in first out,
// retirement at the last generation, stale handles, and remembered To tags.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include <optional>
#include <string>
#include <vector>

#include "core/endpoint/endpoint.hpp"
#include "core/transaction/tables.hpp"
#include "core/transaction/machine_run.hpp"

namespace tavrin::transaction {
namespace {

using util::Duration;
using util::Instant;
using testing_support::message;

// Call-ID, From tag, CSeq number and request URI are fixed, so two requests built here differ just
// by method, Via and To tag. The To tag is left out when empty, and the CSeq method follows the
// request's method unless one is given. The spaces around call-1 are deliberate: a key must hold
// the Call-ID without them.
std::string request_text(const std::string& method, const std::string& via, const std::string& to_tag = "",
                         const std::string& cseq_method = "") {
  return method + " sip:bob@example.com SIP/2.0\r\nVia: " + via + "\r\n" +
         "From: <sip:alice@example.com>;tag=from1\r\nTo: <sip:bob@example.com>" +
         (to_tag.empty() ? "" : ";tag=" + to_tag) + "\r\nCall-ID:  call-1 \r\nCSeq: 7 " +
         (cseq_method.empty() ? method : cseq_method) + "\r\nContent-Length: 0\r\n\r\n";
}

// Leaves out cseq_method, so the CSeq method equals the one on the request line; an ACK built here
// says "CSeq: 7 ACK", and matching it to an INVITE has to come from the keying method.
sip::RawMessage request(const std::string& method, const std::string& via, const std::string& to_tag = "") {
  return message(request_text(method, via, to_tag));
}

// Each form is checked on the fields it compares: the branch for RFC 3261, and for RFC 2543 the
// CSeq number, From tag, Call-ID, request URI and the whole top Via. The cookie is compared letter
// for letter and needs at least one byte after it.
TEST(ServerKey, FormByBranch) {
  struct Case {
    const char* branch;
    TransactionKey::Form form;
  };
  const Case cases[] = {
      {"z9hG4bK", TransactionKey::Form::Rfc2543},      // the cookie alone
      {"z9hg4bk1234", TransactionKey::Form::Rfc2543},  // another letter case
      {"Z9HG4BKabc", TransactionKey::Form::Rfc2543},
      {"x9hG4bKabc", TransactionKey::Form::Rfc2543},
      {"z9hG4bKa", TransactionKey::Form::Rfc3261},  // the cookie and one byte
      {"z9hG4bK776asdhds", TransactionKey::Form::Rfc3261},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.branch);
    // The Via text is kept simple so that the RFC 2543 branch of the check can compare top_via
    // with exactly what was written after "Via: ".
    auto invite = request("INVITE", std::string("SIP/2.0/UDP host.example;branch=") + c.branch);
    auto key = TransactionKey::for_request(invite, keying_method(invite));
    ASSERT_TRUE(key) << key.error().text();
    EXPECT_EQ(key->form, c.form);
    EXPECT_EQ(key->method, "INVITE");
    if (c.form == TransactionKey::Form::Rfc3261) {
      EXPECT_EQ(key->branch, c.branch);
    } else {
      EXPECT_EQ(key->cseq, 7u);
      EXPECT_EQ(key->from_tag, "from1");
      // The header was written with two spaces before the value and one after it; the key holds
      // neither.
      EXPECT_EQ(key->call_id, "call-1");
      EXPECT_EQ(key->request_uri, "sip:bob@example.com");
      EXPECT_EQ(key->top_via, std::string("SIP/2.0/UDP host.example;branch=") + c.branch);
    }
  }
  // No branch at all falls back too.
  auto plain = request("OPTIONS", "SIP/2.0/UDP host.example");
  EXPECT_EQ(TransactionKey::for_request(plain, keying_method(plain))->form, TransactionKey::Form::Rfc2543);
}

TEST(ServerKey, SentByFoldsHostCaseButKeepsPorts) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // One thing differs per row: host case folds, an absent port is not the same as 5060, and the
  // branch is compared by case (x against X). In the last row both the transport (UDP, TCP) and
  // the spelling of the IPv6 address differ, yet the keys are equal, because the address is
  // normalised and the transport takes no part.
  const Case cases[] = {
      {"SIP/2.0/UDP Host.Example.COM;branch=z9hG4bKx", "SIP/2.0/UDP host.example.com;branch=z9hG4bKx", true},
      {"SIP/2.0/UDP host.example.com;branch=z9hG4bKx", "SIP/2.0/UDP host.example.com:5060;branch=z9hG4bKx", false},
      {"SIP/2.0/UDP host.example.com;branch=z9hG4bKx", "SIP/2.0/UDP host.example.com;branch=z9hG4bKX", false},
      {"SIP/2.0/UDP [2001:DB8::1]:5060;branch=z9hG4bKx", "SIP/2.0/TCP [2001:db8:0::1]:5060;branch=z9hG4bKx", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    auto a = request("INVITE", c.a);
    auto b = request("INVITE", c.b);
    auto ka = TransactionKey::for_request(a, keying_method(a));
    auto kb = TransactionKey::for_request(b, keying_method(b));
    ASSERT_TRUE(ka && kb);
    EXPECT_EQ(*ka == *kb, c.equal);
    if (c.equal) {
      // Equal keys must hash alike or a hashed look-up would miss them. Unequal keys may collide,
      // so nothing is asked of their hashes.
      EXPECT_EQ(TransactionKeyHash()(*ka), TransactionKeyHash()(*kb));
    }
  }
  auto v6 = request("INVITE", "SIP/2.0/UDP [2001:DB8::1]:5060;branch=z9hG4bKx");
  // The brackets and the port stay; only the address inside is rewritten, from 2001:DB8::1 to
  // 2001:db8::1.
  EXPECT_EQ(TransactionKey::for_request(v6, keying_method(v6))->sent_by, "[2001:db8::1]:5060");
}

TEST(ServerKey, Errors) {
  struct Case {
    std::string text;
    const char* error;
  };
  // From the top: no Via, a Via that does not parse, no CSeq, Call-ID twice, and a response. The
  // last three have a Via without a branch, so they would need the RFC 2543 fields; the response
  // has all of those, which leaves its start line as the sole reason to fail.
  const Case cases[] = {
      {"OPTIONS sip:b@h SIP/2.0\r\nContent-Length: 0\r\n\r\n", "header field is absent"},
      {"OPTIONS sip:b@h SIP/2.0\r\nVia: nonsense\r\nContent-Length: 0\r\n\r\n",
       "malformed header field: Via has no sent-protocol"},
      {"OPTIONS sip:b@h SIP/2.0\r\nVia: SIP/2.0/UDP h\r\nFrom: <sip:a@h>;tag=1\r\nTo: <sip:b@h>\r\n"
       "Call-ID: c\r\nContent-Length: 0\r\n\r\n",
       "header field is absent"},
      {"OPTIONS sip:b@h SIP/2.0\r\nVia: SIP/2.0/UDP h\r\nFrom: <sip:a@h>;tag=1\r\nTo: <sip:b@h>\r\n"
       "Call-ID: c\r\nCall-ID: d\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n",
       "header field appears more than once"},
      {"SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP h\r\nFrom: <sip:a@h>;tag=1\r\nTo: <sip:b@h>\r\n"
       "Call-ID: c\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n",
       "malformed header field: not a request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = message(c.text);
    // The method is handed in rather than taken from the message, since the last case is a
    // response and has no request method to derive it from.
    auto key = TransactionKey::for_request(m, sip::Method(sip::Method::Options));
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().text(), c.error);
  }
}

// Unlike a server key, a client key has no RFC 2543 form to fall back on: a branch that lacks the
// exact cookie is taken as it stands, and a Via without a branch is an error.
TEST(ClientKey, BranchAsWrittenAndMethod) {
  auto key = ClientKey::for_request(request("REFER", "SIP/2.0/UDP h;branch=Z9hG4bKAbC"));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->branch, "Z9hG4bKAbC");
  EXPECT_EQ(key->method, "REFER");
  auto response = message("SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(ClientKey::for_request(response).error().text(), "malformed header field: not a request");
  EXPECT_EQ(ClientKey::for_request(request("BYE", "SIP/2.0/UDP h")).error().text(),
            "malformed header field: Via has no branch to match on");
}

// Keys view their branch where it is held: in the message's bytes as
// written, or in a copy of the key's own when the value was unquoted. Each
// key is made from a message that is gone before the key is read, and a key
// whose branch was unquoted equals one whose branch was written bare.
TEST(ClientKey, BranchOutlivesItsMessageAtAnyLength) {
  // 7 bytes of cookie and 300 more make 307, far past what a short in-place string buffer would
  // hold.
  const std::string long_branch = "z9hG4bK" + std::string(300, 'q');
  struct Case {
    const char* name;
    std::string branch_param;  // as written after "branch="
    std::string branch;        // as the key holds it
  };
  // In the escape row the header reads z9hG4bK5\a1 between quotes; the backslash quotes the a, so
  // the value is z9hG4bK5a1, the same as in the two rows above it.
  const Case cases[] = {
      {"as written", "z9hG4bK5a1", "z9hG4bK5a1"},
      {"quoted", "\"z9hG4bK5a1\"", "z9hG4bK5a1"},
      {"quoted with an escape", "\"z9hG4bK5\\a1\"", "z9hG4bK5a1"},
      {"long", long_branch, long_branch},
  };
  size_t checked = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string via = "SIP/2.0/UDP h;branch=" + c.branch_param;
    // Declared outside the block below so that both keys outlive the messages they were made from.
    std::optional<ClientKey> client;
    std::optional<TransactionKey> server;
    {
      // The request is a temporary that dies at the end of this statement, so the key must already
      // keep its bytes alive by itself.
      auto made = ClientKey::for_request(request("MESSAGE", via));
      ASSERT_TRUE(made) << made.error().text();
      client = *made;
      auto received = request("MESSAGE", via);
      auto keyed = TransactionKey::for_request(received, keying_method(received));
      ASSERT_TRUE(keyed) << keyed.error().text();
      // The client key was copied out and this one is moved out, so the branch has to stay
      // readable through both. The received message then goes at the closing brace.
      server = std::move(*keyed);
    }
    EXPECT_EQ(client->branch, c.branch);
    EXPECT_EQ(client->method, "MESSAGE");
    EXPECT_EQ(server->form, TransactionKey::Form::Rfc3261);
    EXPECT_EQ(server->branch, c.branch);
    // The same branch written bare keys alike.
    auto bare = ClientKey::for_request(request("MESSAGE", "SIP/2.0/UDP h;branch=" + c.branch));
    // However the branch was written, quoted or bare, the key must equal this one and hash like
    // it; otherwise a response that writes the branch another way would not find its transaction.
    ASSERT_TRUE(bare);
    EXPECT_TRUE(*client == *bare);
    EXPECT_EQ(ClientKeyHash()(*client), ClientKeyHash()(*bare));
    auto bare_request = request("MESSAGE", "SIP/2.0/UDP h;branch=" + c.branch);
    auto bare_server = TransactionKey::for_request(bare_request, keying_method(bare_request));
    ASSERT_TRUE(bare_server);
    EXPECT_TRUE(*server == *bare_server);
    EXPECT_EQ(TransactionKeyHash()(*server), TransactionKeyHash()(*bare_server));
    // Another method or another branch is another key.
    auto other_method = ClientKey::for_request(request("OPTIONS", via));
    ASSERT_TRUE(other_method);
    EXPECT_FALSE(*client == *other_method);
    // The x is added to the plain branch, not to branch_param, where it would land after the
    // closing quote in the quoted rows.
    auto other_branch = ClientKey::for_request(request("MESSAGE", "SIP/2.0/UDP h;branch=" + c.branch + "x"));
    ASSERT_TRUE(other_branch);
    EXPECT_FALSE(*client == *other_branch);
    ++checked;
  }
  EXPECT_EQ(checked, std::size(cases));
}

// A request's key taken where its writer put the branch equals the key its
// parsed top Via gives, and keeps its bytes once the message is gone; a top
// Via that is not exactly the written text is parsed, with for_request()'s
// key or error.
TEST(ClientKey, WrittenBranchKeysAsItsParsedVia) {
  using sip::TransportProtocol;
  // 35 bytes: the cookie and 28 more. The case that names its first 20 bytes names
  // z9hG4bK0123456789abc, which the Via does begin with but which is not the whole branch.
  const std::string branch = "z9hG4bK0123456789abcdef0123456789ab";
  // The last argument asks for rport, and the text ends with it; the rows that append "=5062" or a
  // further parameter depend on that.
  const std::string udp = sip::Via::write(TransportProtocol::Udp, "192.0.2.1:5060", branch, true);
  struct Case {
    const char* name;
    std::string via;     // the top Via as it stands in the request
    std::string named;   // the branch the writer names
    bool keyed;          // whether for_request() keys it
  };
  // The named branch is a hint and not the answer. With the 20-byte prefix or the 36-byte longer
  // name, the key must still hold the 35 bytes that stand in the Via, because a key cut short or
  // extended would not match the response.
  const Case cases[] = {
      {"UDP with rport", udp, branch, true},
      {"TCP to a host name", sip::Via::write(TransportProtocol::Tcp, "host.example", branch, false), branch, true},
      {"TLS over IPv6", sip::Via::write(TransportProtocol::Tls, "[2001:db8::1]:5061", branch, true), branch, true},
      {"a branch this one begins", udp, branch.substr(0, 20), true},
      {"a longer branch named", udp, branch + "0", true},
      {"another parameter after rport", udp + ";received=192.0.2.9", branch, true},
      {"rport with a value", udp + "=5062", branch, true},
      {"a second element", udp + ", SIP/2.0/UDP other.example;branch=z9hG4bKx", branch, true},
      {"the branch after another parameter", "SIP/2.0/UDP h;ttl=1;branch=" + branch, branch, true},
      {"the branch in another letter case", "SIP/2.0/UDP h;BRANCH=" + branch, branch, true},
      {"the branch quoted", "SIP/2.0/UDP h;branch=\"" + branch + "\"", branch, true},
      {"no branch named", udp, "", true},
      {"no branch written", "SIP/2.0/UDP h;rport", branch, false},
  };
  size_t keyed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both start as an error just to have a value; the block below assigns each of them. They are
    // declared out here so that they are read after the requests are gone.
    std::expected<ClientKey, sip::HeaderError> written = std::unexpected(sip::HeaderError::Missing);
    std::expected<ClientKey, sip::HeaderError> parsed = std::unexpected(sip::HeaderError::Missing);
    {
      written = ClientKey::for_written(request("INVITE", c.via), c.named);
      parsed = ClientKey::for_request(request("INVITE", c.via));
    }
    // The parsed key is held to the table first and the written one to the parsed one, so a
    // failure tells whether the row's expectation or the shortcut is at fault.
    ASSERT_EQ(parsed.has_value(), c.keyed);
    ASSERT_EQ(written.has_value(), parsed.has_value());
    if (!parsed) {
      EXPECT_EQ(written.error(), parsed.error());
      // A row that gives no key is done once the errors agree. It is not counted, hence 12 of the
      // 13 rows in the total below.
      continue;
    }
    EXPECT_EQ(written->branch, parsed->branch);
    EXPECT_EQ(written->method, "INVITE");
    EXPECT_TRUE(*written == *parsed);
    EXPECT_EQ(ClientKeyHash()(*written), ClientKeyHash()(*parsed));
    ++keyed;
  }
  EXPECT_EQ(keyed, std::size(cases) - 1);
  auto response = message("SIP/2.0 200 OK\r\nVia: " + udp + "\r\nContent-Length: 0\r\n\r\n");
  // The top Via here is exactly the written text and the branch is the right one, so this shows
  // that the start line is checked even when the shortcut would fit.
  EXPECT_EQ(ClientKey::for_written(response, branch).error().text(), "malformed header field: not a request");
}

// The third member is the number of the transport, which the client tests further down vary to
// sort transactions into lists. The address is dereferenced while globals are initialised, so it
// must be one that parses.
const endpoint::RequestTarget kServerTarget{*util::SocketAddress::parse("192.0.2.1:5060"), std::nullopt, 1,
                                            sip::TransportProtocol::Udp};
// The RFC 3261 defaults for T1, T2 and T4.
const TimerValues kServerTimers{Duration::from_millis(500), Duration::from_secs(4), Duration::from_secs(5)};

// The result of create() is dereferenced at once, so the request passed in must be one that gives
// a key.
TransactionId insert_invite_server(TransactionTables& tables, const sip::RawMessage& invite) {
  return tables.insert(*InviteServerTransaction::create(invite, kServerTarget, kServerTimers));
}

TransactionId insert_non_invite_server(TransactionTables& tables, const sip::RawMessage& request) {
  return tables.insert(*NonInviteServerTransaction::create(request, kServerTarget, kServerTimers));
}

// Either way a server transaction enters the tables: created and moved in,
// or made in its slot under the hashes its request's look-up worked out.
TransactionId insert_server(TransactionTables& tables, const sip::RawMessage& request, bool in_place) {
  // INVITE goes to one server machine and every other method, CANCEL included, to the other.
  const bool invite = request.method()->is(sip::Method::Invite);
  if (!in_place) return invite ? insert_invite_server(tables, request) : insert_non_invite_server(tables, request);
  auto key = TransactionKey::for_request(request, keying_method(request));
  // Worked out in a statement of its own, before the key is moved into the insert below; after
  // that move the key can no longer be relied on for hashing.
  const ServerKeyHashes hashes = ServerKeyHashes::of(*key);
  return invite ? tables.insert_invite_server(std::move(*key), request, kServerTarget, kServerTimers, hashes)
                : tables.insert_non_invite_server(std::move(*key), request, kServerTarget, kServerTimers, hashes);
}

// The ACK of a non-2xx answer repeats the branch of its INVITE and is keyed with the INVITE's
// method, so it finds that transaction, and the To tag it gained does not matter. The ACK of a 2xx
// is a transaction of its own with a new branch, so nothing matches.
TEST(Matching, AckOfANon2xxFindsItsInviteAndAnAckOfA2xxDoesNot) {
  TransactionTables tables;
  auto invite = request("INVITE", "SIP/2.0/UDP h;branch=z9hG4bKinv");
  auto id = insert_invite_server(tables, invite);
  EXPECT_EQ(tables.match_request(invite), id);
  EXPECT_EQ(tables.match_request(request("ACK", "SIP/2.0/UDP h;branch=z9hG4bKinv", "totag")), id);
  EXPECT_FALSE(tables.match_request(request("ACK", "SIP/2.0/UDP h;branch=z9hG4bKnew", "totag")));
}

TEST(Matching, Rfc2543AckMatchesWithOrWithoutTheToTag) {
  TransactionTables tables;
  // No magic cookie, so every key in this test takes the RFC 2543 form, where the To tag has to be
  // dealt with.
  const std::string via = "SIP/2.0/UDP h;branch=old2543";
  // An INVITE that already carried a To tag (a re-INVITE of an old peer).
  auto tagged_invite = request("INVITE", via, "t9");
  // The same To tag stands in the INVITE and in its ACK, so the two agree on it.
  auto tagged = insert_invite_server(tables, tagged_invite);
  EXPECT_EQ(tables.match_request(request("ACK", via, "t9")), tagged);
  // An INVITE without a To tag: its ACK's To tag is not part of the key.
  TransactionTables fresh;
  // The INVITE went out before the peer had chosen a tag, while the ACK carries the tag from the
  // answer. Requiring equal tags would lose this ACK. Separate tables keep the tagged INVITE
  // above, which shares the Via, Call-ID and CSeq number, from answering instead.
  auto untagged = insert_invite_server(fresh, request("INVITE", via));
  EXPECT_EQ(fresh.match_request(request("ACK", via, "answered-tag")), untagged);
}

TEST(Matching, CancelTargets) {
  struct Case {
    const char* name;
    std::vector<std::string> open;  // methods of the open server transactions, same branch
    std::optional<size_t> expected;
  };
  // The expected value is a position in the open list. A CANCEL is passed over even when it holds
  // the first slot, as in {CANCEL, BYE}, which gives 1; among other candidates the earliest slot
  // wins.
  const Case cases[] = {
      {"the INVITE", {"INVITE"}, 0},
      {"INVITE gone, an OPTIONS of the branch", {"OPTIONS"}, 0},
      {"only another CANCEL", {"CANCEL"}, std::nullopt},
      {"a CANCEL then a BYE", {"CANCEL", "BYE"}, 1},
      {"a BYE then an OPTIONS: the first slot", {"BYE", "OPTIONS"}, 0},
      {"nothing", {}, std::nullopt},
  };
  // One Via for all requests gives them the same branch and sent-by, so the method is what tells
  // their keys apart.
  const std::string via = "SIP/2.0/UDP h;branch=z9hG4bKsame";
  for (bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "made in place" : "moved in");
    size_t checked = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      TransactionTables tables;
      std::vector<TransactionId> ids;
      for (const auto& method : c.open) {
        auto r = request(method, via);
        ids.push_back(insert_server(tables, r, in_place));
        // Each is found again by its own request, whichever way it went in.
        EXPECT_EQ(tables.match_request(r), ids.back());
      }
      // The target has another method than the CANCEL, so the CANCEL's own key cannot find it; the
      // look-up has to go by branch and sent-by and then leave out CANCEL transactions.
      auto target = tables.cancel_target(request("CANCEL", via));
      if (c.expected) {
        EXPECT_EQ(target, ids[*c.expected]);
      } else {
        EXPECT_FALSE(target);
      }
      // A removal must clear what both look-ups use. An entry left behind under either would show
      // up in one of the two checks that follow.
      for (const auto& id : ids) ASSERT_TRUE(tables.remove(id));
      EXPECT_FALSE(tables.cancel_target(request("CANCEL", via)));
      for (const auto& method : c.open) EXPECT_FALSE(tables.match_request(request(method, via)));
      ++checked;
    }
    EXPECT_EQ(checked, std::size(cases));
    // Another sent-by is another transaction.
    TransactionTables tables;
    auto options = insert_server(tables, request("OPTIONS", via), in_place);
    // Same branch but another host: the branch alone does not name a transaction.
    EXPECT_FALSE(tables.cancel_target(request("CANCEL", "SIP/2.0/UDP other;branch=z9hG4bKsame")));
    // A transaction that ended is no target; the one left after it is.
    auto bye = insert_server(tables, request("BYE", via), in_place);
    // Both the OPTIONS and the BYE fit; the OPTIONS was inserted first and is chosen while it
    // lives.
    EXPECT_EQ(tables.cancel_target(request("CANCEL", via)), options);
    ASSERT_TRUE(tables.remove(options));
    EXPECT_EQ(tables.cancel_target(request("CANCEL", via)), bye);
    ASSERT_TRUE(tables.remove(bye));
    EXPECT_FALSE(tables.cancel_target(request("CANCEL", via)));
  }
}

TEST(Slab, ReusesLastInFirstOutAndRetiresAtTheLastGeneration) {
  Slab<int> slab;
  auto a = slab.insert(1);
  auto b = slab.insert(2);
  auto c = slab.insert(3);
  EXPECT_EQ(a, (SlotHandle{0, 0}));
  EXPECT_EQ(c, (SlotHandle{2, 0}));
  // Slot 0 is freed before slot 2, so the next inserts get slot 2 and then slot 0, each at
  // generation 1. Slot 1 stays in use, which is the one live entry counted below.
  ASSERT_TRUE(slab.remove(a));
  ASSERT_TRUE(slab.remove(c));
  // A second removal by the same handle must fail without touching the free list; listing slot 2
  // twice would hand it to two owners.
  EXPECT_FALSE(slab.remove(c));  // stale
  EXPECT_EQ(slab.live(), 1u);
  EXPECT_EQ(slab.insert(4), (SlotHandle{2, 1}));  // the most recently freed first
  EXPECT_EQ(slab.insert(5), (SlotHandle{0, 1}));
  // Slot 0 is in use again, but at generation 1, so the handle of generation 0 finds nothing.
  EXPECT_EQ(slab.get(a), nullptr);
  EXPECT_EQ(*slab.get(SlotHandle{0, 1}), 5);
  // No freed slot is left, so the slab grows to index 3.
  EXPECT_EQ(slab.insert(6), (SlotHandle{3, 0}));
  // A slot freed at generation 4294967295 never comes back.
  ASSERT_TRUE(slab.remove(b));
  // Reaching the last generation by real reuse would take over four billion rounds, so it is set
  // directly. Slot 1 was freed just above and is therefore the next one handed out.
  slab.set_generation_for_test(1, UINT32_MAX);
  auto last = slab.insert(7);
  EXPECT_EQ(last, (SlotHandle{1, UINT32_MAX}));
  // The generation cannot go up any more. Wrapping to 0 would make the first handle to this slot,
  // {1, 0}, valid again, so the slot is retired.
  ASSERT_TRUE(slab.remove(last));
  // The handle's generation still equals the slot's, as the last line of the test shows, so get()
  // must also notice that the slot is empty.
  EXPECT_EQ(slab.get(last), nullptr);
  // Slot 1 is empty but not offered: the insert opens index 4 instead.
  EXPECT_EQ(slab.insert(8), (SlotHandle{4, 0}));
  EXPECT_EQ(slab.slots()[1].generation, UINT32_MAX);
}

TEST(Tables, StaleHandlesFindNothingAndTagsAreRemembered) {
  std::array<uint8_t, 32> entropy{};
  auto endpoint = endpoint::Endpoint::create(endpoint::EndpointConfig{}, entropy);
  ASSERT_TRUE(endpoint);
  auto& tables = endpoint->transactions();
  auto invite = request("INVITE", "SIP/2.0/UDP h;branch=z9hG4bKone");
  // Filed straight into the endpoint's tables, without passing a received message through the
  // endpoint; the endpoint's look-ups by id must see it all the same.
  auto id = insert_invite_server(tables, invite);
  EXPECT_EQ(endpoint->transaction_call_id(id) ? *endpoint->transaction_call_id(id) : "", "call-1");
  std::string tag = endpoint->local_tag_for(id);
  // Just the length and, below, the repeat are checked, so the test does not depend on the entropy
  // given.
  EXPECT_EQ(tag.size(), 32u);
  // The second call returns the tag made by the first. A new tag each time would give one
  // transaction's responses different To tags.
  EXPECT_EQ(endpoint->local_tag_for(id), tag);
  endpoint->remember_local_tag(id, "");
  // The tag remembered earlier is still there after the call above.
  EXPECT_EQ(endpoint->remembered_local_tag(id), tag);
  ASSERT_TRUE(tables.remove(id));
  // Once the transaction is removed, its id finds no tag, target or Call-ID, and its request no
  // longer matches.
  EXPECT_FALSE(endpoint->remembered_local_tag(id));
  EXPECT_FALSE(endpoint->transaction_target(id));
  EXPECT_FALSE(endpoint->transaction_call_id(id));
  EXPECT_FALSE(tables.match_request(invite));
  auto again = insert_invite_server(tables, invite);
  // The freed slot is used again one generation higher, so the old id keeps failing although its
  // slot is occupied, and the same request now leads to the new id.
  EXPECT_EQ(again.index, id.index);
  EXPECT_EQ(again.generation, id.generation + 1);
  EXPECT_FALSE(endpoint->transaction_target(id));
  EXPECT_TRUE(endpoint->transaction_target(again));
  EXPECT_EQ(tables.match_request(invite), again);

  auto started = endpoint->start_invite_client(
      request("INVITE", "SIP/2.0/UDP me;branch=z9hG4bKclient"),
      {*util::SocketAddress::parse("192.0.2.2:5060"), std::nullopt, 1, sip::TransportProtocol::Udp},
      Instant());
  ASSERT_TRUE(started);
  EXPECT_EQ(started->id.kind, TransactionKind::InviteClient);
  // A client just started reports state 0. The value 255 stands for no such transaction, as the
  // checks after the removal show.
  EXPECT_EQ(endpoint->invite_client_state(started->id.index, started->id.generation), 0);
  EXPECT_EQ(tables.find_client({"z9hG4bKclient", "INVITE"}), started->id);
  // The client started at offset 0 and its first timer is due 500 ms later. The INVITE server
  // transaction still in the tables brings no earlier deadline.
  EXPECT_EQ(endpoint->poll_timeout(), Instant::from_offset(Duration::from_millis(500)));
  ASSERT_TRUE(tables.remove(started->id));
  EXPECT_EQ(endpoint->invite_client_state(started->id.index, started->id.generation), 255);
  EXPECT_FALSE(tables.find_client({"z9hG4bKclient", "INVITE"}));
  // An index past every slot is answered like a stale generation, with 255 and no access out of
  // range.
  EXPECT_EQ(endpoint->non_invite_server_state(9, 0), 255);
}

// prefetch only reads: for a live transaction of each kind, a removed one,
// and ids of each kind past every slot, every look-up answers as before,
// the earliest deadline stays, and the removed id stays stale.
TEST(Tables, PrefetchChangesNothing) {
  std::array<uint8_t, 32> entropy{};
  auto endpoint = endpoint::Endpoint::create(endpoint::EndpointConfig{}, entropy);
  ASSERT_TRUE(endpoint);
  auto& tables = endpoint->transactions();
  const endpoint::RequestTarget target{*util::SocketAddress::parse("192.0.2.2:5060"), std::nullopt, 1,
                                       sip::TransportProtocol::Udp};
  auto invite = endpoint->start_invite_client(request("INVITE", "SIP/2.0/UDP me;branch=z9hG4bKpi"), target, Instant());
  auto options =
      endpoint->start_non_invite_client(request("OPTIONS", "SIP/2.0/UDP me;branch=z9hG4bKpo"), target, Instant());
  ASSERT_TRUE(invite && options);
  auto invite_request = request("INVITE", "SIP/2.0/UDP h;branch=z9hG4bKps");
  auto server = insert_invite_server(tables, invite_request);
  endpoint->remember_local_tag(server, "kept");
  auto gone = insert_invite_server(tables, request("INVITE", "SIP/2.0/UDP h;branch=z9hG4bKgone"));
  ASSERT_TRUE(tables.remove(gone));
  // Taken before any prefetch, as the value each round is compared with.
  const auto deadline = tables.earliest_deadline();
  ASSERT_TRUE(deadline);
  std::vector<TransactionId> ids = {invite->id, options->id, server, gone};
  for (auto kind : {TransactionKind::InviteClient, TransactionKind::NonInviteClient, TransactionKind::InviteServer,
                    TransactionKind::NonInviteServer}) {
    // Index 1000 is far beyond the few slots in use, so prefetch gets ids whose slot does not
    // exist.
    ids.push_back(TransactionId{kind, 1000, 0});
  }
  for (const TransactionId& id : ids) {
    SCOPED_TRACE(slot_text(id.kind, id.slot()));
    tables.prefetch(id);
    EXPECT_EQ(tables.find_client({"z9hG4bKpi", "INVITE"}), invite->id);
    EXPECT_EQ(tables.find_client({"z9hG4bKpo", "OPTIONS"}), options->id);
    EXPECT_EQ(tables.match_request(invite_request), server);
    ASSERT_NE(tables.local_tag(server), nullptr);
    EXPECT_EQ(*tables.local_tag(server), "kept");
    EXPECT_FALSE(tables.is_live(gone));
    EXPECT_FALSE(tables.is_live(TransactionId{id.kind, 1000, 0}));
    EXPECT_EQ(tables.earliest_deadline(), deadline);
    // The INVITE client comes before the non-INVITE one.
    EXPECT_EQ(tables.clients_on_transport(1), (std::vector<TransactionId>{invite->id, options->id}));
  }
}

// 60 client transactions over transports 1 to 3, INVITE and non-INVITE
// interleaved: each transport's list holds exactly its own, INVITE clients
// first and each kind in slot order, and follows removals.
TEST(Tables, ClientsOnATransportAreIndexedInKindThenSlotOrder) {
  std::array<uint8_t, 32> entropy{};
  auto endpoint = endpoint::Endpoint::create(endpoint::EndpointConfig{}, entropy);
  ASSERT_TRUE(endpoint);
  auto& tables = endpoint->transactions();
  // Four lists so that the transport number is the index; list 0 stays empty.
  std::vector<std::vector<TransactionId>> expected(4);
  std::vector<TransactionId> invites_of_2;
  for (uint32_t n = 0; n < 60; ++n) {
    // Transport and kind repeat every six steps: n = 4 is an INVITE on transport 2, n = 5 an
    // OPTIONS on transport 3. Each transport ends up with 20 clients, 10 of each kind.
    const uint32_t transport = 1 + n % 3;
    const bool invite = n % 2 == 0;
    const std::string branch = "z9hG4bKc" + std::to_string(n);
    endpoint::RequestTarget target{*util::SocketAddress::parse("192.0.2.2:5060"), std::nullopt, transport,
                                   sip::TransportProtocol::Tcp};
    auto started = invite ? endpoint->start_invite_client(request("INVITE", "SIP/2.0/TCP me;branch=" + branch),
                                                          target, Instant())
                          : endpoint->start_non_invite_client(
                                request("OPTIONS", "SIP/2.0/TCP me;branch=" + branch), target, Instant());
    ASSERT_TRUE(started) << n;
    expected[transport].push_back(started->id);
  }
  size_t listed = 0;
  for (uint32_t transport = 1; transport <= 3; ++transport) {
    auto on = tables.clients_on_transport(transport);
    ASSERT_EQ(on.size(), 20u) << transport;
    listed += on.size();
    for (size_t i = 1; i < on.size(); ++i) {
      // The index comparison is strict, so a client listed twice would fail here too.
      const bool kinds_in_order = static_cast<uint32_t>(on[i - 1].kind) < static_cast<uint32_t>(on[i].kind) ||
                                  (on[i - 1].kind == on[i].kind && on[i - 1].index < on[i].index);
      EXPECT_TRUE(kinds_in_order) << transport << " at " << i;
    }
    // The ids were collected in starting order, with the kinds mixed, so they are sorted by kind
    // and then slot before the comparison.
    std::vector<TransactionId> sorted = expected[transport];
    std::sort(sorted.begin(), sorted.end(), [](const TransactionId& a, const TransactionId& b) {
      return std::pair(static_cast<uint32_t>(a.kind), a.index) < std::pair(static_cast<uint32_t>(b.kind), b.index);
    });
    EXPECT_EQ(on, sorted) << transport;
  }
  EXPECT_EQ(listed, 60u);
  // Transports that no client was sent over give an empty list and not an error.
  EXPECT_TRUE(tables.clients_on_transport(0).empty());
  EXPECT_TRUE(tables.clients_on_transport(4).empty());

  // Removing every client of transport 2 empties its list and leaves the others.
  for (const TransactionId& id : expected[2]) ASSERT_TRUE(tables.remove(id));
  EXPECT_TRUE(tables.clients_on_transport(2).empty());
  EXPECT_EQ(tables.clients_on_transport(1).size(), 20u);
  EXPECT_EQ(tables.clients_on_transport(3).size(), 20u);
  // A server transaction never joins a client list.
  insert_invite_server(tables, request("INVITE", "SIP/2.0/UDP h;branch=z9hG4bKserver"));
  EXPECT_TRUE(tables.clients_on_transport(0).empty());
}

// Clients removed from the middle of their transport's list in a scattered
// order, and new ones taking the freed slots on other transports: after each
// step every list holds exactly the live clients sent over its transport.
TEST(Tables, TransportListsFollowRemovalsFromTheMiddleAndReusedSlots) {
  std::array<uint8_t, 32> entropy{};
  auto endpoint = endpoint::Endpoint::create(endpoint::EndpointConfig{}, entropy);
  ASSERT_TRUE(endpoint);
  auto& tables = endpoint->transactions();
  // The model the tables are compared with: per transport, the ids of its live clients in starting
  // order. Every start and removal below has to be made in both.
  std::vector<std::vector<TransactionId>> live(4);
  uint32_t next_branch = 0;
  auto start = [&](uint32_t transport, bool invite) {
    const std::string branch = "z9hG4bKm" + std::to_string(next_branch++);
    endpoint::RequestTarget target{*util::SocketAddress::parse("192.0.2.2:5060"), std::nullopt, transport,
                                   sip::TransportProtocol::Tcp};
    auto started = invite ? endpoint->start_invite_client(request("INVITE", "SIP/2.0/TCP me;branch=" + branch),
                                                          target, Instant())
                          : endpoint->start_non_invite_client(
                                request("OPTIONS", "SIP/2.0/TCP me;branch=" + branch), target, Instant());
    // A fatal gtest assertion returns from the function around it, here the lambda, which
    // therefore has to return void.
    ASSERT_TRUE(started);
    live[transport].push_back(started->id);
  };
  auto check = [&](const char* step) {
    for (uint32_t transport = 1; transport <= 3; ++transport) {
      std::vector<TransactionId> want = live[transport];
      std::sort(want.begin(), want.end(), [](const TransactionId& a, const TransactionId& b) {
        return std::pair(static_cast<uint32_t>(a.kind), a.index) < std::pair(static_cast<uint32_t>(b.kind), b.index);
      });
      EXPECT_EQ(tables.clients_on_transport(transport), want) << step << ", transport " << transport;
    }
  };
  // 15 clients on each of transports 1 and 2, ten INVITE and five OPTIONS apiece.
  for (uint32_t n = 0; n < 30; ++n) start(1 + n % 2, n % 3 != 0);
  check("started");
  // Every third client of transport 1, last first, then the first of transport 2.
  for (size_t i = live[1].size(); i-- > 0;) {
    // Of 15 entries this picks positions 13, 10, 7, 4 and 1. Going downwards means each erase
    // shifts just the entries already visited, so the remaining positions still name the intended
    // clients.
    if (i % 3 != 1) continue;
    ASSERT_TRUE(tables.remove(live[1][i]));
    live[1].erase(live[1].begin() + static_cast<std::ptrdiff_t>(i));
    check("removed from transport 1");
  }
  // Takes out the first client started on transport 2, to cover a removal at the edge as well as
  // in the middle.
  ASSERT_TRUE(tables.remove(live[2].front()));
  live[2].erase(live[2].begin());
  check("removed the first of transport 2");
  // New clients take the freed slots, on transport 3 and back on 1.
  for (uint32_t n = 0; n < 8; ++n) start(n % 2 == 0 ? 3 : 1, n % 2 == 0);
  // Of the eight, the even ones are INVITE clients on transport 3 and the odd ones OPTIONS clients
  // on transport 1. A reused slot must appear in the list of its new transport and be gone from
  // its old one.
  check("slots reused");
  // A stale id removes nothing and leaves every list as it is.
  EXPECT_FALSE(tables.remove(TransactionId{live[3].front().kind, live[3].front().index, live[3].front().generation + 1}));
  // The id tried above names an occupied slot with a generation one too high, so the index alone
  // must not be enough to remove a client.
  check("stale removal");
  for (uint32_t transport = 1; transport <= 3; ++transport) {
    while (!live[transport].empty()) {
      // Removes the middle entry each time; the erase on the next line works out the same position
      // because the size has not changed yet. With one entry left the position is 0.
      ASSERT_TRUE(tables.remove(live[transport][live[transport].size() / 2]));
      live[transport].erase(live[transport].begin() + static_cast<std::ptrdiff_t>(live[transport].size() / 2));
      check("emptied");
    }
  }
}

TEST(TransactionId, Texts) {
  // The text is the kind, then the slot index and the generation: index 3 at generation 1 reads
  // #3.1.
  EXPECT_EQ(slot_text(TransactionKind::NonInviteServer, {3, 1}), "non-INVITE server#3.1");
  EXPECT_EQ((TransactionId{TransactionKind::InviteClient, 2, 5}).debug_text(), "InviteClient(INVITE client#2.5)");
}

}  // namespace
}  // namespace tavrin::transaction
