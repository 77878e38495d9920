// Each role against a scripted peer built from the message codecs: every
// check of the server's flight by the client and of the client's messages by
// the server, each refusal in a table with the kind it fails with and the
// alert it sends; the cookie exchange; the server's choices in its hello.
#include <gtest/gtest.h>

#include "crypto/support/hex_bytes.hpp"
#include "dtls/handshake_messages.hpp"
#include "support/dtls_harness.hpp"

namespace tavrin::dtls {
namespace {

using crypto::testing::hex;
using test::at_millis;
using test::dtls_test_config;
using test::dtls_test_identity;
using test::dtls_test_session;

// The body is a copy, so messages stay usable after the datagrams they were read from are gone.
struct Message {
  uint8_t type = 0;
  uint16_t message_seq = 0;
  std::vector<uint8_t> body;
};

// The handshake messages of epoch-0 records in these datagrams.
std::vector<Message> messages_of(const std::vector<std::vector<uint8_t>>& datagrams) {
  std::vector<Message> out;
  for (const auto& datagram : datagrams) {
    DtlsRecordReader records(datagram);
    while (auto record = records.next()) {
      // Records of later epochs are encrypted, so their fragments cannot be read as handshake
      // headers. Content type 22 is handshake; alerts and ChangeCipherSpec records are passed over
      // as well.
      if (record->header.epoch != 0 || record->header.content_type != 22) continue;
      HandshakeFragmentReader fragments(record->fragment);
      while (auto fragment = fragments.next()) {
        // Fragments are not reassembled: a message sent in three pieces would give three entries.
        // The message counts in the tests below hold only while every message fits in one
        // fragment.
        out.push_back({fragment->msg_type, fragment->message_seq, {fragment->data.begin(), fragment->data.end()}});
      }
    }
  }
  return out;
}

// Takes everything the session has queued to send. Tests call it after each step so that what
// comes out next belongs to the next step, and also just to throw a flight away.
std::vector<std::vector<uint8_t>> drain(DtlsSession& session) {
  std::vector<std::vector<uint8_t>> out;
  while (auto datagram = session.poll_transmit()) out.push_back(std::move(*datagram));
  return out;
}

// Empties the event queue, so a second call returns only what happened since the first.
std::vector<DtlsEvent> events(DtlsSession& session) {
  std::vector<DtlsEvent> out;
  while (auto event = session.poll_event()) out.push_back(std::move(*event));
  return out;
}

// The description of the last alert in these datagrams (epoch 0 only).
std::optional<uint8_t> last_alert(const std::vector<std::vector<uint8_t>>& datagrams) {
  std::optional<uint8_t> found;
  for (const auto& datagram : datagrams) {
    DtlsRecordReader records(datagram);
    while (auto record = records.next()) {
      // A plain alert is two bytes, level and then description. Later alerts overwrite earlier
      // ones, and anything else in the datagrams is ignored, so a whole flight can be passed in.
      if (record->header.content_type == 21 && record->header.epoch == 0 && record->fragment.size() == 2)
        found = record->fragment[1];
    }
  }
  return found;
}

// A peer that writes one unfragmented handshake message per epoch-0 record.
struct ScriptedPeer {
  // Both counters start at 0 and move together because each message has its own record. Leaving a
  // message out of a script therefore leaves no gap in the numbers: the next message simply takes
  // its place.
  uint16_t message_seq = 0;
  uint64_t record_seq = 0;

  std::vector<uint8_t> datagram(HandshakeType type, std::span<const uint8_t> body) {
    return datagram_at(type, body, message_seq++, record_seq++);
  }
  // Static, with both numbers passed in, for tests that need to repeat a number, jump ahead or
  // continue from a chosen point without disturbing a peer's counters.
  static std::vector<uint8_t> datagram_at(HandshakeType type, std::span<const uint8_t> body, uint16_t message_seq,
                                          uint64_t record_seq) {
    std::vector<uint8_t> handshake;
    const auto length = static_cast<uint32_t>(body.size());
    // Fragment offset 0 and a fragment length equal to the full length mark the message as
    // complete. The checks are EXPECT because ASSERT can only be used in functions that return
    // void.
    EXPECT_TRUE(write_handshake_header({static_cast<uint8_t>(type), length, message_seq, 0, length, {}}, handshake));
    handshake.insert(handshake.end(), body.begin(), body.end());
    std::vector<uint8_t> out;
    // The record length covers the 12-byte handshake header as well as the body, which is why the
    // header is written to its own buffer first.
    EXPECT_TRUE(dtls_record_header_write({22, kDtls12Version, 0, record_seq, static_cast<uint16_t>(handshake.size())}, out));
    out.insert(out.end(), handshake.begin(), handshake.end());
    return out;
  }
};

// A write that is refused marks the test as failed but does not stop it, so a script must stay
// encodable even when its content is wrong for the receiver.
template <typename T>
std::vector<uint8_t> body_of(const T& message) {
  std::vector<uint8_t> body;
  EXPECT_TRUE(message.write(body).has_value());
  return body;
}

// ---- the client against a scripted server ----

struct ServerScript {
  ServerHello hello;
  std::vector<std::vector<uint8_t>> certificates;
  ServerKeyExchange key_exchange;
  bool sign = true;  // sign the key exchange with the certificate's key
  // Has an effect only while sign is set, because the flipped bit goes into the signature just
  // made.
  bool corrupt_signature = false;
  std::optional<CertificateRequest> request;
};

// Holds a real client session and the keys of a server that exists only as a script. The client is
// declared last because its initializer reads both identities, and members are built in
// declaration order. The fixed scalar gives the same ECDHE point on every run.
class ClientAgainstScript {
 public:
  DtlsIdentity client_identity = dtls_test_identity(1);
  DtlsIdentity server_identity = dtls_test_identity(2);
  crypto::P256PrivateKey server_ecdhe = *crypto::P256PrivateKey::from_scalar(std::vector<uint8_t>(32, 0x07));
  DtlsSession client = dtls_test_session(
      dtls_test_config(DtlsRole::Client, client_identity, server_identity.certificate), 11);

