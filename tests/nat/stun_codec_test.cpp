// The STUN codec: the RFC 5769 and RFC 8489 samples read, verify and are
// rebuilt byte for byte by the writer, the parser's
// refusals in their order, the visibility rule around integrity attributes,
// the writer's order rules and limits, and written messages reading back.
#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/crc32.hpp"

#include "crypto/hmac.hpp"
#include "crypto/md5.hpp"
#include "crypto/sha256.hpp"
#include "crypto/support/hex_bytes.hpp"
#include "nat/stun_credentials.hpp"
#include "nat/stun_message.hpp"
#include "nat/stun_writer.hpp"

namespace tavrin::nat {
namespace {

using crypto::testing::bytes_of;
using crypto::testing::from_hex;
using Kind = StunParseError::Kind;

// RFC 5769 section 2.
constexpr std::string_view kRequest =
    "000100582112a442b7e7a701bc34d686fa87dfae"
    "802200105354554e207465737420636c69656e74"
    "002400046e0001ff"
    "80290008932ff9b151263b36"
    "000600096576746a3a68367659202020"
    "000800149aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a2"
    "80280004e57a3bcf";
constexpr std::string_view kIpv4Response =
    "0101003c2112a442b7e7a701bc34d686fa87dfae"
    "8022000b7465737420766563746f7220"
    "002000080001a147e112a643"
    "000800142b91f599fd9e90c38c7489f92af9ba53f06be7d7"
    "80280004c07d4c96";
constexpr std::string_view kIpv6Response =
    "010100482112a442b7e7a701bc34d686fa87dfae"
    "8022000b7465737420766563746f7220"
    "002000140002a1470113a9faa5d3f179bc25f4b5bed2b9d9"
    "00080014a382954e4be67bf11784c97c8292c275bfe3ed41"
    "80280004c8fb0b4c";
constexpr std::string_view kLongTermRequest =
    "000100602112a44278ad3433c6ad72c029da412e"
    "00060012e3839ee38388e383aae38383e382afe382b90000"
    "0015001c662f2f3439396b39353464364f4c33346f4c39465354767936347341"
    "0014000b6578616d706c652e6f726700"
    "00080014f67024656dd64a3e02b8e0712e85c9a28ca89666";

// The two success responses with the address each carries.
const struct {
  std::string_view hex;
  const char* address;
} kResponses[] = {{kIpv4Response, "192.0.2.1:32853"},
                  {kIpv6Response, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"}};

std::vector<uint8_t> password() {
  const auto bytes = bytes_of("VOkJxbRl1RmTxUk/WvJxBt");
  return {bytes.begin(), bytes.end()};
}

TEST(StunCodec, Rfc5769SamplesReadAndVerify) {
  const auto request_bytes = from_hex(kRequest);
  const auto request = StunMessage::parse_exact(request_bytes);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->method(), stun_method::Binding);
  EXPECT_EQ(request->stun_class(), StunClass::Request);
  EXPECT_EQ(request->verify_message_integrity(password()), IntegrityCheck::Valid);
  EXPECT_EQ(request->verify_fingerprint(), IntegrityCheck::Valid);
  EXPECT_EQ(request->first_integrity(), StunIntegrityKind::Sha1);
  const auto username = request->username();
  ASSERT_TRUE(username.has_value());
  EXPECT_EQ(std::string(username->begin(), username->end()), "evtj:h6vY");
  EXPECT_EQ(request->verify_message_integrity(bytes_of("wrong")), IntegrityCheck::Failed);
  EXPECT_EQ(request->verify_message_integrity_sha256(password()), IntegrityCheck::Absent);

  for (const auto& r : kResponses) {
    SCOPED_TRACE(r.address);
    const auto bytes = from_hex(r.hex);
    const auto response = StunMessage::parse_exact(bytes);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->stun_class(), StunClass::SuccessResponse);
    EXPECT_EQ(response->xor_mapped_address(), util::SocketAddress::parse(r.address));
    EXPECT_EQ(response->verify_message_integrity(password()), IntegrityCheck::Valid);
    EXPECT_EQ(response->verify_fingerprint(), IntegrityCheck::Valid);
  }

  crypto::Md5State md5;
  md5.update(from_hex("e3839ee38388e383aae38383e382afe382b9"));
  md5.update(":example.org:TheMatrIX");
  const auto key = md5.finish();
  const auto long_term_bytes = from_hex(kLongTermRequest);
  const auto long_term = StunMessage::parse_exact(long_term_bytes);
  ASSERT_TRUE(long_term.has_value());
  EXPECT_TRUE(long_term->verify_long_term(key));
  EXPECT_EQ(long_term->verify_fingerprint(), IntegrityCheck::Absent);
  auto tampered = long_term_bytes;
  tampered[30] ^= 1;  // inside USERNAME
  EXPECT_FALSE(StunMessage::parse_exact(tampered)->verify_long_term(key));
}

// RFC 8489 appendix B.1 as corrected in the RFC's errata: the printed
// message's length field counted the header and its PASSWORD-ALGORITHM was
// missing, so the printed MESSAGE-INTEGRITY-SHA256 (kPrintedB1Mac) is the
// HMAC over a length of 0x9c.
constexpr std::string_view kB1Request =
    "000100902112a44278ad3433c6ad72c029da412e"
    "001e00204a3cf38fef6992bda952c6780417da0f24819415569e60b205c46e41407f1704"
    "001500296f624d61744a6f733241414143662f2f3439396b393534643"
    "64f4c33346f4c39465354767936347341000000"
    "0014000b6578616d706c652e6f726700"
    "001d000400020000"
    "001c0020b5c7bf005b6c52a21c51c5e892f81924136296cb927c43149309278cc6518e65";
constexpr std::string_view kPrintedB1Mac = "e4686c8f0edeb59013e07090010a93efccbccc544c0a45d9f830aa6d6f735a01";
constexpr std::string_view kB1Username = "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9";
constexpr std::string_view kB1Nonce = "obMatJos2AAACf//499k954d6OL34oL9FSTvy64sA";

StunTransactionId id_of(std::string_view hex) {
  const auto bytes = from_hex(hex);
  StunTransactionId id{};
  std::copy(bytes.begin(), bytes.end(), id.begin());
  return id;
}

// Our writer rebuilds every sample byte for byte, integrity and fingerprint
// included. The RFC 5769 samples pad with spaces where ours pads with zeros;
// the writer's padding byte reproduces theirs.
TEST(StunCodec, WrittenMessagesReproduceThePublishedSamples) {
  const StunTransactionId id = id_of("b7e7a701bc34d686fa87dfae");
  const StunPreparedKey key(password());

  StunWriter request(StunClass::Request, stun_method::Binding, id);
  request.set_padding(' ');
  ASSERT_TRUE(request.add_attribute(stun_attr::Software, bytes_of("STUN test client")).has_value());
  ASSERT_TRUE(request.add_attribute(stun_attr::Priority, from_hex("6e0001ff")).has_value());
  ASSERT_TRUE(request.add_attribute(stun_attr::IceControlled, from_hex("932ff9b151263b36")).has_value());
  ASSERT_TRUE(request.add_attribute(stun_attr::Username, bytes_of("evtj:h6vY")).has_value());
  ASSERT_TRUE(request.add_message_integrity(key.sha1()).has_value());
  ASSERT_TRUE(request.add_fingerprint().has_value());
  EXPECT_EQ(std::move(request).take(), from_hex(kRequest));

  for (const auto& r : kResponses) {
    SCOPED_TRACE(r.address);
    StunWriter w(StunClass::SuccessResponse, stun_method::Binding, id);
    w.set_padding(' ');
    ASSERT_TRUE(w.add_attribute(stun_attr::Software, bytes_of("test vector")).has_value());
    ASSERT_TRUE(w.add_xor_address(stun_attr::XorMappedAddress, *util::SocketAddress::parse(r.address)).has_value());
    ASSERT_TRUE(w.add_message_integrity(password()).has_value());
    ASSERT_TRUE(w.add_fingerprint().has_value());
    const auto bytes = std::move(w).take();
    EXPECT_EQ(bytes, from_hex(r.hex));
    // The prepared key verifies what the one-off key wrote.
    EXPECT_EQ(StunMessage::parse_exact(bytes)->verify_message_integrity(key.sha1()), IntegrityCheck::Valid);
  }

  // The long-term request pads with zeros, as ours does.
  const auto username = from_hex("e3839ee38388e383aae38383e382afe382b9");
  const StunLongTermKey md5_key =
      stun_long_term_key(std::string_view(reinterpret_cast<const char*>(username.data()), username.size()),
                         "example.org", bytes_of("TheMatrIX"), false);
  StunWriter long_term(StunClass::Request, stun_method::Binding, id_of("78ad3433c6ad72c029da412e"));
  ASSERT_TRUE(long_term.add_attribute(stun_attr::Username, username).has_value());
  ASSERT_TRUE(long_term.add_attribute(stun_attr::Nonce, bytes_of("f//499k954d6OL34oL9FSTvy64sA")).has_value());
  ASSERT_TRUE(long_term.add_attribute(stun_attr::Realm, bytes_of("example.org")).has_value());
  ASSERT_TRUE(long_term.add_message_integrity(md5_key.bytes()).has_value());
  EXPECT_EQ(std::move(long_term).take(), from_hex(kLongTermRequest));
}

TEST(StunCodec, MessageIntegritySha256Sample) {
  const StunLongTermKey key = stun_long_term_key(kB1Username, "example.org", bytes_of("TheMatrIX"), true);
  ASSERT_EQ(key.bytes().size(), 32u);
  const auto sample = from_hex(kB1Request);
  const auto parsed = StunMessage::parse_exact(sample);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->first_integrity(), StunIntegrityKind::Sha256);
  EXPECT_EQ(parsed->verify_message_integrity_sha256(key.bytes()), IntegrityCheck::Valid);
  EXPECT_EQ(parsed->verify_message_integrity_sha256(crypto::HmacSha256Key(key.bytes())), IntegrityCheck::Valid);
  EXPECT_TRUE(parsed->verify_long_term(key.bytes()));
  const StunLongTermKey md5 = stun_long_term_key(kB1Username, "example.org", bytes_of("TheMatrIX"), false);
  EXPECT_FALSE(parsed->verify_long_term(md5.bytes()));
  // USERHASH is not understood: it is listed as unknown, and still covered.
  EXPECT_EQ(parsed->unknown_comprehension_required()->types, std::vector<uint16_t>{0x001E});

