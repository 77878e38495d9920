// The opening handshake: accept key, request text, the answer checks in
// their order, the account's target check and the Contact rewrite.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "ua/websocket/handshake.hpp"
#include "ua/websocket/websocket_rng.hpp"

namespace tavrin::ua {
namespace {

// Checks the client's side of the opening handshake as text in, result out. An accept key is
// derived from the request key, the request is compared byte for byte, and canned server answers
// go through check_websocket_answer with the accept value expected for that key. Further tests
// cover the random blocks behind host tokens, the host and resource check, and the SIP URI helpers
// that find, compare and replace a host and port. This helper lends a string's bytes without
// copying, so the string must outlive the span.
std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(WebSocketHandshake, AcceptKeyOfRfc6455Example) {
  EXPECT_EQ(websocket_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// The whole text is compared, so field order and the closing blank line count too. The bracketed
// IPv6 host with its port and the already encoded key must appear unchanged. Only the sip
// subprotocol is offered and no extension, which is what the answer checks rely on.
TEST(WebSocketHandshake, UpgradeRequestLines) {
  EXPECT_EQ(websocket_upgrade_request("/ws", "[2001:db8::1]:443", "a2V5a2V5a2V5a2V5a2V5aw=="),
            "GET /ws HTTP/1.1\r\n"
            "Host: [2001:db8::1]:443\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Key: a2V5a2V5a2V5a2V5a2V5aw==\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Protocol: sip\r\n\r\n");
}

TEST(WebSocketHandshake, GeneratorBlocksAreSeededAndCounted) {
  // The seed is hashed as its 32 characters, not as the 16 bytes its hex digits would spell.
  const std::string seed = "00112233445566778899aabbccddeeff";
  WebSocketRng rng{seed, 0};
  for (uint64_t counter = 0; counter < 3; ++counter) {
    // Independently: libcrypto's SHA-1 of the seed and the counter big-endian.
    std::string input = seed;
    // Eight bytes, highest first: counter 1 adds seven zero bytes and then 0x01. With the seed
    // that makes 40 bytes of input.
    for (int i = 7; i >= 0; --i) input.push_back(static_cast<char>(counter >> (8 * i)));
    std::array<uint8_t, 20> expected{};
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), expected.data());
    // The block uses the current counter and then moves it on by one. Without that step the second
    // round would already differ from the expected digest.
    EXPECT_EQ(next_random_block(rng), expected);
  }
  WebSocketRng a{seed, 0};
  WebSocketRng b{seed, 0};
  const std::string host = random_token12(a);
  // One block is enough for all twelve characters, so a token costs exactly one counter step.
  EXPECT_EQ(a.counter, 1u);
  // Twelve random characters plus the eight of ".invalid", a top-level name reserved so that it
  // never resolves.
  ASSERT_EQ(host.size(), 20u);
  EXPECT_TRUE(host.ends_with(".invalid"));
  for (char c : host.substr(0, 12)) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
  // Equal seed and counter give an equal token, which makes the generator repeatable in tests.
  EXPECT_EQ(random_token12(b), host);
}

constexpr std::string_view kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// Each field must bring its own CRLF. The last CRLF added here then forms the empty line that ends
// the header.
std::string answer(std::string_view status, std::string_view fields) {
  return std::string(status) + "\r\n" + std::string(fields) + "\r\n";
}

// Holds just what an accepted answer needs, so a row can break one thing by changing the status
// line or adding a field.
constexpr std::string_view kGoodFields =
    "Upgrade: websocket\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
    "Sec-WebSocket-Protocol: sip\r\n";

TEST(WebSocketHandshake, AnswerChecksInOrder) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // nullptr: accepted
  };
  // The failing rows follow the order of the checks: status line, colon, Upgrade, Connection,
  // accept value, subprotocol, extensions. Rows with several fields missing show which is reported
  // first. A repeated Sec-WebSocket-Accept is refused even when both values are right, and an
  // extension field is refused even when empty.
  const Case cases[] = {
      {"101 without reason", answer("HTTP/1.1 101", kGoodFields), nullptr},
      {"version 1.0 passes", answer("HTTP/1.0 101 Switching Protocols", kGoodFields), nullptr},
      {"mixed-case tokens and lists",
       answer("HTTP/1.1 101 Switching",
              "upgrade: WebSocket\r\nCONNECTION: keep-alive , Upgrade \r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSec-WebSocket-Protocol: SIP\r\n"),
       nullptr},
      {"200", answer("HTTP/1.1 200 OK", kGoodFields), "the server answered \"HTTP/1.1 200 OK\", not 101"},
      {"version 2", answer("HTTP/2 101", kGoodFields), "the server answered \"HTTP/2 101\", not 101"},
      {"empty status line", answer("", kGoodFields), "the server answered \"\", not 101"},
      {"no colon", answer("HTTP/1.1 101", "Upgrade websocket\r\n"),
       "a header line with no colon: \"Upgrade websocket\""},
      {"no upgrade", answer("HTTP/1.1 101", "Connection: Upgrade\r\n"),
       "the answer's Upgrade is not websocket"},
      {"upgraded is not upgrade",
       answer("HTTP/1.1 101", "Upgrade: websocket\r\nConnection: Upgraded\r\n"),
       "the answer's Connection is not Upgrade"},
      {"no accept", answer("HTTP/1.1 101", "Upgrade: websocket\r\nConnection: Upgrade\r\n"),
       "the answer has no Sec-WebSocket-Accept"},
      {"two right accepts",
       answer("HTTP/1.1 101",
              std::string(kGoodFields) + "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"),
       "the answer's Sec-WebSocket-Accept is not the key's"},
      {"wrong accept",
       answer("HTTP/1.1 101",
              "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: x\r\n"),
       "the answer's Sec-WebSocket-Accept is not the key's"},
      {"no subprotocol",
       answer("HTTP/1.1 101",
              "Upgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"),
       "the server did not agree to the sip subprotocol"},
      {"empty extension field",
       answer("HTTP/1.1 101", std::string(kGoodFields) + "Sec-WebSocket-Extensions:\r\n"),
       "the server turned on an extension nobody offered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = check_websocket_answer(bytes_of(c.text), kAccept);
    if (c.error == nullptr) {
      // The error is streamed only if the expectation fails, so it is not read from an accepted
      // result.
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.error);
    }
  }
  // The answer also lacks an Upgrade field, yet the bad byte is what gets reported: the text check
  // comes before the field checks.
  const std::string not_text = "HTTP/1.1 101\r\nX: \xff\r\n\r\n";
  EXPECT_EQ(check_websocket_answer(bytes_of(not_text), kAccept).error(), "an answer that is not text");
}