  // Builds a flight the client accepts. Each table case changes one thing in it, so a refusal can
  // be traced to that change; if this script stopped being valid, many cases would fail for the
  // wrong reason.
  ServerScript valid_script() const {
    ServerScript script;
    script.hello = {kDtls12Version, {}, {}, 0xC02B, 0, ExtensionList{}};
    script.hello.random.fill(0x22);
    (void)script.hello.extensions->push(RenegotiationInfo{});
    (void)script.hello.extensions->push(ExtendedMasterSecret{});
    (void)script.hello.extensions->push(UseSrtp{{kSrtpAeadAes128Gcm}, {}});
    (void)script.hello.extensions->push(EcPointFormats{{0}});
    script.certificates = {server_identity.certificate};
    const auto& point = server_ecdhe.public_point();
    // The signature stays empty here because it covers the client's random, which is known only
    // once play has started the client.
    script.key_exchange = {23, {point.begin(), point.end()}, 4, 3, {}};
    script.request = CertificateRequest{{64, 1}, {0x0403, 0x0401}, {}};
    return script;
  }

  // Plays the script to the client; what the client sent back.
  std::vector<std::vector<uint8_t>> play(ServerScript script) {
    // Connecting produces the ClientHello. It is drained and dropped, since the script needs only
    // its random, which is read from the handshake state.
    EXPECT_TRUE(client.connect(at_millis(0)).has_value());
    drain(client);
    const auto& client_random = std::get<ClientHandshake>(client.handshake()).hello.random;
    if (script.sign) {
      // Signing happens after the case's edit and uses the edited curve and point. A script with
      // curve 24 or a bad point thus carries a signature that matches it, and its refusal cannot
      // be put down to a failed signature.
      const auto signed_bytes = ServerKeyExchange::signed_params(client_random, script.hello.random,
                                                                 script.key_exchange.named_curve,
                                                                 script.key_exchange.point);
      script.key_exchange.signature = server_identity.key.sign(*signed_bytes);
      if (script.corrupt_signature) script.key_exchange.signature[10] ^= 1;
    }
    ScriptedPeer peer;
    std::vector<std::vector<uint8_t>> datagrams = {peer.datagram(HandshakeType::ServerHello, body_of(script.hello))};
    std::vector<uint8_t> certificate;
    EXPECT_TRUE(write_certificate_list(certificate, script.certificates));
    datagrams.push_back(peer.datagram(HandshakeType::Certificate, certificate));
    datagrams.push_back(peer.datagram(HandshakeType::ServerKeyExchange, body_of(script.key_exchange)));
    // Without a request the ServerHelloDone takes the next message_seq, so the client sees a
    // complete flight that lacks a message and does not wait for a lost one.
    if (script.request) datagrams.push_back(peer.datagram(HandshakeType::CertificateRequest, body_of(*script.request)));
    datagrams.push_back(peer.datagram(HandshakeType::ServerHelloDone, {}));
    std::vector<std::vector<uint8_t>> sent;
    // The remaining datagrams are still delivered after the client has failed. Together with the
    // check for exactly one event, this shows that a failed session does not report a second
    // failure.
    for (const auto& datagram : datagrams) {
      client.handle_datagram(datagram, at_millis(10));
      for (auto& out : drain(client)) sent.push_back(std::move(out));
    }
    return sent;
  }
};

// The edit runs on a valid script before it is played. The alert is compared only when kind is
// set.
struct ClientCase {
  const char* name;
  std::function<void(ServerScript&, const ClientAgainstScript&)> edit;
  std::optional<DtlsErrorKind> kind;  // nothing: the client sends its last flight
  uint8_t alert = 0;
};

TEST(DtlsClientRole, RefusesEachBadServerMessage) {
  // Returns a reference into the script, so edits through it take effect; it needs a hello whose
  // extensions are set, as in the valid script.
  auto extensions = [](ServerScript& s) -> ExtensionList& { return *s.hello.extensions; };
  // Rebuilds the list without one type. Cases that replace an extension must call this first: push
  // refuses a second extension of the same type, and with its result discarded the script would
  // silently stay valid.
  auto without = [](ExtensionList& list, uint16_t type) {
    ExtensionList kept;
    for (const auto& e : list.items()) {
      if (extension_type(e) != type) (void)kept.push(e);
    }
    list = std::move(kept);
  };
  // The numbers are TLS alert descriptions, such as 47 for illegal_parameter and 40 for
  // handshake_failure. The suite rows fail at different stages: 0xC030 was not offered and is
  // refused as an illegal parameter, while 0xC02F gets past that check and fails only because the
  // certificate holds a P-256 key. In the last row, byte 64 is the end of the y coordinate, so one
  // flipped bit moves the point off the curve.
  const std::vector<ClientCase> cases = {
      {"a valid server", [](ServerScript&, const ClientAgainstScript&) {}, std::nullopt},
      {"no renegotiation_info is fine", [&](ServerScript& s, auto&) { without(extensions(s), kExtRenegotiationInfo); },
       std::nullopt},
      {"DTLS 1.0", [](ServerScript& s, auto&) { s.hello.server_version = kDtls10Version; },
       DtlsErrorKind::ProtocolVersion, 70},
      {"suite not offered", [](ServerScript& s, auto&) { s.hello.cipher_suite = 0xC030; },
       DtlsErrorKind::IllegalParameter, 47},
      {"compression", [](ServerScript& s, auto&) { s.hello.compression_method = 1; }, DtlsErrorKind::IllegalParameter, 47},
      {"no extensions", [](ServerScript& s, auto&) { s.hello.extensions.reset(); }, DtlsErrorKind::HandshakeFailure, 40},
      {"empty extension block", [](ServerScript& s, auto&) { s.hello.extensions = ExtensionList{}; },
       DtlsErrorKind::HandshakeFailure, 40},
      {"supported_groups", [&](ServerScript& s, auto&) { (void)extensions(s).push(SupportedGroups{{23}}); },
       DtlsErrorKind::UnsupportedExtension, 110},
      {"an unknown extension", [&](ServerScript& s, auto&) { (void)extensions(s).push(OtherExtension{0x1234, {}}); },
       DtlsErrorKind::UnsupportedExtension, 110},
      {"no extended master secret", [&](ServerScript& s, auto&) { without(extensions(s), kExtExtendedMasterSecret); },
       DtlsErrorKind::HandshakeFailure, 40},
      {"renegotiation data", [&](ServerScript& s, auto&) {
         // The valid script has an empty renegotiation_info. A first handshake has nothing to
         // confirm, so a single byte of data in it is an error, while leaving the extension out is
         // accepted above.
         without(extensions(s), kExtRenegotiationInfo);
         (void)extensions(s).push(RenegotiationInfo{{1}});
       }, DtlsErrorKind::BadRenegotiationInfo, 40},
      {"compressed points only", [&](ServerScript& s, auto&) {
         without(extensions(s), kExtEcPointFormats);
         (void)extensions(s).push(EcPointFormats{{1}});
       }, DtlsErrorKind::IllegalParameter, 47},
      {"no use_srtp", [&](ServerScript& s, auto&) { without(extensions(s), kExtUseSrtp); }, DtlsErrorKind::NoSrtpProfile, 40},
      {"profile not offered", [&](ServerScript& s, auto&) {
         without(extensions(s), kExtUseSrtp);
         (void)extensions(s).push(UseSrtp{{5}, {}});
       }, DtlsErrorKind::IllegalParameter, 47},
      {"two profiles", [&](ServerScript& s, auto&) {
         // The server's answer selects one profile, so a list of two leaves the choice open and is
         // refused.
         without(extensions(s), kExtUseSrtp);
         (void)extensions(s).push(UseSrtp{{7, 8}, {}});
       }, DtlsErrorKind::IllegalParameter, 47},
      {"an MKI", [&](ServerScript& s, auto&) {
         // The profile is the one from the valid script, so the one-byte MKI is the only
         // difference.
         without(extensions(s), kExtUseSrtp);
         (void)extensions(s).push(UseSrtp{{7}, {1}});
       }, DtlsErrorKind::IllegalParameter, 47},
      {"no certificate", [](ServerScript& s, auto&) { s.certificates.clear(); }, DtlsErrorKind::CertificateRequired, 40},
      {"another certificate", [](ServerScript& s, auto&) { s.certificates = {dtls_test_identity(9).certificate}; },
       DtlsErrorKind::BadCertificate, 42},
      {"an RSA suite for a P-256 certificate", [](ServerScript& s, auto&) { s.hello.cipher_suite = 0xC02F; },
       DtlsErrorKind::UnsupportedCertificate, 43},
      {"curve 24", [](ServerScript& s, auto&) { s.key_exchange.named_curve = 24; }, DtlsErrorKind::IllegalParameter, 47},
      {"SHA-384", [](ServerScript& s, auto&) { s.key_exchange.hash_algorithm = 5; }, DtlsErrorKind::IllegalParameter, 47},
      {"RSA signature from a P-256 key", [](ServerScript& s, auto&) { s.key_exchange.signature_algorithm = 1; },
       DtlsErrorKind::IllegalParameter, 47},
      {"a signature that does not verify", [](ServerScript& s, auto&) { s.corrupt_signature = true; },
       DtlsErrorKind::SignatureRejected, 51},
      {"no CertificateRequest", [](ServerScript& s, auto&) { s.request.reset(); }, DtlsErrorKind::CertificateRequired, 40},
      {"rsa_sign only", [](ServerScript& s, auto&) { s.request->certificate_types = {1}; },
       DtlsErrorKind::NoCommonAlgorithm, 40},
      {"rsa_pkcs1_sha256 only", [](ServerScript& s, auto&) { s.request->signature_algorithms = {0x0401}; },
       DtlsErrorKind::NoCommonAlgorithm, 40},
      {"a compressed ECDHE point", [](ServerScript& s, auto&) {
         // A compressed point is the prefix 2 or 3 and the 32-byte x coordinate. Keeping the first
         // 33 bytes and setting the prefix gives a well-formed one with the same x, so it is the
         // form that is refused, not the point.
         s.key_exchange.point.resize(33);
         s.key_exchange.point[0] = 2;
       }, DtlsErrorKind::IllegalParameter, 47},
      {"an ECDHE point off the curve", [](ServerScript& s, auto&) { s.key_exchange.point[64] ^= 1; },
       DtlsErrorKind::IllegalParameter, 47},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case needs a new client: a session that has failed or moved on cannot run the script
    // again.
    ClientAgainstScript fixture;
    ServerScript script = fixture.valid_script();
    c.edit(script, fixture);
    const auto sent = fixture.play(std::move(script));
    const auto happened = events(fixture.client);
    // The script has no server Finished, so even the good cases stop halfway: the client has sent
    // its last flight, reports no event yet and stays in Handshaking.
    if (!c.kind) {
      EXPECT_TRUE(happened.empty());
      EXPECT_EQ(fixture.client.state(), DtlsState::Handshaking);
      const auto messages = messages_of(sent);
      ASSERT_EQ(messages.size(), 3u);  // Certificate, ClientKeyExchange, CertificateVerify (Finished is encrypted)
      EXPECT_EQ(messages[0].type, 11);
      EXPECT_EQ(messages[1].type, 16);
      EXPECT_EQ(messages[2].type, 15);
      EXPECT_EQ(std::get<ClientHandshake>(fixture.client.handshake()).state, ClientState::AwaitFinished);
      continue;
    }
    ASSERT_EQ(happened.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<DtlsFailure>(happened[0]));
    EXPECT_EQ(std::get<DtlsFailure>(happened[0]).kind, *c.kind);
    EXPECT_EQ(fixture.client.state(), DtlsState::Failed);
    // last_alert reads only epoch 0, so this also requires that the refusal comes before the
    // client starts encrypting its records.
    EXPECT_EQ(last_alert(sent), c.alert);
  }
}

// Each request makes the client send its hello again with the new cookie. The limit keeps a server
// from holding it in that loop for ever.
TEST(DtlsClientRole, AnswersFourHelloVerifyRequestsAndRefusesTheFifth) {
  ClientAgainstScript fixture;
  ASSERT_TRUE(fixture.client.connect(at_millis(0)).has_value());
  const auto first = messages_of(drain(fixture.client));
  ASSERT_EQ(first.size(), 1u);
  const auto first_hello = std::get<ClientHello>(*parse_handshake_body(1, first[0].body));
  ScriptedPeer peer;
  for (unsigned n = 1; n <= 5; ++n) {
    SCOPED_TRACE(n);
    // The body is the version FE FF, a cookie length of 4 and the cookie. Its last byte is the
    // round number, so a client that sent back the cookie of an earlier round would be caught.
    std::vector<uint8_t> body = {0xFE, 0xFF, 4, 'c', 'k', 'e', static_cast<uint8_t>(n)};
    fixture.client.handle_datagram(peer.datagram(HandshakeType::HelloVerifyRequest, body), at_millis(n));
    const auto sent = drain(fixture.client);
    if (n == 5) {
      EXPECT_EQ(fixture.client.state(), DtlsState::Failed);
      // Alert 10 is unexpected_message.
      EXPECT_EQ(last_alert(sent), 10);
      break;
    }
    const auto messages = messages_of(sent);
    ASSERT_EQ(messages.size(), 1u);
    // The first hello had message_seq 0, so the answer to request n is the client's message n.
    EXPECT_EQ(messages[0].message_seq, n);
    const auto hello = std::get<ClientHello>(*parse_handshake_body(1, messages[0].body));
    // The cookie begins after two version bytes and one length byte.
    EXPECT_EQ(hex(hello.cookie), hex(std::vector<uint8_t>(body.begin() + 3, body.end())));
    // The random must not change between attempts, because a server's cookie covers it and would
    // no longer match.
    EXPECT_EQ(hex(hello.random), hex(first_hello.random));
  }
  // Events are read only here, after all five rounds, so a count of one also shows that the four
  // answered requests raised none.
  const auto happened = events(fixture.client);
  ASSERT_EQ(happened.size(), 1u);
  EXPECT_EQ(std::get<DtlsFailure>(happened[0]).kind, DtlsErrorKind::UnexpectedMessage);
}

// ---- the server against a scripted client ----

struct ClientScript {
  // Sent as it stands in the first message; when the server refuses it, the fields below are never
  // used.
  ClientHello hello;
  std::optional<std::vector<std::vector<uint8_t>>> certificates;  // nothing: no Certificate message
  std::vector<uint8_t> key_exchange_point;
  CertificateVerify verify;
};

// The mirror image of ClientAgainstScript: a real server session and the keys of a scripted
// client. The server member comes last because the constructor reads both identities to build its
// configuration.
class ServerAgainstScript {
 public:
  DtlsIdentity client_identity = dtls_test_identity(1);
  DtlsIdentity server_identity = dtls_test_identity(2);
  crypto::P256PrivateKey client_ecdhe = *crypto::P256PrivateKey::from_scalar(std::vector<uint8_t>(32, 0x09));
  DtlsSession server;

