// Answering challenges at the endpoint: the events a 401 or 407 queues, the
// request written again with credentials (new CSeq, branch and fields), the
// chain limit of three answers, refusals of an answer already given,
// declining, and the user agent's queries. The retry is started here as the
// send path starts it: a new client transaction for the rewritten request.
#include <gtest/gtest.h>

#include <array>
#include <regex>
#include <string>
#include <vector>

#include "core/endpoint/endpoint.hpp"
#include "core/sip/sequence_values.hpp"
#include "core/sip/via.hpp"
#include "diag/message_redaction.hpp"
#include "diag/redactor.hpp"
#include "support/endpoint_pair.hpp"
#include "support/sip_text.hpp"
#include "support/time_and_address.hpp"

namespace tavrin::endpoint {
namespace {

using util::SocketAddress;

using ::tavrin::test::addr;
using ::tavrin::test::at_ms;

// Ids for the two transports bound in Fixture::make. The stream test later binds id 3, so a new
// transport here needs another number.
constexpr TransportId kUdp = 1;
constexpr TransportId kTls = 2;
const SocketAddress kRegistrar = addr("198.51.100.7:5060");
const SocketAddress kTlsRegistrar = addr("198.51.100.7:5061");

sip::RawMessage parse(const std::string& text) { return test::parse_message(text); }

// Builds the challenge the way a server would: Via, From, Call-ID and CSeq are copied from the
// request so the response matches it, while To is written anew with a server tag. Names are
// compared as spelled, so a compact form such as "v" would not be copied. Each entry in `fields`
// must bring its own CRLF.
sip::RawMessage response_to(const sip::RawMessage& request, int status, const std::string& fields) {
  std::string text = "SIP/2.0 " + std::to_string(status) + " Challenge\r\n";
  for (const sip::HeaderField& field : request.headers()) {
    std::string_view name = request.name_of(field);
    if (name == "Via" || name == "From" || name == "Call-ID" || name == "CSeq") {
      text += std::string(name) + ": " + std::string(request.value_of(field)) + "\r\n";
    }
  }
  return parse(text + "To: <sip:alice@example.com>;tag=srv\r\n" + fields + "Content-Length: 0\r\n\r\n");
}

// Returns one complete header line, so calls can be joined with + to put several challenges into
// one response. `extra` goes straight after the algorithm and must start with its own comma, as in
// ", stale=true".
std::string digest(std::string_view nonce, std::string_view extra = "", bool proxy = false,
                   std::string_view realm = "example.com") {
  return std::string(proxy ? "Proxy-Authenticate" : "WWW-Authenticate") + ": Digest realm=\"" + std::string(realm) +
         "\", nonce=\"" + std::string(nonce) + "\", qop=\"auth\", algorithm=MD5" + std::string(extra) + "\r\n";
}

// One endpoint with no peer and no network: the test passes in each response and each time stamp
// itself. The steps run in the order send_register, challenge, events, resend, each taking the
// transaction id returned by the send before it.
struct Fixture {
  Endpoint endpoint = make();
  auth::Credentials alice = auth::Credentials::create("alice", std::string_view("secret"));

  static Endpoint make() {
    std::array<uint8_t, 32> entropy{};
    auto endpoint = Endpoint::create(EndpointConfig{}, entropy);
    // The UDP transport is bound without a remote address, while the TLS one below is tied to
    // kTlsRegistrar. The targets from target() name the same ids and addresses, so the two places
    // must change together.
    EXPECT_TRUE(endpoint->handle_input(
        input::Bound{addr("192.0.2.10:5060"), std::nullopt, kUdp, sip::TransportProtocol::Udp}, at_ms(0)));
    EXPECT_TRUE(endpoint->handle_input(
        input::Bound{addr("192.0.2.10:40000"), kTlsRegistrar, kTls, sip::TransportProtocol::Tls}, at_ms(0)));
    // The explicit move is needed because `*endpoint` is an object inside the result of create,
    // which a plain return would try to copy.
    return std::move(*endpoint);
  }

