// Presence publication through the agent, on virtual time, with every
// PUBLISH checked as it goes on the wire: the first PUBLISH and its PIDF
// body, the answers to it, the refresh at its time with SIP-If-Match and no
// body, changes that wait for the answer, removal, the compositor's 412,
// 423 with Min-Expires, challenges, failover to the next located server,
// an unlocated server, and a challenged PUBLISH that waits for a stream.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../agent/agent_fixture.hpp"
#include "../agent/registrar_script.hpp"
#include "core/auth/credentials.hpp"
#include "ua/documents/presence.hpp"

namespace tavrin::ua {
namespace {

using namespace tavrin::ua::test;
using Kind = PublicationEvent::Kind;

// Equal arguments give equal documents, so a test can build the document a second time and compare
// its PIDF text with the body on the wire. The note is what tells one change from another.
Presence document(std::string_view note = "at my desk", Basic basic = Basic::Open) {
  Presence presence("sip:alice@example.com");
  Tuple tuple("t1", basic);
  tuple.notes.emplace_back(std::string(note));
  presence.tuples.push_back(std::move(tuple));
  return presence;
}

// For documents that can be written only: value() is taken without a check, so the refused,
// empty-entity document must not come through here.
std::string pidf(const Presence& presence) { return write_pidf(presence).value(); }

// Takes everything the agent has queued for sending and drops what is not a PUBLISH. A second call
// therefore shows only what was sent since the first, which is how the tests prove that a step
// sent nothing.
std::vector<Sent> publishes(UserAgent& agent) {
  std::vector<Sent> out;
  for (Sent& sent : drain_sent(agent)) {
    if (sent.text().starts_with("PUBLISH ")) out.push_back(std::move(sent));
  }
  return out;
}

// Empties the agent's event queue and keeps the publication events alone. A test that also wants
// another kind of event from the same step must call drain_events once and filter that result,
// since the rest is lost here.
std::vector<agent_events::Publication> reported(UserAgent& agent) {
  return events_of<agent_events::Publication>(drain_events(agent));
}

std::string field(const Sent& sent, std::string_view name) {
  return std::string(sent.message().header_by_name(name).value_or("<none>"));
}

// What a PUBLISH must carry: its Expires, its SIP-If-Match ("<none>" when
// absent), and its body ("" for none, then no Content-Type either).
void expect_publish(const Sent& sent, std::string_view expires, std::string_view if_match, std::string_view body) {
  EXPECT_TRUE(sent.text().starts_with("PUBLISH sip:alice@example.com SIP/2.0\r\n")) << sent.text();
  EXPECT_EQ(field(sent, "To"), "<sip:alice@example.com>");
  EXPECT_EQ(field(sent, "Event"), "presence");
  // Expires, entity tag and body together tell the kinds of PUBLISH apart. A first one has a body
  // and no tag, a change has both, a refresh has the tag and no body, and a removal has the tag,
  // no body and an Expires of 0.
  EXPECT_EQ(field(sent, "Expires"), expires);
  EXPECT_EQ(field(sent, "SIP-If-Match"), if_match);
  EXPECT_EQ(sent.message().body(), body);
  EXPECT_EQ(field(sent, "Content-Type"), body.empty() ? "<none>" : "application/pidf+xml");
}

// An agent with one account at kRegistrar whose presence was published once;
// the PUBLISH is in `first`.
struct Publishing {
  // The order of these four members matters: they are initialised as declared, and each
  // initialiser in the constructor uses the ones before it. The account needs the agent, the
  // publication needs both, and `first` is what publishing put on the wire.
  UserAgent agent = make_agent();
  AccountId account = 0;
  PublicationId id = 0;
  Sent first;

  // The document is published at 0 ms, so the times in the tests count from there. at(0) throws if
  // no PUBLISH went out. Events raised so far are drained, so a test that counts events starts
  // from an empty queue.
  explicit Publishing(Account shape = account_to())
      : account(agent.add_account(std::move(shape))),
        id(agent.publish_presence(account, document(), at_ms(0)).value()),
        first(publishes(agent).at(0)) {
    drain_events(agent);
  }