  // The cookie exchange is off unless asked for, so that the first ClientHello is answered with
  // the full flight. The seed is fixed, which gives every fixture the same cookie secret; the
  // cookie test relies on that when it uses one server's cookie with another.
  explicit ServerAgainstScript(bool require_cookie = false)
      : server(dtls_test_session(dtls_test_config(DtlsRole::Server, server_identity, client_identity.certificate,
                                                  [&](DtlsConfig& c) { c.require_cookie = require_cookie; }),
                                 12)) {}

  // Valid up to its last message: the signature in verify does not cover the handshake, so no
  // script played from here completes. Unedited, it is the last case of the refusal table.
  ClientScript valid_script() const {
    ClientScript script;
    script.hello = {kDtls12Version, {}, {}, {}, {0xC02B, 0xC02F}, {0}, hello_extensions(kDefaultSrtpProfiles)};
    script.hello.random.fill(0x33);
    script.certificates = std::vector<std::vector<uint8_t>>{client_identity.certificate};
    const auto& point = client_ecdhe.public_point();
    script.key_exchange_point = {point.begin(), point.end()};
    script.verify = {4, 3, client_identity.key.sign(std::vector<uint8_t>{1, 2, 3})};  // over the wrong bytes
    return script;
  }

  // The ClientHello, then (when it was accepted) the rest of the script.
  std::vector<std::vector<uint8_t>> play(const ClientScript& script) {
    ScriptedPeer peer;
    std::vector<std::vector<uint8_t>> sent;
    // Output is collected after every datagram, so the result keeps the order in which the server
    // sent it, with a closing alert at the end.
    auto deliver = [&](std::vector<uint8_t> datagram) {
      server.handle_datagram(datagram, at_millis(10));
      for (auto& out : drain(server)) sent.push_back(std::move(out));
    };
    deliver(peer.datagram(HandshakeType::ClientHello, body_of(script.hello)));
    // A refused hello leaves the server in Failed, and the script stops there. The state stays
    // Handshaking after an accepted one.
    if (server.state() != DtlsState::Handshaking) return sent;
    // An unset value sends no Certificate at all, while an empty vector sends one with an empty
    // list. Both must end in CertificateRequired. When the message is left out, the key exchange
    // takes its message_seq and arrives in its place.
    if (script.certificates) {
      std::vector<uint8_t> certificate;
      EXPECT_TRUE(write_certificate_list(certificate, *script.certificates));
      deliver(peer.datagram(HandshakeType::Certificate, certificate));
    }
    std::vector<uint8_t> key_exchange;
    // The key exchange body is just the point behind a one-byte length, which is why the bounds
    // are 1 and 255.
    EXPECT_TRUE(write_u8_vector(key_exchange, script.key_exchange_point, 1, 255));
    deliver(peer.datagram(HandshakeType::ClientKeyExchange, key_exchange));
    deliver(peer.datagram(HandshakeType::CertificateVerify, body_of(script.verify)));
    return sent;
  }
};

// Unlike ClientCase, kind is not optional, because every script for the server ends in a refusal.
struct ServerCase {
  const char* name;
  std::function<void(ClientScript&)> edit;
  DtlsErrorKind kind;
  uint8_t alert;
};

// Copies the list without the given type, then appends the replacement if there is one. Dropping
// comes first because push refuses duplicates. The replacement ends up last, so the order of the
// extensions changes.
ExtensionList replaced(const ExtensionList& list, uint16_t type, std::optional<HelloExtension> with) {
  ExtensionList out;
  for (const auto& e : list.items()) {
    if (extension_type(e) != type) (void)out.push(e);
  }
  if (with) (void)out.push(*with);
  return out;
}

TEST(DtlsServerRole, RefusesEachBadClientMessage) {
  auto edit_extension = [](uint16_t type, std::optional<HelloExtension> with) {
    // The lambda copies type and with, because it runs long after edit_extension has returned.
    return [=](ClientScript& s) { s.hello.extensions = replaced(*s.hello.extensions, type, with); };
  };
  // The cases follow the script's message order. The two rows that change an algorithm of the
  // CertificateVerify also carry the signature over wrong bytes, yet they expect IllegalParameter
  // with alert 47 and not SignatureRejected with 51, so the algorithm must be checked before the
  // signature.
  const std::vector<ServerCase> cases = {
      {"DTLS 1.0", [](ClientScript& s) { s.hello.client_version = kDtls10Version; }, DtlsErrorKind::ProtocolVersion, 70},
      {"only the RSA suite", [](ClientScript& s) { s.hello.cipher_suites = {0xC02F}; },
       DtlsErrorKind::NoCommonAlgorithm, 40},
      {"no null compression", [](ClientScript& s) { s.hello.compression_methods = {1}; },
       DtlsErrorKind::IllegalParameter, 47},
      {"no extended master secret", edit_extension(kExtExtendedMasterSecret, std::nullopt),
       DtlsErrorKind::HandshakeFailure, 40},
      {"renegotiation data", edit_extension(kExtRenegotiationInfo, RenegotiationInfo{{7}}),
       DtlsErrorKind::BadRenegotiationInfo, 40},
      {"no P-256", edit_extension(kExtSupportedGroups, SupportedGroups{{24}}), DtlsErrorKind::NoCommonAlgorithm, 40},
      {"no signature_algorithms", edit_extension(kExtSignatureAlgorithms, std::nullopt),
       DtlsErrorKind::NoCommonAlgorithm, 40},
      {"RSA signatures only", edit_extension(kExtSignatureAlgorithms, SignatureAlgorithms{{0x0401}}),
       DtlsErrorKind::NoCommonAlgorithm, 40},
      {"compressed points only", edit_extension(kExtEcPointFormats, EcPointFormats{{1}}),
       DtlsErrorKind::IllegalParameter, 47},
      {"no use_srtp", edit_extension(kExtUseSrtp, std::nullopt), DtlsErrorKind::NoSrtpProfile, 40},
      {"no shared profile", edit_extension(kExtUseSrtp, UseSrtp{{5}, {}}), DtlsErrorKind::NoSrtpProfile, 40},
      {"no Certificate", [](ClientScript& s) { s.certificates.reset(); }, DtlsErrorKind::CertificateRequired, 40},
      {"an empty Certificate", [](ClientScript& s) { s.certificates = std::vector<std::vector<uint8_t>>{}; },
       DtlsErrorKind::CertificateRequired, 40},
      {"another certificate", [](ClientScript& s) { s.certificates = std::vector<std::vector<uint8_t>>{dtls_test_identity(9).certificate}; },
       DtlsErrorKind::BadCertificate, 42},
      {"a key exchange point off the curve", [](ClientScript& s) { s.key_exchange_point[64] ^= 1; },
       DtlsErrorKind::IllegalParameter, 47},
      {"CertificateVerify with SHA-384", [](ClientScript& s) { s.verify.hash_algorithm = 5; },
       DtlsErrorKind::IllegalParameter, 47},
      {"CertificateVerify RSA from a P-256 key", [](ClientScript& s) { s.verify.signature_algorithm = 1; },
       DtlsErrorKind::IllegalParameter, 47},
      {"CertificateVerify over other bytes", [](ClientScript&) {}, DtlsErrorKind::SignatureRejected, 51},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerAgainstScript fixture;
    ClientScript script = fixture.valid_script();
    c.edit(script);
    const auto sent = fixture.play(script);
    const auto happened = events(fixture.server);
    // The one event is the failure itself; the messages the server accepted before it raise none.
    ASSERT_EQ(happened.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<DtlsFailure>(happened[0]));
    EXPECT_EQ(std::get<DtlsFailure>(happened[0]).kind, c.kind);
    EXPECT_EQ(fixture.server.state(), DtlsState::Failed);
    EXPECT_EQ(last_alert(sent), c.alert);
  }
}

// Only the ClientHello is played, and the server's hello is then read back for what it picked and
// which extensions it answered.
TEST(DtlsServerRole, ChoosesByItsOwnOrderAndEchoesRenegotiationSignals) {
  // The last three fields are what the ServerHello must show: the one selected profile, and
  // whether each of the two extensions is present.
  struct Case {
    const char* name;
    std::function<void(ClientScript&)> edit;
    uint16_t profile;
    bool renegotiation_info;
    bool point_formats;
  };
  const std::vector<Case> cases = {
      {"the default offer", [](ClientScript&) {}, kSrtpAeadAes256Gcm, true, true},
      {"profiles 1 then 7", [](ClientScript& s) {
         // The client puts 1 first, but the server answers 7. In the default offer 8 is there too
         // and wins, so the server goes by its own order.
         s.hello.extensions = replaced(*s.hello.extensions, kExtUseSrtp, UseSrtp{{1, 7}, {}});
       }, kSrtpAeadAes128Gcm, true, true},
      {"only the SCSV", [](ClientScript& s) {
         s.hello.extensions = replaced(*s.hello.extensions, kExtRenegotiationInfo, std::nullopt);
         // 0x00FF is the signalling suite value that stands in for an empty renegotiation_info.
         // The server must answer it with the extension although the client sent none, and must
         // not select it as a cipher suite.
         s.hello.cipher_suites.push_back(0x00FF);
       }, kSrtpAeadAes256Gcm, true, true},
      {"no renegotiation signal, no point formats", [](ClientScript& s) {
         // Each call works on the result of the one before, so both extensions are gone at the
         // end.
         s.hello.extensions = replaced(*s.hello.extensions, kExtRenegotiationInfo, std::nullopt);
         s.hello.extensions = replaced(*s.hello.extensions, kExtEcPointFormats, std::nullopt);
       }, kSrtpAeadAes256Gcm, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerAgainstScript fixture;
    ClientScript script = fixture.valid_script();
    c.edit(script);
    fixture.server.handle_datagram(ScriptedPeer::datagram_at(HandshakeType::ClientHello, body_of(script.hello), 0, 0),
                                   at_millis(0));
    const auto messages = messages_of(drain(fixture.server));
    ASSERT_EQ(messages.size(), 5u);
    const std::vector<uint8_t> types = {messages[0].type, messages[1].type, messages[2].type, messages[3].type,
                                        messages[4].type};
    // In order: ServerHello, Certificate, ServerKeyExchange, CertificateRequest and
    // ServerHelloDone.
    EXPECT_EQ(types, (std::vector<uint8_t>{2, 11, 12, 13, 14}));
    const auto hello = std::get<ServerHello>(*parse_handshake_body(2, messages[0].body));
    // The server holds a P-256 certificate, so it takes the ECDSA suite 0xC02B; the RSA suite
    // alone is refused in the table above.
    EXPECT_EQ(hello.cipher_suite, 0xC02B);
    ASSERT_TRUE(hello.extensions.has_value());
    const auto* srtp = find_use_srtp(*hello.extensions);
    ASSERT_NE(srtp, nullptr);
    EXPECT_EQ(srtp->profiles, std::vector<uint16_t>{c.profile});
    EXPECT_EQ(find_renegotiation_info(*hello.extensions) != nullptr, c.renegotiation_info);
    EXPECT_EQ(find_ec_point_formats(*hello.extensions) != nullptr, c.point_formats);
    EXPECT_NE(hello.extensions->find_type(kExtExtendedMasterSecret), nullptr);
  }
}

TEST(DtlsServerRole, CookieExchangeKeepsNoStateUntilTheCookieReturns) {
  ServerAgainstScript fixture(true);
  ClientScript script = fixture.valid_script();
  // Message 0 is sent in record 5 so that the number in the reply can be recognised as the
  // client's own and not a server counter starting at 0.
  fixture.server.handle_datagram(ScriptedPeer::datagram_at(HandshakeType::ClientHello, body_of(script.hello), 0, 5),
                                 at_millis(0));
  auto sent = drain(fixture.server);
  ASSERT_EQ(sent.size(), 1u);
  // The 11 bytes are the type 16, the version fefd, the epoch 0000 and the six-byte sequence
  // number 000000000005.
  EXPECT_EQ(hex(std::span(sent[0]).first(11)), "16fefd0000000000000005");  // record version 1.2, CH's sequence
  auto messages = messages_of(sent);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].type, 3);
  EXPECT_EQ(messages[0].message_seq, 0);
  const auto request = std::get<HelloVerifyRequest>(*parse_handshake_body(3, messages[0].body));
  // The version inside the message is feff, DTLS 1.0, although the record around it says 1.2.
  EXPECT_EQ(hex(request.server_version), "feff");
  EXPECT_EQ(request.cookie.size(), 32u);
  // The server is still waiting for a first hello and has no timer running. A lost request is
  // therefore not sent again by the server; the client has to repeat its hello.
  EXPECT_EQ(std::get<ServerHandshake>(fixture.server.handshake()).state, ServerState::AwaitClientHello);
  EXPECT_FALSE(fixture.server.deadline().has_value());