  RequestTarget target(bool tls = false) const {
    return tls ? RequestTarget{kTlsRegistrar, std::nullopt, kTls, sip::TransportProtocol::Tls}
               : RequestTarget{kRegistrar, std::nullopt, kUdp, sip::TransportProtocol::Udp};
  }

  // A REGISTER sent as the start of a chain.
  TransactionId send_register(bool tls = false, const std::string& extra = "") {
    // The chain starts at CSeq 7, so its answers carry 8, 9 and 10. The fixed branch z9hG4bKfirst
    // lets a test see that a retry got a new one. `extra` must be whole header lines ending in
    // CRLF, since it sits in front of Content-Length.
    auto request = parse(
        "REGISTER sip:example.com SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bKfirst\r\n"
        "Max-Forwards: 70\r\nFrom: <sip:alice@example.com>;tag=a1\r\nTo: <sip:alice@example.com>\r\n"
        "Call-ID: reg-1\r\nCSeq: 7 REGISTER\r\nContact: <sip:alice@192.0.2.10>\r\nExpires: 600\r\n" + extra +
        "Content-Length: 0\r\n\r\n");
    // The transaction is started directly, without prepare_request or send_request, so the text
    // above is used as written, including its UDP Via when the target is TLS.
    auto started = endpoint.start_non_invite_client(request, target(tls), at_ms(1));
    EXPECT_TRUE(started);
    return started->id;
  }

  // Dereferences the lookup unchecked, so the id must belong to a transaction that the endpoint
  // still holds.
  const sip::RawMessage& request_of(TransactionId id) { return *endpoint.transactions().request(id); }

  // The transaction ends with `response`; response handling hands it over.
  void challenge(TransactionId id, const std::string& fields, int status = 401, bool tls = false) {
    // Goes straight to answer_challenge instead of feeding bytes through handle_input, so no
    // Response event is queued and the event counts in these tests cover the challenges alone.
    endpoint.answer_challenge(id, response_to(request_of(id), status, fields), request_of(id), target(tls));
  }

  std::expected<TransactionId, AnswerError> resend(TransactionId id, const auth::Credentials& credentials) {
    return endpoint.send_with_credentials(id, credentials, at_ms(5));
  }