  // `storage` holds the text of the answer and has to live until pump_input returns. A failed
  // assertion leaves only this function and not the calling test, so the checks after the call
  // still run.
  void answer(const Sent& publish, uint16_t status, std::string_view fields, util::Instant now) {
    std::string storage;
    ASSERT_TRUE(agent.pump_input(registrar_answer(publish, status, fields, storage), now));
  }
  // A 200 granting `expires` seconds with the entity tag.
  void accept(const Sent& publish, std::string_view etag, uint32_t expires, util::Instant now) {
    answer(publish, 200, "SIP-ETag: " + std::string(etag) + "\r\nExpires: " + std::to_string(expires) + "\r\n", now);
  }
};

TEST(AgentPublish, FirstPublishAsWritten) {
  UserAgent agent = make_agent();
  // A new agent has no accounts, so any id is unknown to it; the error comes back from the call
  // and not as an event.
  EXPECT_EQ(agent.publish_presence(3, document(), at_ms(0)).error().text(), "no such account");
  AccountId account = agent.add_account(account_to());
  // An entity is required to write the PIDF. The document is checked before a publication is made,
  // so the account is still without one afterwards and the valid document below starts cleanly.
  auto refused = agent.publish_presence(account, Presence(""), at_ms(0));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "cannot publish it: cannot be written: an empty entity");
  EXPECT_FALSE(agent.presence_publication(account)) << "a refused document makes no publication";

  auto made = agent.publish_presence(account, document(), at_ms(0));
  ASSERT_TRUE(made);
  // The publication can be looked up by its account as soon as the call returns, before any server
  // has answered.
  EXPECT_EQ(agent.presence_publication(account), *made);
  auto sent = publishes(agent);
  ASSERT_EQ(sent.size(), 1u);
  expect_publish(sent[0], "3600", "<none>", pidf(document()));
  EXPECT_EQ(sent[0].transmit.destination, kRegistrar);
  EXPECT_EQ(field(sent[0], "CSeq"), "1 PUBLISH");
  EXPECT_TRUE(reported(agent).empty()) << "nothing until the answer";
}

// Each case gives the seconds granted and the seconds until the refresh. The long grant is
// refreshed at 85 percent of its time (3600 gives 3060), the short ones at half (60 gives 30, 10
// gives 5). For a grant of 1 second the refresh time is 1, the same moment the state runs out.
TEST(AgentPublish, GrantedTimeAndRefreshAtItsTime) {
  struct Case {
    const char* expires_field;
    uint64_t granted_s;
    uint64_t refresh_s;
  };
  const Case cases[] = {
      {"Expires: 3600\r\n", 3600, 3060},
      {"Expires: 60\r\n", 60, 30},
      {"Expires: 10\r\n", 10, 5},
      {"Expires: 1\r\n", 1, 1},
      {"", 3600, 3060},  // no Expires: the time asked for
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expires_field);
    Publishing publishing;
    publishing.answer(publishing.first, 200, std::string("SIP-ETag: dx200xyz\r\n") + c.expires_field, at_ms(10));
    auto events = reported(publishing.agent);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].publication, publishing.id);
    EXPECT_EQ(events[0].account, publishing.account);
    ASSERT_EQ(events[0].event.kind, Kind::Published);
    EXPECT_EQ(events[0].event.etag, "dx200xyz");
    EXPECT_EQ(events[0].event.expires, util::Duration::from_secs(c.granted_s));
    EXPECT_EQ(events[0].event.refresh_in, util::Duration::from_secs(c.refresh_s));

    // Times run from the answer at 10 ms: a refresh after 3060 seconds is due at 3060010 ms.
    const util::Instant due = at_ms(10 + c.refresh_s * 1000);
    // One second granted runs out when the refresh would go: it lapses.
    if (c.refresh_s == c.granted_s) {
      // Expiry wins when both fall on the same tick: no refresh is sent, and the publication is
      // told as Expired.
      publishing.agent.tick(due);
      EXPECT_TRUE(publishes(publishing.agent).empty());
      EXPECT_EQ(reported(publishing.agent).at(0).event.kind, Kind::Expired);
      continue;
    }
    // One millisecond before the refresh is due nothing may go out; together with the next tick
    // this pins the exact time.
    publishing.agent.tick(at_ms(9 + c.refresh_s * 1000));
    EXPECT_TRUE(publishes(publishing.agent).empty());
    publishing.agent.tick(due);
    auto refresh = publishes(publishing.agent);
    ASSERT_EQ(refresh.size(), 1u);
    // The refresh asks for 3600 seconds again, even when the server granted just 60 or 10: the
    // grant sets the schedule and leaves the requested expiry alone.
    expect_publish(refresh[0], "3600", "dx200xyz", "");
    // The compositor answers the refresh with a new tag, which the next one carries.
    publishing.accept(refresh[0], "dx201", static_cast<uint32_t>(c.granted_s), due);
    EXPECT_EQ(reported(publishing.agent).at(0).event.etag, "dx201");
    EXPECT_EQ(publishing.agent.publication(publishing.id)->entity_tag, "dx201");
  }
}