  // A wrong or short cookie gets another request; so does a hello split in two.
  ClientHello wrong = script.hello;
  wrong.cookie = request.cookie;
  wrong.cookie[0] ^= 1;
  fixture.server.handle_datagram(ScriptedPeer::datagram_at(HandshakeType::ClientHello, body_of(wrong), 1, 6), at_millis(1));
  EXPECT_EQ(messages_of(drain(fixture.server)).at(0).type, 3);
  wrong.cookie = request.cookie;
  wrong.cookie.pop_back();
  // Uses the same message and record numbers as the hello before it and is still answered, which
  // shows that the server did not remember those numbers.
  fixture.server.handle_datagram(ScriptedPeer::datagram_at(HandshakeType::ClientHello, body_of(wrong), 1, 6), at_millis(1));
  EXPECT_EQ(messages_of(drain(fixture.server)).at(0).type, 3);

  ClientHello returned = script.hello;
  returned.cookie = request.cookie;
  const auto body = body_of(returned);
  {
    std::vector<uint8_t> split;
    const auto length = static_cast<uint32_t>(body.size());
    std::vector<uint8_t> fragments;
    // The split at byte 40 falls inside the cookie: version, random, empty session_id and cookie
    // length take 36 bytes, so the first fragment holds only 4 of its 32 bytes. Both fragments
    // travel in one record.
    EXPECT_TRUE(write_handshake_header({1, length, 1, 0, 40, {}}, fragments));
    fragments.insert(fragments.end(), body.begin(), body.begin() + 40);
    EXPECT_TRUE(write_handshake_header({1, length, 1, 40, length - 40, {}}, fragments));
    fragments.insert(fragments.end(), body.begin() + 40, body.end());
    EXPECT_TRUE(dtls_record_header_write({22, kDtls12Version, 0, 7, static_cast<uint16_t>(fragments.size())}, split));
    split.insert(split.end(), fragments.begin(), fragments.end());
    fixture.server.handle_datagram(split, at_millis(2));
    // Although the two pieces together carry the right cookie, the server sends nothing: putting
    // them together would mean keeping state for a client that has not yet proved its address.
    EXPECT_TRUE(drain(fixture.server).empty());
  }