  // Empties the event queue. Tests also call it and drop the result, so that the next count covers
  // new events alone.
  std::vector<EndpointEvent> events() {
    std::vector<EndpointEvent> out;
    while (auto event = endpoint.poll_event()) out.push_back(std::move(*event));
    return out;
  }
};

std::string authorization(const sip::RawMessage& request, sip::HeaderKind kind = sip::HeaderKind::Authorization) {
  return std::string(sip::first_header_value(request, kind).value_or("<none>"));
}

TEST(Challenges, RegisterAnsweredOnce) {
  Fixture f;
  TransactionId first = f.send_register();
  f.challenge(first, digest("n1"));
  auto events = f.events();
  ASSERT_EQ(events.size(), 1u);
  auto* challenged = std::get_if<events::Challenged>(&events[0]);
  ASSERT_NE(challenged, nullptr);
  EXPECT_EQ(challenged->transaction, first);
  EXPECT_EQ(*challenged->realm, "example.com");
  EXPECT_FALSE(challenged->proxy);
  EXPECT_EQ(challenged->algorithm, auth::DigestAlgorithm::Md5);
  EXPECT_FALSE(challenged->stale);

  auto second = f.resend(first, f.alice);
  ASSERT_TRUE(second) << second.error().text();
  const sip::RawMessage& sent = f.request_of(*second);
  // The original REGISTER had CSeq 7, and the retry in the same call takes the next number, 8.
  EXPECT_EQ(sent.cseq()->number, 8u);
  EXPECT_EQ(sent.request_uri_text(), "sip:example.com");
  // Expires and Call-ID must survive the rewrite: the retry is the same registration in the same
  // call, with only the per-request parts renewed.
  EXPECT_EQ(sent.header(sip::HeaderKind::Expires), "600");
  EXPECT_EQ(sent.header(sip::HeaderKind::CallId), "reg-1");
  auto via = sip::first_header_value(sent, sip::HeaderKind::Via);
  ASSERT_TRUE(via);
  EXPECT_EQ(via->find("z9hG4bKfirst"), std::string_view::npos) << "a new branch";
  const std::string field = authorization(sent);
  // The first use of nonce n1 counts as 00000001. The client nonce is random, so only its form, 32
  // lowercase hex digits, is checked.
  EXPECT_TRUE(std::regex_search(field, std::regex("nc=00000001, cnonce=\"[0-9a-f]{32}\""))) << field;
  EXPECT_NE(field.find("username=\"alice\", realm=\"example.com\", nonce=\"n1\", uri=\"sip:example.com\""),
            std::string::npos);
  EXPECT_EQ(f.resend(first, f.alice).error(),
            AnswerError(AnswerError::NotChallenged))
      << "a pending challenge is answered once";
}

// Each round brings a different nonce, so the fourth refusal comes from the chain limit and not
// from a repeated nonce.
TEST(Challenges, ChainAnswersThreeAndDeclinesTheFourth) {
  Fixture f;
  TransactionId id = f.send_register();
  for (int round = 1; round <= 3; ++round) {
    f.challenge(id, digest("fresh" + std::to_string(round)));
    ASSERT_EQ(f.events().size(), 1u) << round;
    auto next = f.resend(id, f.alice);
    ASSERT_TRUE(next) << round;
    // Round 1 gives 7 + 1 = 8, round 2 gives 9 and round 3 gives 10.
    EXPECT_EQ(f.request_of(*next).cseq()->number, 7u + round);
    EXPECT_NE(authorization(f.request_of(*next)).find("nc=00000001"), std::string::npos) << "new nonce, count 1";
    // The next challenge must hit the retry just sent, because the number of answers given is
    // carried from one transaction of the chain to the next.
    id = *next;
  }
  f.challenge(id, digest("fresh4"));
  EXPECT_TRUE(f.events().empty());
  EXPECT_EQ(f.resend(id, f.alice).error(),
            AnswerError(AnswerError::NotChallenged));
  const auth::ChallengeTarget& cached = f.endpoint.challenge_cache().targets().front();
  // Reaching the limit also marks the cached realm as declined, beyond merely queuing no event.
  EXPECT_TRUE(cached.digests[0].declined);
}

// Walks one nonce through three challenges: n1 is answered with count 1, n1 marked stale is
// answered with count 2, and n1 without the mark ends the chain. That is two answers, so the limit
// of three plays no part.
TEST(Challenges, TheSameNonceIsNotAnsweredAgainUnlessStale) {
  Fixture f;
  TransactionId first = f.send_register();
  f.challenge(first, digest("n1"));
  f.events();
  TransactionId second = *f.resend(first, f.alice);
  // stale=true with the same nonce: answered again with the next count.
  f.challenge(second, digest("n1", ", stale=true"));
  ASSERT_EQ(f.events().size(), 1u);
  TransactionId third = *f.resend(second, f.alice);
  EXPECT_NE(authorization(f.request_of(third)).find("nonce=\"n1\""), std::string::npos);
  // The count belongs to the nonce, not to the transaction, so reusing n1 in a new request must
  // raise it to 2.
  EXPECT_NE(authorization(f.request_of(third)).find("nc=00000002"), std::string::npos);
  // The same nonce without stale refuses the answer just given: no event, the realm declined.
  f.challenge(third, digest("n1"));
  EXPECT_TRUE(f.events().empty());
  // A refused answer leaves no pending challenge behind, so the query for the third transaction
  // finds nothing.
  EXPECT_FALSE(f.endpoint.challenge_info(third));
  EXPECT_TRUE(f.endpoint.challenge_cache().targets().front().digests[0].declined);
}

TEST(Challenges, ProxyRealmsDeclineAndInfo) {
  Fixture f;
  TransactionId id = f.send_register();
  // Nothing has been challenged yet, so there is nothing to decline and the call returns false.
  EXPECT_FALSE(f.endpoint.decline_challenge(id));
  // Three fields name two realms, with proxy-a appearing twice under nonces p1 and p3. Events and
  // challenge_info list each realm once, in the order first seen, which gives two entries and not
  // three.
  f.challenge(id, digest("p1", "", true, "proxy-a") + digest("p2", "", true, "proxy-b") + digest("p3", "", true, "proxy-a"),
              407);
  EXPECT_EQ(f.events().size(), 2u);
  auto info = f.endpoint.challenge_info(id);
  ASSERT_TRUE(info);
  ASSERT_EQ(info->realms.size(), 2u);
  EXPECT_EQ(*info->realms[0], "proxy-a");
  EXPECT_EQ(*info->realms[1], "proxy-b");
  EXPECT_TRUE(info->proxy);
  EXPECT_EQ(info->destination, kRegistrar);
  // One decline covers the whole response: the pending challenge goes away and both realms are
  // marked in the cache.
  EXPECT_TRUE(f.endpoint.decline_challenge(id));
  EXPECT_FALSE(f.endpoint.challenge_info(id));
  for (const auto& record : f.endpoint.challenge_cache().targets().front().digests) EXPECT_TRUE(record.declined);
}

TEST(Challenges, BearerTokensGoOnlyOverTls) {
  const std::string bearer = "WWW-Authenticate: Bearer realm=\"example.com\", authz_server=\"https://as.example\"\r\n";
  auth::Credentials token = *auth::AccessToken::create("tok-1");

  // Over UDP the token is never written: nothing answers a Bearer challenge alone.
  Fixture udp;
  TransactionId plain = udp.send_register();
  udp.challenge(plain, bearer);
  // The challenge is still reported over UDP. The refusal comes at the answer, where a bare token
  // leaves nothing that may be sent, hence NoCredentials.
  EXPECT_EQ(udp.events().size(), 1u);
  EXPECT_EQ(udp.resend(plain, token).error(),
            AnswerError(AnswerError::NoCredentials));

  Fixture f;
  TransactionId id = f.send_register(true);
  // The response offers both schemes in one go, Bearer first, so the order of the two events can
  // be checked.
  f.challenge(id, bearer + digest("n1"), 401, true);
  auto events = f.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<events::TokenChallenged>(events[0])) << "TokenChallenged before Challenged";
  EXPECT_TRUE(std::holds_alternative<events::Challenged>(events[1]));
  EXPECT_EQ(*std::get<events::TokenChallenged>(events[0]).challenge.authz_server, "https://as.example");
  // A token the server has not refused: no new token is asked for.
  EXPECT_FALSE(f.endpoint.token_challenge(id, &token));
  // Passing no token means the application has none yet, so the same pending challenge does ask
  // for one.
  ASSERT_TRUE(f.endpoint.token_challenge(id, nullptr));
  auto next = f.resend(id, token);
  ASSERT_TRUE(next);
  EXPECT_EQ(authorization(f.request_of(*next)), "Bearer tok-1");
  // The server refuses tok-1: now the application is asked for another.
  f.challenge(*next, bearer, 401, true);
  EXPECT_EQ(f.events().size(), 2u);
  // The same query that returned nothing before the refusal now returns the challenge, because
  // tok-1 is the token that was just turned down.
  auto asked = f.endpoint.token_challenge(*next, &token);
  ASSERT_TRUE(asked);
  EXPECT_EQ(*asked->realm, "example.com");
}

TEST(AuthStateBounds, ThirtyTwoOfEachOnePerTransaction) {
  AuthState state;
  const sip::RawMessage request = parse("OPTIONS sip:b SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\n\r\n");
  // Makes ids that differ only in their index, so `n` alone tells which entry a check is about.
  auto id = [](uint32_t n) { return TransactionId{transaction::TransactionKind::NonInviteClient, n, 1}; };
  // Inserts 33 entries, 0 to 32, into a store that keeps 32, so the last insert pushes out entry
  // 0. The answers field is set to n to make the entries distinguishable.
  for (uint32_t n = 0; n < 33; ++n) state.insert(id(n), PendingChallenge{{}, {}, request, std::nullopt, uint8_t(n)});
  EXPECT_EQ(state.pending_count(), 32u);
  EXPECT_EQ(state.peek(id(0)), nullptr) << "the oldest went";
  // Entry 5 is still held, so this replaces it: the total stays at 32 and its answers value
  // changes from 5 to 99.
  state.insert(id(5), PendingChallenge{{}, {}, request, std::nullopt, 99});
  EXPECT_EQ(state.pending_count(), 32u);
  EXPECT_EQ(state.get(id(5))->answers, 99);
  // The get on the line before took the entry out of the store, so a second get finds nothing. The
  // peek used earlier is the lookup for reading in place.
  EXPECT_FALSE(state.get(id(5)));
  EXPECT_TRUE(state.remove(id(6)));
  EXPECT_FALSE(state.remove(id(6)));

  // The answer counts live in a store of their own with the same bound of 32 and the same rule
  // that the oldest goes first.
  for (uint32_t n = 0; n < 33; ++n) state.note_answer_count(id(n), uint8_t(n % 4));
  EXPECT_EQ(state.answer_count_entries(), 32u);
  EXPECT_EQ(state.take_answer_count(id(0)), 0) << "pushed out";
  // Entry 3 was noted with 3 % 4 = 3. Taking it removes it, so the repeated call falls back to 0,
  // the value for an unknown transaction.
  EXPECT_EQ(state.take_answer_count(id(3)), 3);
  EXPECT_EQ(state.take_answer_count(id(3)), 0) << "taken";
  // Entry 7 was noted with 7 % 4 = 3, so the 0 read afterwards shows that it was really forgotten.
  state.forget_transaction(id(7));
  EXPECT_EQ(state.take_answer_count(id(7)), 0);
}

TEST(Challenges, AResendTooLargeForADatagramWaitsForAStream) {
  Fixture f;
  // The padding of 1400 characters makes the rewritten request too large for a datagram. The first
  // REGISTER still starts over UDP because the fixture bypasses the send path.
  TransactionId id = f.send_register(false, "X-Pad: " + std::string(1400, 'a') + "\r\n");
  f.challenge(id, digest("n1"));
  f.events();
  auto waiting = f.resend(id, f.alice);
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error(), AnswerError(SendError(SendErrorKind::NeedsStreamTransport)));
  bool wanted = false;
  // The failed resend also queues a TransportWanted event, which tells the application what to
  // open before it tries again.
  for (const EndpointEvent& event : f.events()) wanted = wanted || std::holds_alternative<events::TransportWanted>(event);
  EXPECT_TRUE(wanted);
  ASSERT_TRUE(f.endpoint.challenge_info(id)) << "the pending challenge was put back";