TEST(AgentPublish, AnswersThatPublishNothing) {
  struct Case {
    const char* name;
    uint16_t status;
    const char* fields;
    Kind kind;
    PublishFailure reason;
    // Whether the event carries the answer's status. It does for the refusing answers; a 200 that
    // cannot be used is reported by its reason alone.
    bool with_status;
  };
  // Must outlive `cases`, which keeps just the c_str() pointer. The tag has 129 characters, and
  // the agent treats it like a missing one.
  const std::string long_tag = "SIP-ETag: " + std::string(129, 'a') + "\r\n";
  const Case cases[] = {
      {"200 granting zero", 200, "SIP-ETag: e1\r\nExpires: 0\r\n", Kind::Expired, {}, false},
      {"200 without SIP-ETag", 200, "Expires: 60\r\n", Kind::Failed, PublishFailure::NoEntityTag, false},
      {"SIP-ETag of 129 characters", 200, long_tag.c_str(), Kind::Failed, PublishFailure::NoEntityTag, false},
      {"SIP-ETag with a space inside", 200, "SIP-ETag: ab cd\r\n", Kind::Failed, PublishFailure::NoEntityTag, false},
      {"SIP-ETag with a slash", 200, "SIP-ETag: ab/cd\r\n", Kind::Failed, PublishFailure::NoEntityTag, false},
      {"412 without SIP-If-Match", 412, "", Kind::Failed, PublishFailure::Refused, true},
      {"423 without Min-Expires", 423, "", Kind::Failed, PublishFailure::IntervalTooBrief, true},
      {"423 with a lower Min-Expires", 423, "Min-Expires: 60\r\n", Kind::Failed, PublishFailure::IntervalTooBrief,
       true},
      {"489", 489, "", Kind::Failed, PublishFailure::BadEvent, true},
      {"500", 500, "", Kind::Failed, PublishFailure::Refused, true},
      {"302", 302, "Contact: <sip:elsewhere@example.com>\r\n", Kind::Failed, PublishFailure::Refused, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Publishing publishing;
    publishing.answer(publishing.first, c.status, c.fields, at_ms(10));
    auto events = reported(publishing.agent);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event.kind, c.kind);
    // The reason means something for Failed only; the Expired case has an empty one in the table
    // as a filler.
    if (c.kind == Kind::Failed) {
      EXPECT_EQ(events[0].event.reason, c.reason);
    }
    EXPECT_EQ(events[0].event.status, c.with_status ? std::optional(sip::StatusCode{c.status}) : std::nullopt);
    EXPECT_TRUE(publishes(publishing.agent).empty());
    const Publication* record = publishing.agent.publication(publishing.id);
    ASSERT_NE(record, nullptr) << "a failed publication stays held";
    // Without a tag from the server there is no state to refresh, change or remove, which is why
    // the publish below has to go out as a first one.
    EXPECT_FALSE(record->entity_tag);
    // A wakeup within the first 60 seconds is allowed, as ended requests may still have timers
    // running. The refresh of a 3600-second publication would lie at about 3060 seconds and would
    // be caught here.
    EXPECT_FALSE(publishing.agent.next_wakeup() && *publishing.agent.next_wakeup() > at_ms(60000))
        << "no refresh is scheduled";
    // The next publish of the account starts anew.
    ASSERT_EQ(publishing.agent.publish_presence(publishing.account, document("back"), at_ms(20)), publishing.id);
    auto again = publishes(publishing.agent);
    ASSERT_EQ(again.size(), 1u);
    expect_publish(again[0], "3600", "<none>", pidf(document("back")));
  }
}