// The list is split at commas, trimmed and compared whole, ignoring case. Thus "Upgraded" does not
// match "upgrade", and an empty token matches the empty item between the commas of "a,,b".
TEST(WebSocketHandshake, HeaderTokens) {
  EXPECT_TRUE(header_has_token("upgrade", " Keep-Alive ,  Upgrade  "));
  EXPECT_FALSE(header_has_token("upgrade", "Upgraded"));
  EXPECT_TRUE(header_has_token("", "a,,b"));
  EXPECT_FALSE(header_has_token("", "a,b"));
}

TEST(WebSocketHandshake, TargetChecks) {
  struct Case {
    const char* host;
    const char* resource;
    std::optional<WebSocketTargetError> error;
  };
  // The resource goes into the request line, where a space would end it early, and a fragment has
  // no place there. A query is allowed and a port stays part of the host: both come back unchanged
  // in the first row.
  const Case cases[] = {
      {"proxy.example.com:8443", "/ws?x=1", std::nullopt},
      {"", "/ws", WebSocketTargetError::Host},
      {"a/b", "/ws", WebSocketTargetError::Host},
      {"a b", "/ws", WebSocketTargetError::Host},
      {"a/b", "ws", WebSocketTargetError::Host},  // the host is checked first
      {"h", "", WebSocketTargetError::Resource},
      {"h", "ws", WebSocketTargetError::Resource},
      {"h", "/a b", WebSocketTargetError::Resource},
      {"h", "/a#frag", WebSocketTargetError::Resource},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + c.resource);
    const auto result = parse_websocket_host(c.host, c.resource);
    if (!c.error) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(result->host, c.host);
      EXPECT_EQ(result->resource, c.resource);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error);
    }
  }
  EXPECT_EQ(websocket_target_error_text(WebSocketTargetError::Host), "not a host a Host header can carry");
  EXPECT_EQ(websocket_target_error_text(WebSocketTargetError::Resource),
            "not a resource name: a path from /, with no space or fragment");
}