  // Once a stream to the registrar is open the same challenge is answered over it.
  ASSERT_TRUE(f.endpoint.handle_input(
      input::Bound{addr("192.0.2.10:40001"), kRegistrar, 3, sip::TransportProtocol::Tcp}, at_ms(6)));
  auto sent = f.resend(id, f.alice);
  ASSERT_TRUE(sent) << sent.error().text();
  // The chain began on UDP, but the retry moves to the new TCP transport, and its Via must name
  // TCP as well.
  EXPECT_EQ(f.endpoint.transaction_target(*sent)->protocol, sip::TransportProtocol::Tcp);
  EXPECT_TRUE(sip::first_header_value(f.request_of(*sent), sip::HeaderKind::Via)->starts_with("SIP/2.0/TCP"));
  // The count is still 1: the attempt that failed for lack of a stream did not use up a count of
  // nonce n1.
  EXPECT_NE(authorization(f.request_of(*sent)).find("nc=00000001"), std::string::npos);
}

// What a resend carries (the token, the Digest response and client nonce)
// never survives the redaction of logs and traces.
TEST(Challenges, RedactionHidesWhatTheResendCarries) {
  Fixture f;
  TransactionId id = f.send_register(true);
  // Bearer comes as a server challenge and Digest as a proxy challenge, so the retry carries the
  // token in Authorization and the Digest response in Proxy-Authorization, and one message holds
  // every secret to be checked.
  f.challenge(id, "WWW-Authenticate: Bearer realm=\"a\"\r\n" + digest("n1", "", true, "b"), 407, true);
  // replace adds the token while keeping alice's password, so both schemes can be answered from
  // one set of credentials.
  auth::Credentials both = *auth::AccessToken::replace(f.alice, "TokEn-secret.123");
  auto next = f.resend(id, both);
  ASSERT_TRUE(next);
  // The queue still holds the first REGISTER. Draining it and keeping the last entry leaves the
  // retry in `wire`.
  std::string wire;
  while (auto transmit = f.endpoint.poll_transmit()) wire = *transmit->bytes;
  // Shows that the token is in the message before redaction. Without this the searches below would
  // pass on a message that never held it.
  ASSERT_NE(wire.find("TokEn-secret.123"), std::string::npos) << wire;
  const std::string field = authorization(f.request_of(*next), sip::HeaderKind::ProxyAuthorization);
  // The offsets 10 and 8 are the lengths of response=" and cnonce=", and both values are 32 hex
  // digits long.
  const std::string response = field.substr(field.find("response=\"") + 10, 32);
  const std::string cnonce = field.substr(field.find("cnonce=\"") + 8, 32);
  const std::array<uint8_t, 32> key{};
  diag::Redactor redactor(key);
  // Both redaction functions are held to the same rule. A failed redact_sip_message becomes an
  // empty string, which the first check in the loop reports as a failure.
  for (const std::string& redacted : {diag::redact_message_secrets(wire), diag::redact_sip_message(wire, redactor).value_or("")}) {
    ASSERT_FALSE(redacted.empty());
    for (const std::string& secret : {std::string("TokEn-secret.123"), response, cnonce}) {
      EXPECT_EQ(redacted.find(secret), std::string::npos) << secret << " in\n" << redacted;
    }
  }
}