// A change made while a PUBLISH is in flight is kept, and a later one takes its place, so "second"
// is never sent. The 200 brings the entity tag the waiting change needs: it goes out at once with
// e1 in SIP-If-Match and the body of "third".
TEST(AgentPublish, ChangesWaitForTheAnswerAndGoAsModify) {
  Publishing publishing;
  // Two more changes before the first answer: only the latest goes.
  ASSERT_TRUE(publishing.agent.publish_presence(publishing.account, document("second"), at_ms(1)));
  ASSERT_TRUE(publishing.agent.publish_presence(publishing.account, document("third"), at_ms(2)));
  EXPECT_TRUE(publishes(publishing.agent).empty()) << "one PUBLISH in flight at a time";
  publishing.accept(publishing.first, "e1", 3600, at_ms(10));
  auto modify = publishes(publishing.agent);
  ASSERT_EQ(modify.size(), 1u);
  expect_publish(modify[0], "3600", "e1", pidf(document("third")));
  publishing.accept(modify[0], "e2", 3600, at_ms(20));
  auto events = reported(publishing.agent);
  // Both answers are counted here because reading the sent requests leaves the events in their
  // queue.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event.etag, "e1");
  EXPECT_EQ(events[1].event.etag, "e2");

  // The compositor lost the state: 412 to the next Modify sends the body
  // again as a first PUBLISH.
  ASSERT_TRUE(publishing.agent.publish_presence(publishing.account, document("fourth"), at_ms(30)));
  auto next = publishes(publishing.agent);
  ASSERT_EQ(next.size(), 1u);
  expect_publish(next[0], "3600", "e2", pidf(document("fourth")));
  // This 412 answers a request that carried a tag, so it means the tag is unknown to the server.
  // The agent drops e2 and sends the latest document in full, without an event; a 412 to a request
  // without a tag is reported as a failure instead.
  publishing.answer(next[0], 412, "", at_ms(40));
  EXPECT_TRUE(reported(publishing.agent).empty());
  auto anew = publishes(publishing.agent);
  ASSERT_EQ(anew.size(), 1u);
  expect_publish(anew[0], "3600", "<none>", pidf(document("fourth")));
}