  std::string user_realm(kB1Username);
  user_realm += ":example.org";
  const auto userhash = crypto::sha256(bytes_of(user_realm));
  StunWriter w(StunClass::Request, stun_method::Binding, id_of("78ad3433c6ad72c029da412e"));
  ASSERT_TRUE(w.add_attribute(0x001E, userhash).has_value());
  ASSERT_TRUE(w.add_attribute(stun_attr::Nonce, bytes_of(kB1Nonce)).has_value());
  ASSERT_TRUE(w.add_attribute(stun_attr::Realm, bytes_of("example.org")).has_value());
  ASSERT_TRUE(w.add_attribute(stun_attr::PasswordAlgorithm, from_hex("00020000")).has_value());
  ASSERT_TRUE(w.add_message_integrity_sha256(key.bytes()).has_value());
  EXPECT_EQ(std::move(w).take(), sample);

  // The message as printed: no PASSWORD-ALGORITHM and a length of 0x9c,
  // which promises more bytes than it has.
  std::vector<uint8_t> printed(sample.begin(), sample.end() - 44);
  printed[2] = 0x00;
  printed[3] = 0x9c;
  auto hmac = crypto::HmacSha256Key(key.bytes()).start();
  hmac.update(printed);
  const auto mac = hmac.finish();
  EXPECT_EQ(std::vector<uint8_t>(mac.begin(), mac.end()), from_hex(kPrintedB1Mac));
  printed.insert(printed.end(), {0x00, 0x1c, 0x00, 0x20});
  printed.insert(printed.end(), mac.begin(), mac.end());
  EXPECT_EQ(StunMessage::parse_exact(printed).error(), (StunParseError{Kind::Truncated, 176, 156}));
}

std::vector<uint8_t> header(uint16_t type, uint16_t length, uint32_t cookie = kStunMagicCookie) {
  std::vector<uint8_t> out{static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type),
                           static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
                           static_cast<uint8_t>(cookie >> 24), static_cast<uint8_t>(cookie >> 16),
                           static_cast<uint8_t>(cookie >> 8), static_cast<uint8_t>(cookie)};
  out.resize(20, 0x5a);
  return out;
}