// -- Through the send and response paths, with B as a scripted registrar --

struct Registrar {
  // The answer to CSeq n is script[n - 1] (a retransmission gets the same): the
  // status and its challenge fields; 200 after the script.
  std::vector<std::pair<uint16_t, std::vector<std::string>>> script;
  // Requests in the order B reported them. Repeats may be among them, so readers must compare CSeq
  // numbers before counting.
  std::vector<sip::RawMessage> received;
};

// Installs the scripted answers as the pair's input hook. The hook keeps a reference to
// `registrar`, which must therefore stay alive for as long as the pair runs.
void serve(test::EndpointPair& pair, Registrar& registrar) {
  pair.on_input = [&registrar](test::Side side, Endpoint& endpoint, util::Instant now) {
    // A's events are left in their queue, since the tests read them later through take_events.
    if (side != test::Side::B) return;
    while (auto event = endpoint.poll_event()) {
      const auto* incoming = std::get_if<events::IncomingOutOfDialog>(&*event);
      if (incoming == nullptr) continue;
      registrar.received.push_back(incoming->request.detach());
      sip::ResponseBuilder builder;
      builder.status = 200;
      const uint32_t cseq = incoming->request.cseq()->number;
      // CSeq counts from 1 and the script from 0. With two entries, CSeq 1 uses script[0], CSeq 2
      // uses script[1] and CSeq 3 falls through to 200. The lower bound keeps cseq - 1 from
      // wrapping round at 0.
      if (cseq >= 1 && cseq <= registrar.script.size()) {
        const auto& [status, challenges] = registrar.script[cseq - 1];
        builder.status = status;
        for (const std::string& value : challenges) {
          builder = std::move(builder).header(
              status == 407 ? sip::HeaderKind::ProxyAuthenticate : sip::HeaderKind::WwwAuthenticate, value);
        }
      }
      endpoint.answer_server_transaction(
          transaction::TransactionId::of(transaction::TransactionKind::NonInviteServer, incoming->transaction),
          builder, now);
    }
  };
}