TEST(AgentPublish, UnpublishRemovesTheStateAndThePublication) {
  // While the first PUBLISH is in flight: the removal waits for its entity tag.
  Publishing publishing;
  // The call succeeds but sends nothing yet: a removal has to name the entity tag, and that is
  // known only from the answer to the first PUBLISH.
  ASSERT_TRUE(publishing.agent.unpublish_presence(publishing.id, at_ms(1)));
  EXPECT_TRUE(publishes(publishing.agent).empty());
  publishing.accept(publishing.first, "e9", 3600, at_ms(10));
  auto remove = publishes(publishing.agent);
  ASSERT_EQ(remove.size(), 1u);
  // Expires 0 with the tag just received and no body removes the state at the server.
  expect_publish(remove[0], "0", "e9", "");
  // The first PUBLISH did succeed, so Published is told although the removal is already on its
  // way. Removed follows only with the answer to the removal.
  EXPECT_EQ(reported(publishing.agent).at(0).event.kind, Kind::Published);
  publishing.answer(remove[0], 200, "", at_ms(20));
  auto events = reported(publishing.agent);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event.kind, Kind::Removed);
  // The record goes together with the Removed event, so the id is invalid from then on and a
  // second removal gets an error.
  EXPECT_EQ(publishing.agent.publication(publishing.id), nullptr);
  EXPECT_FALSE(publishing.agent.presence_publication(publishing.account));
  EXPECT_FALSE(publishing.agent.next_wakeup() && *publishing.agent.next_wakeup() > at_ms(60000));
  EXPECT_EQ(publishing.agent.unpublish_presence(publishing.id, at_ms(30)).error().text(), "no such publication");

  // Nothing published and nothing in flight: removed at once.
  Publishing failed;
  // After the 403 there is no entity tag, so there is nothing to take back at the server. The
  // removal needs no PUBLISH, and Removed is told in the same call.
  failed.answer(failed.first, 403, "", at_ms(10));
  drain_events(failed.agent);
  ASSERT_TRUE(failed.agent.unpublish_presence(failed.id, at_ms(20)));
  EXPECT_TRUE(publishes(failed.agent).empty());
  auto at_once = reported(failed.agent);
  ASSERT_EQ(at_once.size(), 1u);
  EXPECT_EQ(at_once[0].event.kind, Kind::Removed);
  EXPECT_EQ(failed.agent.unpublish_presence(failed.id, at_ms(30)).error().text(), "no such publication");
}

// A publish that arrives during the removal cancels the end of the publication but not the request
// in flight. It waits for that answer, and then goes out under the same id.
TEST(AgentPublish, PublishWhileTheRemovalIsInFlightKeepsThePublication) {
  // The removal answered 200, or 412 (the compositor had lost the state anyway).
  for (uint16_t status : {200, 412}) {
    SCOPED_TRACE(status);
    Publishing publishing;
    publishing.accept(publishing.first, "e1", 3600, at_ms(10));
    ASSERT_TRUE(publishing.agent.unpublish_presence(publishing.id, at_ms(20)));
    Sent remove = publishes(publishing.agent).at(0);
    ASSERT_EQ(publishing.agent.publish_presence(publishing.account, document("back"), at_ms(30)), publishing.id);
    // Clears the Published event of the first answer, so the check after the removal's answer sees
    // only what that answer raised.
    drain_events(publishing.agent);
    publishing.answer(remove, status, "", at_ms(40));
    // The state is published again at once: no Removed is told for it.
    EXPECT_TRUE(reported(publishing.agent).empty());
    // The new state goes out as a first PUBLISH on the same publication, and
    // its answer still reaches it.
    auto anew = publishes(publishing.agent);
    ASSERT_EQ(anew.size(), 1u);
    // The tag e1 ended with the removal, so the new state must go out without SIP-If-Match and
    // with its full body.
    expect_publish(anew[0], "3600", "<none>", pidf(document("back")));
    EXPECT_EQ(publishing.agent.presence_publication(publishing.account), publishing.id);
    publishing.accept(anew[0], "e2", 3600, at_ms(50));
    auto events = reported(publishing.agent);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event.kind, Kind::Published);
    EXPECT_EQ(events[0].event.etag, "e2");
  }
}

// 7200 is above the 3600 asked for, so the agent repeats the PUBLISH with the higher value and
// reports nothing. A Min-Expires that is missing, or lower than what was asked, fails the
// publication instead of repeating it.
TEST(AgentPublish, MinExpiresRaisesTheExpiry) {
  Publishing publishing;
  publishing.answer(publishing.first, 423, "Min-Expires: 7200\r\n", at_ms(10));
  EXPECT_TRUE(reported(publishing.agent).empty());
  auto again = publishes(publishing.agent);
  ASSERT_EQ(again.size(), 1u);
  expect_publish(again[0], "7200", "<none>", pidf(document()));
  // The raised expiry stays for the refresh.
  publishing.accept(again[0], "e1", 7200, at_ms(20));
  // 85 percent of 7200 seconds is 6120. The answer came at 20 ms, so the refresh is due at 6120020
  // ms.
  EXPECT_EQ(reported(publishing.agent).at(0).event.refresh_in, util::Duration::from_secs(6120));
  publishing.agent.tick(at_ms(20 + 6120 * 1000));
  auto refresh = publishes(publishing.agent);
  ASSERT_EQ(refresh.size(), 1u);
  expect_publish(refresh[0], "7200", "e1", "");
}