std::vector<uint8_t> message(std::vector<std::pair<uint16_t, std::vector<uint8_t>>> attributes) {
  std::vector<uint8_t> body;
  for (const auto& [type, value] : attributes) {
    body.push_back(static_cast<uint8_t>(type >> 8));
    body.push_back(static_cast<uint8_t>(type));
    body.push_back(static_cast<uint8_t>(value.size() >> 8));
    body.push_back(static_cast<uint8_t>(value.size()));
    body.insert(body.end(), value.begin(), value.end());
    while (body.size() % 4 != 0) body.push_back(0);
  }
  auto out = header(0x0001, static_cast<uint16_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(StunCodec, ParseRefusalsInOrder) {
  auto with_tail = header(0x0001, 0);
  with_tail.resize(30, 0);
  auto truncated = header(0x0001, 8);
  truncated.resize(24, 0);
  auto overrun = header(0x0001, 12);
  overrun.insert(overrun.end(), {0x80, 0x22, 0x00, 0x09, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'});
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    StunParseError error;
  };
  const Case cases[] = {
      {"19 bytes", std::vector<uint8_t>(19, 0), {Kind::TooShort, 19}},
      {"not STUN", header(0x4001, 0), {Kind::NotStun}},
      {"cookie", header(0x0001, 0, 0x01020304), {Kind::BadCookie, 0x01020304}},
      {"length 6", header(0x0001, 6), {Kind::LengthNotAligned, 6}},
      {"truncated", truncated, {Kind::Truncated, 28, 24}},
      {"overrun", overrun, {Kind::AttributeOverrun, 20, 16, 12}},
      {"MESSAGE-INTEGRITY of 19", message({{0x0008, std::vector<uint8_t>(19)}}), {Kind::BadAttributeLength, 0x0008, 19}},
      {"SHA-256 of 12", message({{0x001C, std::vector<uint8_t>(12)}}), {Kind::BadAttributeLength, 0x001C, 12}},
      {"SHA-256 of 18", message({{0x001C, std::vector<uint8_t>(18)}}), {Kind::BadAttributeLength, 0x001C, 18}},
      {"USE-CANDIDATE with a byte", message({{0x0025, {1}}}), {Kind::BadAttributeLength, 0x0025, 1}},
      {"IPv4 family with 20 bytes", message({{0x0020, std::vector<uint8_t>{0, 1, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}}}),
       {Kind::BadAddress, 0x0020}},
      {"error class 7", message({{0x0009, {0, 0, 7, 0}}}), {Kind::BadErrorCode, 7, 0}},
      {"error number 100", message({{0x0009, {0, 0, 4, 100}}}), {Kind::BadErrorCode, 4, 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = StunMessage::parse(c.bytes);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
  // Bytes after the message: parse ignores them, parse_exact refuses them.
  EXPECT_TRUE(StunMessage::parse(with_tail).has_value());
  EXPECT_EQ(StunMessage::parse_exact(with_tail).error(), (StunParseError{Kind::Truncated, 20, 30}));
  const auto empty = StunMessage::parse_exact(header(0x0001, 0));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->first_integrity(), StunIntegrityKind::None);
  EXPECT_FALSE(empty->username().has_value());
  EXPECT_FALSE(empty->xor_mapped_address().has_value());
  EXPECT_FALSE(empty->error_code().has_value());
}

TEST(StunCodec, AttributesAfterIntegrityAreNotSeen) {
  // USERNAME, MESSAGE-INTEGRITY, a second USERNAME of any layout, FINGERPRINT.
  StunWriter writer(StunClass::Request, stun_method::Binding, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  ASSERT_TRUE(writer.add_attribute(stun_attr::Username, bytes_of("first")).has_value());
  ASSERT_TRUE(writer.add_message_integrity(password()).has_value());
  auto bytes = std::move(writer).take();
  const std::vector<uint8_t> second{0x00, 0x06, 0x00, 0x03, 's', 'e', 'c', 0};
  bytes.insert(bytes.end(), second.begin(), second.end());
  bytes.insert(bytes.end(), {0x80, 0x28, 0x00, 0x04, 0, 0, 0, 0});
  const uint16_t length = static_cast<uint16_t>(bytes.size() - 20);
  bytes[2] = static_cast<uint8_t>(length >> 8);
  bytes[3] = static_cast<uint8_t>(length);
  const auto parsed = StunMessage::parse_exact(bytes);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(std::string(parsed->username()->begin(), parsed->username()->end()), "first");
  EXPECT_EQ(parsed->verify_message_integrity(password()), IntegrityCheck::Valid);
  EXPECT_EQ(parsed->verify_fingerprint(), IntegrityCheck::Failed);  // seen and checked
  // A USE-CANDIDATE of a wrong length after the integrity is not validated.
  auto unseen = bytes;
  unseen[unseen.size() - 16 + 1] = 0x25;  // the second USERNAME becomes USE-CANDIDATE of 3 bytes
  EXPECT_TRUE(StunMessage::parse_exact(unseen).has_value());
}

// The joint check answers what the two checks answer apart, on the RFC 5769
// request and variants of it: a wrong key, a changed byte at each end of the
// MAC's first 16 bytes and of its last 4 (the fingerprint covers the MAC, so
// it fails too), a changed fingerprint, no fingerprint, and no integrity.
TEST(StunCodec, IntegrityAndFingerprintTogetherAsApart) {
  const auto sample = from_hex(kRequest);
  constexpr size_t kMac = 80;  // the MESSAGE-INTEGRITY value in the sample
  const auto flipped = [&](size_t at) {
    auto bytes = sample;
    bytes[at] ^= 0x01;
    return bytes;
  };
  // The sample up to its MESSAGE-INTEGRITY, the header's length ending there.
  auto unfingerprinted = std::vector<uint8_t>(sample.begin(), sample.end() - 8);
  unfingerprinted[3] = static_cast<uint8_t>(unfingerprinted.size() - 20);
  // A keep-alive indication: a FINGERPRINT and nothing else.
  const auto keepalive = stun_keepalive_indication(id_of("b7e7a701bc34d686fa87dfae"));
  const std::vector<uint8_t> right = password();
  const std::vector<uint8_t> wrong = {'w', 'r', 'o', 'n', 'g'};

  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    const std::vector<uint8_t>& key;
    IntegrityCheck integrity;
    IntegrityCheck fingerprint;
  } cases[] = {
      {"the sample", sample, right, IntegrityCheck::Valid, IntegrityCheck::Valid},
      {"a wrong key", sample, wrong, IntegrityCheck::Failed, IntegrityCheck::Valid},
      {"MAC byte 0", flipped(kMac), right, IntegrityCheck::Failed, IntegrityCheck::Failed},
      {"MAC byte 15", flipped(kMac + 15), right, IntegrityCheck::Failed, IntegrityCheck::Failed},
      {"MAC byte 16", flipped(kMac + 16), right, IntegrityCheck::Failed, IntegrityCheck::Failed},
      {"MAC byte 19", flipped(kMac + 19), right, IntegrityCheck::Failed, IntegrityCheck::Failed},
      {"fingerprint byte", flipped(sample.size() - 1), right, IntegrityCheck::Valid, IntegrityCheck::Failed},
      {"no fingerprint", unfingerprinted, right, IntegrityCheck::Valid, IntegrityCheck::Absent},
      {"no integrity", keepalive, right, IntegrityCheck::Absent, IntegrityCheck::Valid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto parsed = StunMessage::parse_exact(c.bytes);
    ASSERT_TRUE(parsed.has_value());
    const crypto::HmacSha1Key key(c.key);
    const auto both = parsed->verify_message_integrity_and_fingerprint(key);
    EXPECT_EQ(both.integrity, c.integrity);
    EXPECT_EQ(both.fingerprint, c.fingerprint);
    EXPECT_EQ(parsed->verify_message_integrity(key), c.integrity);
    EXPECT_EQ(parsed->verify_fingerprint(), c.fingerprint);
  }
}

TEST(StunCodec, BothIntegrityAttributes) {
  const StunTransactionId id{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  const std::vector<uint8_t> key(32, 0x42);
  StunWriter both(StunClass::Request, stun_method::Binding, id);
  ASSERT_TRUE(both.add_message_integrity(key).has_value());
  ASSERT_TRUE(both.add_message_integrity_sha256(key).has_value());
  ASSERT_TRUE(both.add_fingerprint().has_value());
  const auto bytes = std::move(both).take();
  const auto parsed = StunMessage::parse_exact(bytes);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->verify_message_integrity(key), IntegrityCheck::Valid);
  EXPECT_EQ(parsed->verify_message_integrity_sha256(key), IntegrityCheck::Valid);
  EXPECT_TRUE(parsed->verify_long_term(key));
  // The SHA-256 check alone decides: with SHA-1 under another key, the
  // SHA-256 key verifies and the SHA-1 key does not.
  const std::vector<uint8_t> other(16, 0x17);
  StunWriter mixed(StunClass::Request, stun_method::Binding, id);
  ASSERT_TRUE(mixed.add_message_integrity(other).has_value());
  ASSERT_TRUE(mixed.add_message_integrity_sha256(key).has_value());
  const auto mixed_bytes = std::move(mixed).take();
  const auto mixed_parsed = StunMessage::parse_exact(mixed_bytes);
  EXPECT_EQ(mixed_parsed->verify_message_integrity(other), IntegrityCheck::Valid);
  EXPECT_TRUE(mixed_parsed->verify_long_term(key));
  EXPECT_FALSE(mixed_parsed->verify_long_term(other));

  StunWriter sha256_first(StunClass::Request, stun_method::Binding, id);
  ASSERT_TRUE(sha256_first.add_message_integrity_sha256(key).has_value());
  EXPECT_EQ(sha256_first.add_message_integrity(key).error(),
            (StunWriteError{StunWriteError::Kind::AttributeOutOfOrder, stun_attr::MessageIntegrity}));

  // A 16-byte MESSAGE-INTEGRITY-SHA256 holding the HMAC's first 16 bytes.
  auto truncated = header(0x0001, 20);
  const uint8_t adjusted[4] = {0x00, 0x01, 0x00, 20};
  auto hmac = crypto::HmacSha256Key(key).start();
  hmac.update(adjusted);
  hmac.update(std::span<const uint8_t>(truncated).subspan(4, 16));
  const auto mac = hmac.finish();
  truncated.insert(truncated.end(), {0x00, 0x1C, 0x00, 0x10});
  truncated.insert(truncated.end(), mac.begin(), mac.begin() + 16);
  EXPECT_EQ(StunMessage::parse_exact(truncated)->verify_message_integrity_sha256(key), IntegrityCheck::Valid);
}

TEST(StunCodec, WriterOrderAndErrorCodes) {
  const StunTransactionId id{};
  using WK = StunWriteError::Kind;
  StunWriter w(StunClass::ErrorResponse, stun_method::Binding, id);
  EXPECT_EQ(w.add_error_code(700, "x").error(), (StunWriteError{WK::BadErrorCode, 700}));
  EXPECT_EQ(w.add_error_code(299, "x").error(), (StunWriteError{WK::BadErrorCode, 299}));
  ASSERT_TRUE(w.add_error_code(487, "role conflict").has_value());
  ASSERT_TRUE(w.add_message_integrity(password()).has_value());
  EXPECT_EQ(w.add_error_code(400, "x").error(), (StunWriteError{WK::AttributeOutOfOrder, stun_attr::ErrorCode}));
  EXPECT_EQ(w.add_attribute(stun_attr::Software, bytes_of("x")).error(),
            (StunWriteError{WK::AttributeOutOfOrder, stun_attr::Software}));
  const auto before = w.bytes();
  ASSERT_TRUE(w.add_fingerprint().has_value());
  EXPECT_EQ(w.add_fingerprint().error(), (StunWriteError{WK::AttributeOutOfOrder, stun_attr::Fingerprint}));
  const auto bytes = std::move(w).take();
  const auto parsed = StunMessage::parse_exact(bytes);
  ASSERT_TRUE(parsed.has_value());
  const auto code = parsed->error_code();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(code->code, 487);
  EXPECT_EQ(std::string(code->reason.begin(), code->reason.end()), "role conflict");
  EXPECT_EQ(bytes[26], 4);   // class
  EXPECT_EQ(bytes[27], 87);  // number
  EXPECT_EQ(parsed->verify_fingerprint(), IntegrityCheck::Valid);
  EXPECT_EQ(parsed->verify_message_integrity(password()), IntegrityCheck::Valid);

  StunWriter big(StunClass::Request, stun_method::Binding, id);
  EXPECT_EQ(big.add_attribute(stun_attr::Data, std::vector<uint8_t>(65536)).error(),
            (StunWriteError{WK::ValueTooLong, stun_attr::Data, 65536}));
  ASSERT_TRUE(big.add_attribute(stun_attr::Data, std::vector<uint8_t>(65500)).has_value());
  const auto size_before = big.bytes().size();
  EXPECT_EQ(big.add_attribute(stun_attr::Data, std::vector<uint8_t>(40)).error().kind, WK::MessageTooLong);
  EXPECT_EQ(big.bytes().size(), size_before);  // a refused call leaves the bytes
}

TEST(StunCodec, AddressesRoundTripInBothForms) {
  const StunTransactionId id{0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
  for (const char* text : {"192.0.2.1:32853", "[2001:db8:1234:5678:11:2233:4455:6677]:32853", "0.0.0.0:0"}) {
    SCOPED_TRACE(text);
    const auto address = *util::SocketAddress::parse(text);
    StunWriter w(StunClass::SuccessResponse, stun_method::Binding, id);
    ASSERT_TRUE(w.add_xor_address(stun_attr::XorMappedAddress, address).has_value());
    ASSERT_TRUE(w.add_xor_address(stun_attr::XorRelayedAddress, address).has_value());
    ASSERT_TRUE(w.add_fingerprint().has_value());
    const auto bytes = std::move(w).take();
    const auto parsed = StunMessage::parse_exact(bytes);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->xor_mapped_address(), address);
    EXPECT_EQ(parsed->xor_addresses(stun_attr::XorRelayedAddress), std::vector{address});
  }
  // The IPv4 XOR-MAPPED-ADDRESS of RFC 5769 is written byte for byte.
  StunWriter w(StunClass::SuccessResponse, stun_method::Binding, id);
  ASSERT_TRUE(w.add_xor_address(stun_attr::XorMappedAddress, *util::SocketAddress::parse("192.0.2.1:32853")).has_value());
  const auto bytes = std::move(w).take();
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 20, bytes.end()), from_hex("002000080001a147e112a643"));
}

TEST(StunCodec, UnknownComprehensionRequiredAttributes) {
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> attributes;
  for (uint16_t t : {0x001E, 0x0002, 0x0003, 0x0004, 0x0005, 0x0007, 0x000B, 0x000E, 0x000F}) {
    attributes.push_back({t, {}});
  }
  attributes.push_back({0x8123, {}});  // comprehension-optional: skipped
  attributes.push_back({stun_attr::Priority, {0, 0, 0, 1}});
  const auto bytes = message(attributes);
  const auto parsed = StunMessage::parse_exact(bytes);
  ASSERT_TRUE(parsed.has_value());
  const auto unknown = parsed->unknown_comprehension_required();
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->types, (std::vector<uint16_t>{0x001E, 0x0002, 0x0003, 0x0004, 0x0005, 0x0007, 0x000B, 0x000E}));
  EXPECT_TRUE(unknown->more);
  EXPECT_FALSE(StunMessage::parse_exact(message({{stun_attr::Priority, {0, 0, 0, 1}}}))->unknown_comprehension_required());
  // An unauthenticated 400.
  StunWriter bad(StunClass::ErrorResponse, stun_method::Binding, {});
  ASSERT_TRUE(bad.add_error_code(400, "Bad Request").has_value());
  const auto bad_bytes = std::move(bad).take();
  EXPECT_TRUE(StunMessage::parse_exact(bad_bytes)->is_unauthenticated_bad_request());
}

// The connectivity check in the layout ICE agents commonly send (USERNAME,
// PRIORITY, USE-CANDIDATE when nominating, ICE-CONTROLLING or ICE-CONTROLLED,
// MESSAGE-INTEGRITY, FINGERPRINT) and near misses of it, each read against
// its attribute list as built: every attribute seen at its offset (past
// MESSAGE-INTEGRITY only FINGERPRINT), the
// look-ups and checks finding theirs, the refusals. The near misses end the
// same way but differ where a reader that trusts the end would go wrong: a
// PRIORITY whose value reads as USE-CANDIDATE's header, an attribute between
// USERNAME and PRIORITY, USERNAME not first, another type in one place, a
// wrong length in one header.
TEST(StunCodec, CommonCheckLayoutReadsAsBuilt) {
  using Attributes = std::vector<std::pair<uint16_t, std::vector<uint8_t>>>;
  const auto username = [](size_t n) { return std::pair<uint16_t, std::vector<uint8_t>>{0x0006, std::vector<uint8_t>(n, 'u')}; };
  const std::pair<uint16_t, std::vector<uint8_t>> priority{0x0024, {0x6e, 0x00, 0x01, 0xff}};
  const std::pair<uint16_t, std::vector<uint8_t>> nominate{0x0025, {}};
  const std::pair<uint16_t, std::vector<uint8_t>> controlling{0x802A, {1, 2, 3, 4, 5, 6, 7, 8}};
  const std::pair<uint16_t, std::vector<uint8_t>> controlled{0x8029, {8, 7, 6, 5, 4, 3, 2, 1}};
  const std::pair<uint16_t, std::vector<uint8_t>> integrity{0x0008, std::vector<uint8_t>(20, 0xab)};
  const std::pair<uint16_t, std::vector<uint8_t>> fingerprint{0x8028, {0, 0, 0, 0}};
  struct Case {
    const char* name;
    Attributes attributes;
    std::optional<StunParseError> error;
    std::vector<uint16_t> unknown;
  };
  const Case cases[] = {
      {"nominating, controlling", {username(9), priority, nominate, controlling, integrity, fingerprint}, {}, {}},
      {"not nominating", {username(9), priority, controlling, integrity, fingerprint}, {}, {}},
      {"controlled", {username(9), priority, nominate, controlled, integrity, fingerprint}, {}, {}},
      {"empty USERNAME, the smallest", {username(0), priority, controlled, integrity, fingerprint}, {}, {}},
      {"USERNAME of 1", {username(1), priority, nominate, controlling, integrity, fingerprint}, {}, {}},
      {"USERNAME of 3", {username(3), priority, nominate, controlling, integrity, fingerprint}, {}, {}},
      {"USERNAME of 4", {username(4), priority, nominate, controlling, integrity, fingerprint}, {}, {}},
      {"USERNAME of 5", {username(5), priority, controlling, integrity, fingerprint}, {}, {}},
      {"PRIORITY reading as USE-CANDIDATE",
       {username(9), {0x0024, {0x00, 0x25, 0x00, 0x00}}, controlling, integrity, fingerprint}, {}, {}},
      {"PRIORITY reading as USE-CANDIDATE, USERNAME of 5",
       {username(5), {0x0024, {0x00, 0x25, 0x00, 0x00}}, controlled, integrity, fingerprint}, {}, {}},
      {"an attribute between USERNAME and PRIORITY",
       {username(4), {0x0030, {1, 2, 3, 4}}, priority, nominate, controlling, integrity, fingerprint}, {}, {0x0030}},
      {"an optional attribute first",
       {{0x8022, {'x'}}, username(4), priority, nominate, controlling, integrity, fingerprint}, {}, {}},
      {"no USERNAME", {{0x8030, std::vector<uint8_t>(9, 'u')}, priority, nominate, controlling, integrity, fingerprint},
       {}, {}},
      {"USERNAME as an unknown required type",
       {{0x0007, std::vector<uint8_t>(9, 'u')}, priority, nominate, controlling, integrity, fingerprint}, {}, {0x0007}},
      {"another attribute in PRIORITY's place",
       {username(9), {0x0030, {1, 2, 3, 4}}, nominate, controlling, integrity, fingerprint}, {}, {0x0030}},
      {"another attribute in the role's place",
       {username(9), priority, nominate, {0x0030, std::vector<uint8_t>(8, 1)}, integrity, fingerprint}, {}, {0x0030}},
      {"another attribute in MESSAGE-INTEGRITY's place",
       {username(9), priority, nominate, controlling, {0x8031, std::vector<uint8_t>(20, 0xab)}, fingerprint}, {}, {}},
      {"another attribute in FINGERPRINT's place",
       {username(9), priority, nominate, controlling, integrity, {0x8031, {0, 0, 0, 0}}}, {}, {}},
      {"MESSAGE-INTEGRITY of 19",
       {username(9), priority, nominate, controlling, {0x0008, std::vector<uint8_t>(19, 0xab)}, fingerprint},
       StunParseError{Kind::BadAttributeLength, 0x0008, 19}, {}},
      {"FINGERPRINT of 3", {username(9), priority, nominate, controlling, integrity, {0x8028, {0, 0, 0}}},
       StunParseError{Kind::BadAttributeLength, 0x8028, 3}, {}},
      {"role attribute of 4", {username(9), priority, nominate, {0x802A, {1, 2, 3, 4}}, integrity, fingerprint},
       StunParseError{Kind::BadAttributeLength, 0x802A, 4}, {}},
      {"USE-CANDIDATE of 4", {username(9), priority, {0x0025, {1, 2, 3, 4}}, controlling, integrity, fingerprint},
       StunParseError{Kind::BadAttributeLength, 0x0025, 4}, {}},
      {"PRIORITY of 8", {username(9), {0x0024, {0, 0, 0, 0, 0, 0, 0, 0}}, controlling, integrity, fingerprint},
       StunParseError{Kind::BadAttributeLength, 0x0024, 8}, {}},
  };
  size_t read = 0, refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = message(c.attributes);
    // The offsets as built, and a true fingerprint over the rest.
    // Past MESSAGE-INTEGRITY only FINGERPRINT is seen.
    std::vector<std::pair<uint16_t, size_t>> built;
    std::vector<size_t> sizes;
    size_t at = 20;
    bool after_integrity = false;
    for (const auto& [type, value] : c.attributes) {
      if (!after_integrity || type == 0x8028) {
        built.push_back({type, at});
        sizes.push_back(value.size());
      }
      after_integrity = after_integrity || type == 0x0008;
      at += 4 + (value.size() + 3) / 4 * 4;
    }
    ASSERT_EQ(at, bytes.size());
    const auto has = [&](uint16_t type) {
      return std::ranges::any_of(c.attributes, [&](const auto& a) { return a.first == type; });
    };
    const size_t fingerprint_at = bytes.size() - 8;
    const size_t integrity_at = bytes.size() - 32;
    if (has(0x8028)) {
      const uint32_t crc = crypto::crc32(std::span<const uint8_t>(bytes).first(fingerprint_at)) ^ kStunFingerprintXor;
      for (int i = 0; i < 4; ++i) bytes[fingerprint_at + 4 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    }
    const auto parsed = StunMessage::parse_exact(bytes);
    if (c.error) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), *c.error);
      ++refused;
      continue;
    }
    ASSERT_TRUE(parsed.has_value());
    ++read;
    std::vector<std::pair<uint16_t, size_t>> seen;
    parsed->for_each_seen([&](const StunMessage::Attribute& a) {
      seen.push_back({a.type, a.offset});
      return true;
    });
    EXPECT_EQ(seen, built);
    for (size_t i = 0; i < built.size(); ++i) {
      const auto value = parsed->attribute(built[i].first);
      ASSERT_TRUE(value.has_value());
      EXPECT_EQ(value->data(), bytes.data() + built[i].second + 4);
      EXPECT_EQ(value->size(), sizes[i]);
    }
    const auto named = std::ranges::find(c.attributes, uint16_t{0x0006}, [](const auto& a) { return a.first; });
    const bool has_username = named != c.attributes.end();
    ASSERT_EQ(parsed->username().has_value(), has_username);
    if (has_username) {
      const size_t offset = built[static_cast<size_t>(named - c.attributes.begin())].second;
      EXPECT_EQ(parsed->username()->data(), bytes.data() + offset + 4);
      EXPECT_EQ(parsed->username()->size(), named->second.size());
    }
    EXPECT_EQ(parsed->username_or_empty().size(), has_username ? named->second.size() : 0u);
    EXPECT_EQ(parsed->has_use_candidate(), has(0x0025));
    EXPECT_EQ(parsed->first_integrity(), has(0x0008) ? StunIntegrityKind::Sha1 : StunIntegrityKind::None);
    EXPECT_EQ(parsed->has_integrity(), has(0x0008));
    EXPECT_FALSE(parsed->has_integrity_sha256());
    const auto unknown = parsed->unknown_comprehension_required();
    EXPECT_EQ(unknown ? unknown->types : std::vector<uint16_t>{}, c.unknown);
    EXPECT_EQ(parsed->verify_fingerprint(), has(0x8028) ? IntegrityCheck::Valid : IntegrityCheck::Absent);
    StunMessage::IntegrityInput input;
    ASSERT_EQ(parsed->message_integrity_input(input), has(0x0008));
    if (has(0x0008)) {
      EXPECT_EQ(input.mac.data(), bytes.data() + integrity_at + 4);
      EXPECT_EQ(input.rest.data(), bytes.data() + 16);
      EXPECT_EQ(input.rest.size(), integrity_at - 16);
      EXPECT_EQ(input.head[2] << 8 | input.head[3], integrity_at + 24 - 20);
    }
  }
  EXPECT_EQ(read, 18u);
  EXPECT_EQ(refused, 5u);
}

TEST(StunCodec, TypeBitsOfEveryClassAndMethod) {
  EXPECT_EQ(stun_message_type(StunClass::Request, stun_method::Binding), 0x0001);
  EXPECT_EQ(stun_message_type(StunClass::Indication, stun_method::Binding), 0x0011);
  EXPECT_EQ(stun_message_type(StunClass::SuccessResponse, stun_method::Binding), 0x0101);
  EXPECT_EQ(stun_message_type(StunClass::ErrorResponse, stun_method::Binding), 0x0111);
  for (uint16_t method = 0; method < 0x1000; ++method) {
    for (uint8_t c = 0; c < 4; ++c) {
      const uint16_t type = stun_message_type(static_cast<StunClass>(c), method);
      ASSERT_LE(type, 0x3FFF);
      ASSERT_EQ(stun_type_method(type), method);
      ASSERT_EQ(stun_type_class(type), static_cast<StunClass>(c));
    }
  }
}

}  // namespace
}  // namespace tavrin::nat