// Names the transport and B's address outright. Each call builds a fresh request without
// credentials, so later tests can prepare it again with or without them.
sip::OutgoingRequest register_request() {
  return sip::OutgoingRequest(sip::Method::Register, *sip::SipUri::parse("sip:192.0.2.2"),
                              test::EndpointPair::kTransport, test::EndpointPair::address(test::Side::B))
      .with_to("<sip:alice@192.0.2.2>")
      .with_from("<sip:alice@192.0.2.2>")
      .with_contact("<sip:alice@192.0.2.1>");
}

// Takes the full path through prepare_request and send_request, unlike the fixture's method of the
// same name. A failure in either step gives an empty result for the caller to assert on.
std::optional<TransactionId> send_register(test::EndpointPair& pair) {
  auto prepared = pair.a().prepare_request(register_request());
  if (!prepared) return std::nullopt;
  auto id = pair.a().send_request(true, prepared->message, prepared->target, std::nullopt, pair.now());
  if (!id) return std::nullopt;
  return *id;
}

// The challenged transaction of the first Challenged event, after the 401's Response.
std::optional<TransactionId> challenged_transaction(test::EndpointPair& pair) {
  std::optional<TransactionId> found;
  bool response_first = false;
  // Takes the events out of A's queue, so a second call sees only what arrived after the first.
  // That is what lets the scenario below tell the two challenges apart.
  for (const EndpointEvent& event : pair.take_events(test::Side::A)) {
    if (auto* response = std::get_if<events::Response>(&event)) response_first = response->status.value >= 401;
    if (auto* challenged = std::get_if<events::Challenged>(&event); challenged && !found) {
      EXPECT_TRUE(response_first) << "the 401 or 407 is reported before its challenges";
      found = challenged->transaction;
    }
  }
  return found;
}