// A failed refresh does not undo what the server granted before. 60 seconds granted at 0 ms put
// the refresh at 30000 ms and the end at 60000 ms; the 500 at 30010 ms reports the failure but
// moves neither the end nor the entity tag.
TEST(AgentPublish, RefusedRefreshLeavesTheStateToExpire) {
  Publishing publishing;
  publishing.accept(publishing.first, "e1", 60, at_ms(0));
  drain_events(publishing.agent);
  publishing.agent.tick(at_ms(30000));
  auto refresh = publishes(publishing.agent);
  ASSERT_EQ(refresh.size(), 1u);
  publishing.answer(refresh[0], 500, "", at_ms(30010));
  auto failed = reported(publishing.agent);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].event.reason, PublishFailure::Refused);
  EXPECT_EQ(publishing.agent.publication(publishing.id)->entity_tag, "e1") << "the state stands until it runs out";
  // The last millisecond of the grant is still silent, and the next one expires it. The end is
  // counted from the last successful answer, not from the refusal.
  publishing.agent.tick(at_ms(59999));
  EXPECT_TRUE(publishes(publishing.agent).empty()) << "no further refresh";
  EXPECT_TRUE(reported(publishing.agent).empty());
  publishing.agent.tick(at_ms(60000));
  EXPECT_TRUE(publishes(publishing.agent).empty());
  auto expired = reported(publishing.agent);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].event.kind, Kind::Expired);
  EXPECT_FALSE(publishing.agent.publication(publishing.id)->entity_tag);
}

// The realm is the same one the challenges in this file name, so the account's credentials apply
// to them.
Account account_with_password() {
  return account_to().with_realms({"example.com"}).with_credentials(auth::Credentials::create("alice", "secret"));
}

TEST(AgentPublish, ChallengeAnsweredWithTheAccountsPassword) {
  Publishing publishing(account_with_password());
  // The challenge offers no qop, so the expected response is computed without a nonce count or
  // client nonce.
  publishing.answer(publishing.first, 401, "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n1\"\r\n",
                    at_ms(10));
  auto resent = publishes(publishing.agent);
  ASSERT_EQ(resent.size(), 1u);
  expect_publish(resent[0], "3600", "<none>", pidf(document()));
  // The resend is a new request with the next CSeq number and the same body, and no event tells of
  // the challenge.
  EXPECT_EQ(field(resent[0], "CSeq"), "2 PUBLISH");
  EXPECT_EQ(authorization_param(resent[0], "response"),
            digest_without_qop("alice", "example.com", "secret", "n1", "PUBLISH", "sip:alice@example.com"));
  EXPECT_TRUE(reported(publishing.agent).empty());
  publishing.accept(resent[0], "e1", 3600, at_ms(20));
  EXPECT_EQ(reported(publishing.agent).at(0).event.kind, Kind::Published);

  // Without a password nothing answers: Refused with the challenge's status.
  Publishing bare;
  bare.answer(bare.first, 407, "Proxy-Authenticate: Digest realm=\"example.com\", nonce=\"n2\"\r\n", at_ms(10));
  EXPECT_TRUE(publishes(bare.agent).empty());
  auto events = reported(bare.agent);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event.kind, Kind::Failed);
  EXPECT_EQ(events[0].event.reason, PublishFailure::Refused);
  EXPECT_EQ(events[0].event.status, sip::StatusCode{407});
}