  // The returned cookie is accepted: the server's records continue from the
  // ClientHello's record sequence number and its messages from its message_seq.
  const uint64_t record_seq = uint64_t{1} << 47;
  fixture.server.handle_datagram(ScriptedPeer::datagram_at(HandshakeType::ClientHello, body, 1, record_seq), at_millis(3));
  sent = drain(fixture.server);
  messages = messages_of(sent);
  // At least five, since only the start of the flight is checked here.
  ASSERT_GE(messages.size(), 5u);
  EXPECT_EQ(messages[0].type, 2);
  EXPECT_EQ(messages[0].message_seq, 1);
  // Bytes 5 to 10 of the record header are the sequence number; 2^47 in six bytes is 800000000000.
  EXPECT_EQ(hex(std::span(sent[0]).subspan(5, 6)), "800000000000");
  // Only now, with the cookie returned, does the server move on from AwaitClientHello.
  EXPECT_EQ(std::get<ServerHandshake>(fixture.server.handshake()).state, ServerState::AwaitCertificate);

  // One record sequence number further the ClientHello fails the session
  // (the same seed gives this server the same cookie secret).
  ServerAgainstScript too_far(true);
  // The cookie is valid for this server too, so the refusal can only come from the record number
  // 2^47 + 1. The limit is half of the 48-bit number space, which leaves the server room to count
  // on from the client's number.
  too_far.server.handle_datagram(ScriptedPeer::datagram_at(HandshakeType::ClientHello, body, 1, record_seq + 1),
                                 at_millis(3));
  const auto refused = events(too_far.server);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(std::get<DtlsFailure>(refused[0]).kind, DtlsErrorKind::IllegalParameter);
}

}  // namespace
}  // namespace tavrin::dtls