TEST(WebSocketHandshake, HostPortRanges) {
  struct Case {
    const char* uri;
    const char* host_port;  // nullptr: none
  };
  // The host and port end at the first ';' or '?', whichever comes first, and colons inside
  // brackets do not start a port. The scheme is matched without regard to case, and an empty host
  // gives no range.
  const Case cases[] = {
      {"sip:alice@192.0.2.1:5060;ob", "192.0.2.1:5060"},
      {"SIPS:[2001:db8::1]:5061?h=v", "[2001:db8::1]:5061"},
      {"sip:host;a=b?c=d", "host"},
      {"sip:host?x;y", "host"},
      {"tel:+15551234", nullptr},
      {"sip:alice@;ob", nullptr},
      {"nocolon", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    const std::string_view uri = c.uri;
    const auto range = parse_host_port(uri);
    if (c.host_port == nullptr) {
      EXPECT_FALSE(range.has_value());
    } else {
      ASSERT_TRUE(range.has_value());
      // The range holds offsets into the URI, with the second one past the end, so its length is
      // their difference.
      EXPECT_EQ(uri.substr(range->first, range->second - range->first), c.host_port);
    }
  }
}

TEST(WebSocketHandshake, UriNamesAddress) {
  const auto v4 = *util::SocketAddress::parse("192.0.2.1:5060");
  // The port is 5061 so that one address serves both schemes below: a sips URI without a port
  // matches it, while a sip URI defaults to 5060 and does not.
  const auto v6 = *util::SocketAddress::parse("[2001:db8::1]:5061");
  EXPECT_TRUE(uri_names_address("sip:a@192.0.2.1:5060;ob", v4));
  EXPECT_TRUE(uri_names_address("sip:a@192.0.2.1", v4));  // default port 5060
  EXPECT_FALSE(uri_names_address("sips:a@192.0.2.1", v4));  // default port 5061
  EXPECT_FALSE(uri_names_address("sip:a@192.0.2.1:5070", v4));
  // A host name does not match even with the right port, as only a literal address can name one.
  EXPECT_FALSE(uri_names_address("sip:a@host.example:5060", v4));
  EXPECT_TRUE(uri_names_address("sips:a@[2001:db8::1]", v6));
  EXPECT_FALSE(uri_names_address("sip:a@[2001:db8::1]", v6));
}

TEST(WebSocketHandshake, ContactRewrite) {
  // Host and port are both replaced and the user part stays. The transport parameter goes in ahead
  // of the existing ones, with false giving ws and true giving wss.
  EXPECT_EQ(rewrite_contact_for_websocket("sip:alice@192.0.2.1:5060;ob", "abcdefghijkl.invalid", false),
            "sip:alice@abcdefghijkl.invalid;transport=ws;ob");
  // An existing transport parameter, found in any letter case, is left as it stands and no second
  // one is added, even though the flag asks for wss.
  EXPECT_EQ(rewrite_contact_for_websocket("sip:alice@192.0.2.1:5060;Transport=tcp", "h.invalid", true),
            "sip:alice@h.invalid;Transport=tcp");
  // The word after '?' belongs to the URI's headers and does not count as a parameter, so
  // transport=wss is still added, before the '?'.
  EXPECT_EQ(rewrite_contact_for_websocket("sip:alice@192.0.2.1?X=transport", "h.invalid", true),
            "sip:alice@h.invalid;transport=wss?X=transport");
  EXPECT_FALSE(rewrite_contact_for_websocket("tel:+1555", "h.invalid", false).has_value());
  EXPECT_TRUE(uri_host_is_ip_literal("sip:a@[2001:db8::1]:5060"));
  EXPECT_TRUE(uri_host_is_ip_literal("sip:a@192.0.2.1"));
  EXPECT_FALSE(uri_host_is_ip_literal("sip:a@example.com:5060"));
}

}  // namespace
}  // namespace tavrin::ua