// The account has two located servers. When the first fails, by a 503 or by silence, the agent
// moves the same PUBLISH to the second, and the publication hears only of the final result.
TEST(AgentPublish, FailsOverToTheNextLocatedServer) {
  struct Case {
    const char* name;
    bool timeout;
  };
  for (const Case& c : {Case{"503", false}, Case{"time-out", true}}) {
    SCOPED_TRACE(c.name);
    UserAgent agent = make_agent();
    AccountId id = located_account(agent);
    auto made = agent.publish_presence(id, document(), at_ms(0));
    ASSERT_TRUE(made);
    Sent first = publishes(agent).at(0);
    EXPECT_EQ(first.transmit.destination, kFirst);
    // Clears earlier events, so that the single Located event counted below belongs to the move to
    // the second server.
    drain_events(agent);
    std::string storage;
    if (c.timeout) {
      // 32 seconds are 64 times SIP's 500 ms T1, after which a request without an answer has timed
      // out.
      agent.tick(at_ms(32000));
    } else {
      ASSERT_TRUE(agent.pump_input(answer_input(first, 503, storage), at_ms(10)));
    }
    auto moved = publishes(agent);
    ASSERT_FALSE(moved.empty());
    // The last one sent is the one to look at: when the clock jumps by 32 seconds, repeats to the
    // first server may stand before it.
    EXPECT_EQ(moved.back().transmit.destination, kSecond);
    expect_publish(moved.back(), "3600", "<none>", pidf(document()));
    // Drained once and filtered twice, because a second drain would find the queue empty.
    auto events = drain_events(agent);
    EXPECT_EQ(events_of<agent_events::Located>(events).size(), 1u);
    EXPECT_TRUE(events_of<agent_events::Publication>(events).empty()) << "the publication never saw the failure";
    // Virtual time must not run backwards, so the answer after the time-out has to come later than
    // 32000 ms.
    const util::Instant answered = at_ms(c.timeout ? 32005 : 20);
    ASSERT_TRUE(agent.pump_input(registrar_answer(moved.back(), 200, "SIP-ETag: e2\r\n", storage), answered));
    auto published = reported(agent);
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].event.etag, "e2");
  }

  // The last server's failure reaches the publication.
  UserAgent agent = make_agent();
  AccountId id = located_account(agent);
  ASSERT_TRUE(agent.publish_presence(id, document(), at_ms(0)));
  std::string storage;
  ASSERT_TRUE(agent.pump_input(answer_input(publishes(agent).at(0), 503, storage), at_ms(10)));
  Sent second = publishes(agent).at(0);
  drain_events(agent);
  // No server is left after the second, so its 503 is now the result of the publication and its
  // status reaches the event.
  ASSERT_TRUE(agent.pump_input(answer_input(second, 503, storage), at_ms(20)));
  auto events = reported(agent);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event.reason, PublishFailure::Refused);
  EXPECT_EQ(events[0].event.status, sip::StatusCode{503});
}

TEST(AgentPublish, UnlocatedServerAndRemovedAccount) {
  UserAgent agent = make_agent();
  AccountId unlocated = agent.add_account(account_to().with_server_uri(uri("sip:example.com"), false));
  // An account without a located server still gets its publication and id. The failure comes as an
  // event, Unreachable and without a status, since no server answered.
  auto made = agent.publish_presence(unlocated, document(), at_ms(0));
  ASSERT_TRUE(made) << "the id comes back";
  EXPECT_TRUE(publishes(agent).empty());
  auto events = reported(agent);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event.kind, Kind::Failed);
  EXPECT_EQ(events[0].event.reason, PublishFailure::Unreachable);
  EXPECT_FALSE(events[0].event.status);

  // An account's removal takes its publication, deadlines and all.
  Publishing publishing;
  publishing.accept(publishing.first, "e1", 3600, at_ms(10));
  publishing.agent.remove_account(publishing.account);
  EXPECT_EQ(publishing.agent.publication(publishing.id), nullptr);
  // The accepted publication had its refresh due at about 3060 seconds; a deadline left behind by
  // the removed account would show as a wakeup later than 60 seconds.
  EXPECT_FALSE(publishing.agent.next_wakeup() && *publishing.agent.next_wakeup() > at_ms(60000));
}