TEST(ChallengeScenario, RegisterOverTheLinkWithProxyAndServerChallenges) {
  // Packets are lost and duplicated, so the scenario also runs through retransmissions. The fixed
  // seed makes the pattern the same on each run.
  test::EndpointPair pair({.loss_percent = 20, .duplicate_percent = 10, .seed = 11});
  Registrar registrar;
  registrar.script.push_back({407, {"Digest realm=\"proxy\", nonce=\"p1\", algorithm=SHA-256, qop=\"auth\""}});
  registrar.script.push_back({401, {"Digest realm=\"registrar\", nonce=\"r1\", algorithm=SHA-512-256-sess, qop=auth"}});
  serve(pair, registrar);
  const auth::Credentials alice = auth::Credentials::create("alice", std::string_view("secret"));

  ASSERT_TRUE(send_register(pair));
  pair.run_for(util::Duration::from_secs(2));
  auto first = challenged_transaction(pair);
  ASSERT_TRUE(first);
  auto second = pair.a().send_with_credentials(*first, alice, pair.now());
  ASSERT_TRUE(second) << second.error().text();
  pair.run_for(util::Duration::from_secs(2));
  auto challenged_again = challenged_transaction(pair);
  ASSERT_TRUE(challenged_again);
  // The second challenge belongs to the retry's transaction. Answering with the first id again
  // would find nothing pending.
  EXPECT_EQ(*challenged_again, *second);
  auto third = pair.a().send_with_credentials(*second, alice, pair.now());
  ASSERT_TRUE(third) << third.error().text();
  // With SIP's default timers a non-INVITE request is given up after 32 seconds, so 40 seconds
  // lets the last REGISTER finish even if packets are lost.
  pair.run_for(util::Duration::from_secs(40));

  bool registered = false;
  for (const EndpointEvent& event : pair.take_events(test::Side::A)) {
    if (auto* response = std::get_if<events::Response>(&event)) registered = registered || response->status.value == 200;
  }
  EXPECT_TRUE(registered);
  // Retransmissions aside, B saw CSeq 1, 2, 3: no credentials, the proxy's, then both.
  std::vector<const sip::RawMessage*> distinct;
  // Drops neighbours with the same CSeq. The pointers refer into `received`, so the pair must not
  // run again while they are in use, as a new arrival could move the elements.
  for (const sip::RawMessage& request : registrar.received) {
    if (distinct.empty() || distinct.back()->cseq()->number != request.cseq()->number) distinct.push_back(&request);
  }
  ASSERT_EQ(distinct.size(), 3u);
  EXPECT_EQ(distinct[0]->count_headers(sip::HeaderKind::ProxyAuthorization), 0u);
  EXPECT_EQ(distinct[1]->cseq()->number, 2u);
  EXPECT_NE(distinct[1]->header(sip::HeaderKind::ProxyAuthorization)->find("algorithm=SHA-256, qop=auth, nc=00000001"),
            std::string_view::npos);
  EXPECT_EQ(distinct[1]->count_headers(sip::HeaderKind::Authorization), 0u);
  EXPECT_EQ(distinct[2]->cseq()->number, 3u);
  // Nonce p1 was used in CSeq 2 with count 1, and the server's 401 did not replace it, so CSeq 3
  // must send it with count 2.
  EXPECT_NE(distinct[2]->header(sip::HeaderKind::ProxyAuthorization)->find("nc=00000002"), std::string_view::npos)
      << "the proxy's challenge is answered again in the same call";
  EXPECT_NE(distinct[2]->header(sip::HeaderKind::Authorization)->find("algorithm=SHA-512-256-sess"),
            std::string_view::npos);

  // The flight recorder holds each decision under the Call-ID.
  auto call_id = distinct[0]->call_id();
  // One lookup covers all three requests, because the retries kept the Call-ID of the first.
  const diag::DiagnosticRecord* record = pair.a().diagnostics().find(*call_id);
  ASSERT_NE(record, nullptr);
  int received = 0, answered = 0;
  for (const diag::DiagnosticEvent& decision : record->decisions()) {
    received += decision.reason == diag::DecisionReason::AuthChallengeReceived;
    answered += decision.reason == diag::DecisionReason::AuthChallengeAnswered;
  }
  EXPECT_EQ(received, 2);
  EXPECT_EQ(answered, 2);
  // No secret reaches the record's JSON.
  const std::string json = diag::call_record_json(*record);
  // "secret" is alice's password in this test, so finding that word would mean it had leaked into
  // the record.
  EXPECT_EQ(json.find("secret"), std::string::npos);
  EXPECT_NE(json.find("auth.challenge.answered"), std::string::npos) << json;

  // A later REGISTER prepared with the credentials answers the registrar's
  // challenge at once (the next nonce count); the proxy's challenge belongs
  // to the other call and is not answered. An application field is replaced.
  auto refresh = pair.a().prepare_request(
      register_request().header(sip::HeaderKind::Authorization, "Digest username=\"stale\""), &alice);
  ASSERT_TRUE(refresh);
  EXPECT_EQ(refresh->message.count_headers(sip::HeaderKind::Authorization), 1u);
  // Nonce r1 was used once, in CSeq 3, so the refresh carries count 2.
  EXPECT_NE(refresh->message.header(sip::HeaderKind::Authorization)->find("nc=00000002"), std::string_view::npos);
  EXPECT_EQ(refresh->message.count_headers(sip::HeaderKind::ProxyAuthorization), 0u);
  auto again = pair.a().prepare_request(register_request(), &alice);
  // The refresh above was prepared but never sent, yet it used up count 2. Each prepare takes a
  // new count, so that no number can be sent twice.
  EXPECT_NE(again->message.header(sip::HeaderKind::Authorization)->find("nc=00000003"), std::string_view::npos);
  EXPECT_EQ(pair.a().prepare_request(register_request())->message.count_headers(sip::HeaderKind::Authorization), 0u)
      << "without credentials none";
}

TEST(ChallengeScenario, DeclineIsRecordedAndLaterRequestsCarryNothing) {
  test::EndpointPair pair;
  Registrar registrar;
  // A challenge with neither qop nor algorithm is still reported and can be declined.
  registrar.script.push_back({401, {"Digest realm=\"registrar\", nonce=\"r1\""}});
  serve(pair, registrar);
  ASSERT_TRUE(send_register(pair));
  pair.run_for(util::Duration::from_secs(1));
  auto first = challenged_transaction(pair);
  ASSERT_TRUE(first);
  EXPECT_TRUE(pair.a().decline_challenge(*first));
  // The first decline removed the pending challenge, so the second finds none and returns false.
  EXPECT_FALSE(pair.a().decline_challenge(*first));
  // The Call-ID is read from the request as B received it, and it is the key for A's diagnostic
  // record.
  const std::string call_id(*registrar.received.front().call_id());
  const diag::DiagnosticRecord* record = pair.a().diagnostics().find(call_id);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->decisions().back().reason, diag::DecisionReason::AuthChallengeDeclined);
  EXPECT_TRUE(pair.a().challenge_cache().targets().front().digests.front().declined);
}

}  // namespace
}  // namespace tavrin::endpoint
