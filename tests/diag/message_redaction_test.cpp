// Whole-message redaction: the pseudonymising form field by field, the
// secrets-only form line by line, and a property test that secrets put
// anywhere they travel never come out while the message stays readable.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "core/sip/host.hpp"
#include "core/sip/parser.hpp"
#include "diag/line_redaction.hpp"
#include "diag/message_redaction.hpp"
#include "diag/redactor.hpp"
#include "nat/stun_writer.hpp"
#include "nat/turn_client.hpp"

namespace tavrin::diag {
namespace {

constexpr std::array<uint8_t, 32> kKey{'m', 'e', 's', 's', 'a', 'g', 'e'};

class MessageRedactionTest : public ::testing::Test {
 protected:
  std::string name(std::string_view text) { return reference_.redact_pseudonym_name(text); }
  std::string v4(std::string_view text) { return reference_.redact(text); }
  std::string v6(std::string_view text) { return sip::ipv6_text(reference_.redact_pseudonym_ipv6(*sip::parse_ipv6(text))); }
  std::string redact(std::string_view message) {
    auto out = redact_sip_message(message, redactor_);
    EXPECT_TRUE(out.has_value()) << message;
    return out.value_or("");
  }

  Redactor redactor_{kKey};
  Redactor reference_{kKey};
};

TEST_F(MessageRedactionTest, InviteIsRewrittenFieldByField) {
  const std::string body =
      "v=0\r\n"
      "o=alice 2890844526 2890844526 IN IP4 192.0.2.101\r\n"
      "s=-\r\n"
      "c=IN IP4 192.0.2.101\r\n"
      "t=0 0\r\n"
      "m=audio 49172 RTP/SAVP 0\r\n"
      "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR|2^20|1:32\r\n";
  const std::string invite =
      "INVITE SIPS:Bob:secret@[2001:db8::9]:5061;transport=tls SIP/2.0\r\n"
      "Via: SIP/2.0/TLS 192.0.2.101:5061;branch=z9hG4bK776asdhds\r\n"
      "Route: <sip:proxy.example.com;lr>, <sip:198.51.100.1;lr>\r\n"
      "Max-Forwards: 70\r\n"
      "f: \"Alice \\\"A\\\" Smith\" <sip:alice@example.com>;tag=1928301774\r\n"
      "To: sip:bob@example.com\r\n"
      "Call-ID: a84b4c76e66710@pc33.example.com\r\n"
      "CSeq: 314159 INVITE\r\n"
      "Contact: <sip:alice@192.0.2.101:5061>;expires=60, tel:+14155550100;q=0.5\r\n"
      "P-Asserted-Identity: <sip:alice@example.com>, <tel:+14155550100>\r\n"
      "Proxy-Authorization: Digest username=\"alice\",\r\n response=\"42ce3cef44b22f50c6a6071bc8\"\r\n"
      "Content-Type: application/sdp\r\n"
      "l: " + std::to_string(body.size()) + "\r\n"
      "\r\n" + body;
  const std::string redacted_body =
      "v=0\r\n"
      "o=" + name("alice") + " 2890844526 2890844526 IN IP4 " + v4("192.0.2.101") + "\r\n"
      "s=-\r\n"
      "c=IN IP4 " + v4("192.0.2.101") + "\r\n"
      "t=0 0\r\n"
      "m=audio 49172 RTP/SAVP 0\r\n"
      "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:REDACTED|2^20|1:32\r\n";
  const std::string expected =
      "INVITE sips:" + name("Bob") + "@[" + v6("2001:db8::9") + "]:5061;transport=tls SIP/2.0\r\n"
      "Via: SIP/2.0/TLS " + v4("192.0.2.101") + ":5061;branch=z9hG4bK776asdhds\r\n"
      "Route: <sip:proxy.example.com;lr>, <sip:" + v4("198.51.100.1") + ";lr>\r\n"
      "Max-Forwards: 70\r\n"
      "f: " + name("Alice \"A\" Smith") + " <sip:" + name("alice") + "@example.com>;tag=1928301774\r\n"
      "To: sip:" + name("bob") + "@example.com\r\n"
      "Call-ID: a84b4c76e66710@pc33.example.com\r\n"
      "CSeq: 314159 INVITE\r\n"
      "Contact: <sip:" + name("alice") + "@" + v4("192.0.2.101") + ":5061>;expires=60, tel:" +
      name("+14155550100") + ";q=0.5\r\n"
      "P-Asserted-Identity: <sip:" + name("alice") + "@example.com>, <tel:" + name("+14155550100") + ">\r\n"
      "Proxy-Authorization: REDACTED\r\n"
      "Content-Type: application/sdp\r\n"
      "l: " + std::to_string(redacted_body.size()) + "\r\n"
      "\r\n" + redacted_body;
  EXPECT_EQ(redact(invite), expected);
}

TEST_F(MessageRedactionTest, FieldEdgeCases) {
  struct Case {
    std::string field;
    std::string written;
  };
  const Case cases[] = {
      {"Contact: *", "Contact: *"},
      {"Contact:   *  ", "Contact: *"},
      // A value that does not read stays, less its URI password.
      {"From: <sip:alice:pw@example.com", "From: <sip:alice:REDACTED@example.com"},
      {"From: a:b <sip:x@h>", "From: a:b <sip:x@h>"},
      // A display name comes out unquoted as its pseudonym and one space.
      {"To: \"Bob\" <sip:bob@h>", "To: " + name("Bob") + " <sip:" + name("bob") + "@h>"},
      {"To: Bob  Smith <sip:bob@h>", "To: " + name("Bob  Smith") + " <sip:" + name("bob") + "@h>"},
      {"To: <SIP:bob@h>", "To: <sip:" + name("bob") + "@h>"},
      {"To: <mailto:bob@example.com>;tag=1", "To: <mailto:bob@example.com>;tag=1"},
      {"Diversion: <tel:+15551234>;reason=unconditional", "Diversion: <tel:" + name("+15551234") + ">;reason=unconditional"},
      {"Remote-Party-ID: <sip:carol@h>;party=calling;screen=yes",
       "Remote-Party-ID: <sip:" + name("carol") + "@h>;party=calling;screen=yes"},
      {"P-Preferred-Identity: sip:dave@h", "P-Preferred-Identity: sip:" + name("dave") + "@h"},
      // A route entry must be bracketed; one that is not stays as written.
      {"Record-Route: sip:p1.example.com;lr, <sip:p2@h;lr>", "Record-Route: sip:p1.example.com;lr, <sip:" + name("p2") + "@h;lr>"},
      // A password holding a comma is not cut in two by the element split.
      {"Contact: sip:alice:a,b@h", "Contact: sip:" + name("alice") + "@h"},
      {"Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", "Authorization: REDACTED"},
      {"Subject: call sip:eve:pw@192.0.2.3", "Subject: call sip:eve:REDACTED@" + v4("192.0.2.3")},
      {"X-Custom: 203.0.113.9", "X-Custom: " + v4("203.0.113.9")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    std::string message = "OPTIONS sip:h SIP/2.0\r\n" + c.field + "\r\nContent-Length: 0\r\n\r\n";
    EXPECT_EQ(redact(message), "OPTIONS sip:h SIP/2.0\r\n" + c.written + "\r\nContent-Length: 0\r\n\r\n");
  }
}

TEST_F(MessageRedactionTest, ResponsesBodiesAndWhatIsNeverShown) {
  // A response keeps its reason phrase; a body of any type is redacted as lines.
  const std::string body =
      "--b1\r\n"
      "Content-Type: application/sdp\r\n"
      "\r\n"
      "o=- 20518 0 IN IP4 203.0.113.1\r\n"
      "a=ice-pwd:asd88fgpdd777uzjYhagZg\r\n"
      "k=base64:c2VjcmV0\r\n"
      "--b1\r\n"
      "Authorization : Digest x=1\r\n"
      "  more=2\r\n"
      "sip:zoe:pw@h\r\n"
      "--b1--\r\n";
  const std::string message = "SIP/2.0 200 OK\r\nContent-Type: multipart/mixed;boundary=b1\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string redacted_body =
      "--b1\r\n"
      "Content-Type: application/sdp\r\n"
      "\r\n"
      "o=- 20518 0 IN IP4 " + v4("203.0.113.1") + "\r\n"
      "a=ice-pwd:REDACTED\r\n"
      "k=base64:REDACTED\r\n"
      "--b1\r\n"
      "Authorization: REDACTED\r\n"
      "sip:zoe:REDACTED@h\r\n"
      "--b1--\r\n";
  EXPECT_EQ(redact(message), "SIP/2.0 200 OK\r\nContent-Type: multipart/mixed;boundary=b1\r\nContent-Length: " +
                                 std::to_string(redacted_body.size()) + "\r\n\r\n" + redacted_body);

  // Not a message, too long, too many fields: nothing is shown.
  EXPECT_FALSE(redact_sip_message("0123456789", redactor_).has_value());
  std::string long_message = "MESSAGE sip:h SIP/2.0\r\nContent-Length: 65600\r\n\r\n" + std::string(65600, 'a');
  EXPECT_FALSE(redact_sip_message(long_message, redactor_).has_value());
  std::string many = "OPTIONS sip:h SIP/2.0\r\n";
  for (int i = 0; i < 129; ++i) many += "X: 1\r\n";
  EXPECT_FALSE(redact_sip_message(many + "\r\n", redactor_).has_value());

  // Bad UTF-8 is shown as U+FFFD.
  EXPECT_EQ(redact("SIP/2.0 486 Busy \xff\r\nContent-Length: 0\r\n\r\n"),
            "SIP/2.0 486 Busy \xef\xbf\xbd\r\nContent-Length: 0\r\n\r\n");
}

TEST(RedactMessageSecrets, RemovesOnlyCredentialsAndKeys) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"Authorization: Digest a=1,\r\n b=2\r\nTo: <sip:bob@192.0.2.1>\r\n",
       "Authorization: REDACTED\r\nTo: <sip:bob@192.0.2.1>\r\n"},
      // Any line ending ends a line; continuations after a credential go too.
      {" proxy-authorization\t: Bearer x\r \tmore\rnext\n", "proxy-authorization: REDACTED\rnext\n"},
      {"Authorization: x", "Authorization: REDACTED"},
      {":Authorization: x\n", ":Authorization: REDACTED\n"},
      {"From: <sip:alice:pw@h>\r\n", "From: <sip:alice:REDACTED@h>\r\n"},
      {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:KEY|2^20|1:4\r\n",
       "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:REDACTED|2^20|1:4\r\n"},
      {"o=alice 1 1 IN IP4 192.0.2.1\r\n", "o=alice 1 1 IN IP4 192.0.2.1\r\n"},
      // A key line loses its key even when a byte on it is not UTF-8.
      {"a=ice-pwd:secret\xff\r\n", "a=ice-pwd:REDACTED\r\n"},
      {"Subject: \xff sip:a:b@h\r\n", "Subject: \xff sip:a:REDACTED@h\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(redact_message_secrets(c.in), c.out);
  }
}

// Random secrets in every place a credential or key travels: neither form of
// redaction lets one through, and both outputs still parse as SIP messages
// with their Call-ID and CSeq.
TEST(MessageRedactionProperty, SecretsNeverAppearAndTheMessageStaysReadable) {
  std::mt19937_64 random(20261216);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto secret = [&](std::string_view extra = "") {
    std::string chars = alphabet + std::string(extra);
    std::string s;
    for (int i = 0; i < 24; ++i) s += chars[random() % chars.size()];
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> secrets;
    auto add = [&](std::string s) {
      secrets.push_back(s);
      return s;
    };
    bool response = round % 2 == 1;
    std::string body =
        "v=0\r\n"
        "o=- 1 1 IN IP4 192.0.2.1\r\n"
        "s=-\r\n"
        "k=" + std::string(round % 3 == 0 ? "clear:" : round % 3 == 1 ? "base64:" : "") + add(secret()) + "\r\n"
        "m=audio 4000 RTP/SAVP 0\r\n"
        "a=ice-pwd:" + add(secret()) + "\r\n"
        "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + add(secret()) + "|2^20|1:4\r\n"
        "a=crypto:2 AES_256_CM_HMAC_SHA1_80 inline: " + add(secret()) + ";inline:" + add(secret()) + "\r\n"
        "a=key-mgmt:mikey " + add(secret()) + "\r\n";
    std::string password = add(secret(",&=$"));
    std::string start = response ? "SIP/2.0 200 OK\r\n" : "INVITE sip:bob:" + add(secret()) + "@example.com SIP/2.0\r\n";
    std::string message =
        start +
        "Via: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK" + std::to_string(round) + "\r\n"
        "From: \"Alice\" <sip:alice:" + add(secret()) + "@example.com>;tag=1\r\n"
        "To: sip:bob:" + add(secret()) + "@example.com\r\n"
        "Contact: sip:alice:" + password + "@192.0.2.1\r\n"
        "Call-ID: call-" + std::to_string(round) + "\r\n"
        "CSeq: 1 INVITE\r\n"
        "Authorization: Digest username=\"alice\", response=\"" + add(secret()) + "\"\r\n"
        "Proxy-Authorization: Digest username=\"alice\",\r\n response=\"" + add(secret()) + "\"\r\n"
        "proxy-authorization: Bearer " + add(secret()) + "\r\n"
        "Subject: see sip:carol:" + add(secret()) + "@h\r\n"
        "Content-Type: application/sdp\r\n"
        "Content-Length: " + std::to_string(body.size()) + "\r\n"
        "\r\n" + body;

    Redactor redactor(kKey);
    auto pseudonymised = redact_sip_message(message, redactor);
    ASSERT_TRUE(pseudonymised.has_value());
    std::string secrets_only = redact_message_secrets(message);
    for (const std::string& s : secrets) {
      SCOPED_TRACE(s);
      // A password with a comma could only leak in pieces; look for each.
      for (std::string_view piece : {std::string_view(s), std::string_view(s).substr(0, 12),
                                     std::string_view(s).substr(12)}) {
        EXPECT_EQ(pseudonymised->find(piece), std::string::npos);
        EXPECT_EQ(secrets_only.find(piece), std::string::npos);
      }
    }
    // The pseudonymising form writes a Content-Length that fits its body, so
    // it parses again; the secrets-only form keeps the message's own.
    std::vector<sip::HeaderField> fields;
    ASSERT_TRUE(sip::parse_message(*pseudonymised, sip::ParseLimits::defaults(), sip::LineEndings::Lenient, fields))
        << *pseudonymised;
    for (const std::string& text : {*pseudonymised, secrets_only}) {
      EXPECT_NE(text.find("Call-ID: call-" + std::to_string(round) + "\r\n"), std::string::npos);
      EXPECT_NE(text.find("CSeq: 1 INVITE\r\n"), std::string::npos);
      EXPECT_NE(text.find("m=audio 4000 RTP/SAVP 0\r\n"), std::string::npos);
    }
  }
}

// Secrets drawn from the whole RFC 3261 password alphabet (and base64 and
// b64token for keys and tokens) put in every place the four forms meet them:
// URIs of any scheme in capitals or not, unquoted Digest parameters, three-line
// folding, Bearer tokens, custom credential headers, an inline key in a
// non-SDP header, and SDP bodies with CR LF, LF-only and bare-CR line ends.
// No 6-byte window of any secret appears in any output.
TEST(RedactionProperty, NoSixByteWindowOfASecretSurvivesAnyForm) {
  std::mt19937_64 random(0x7a3b91);
  const std::string password_chars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.!~*'()&=+$,";
  const std::string base64_chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string token_chars = base64_chars + "-._~";
  auto draw = [&](const std::string& chars) {
    std::string s;
    for (int i = 0; i < 20; ++i) s += chars[random() % chars.size()];
    return s;
  };
  const char* const endings[] = {"\r\n", "\n", "\r"};
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> secrets;
    auto secret = [&](const std::string& chars) {
      secrets.push_back(draw(chars));
      return secrets.back();
    };
    const std::string scheme = round % 2 ? "SIP" : "sip";
    const std::string eol = endings[round % 3];
    const std::string free_text =
        "account " + scheme + ":alice:" + secret(password_chars) + "@example.com rejected\n"
        "Authorization: Digest username=alice, response=" + secret(token_chars) + ", nonce=n\n"
        "Proxy-Authorization: Digest username=\"alice\",\n realm=\"r\",\n\tresponse=\"" + secret(token_chars) + "\"\n"
        "X-Token: Bearer " + secret(token_chars) + "\n"
        "X-Auth-Token: " + secret(token_chars) + "\n"
        "X-Original-Authorization: Digest response=\"" + secret(token_chars) + "\"\n"
        "Call-Info: <HTTPS://user:" + secret(password_chars) + "@host.example/x>;purpose=icon\n"
        "X-Keys: a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + secret(base64_chars) + "\n"
        "sent with bearer " + secret(token_chars) + " to the server\n"
        "Client-Secret: " + secret(password_chars) + "\n";
    const std::string body =
        "v=0" + eol + "o=- 1 1 IN IP4 192.0.2.1" + eol + "s=-" + eol + "k=clear:" + secret(password_chars) + eol +
        "t=0 0" + eol + "m=audio 4000 RTP/SAVP 0" + eol + "a=ice-pwd:" + secret(token_chars) + eol +
        "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + secret(base64_chars) + "|2^20|1:4" + eol;
    const std::string message =
        "INVITE " + scheme + ":bob:" + secret(password_chars) + "@example.com SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK" + std::to_string(round) + "\r\n"
        "From: <" + scheme + ":alice:" + secret(password_chars) + "@example.com>;tag=1\r\n"
        "To: <sip:bob@example.com>\r\n"
        "Call-ID: c" + std::to_string(round) + "\r\n"
        "CSeq: 1 INVITE\r\n"
        "Authorization: Digest username=alice,\r\n realm=r,\r\n response=" + secret(token_chars) + "\r\n"
        "X-Token: Bearer " + secret(token_chars) + "\r\n"
        "X-Auth-Token: " + secret(token_chars) + "\r\n"
        "X-Original-Authorization: Digest response=\"" + secret(token_chars) + "\"\r\n"
        "Call-Info: <https://user:" + secret(password_chars) + "@host.example/x>\r\n"
        "X-Keys: a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + secret(base64_chars) + "\r\n"
        "Subject: sent with Bearer " + secret(token_chars) + "\r\n"
        "Content-Type: application/sdp\r\n"
        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;

    Redactor redactor(kKey);
    std::vector<std::string> outputs = {redactor.redact(free_text), redact_secrets(free_text),
                                        redact_message_secrets(message)};
    auto pseudonymised = redact_sip_message(message, redactor);
    ASSERT_TRUE(pseudonymised.has_value());
    outputs.push_back(*pseudonymised);
    for (size_t form = 0; form < outputs.size(); ++form) {
      SCOPED_TRACE("form " + std::to_string(form));
      for (const std::string& s : secrets) {
        for (size_t at = 0; at + 6 <= s.size(); ++at) {
          const std::string_view window = std::string_view(s).substr(at, 6);
          ASSERT_EQ(outputs[form].find(window), std::string::npos) << window << " of " << s << " in\n" << outputs[form];
        }
      }
    }
    // What is not secret stays readable.
    EXPECT_NE(outputs[1].find("rejected\n"), std::string::npos);
    EXPECT_NE(outputs[2].find("m=audio 4000 RTP/SAVP 0" + eol), std::string::npos);
    EXPECT_NE(outputs[3].find("CSeq: 1 INVITE\r\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace tavrin::diag

namespace tavrin::diag {
namespace {

// TURN credentials where a log or trace line may meet them (a turn: URI with
// a password, a password header of a configuration dump), and the TURN
// client's own state text after its key was made from a challenge: no 6-byte
// window of a password, nor the long-term key in hex or raw, survives any form.
TEST(RedactionProperty, TurnPasswordsAndKeysNeverAppear) {
  std::mt19937_64 random(0x7475726e);
  const std::string password_chars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.!~*'()&=+$,";
  size_t checked = 0;
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    std::string password;
    for (int i = 0; i < 20; ++i) password += password_chars[random() % password_chars.size()];
    const std::string scheme = round % 2 ? "turn" : "TURNS";
    const std::string free_text = "relay " + scheme + ":alice:" + password + "@turn.example.com:3478 refused\n" +
                                  "TURN-Password: " + password + "\n" + "Turn-Server-Password:" + password + "\n";

    nat::TurnClientConfig config;
    config.credentials = nat::TurnCredentials{"alice", util::SecretBuffer(std::string_view(password))};
    nat::TurnClient client(std::move(config));
    for (uint8_t n = 0; n < 8; ++n) client.supply_transaction_id({n, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    ASSERT_TRUE(client.allocate(util::Instant::origin()).has_value());
    const auto allocate = client.pop_transmit();
    const auto request = nat::StunMessage::parse_exact(*allocate);
    nat::StunWriter challenge(nat::StunClass::ErrorResponse, nat::stun_method::Allocate, request->transaction_id());
    ASSERT_TRUE(challenge.add_error_code(401, "Unauthorized").has_value());
    ASSERT_TRUE(challenge.add_attribute(nat::stun_attr::Realm, std::vector<uint8_t>{'r'}).has_value());
    ASSERT_TRUE(challenge.add_attribute(nat::stun_attr::Nonce, std::vector<uint8_t>{'n'}).has_value());
    client.receive(std::move(challenge).take(), util::Instant::origin());
    ASSERT_EQ(client.queued_transmits(), 1u);  // re-issued under the key
    const auto key = nat::stun_long_term_key("alice", "r", std::span(reinterpret_cast<const uint8_t*>(password.data()), password.size()), false);
    std::string key_hex;
    for (uint8_t b : key.bytes()) key_hex += "0123456789abcdef"[b >> 4], key_hex += "0123456789abcdef"[b & 15];
    const std::string key_raw(key.bytes().begin(), key.bytes().end());

    Redactor redactor(kKey);
    const std::string state = client.state_text();
    const std::vector<std::string> outputs = {redactor.redact(free_text), redact_secrets(free_text), state,
                                              redactor.redact(state)};
    for (size_t form = 0; form < outputs.size(); ++form) {
      SCOPED_TRACE("form " + std::to_string(form));
      for (size_t at = 0; at + 6 <= password.size(); ++at) {
        ASSERT_EQ(outputs[form].find(std::string_view(password).substr(at, 6)), std::string::npos) << outputs[form];
      }
      for (size_t at = 0; at + 12 <= key_hex.size(); at += 2) {
        ASSERT_EQ(outputs[form].find(std::string_view(key_hex).substr(at, 12)), std::string::npos) << outputs[form];
      }
      ASSERT_EQ(outputs[form].find(key_raw), std::string::npos);
      ++checked;
    }
    EXPECT_NE(outputs[1].find("refused\n"), std::string::npos);
    EXPECT_NE(state.find("key: held"), std::string::npos);
  }
  EXPECT_EQ(checked, 400u);
}

}  // namespace
}  // namespace tavrin::diag

#include <algorithm>

#include "core/auth/credentials.hpp"
#include "diag/logger.hpp"
#include "diag/sip_trace.hpp"
#include "ua/agent/agent_fixture.hpp"
#include "ua/agent/registrar_script.hpp"
#include "ua/documents/presence.hpp"

namespace tavrin::diag {
namespace {

// The trace of a SUBSCRIBE, a PUBLISH and a MESSAGE an agent sends, each
// challenged (401 or 407, a fresh nonce and realm) and sent again with the
// account's credentials: in both trace forms no 6-byte window of the
// password, of the digest response or of the hex HA1 appears, while the
// method line and the CSeq stay readable. 60 rounds, 3 requests each.
TEST(RedactionProperty, ChallengedSubscribePublishAndMessageTraceNoSecret) {
  using namespace tavrin::ua::test;
  using namespace tavrin::test;
  std::mt19937_64 random(0x73756273);
  const std::string password_chars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.!~*'()&=+$,";
  const std::string hex_chars = "0123456789abcdef";
  auto draw = [&](const std::string& chars, size_t length) {
    std::string s;
    for (size_t i = 0; i < length; ++i) s += chars[random() % chars.size()];
    return s;
  };
  size_t traced = 0;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const std::string password = draw(password_chars, 20);
    const std::string realm = "realm" + draw(hex_chars, 6) + ".example.com";
    ua::UserAgent agent = make_agent(static_cast<uint8_t>(round + 1));
    const ua::AccountId account = agent.add_account(
        account_to().with_realms({realm}).with_credentials(auth::Credentials::create("alice", password)));
    ua::Presence presence;
    presence.entity = "sip:alice@example.com";
    ASSERT_TRUE(agent.subscribe(account, ua::SubscribeRequest::create(uri("sip:bob@example.com"), "presence"),
                                at_ms(0)));
    ASSERT_TRUE(agent.publish_presence(account, presence, at_ms(0)));
    ASSERT_TRUE(agent.send_message(account, uri("sip:bob@example.com"), "text/plain", "hello", at_ms(0)));
    std::vector<Sent> first = drain_sent(agent);
    ASSERT_EQ(first.size(), 3u);

    std::vector<std::string> messages;
    std::vector<std::string> secrets = {password};
    for (const Sent& request : first) {
      const bool proxy = random() % 2 == 0;
      const std::string nonce = draw(hex_chars, 24);
      std::string storage;
      const std::string field = std::string(proxy ? "Proxy-Authenticate" : "WWW-Authenticate") +
                                ": Digest realm=\"" + realm + "\", nonce=\"" + nonce + "\", qop=\"auth\"\r\n";
      auto challenge = registrar_answer(request, proxy ? 407 : 401, field, storage);
      messages.push_back(std::string(challenge.bytes));
      ASSERT_TRUE(agent.pump_input(challenge, at_ms(10)));
      std::vector<Sent> resent = drain_sent(agent);
      ASSERT_EQ(resent.size(), 1u);
      const std::string text = resent[0].text();
      const std::string_view credentials_field = proxy ? "Proxy-Authorization: " : "Authorization: ";
      ASSERT_NE(text.find(credentials_field), std::string::npos) << text;
      const size_t at = text.find("response=\"");
      ASSERT_NE(at, std::string::npos) << text;
      const std::string response = text.substr(at + 10, 32);
      ASSERT_EQ(response.find_first_not_of(hex_chars), std::string::npos) << response;
      secrets.push_back(response);
      secrets.push_back(crypto::to_lower_hex(crypto::md5("alice:" + realm + ":" + password)));
      messages.push_back(text);
    }

    for (bool diagnostic : {false, true}) {
      Logger logger(kKey);
      std::vector<std::string> lines;
      logger.set_sink(
          std::make_shared<const LogSinkFunction>([&](const LogRecord& record) { lines.push_back(record.message); }),
          kLogLevelTrace);
      logger.set_diagnostic_trace(diagnostic);
      for (const std::string& message : messages) {
        log_sip_trace(logger, true, util::SocketAddress::parse("192.0.2.1:5060"), message, at_ms(0));
      }
      logger.flush();
      ASSERT_EQ(lines.size(), messages.size());
      for (size_t n = 0; n < lines.size(); ++n) {
        SCOPED_TRACE(lines[n]);
        for (const std::string& secret : secrets) {
          for (size_t from = 0; from + 6 <= secret.size(); ++from) {
            ASSERT_EQ(lines[n].find(std::string_view(secret).substr(from, 6)), std::string::npos) << secret;
          }
        }
        EXPECT_NE(lines[n].find("CSeq: "), std::string::npos);
        ++traced;
      }
      for (std::string_view method : {"SUBSCRIBE ", "PUBLISH ", "MESSAGE "}) {
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& line) { return line.find("\n" + std::string(method)) !=
                                                                      std::string::npos; }),
                  1);
      }
    }
  }
  EXPECT_EQ(traced, 60u * 2 * 6);
}

}  // namespace
}  // namespace tavrin::diag