// A note that leaves the first PUBLISH just under the 1300-byte datagram
// limit, so that its resend with an Authorization field is over it:
// measured on an agent of the same seed.
std::string note_at_the_limit() {
  // The probe sends the default 10-character note, and the rest of the request stays the same when
  // the note grows. If the probe were 900 bytes, the note would be 10 + 400 - 2 = 408 characters
  // and the request 1298 bytes, or 1299 when Content-Length gains a digit.
  Publishing probe(account_with_password());
  const size_t size = probe.first.text().size();
  const size_t note = std::string("at my desk").size();
  // The subtraction below is unsigned, so a probe of more than 1300 bytes would wrap round to an
  // enormous note.
  EXPECT_LT(size, 1300u);
  return std::string(note + (1300 - size) - 2, 'n');
}

TEST(AgentPublish, ChallengedResendWaitsForAStream) {
  const std::string note = note_at_the_limit();
  for (bool opens : {true, false}) {
    SCOPED_TRACE(opens ? "the stream opens" : "no stream comes");
    UserAgent agent = make_agent();
    AccountId account = agent.add_account(account_with_password());
    auto made = agent.publish_presence(account, document(note), at_ms(0));
    ASSERT_TRUE(made);
    Sent first = publishes(agent).at(0);
    // The first PUBLISH has to fit a datagram; otherwise it would need a stream itself and the
    // test would not reach the challenge.
    ASSERT_LE(first.text().size(), 1300u);
    std::string storage;
    ASSERT_TRUE(agent.pump_input(
        registrar_answer(first, 401, "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n9\"\r\n", storage),
        at_ms(10)));
    EXPECT_TRUE(publishes(agent).empty()) << "the resend needs a stream transport";
    auto events = drain_events(agent);
    // The agent opens no connection itself: it asks for one with this event and holds the resend,
    // and the publication reports nothing meanwhile.
    EXPECT_EQ(events_of<agent_events::TransportWanted>(events).size(), 1u);
    EXPECT_TRUE(events_of<agent_events::Publication>(events).empty()) << "it waits";
    EXPECT_TRUE(agent.publication(*made)->resend_waiting);
    ASSERT_TRUE(agent.oversize_deadline());
    if (!opens) {
      // If no stream comes by the deadline, the waiting resend is given up. The 513 in the event
      // is made by the agent, as the server sent only the 401.
      agent.tick(*agent.oversize_deadline());
      auto failed = reported(agent);
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0].event.reason, PublishFailure::Unreachable);
      EXPECT_EQ(failed[0].event.status, sip::StatusCode{513});
      EXPECT_FALSE(agent.has_requests_in_flight());
      continue;
    }
    // Tells the agent that a TCP connection to the registrar is there as transport 5, which
    // releases the waiting resend. The same number marks the resend below and the bytes that come
    // back.
    ASSERT_TRUE(agent.pump_input(
        endpoint::input::Bound{addr("192.0.2.10:40000"), kRegistrar, 5, sip::TransportProtocol::Tcp}, at_ms(20)));
    auto resent = publishes(agent);
    ASSERT_EQ(resent.size(), 1u);
    EXPECT_EQ(resent[0].transmit.transport, 5u);
    EXPECT_FALSE(authorization_param(resent[0], "response").empty());
    EXPECT_FALSE(agent.publication(*made)->resend_waiting);
    // Only the text of the answer is wanted here: it has to arrive as bytes on stream 5, so the
    // input that registrar_answer returns is dropped.
    std::string answer;
    (void)registrar_answer(resent[0], 200, "SIP-ETag: e5\r\n", answer);
    ASSERT_TRUE(agent.pump_input(endpoint::input::Stream{answer, 5}, at_ms(30)));
    EXPECT_EQ(reported(agent).at(0).event.etag, "e5");
  }
}

}  // namespace
}  // namespace tavrin::ua
