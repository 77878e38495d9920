// The DER mini-reader and the P-256 private key reader on keys built byte by
// byte: the layouts that read, and each way a layout, a length or a curve is
// refused.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ua/stir/der.hpp"
#include "ua/stir/private_key.hpp"
#include "support/hex.hpp"

namespace tavrin::stir {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// One element with a minimal length.
Bytes tlv(uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  if (content.size() < 0x80) {
    out.push_back(static_cast<uint8_t>(content.size()));
  } else if (content.size() < 0x100) {
    out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(content.size()));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(content.size() >> 8));
    out.push_back(static_cast<uint8_t>(content.size()));
  }
  return cat({out, content});
}

const Bytes kEcPublicKey = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
const Bytes kP256 = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
const Bytes kP384 = {0x2B, 0x81, 0x04, 0x00, 0x22};
const Bytes kRsaEncryption = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};

Bytes scalar(size_t n = 32) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(0xC0 + i);
  return out;
}

Bytes integer(uint8_t v) { return tlv(0x02, {v}); }
Bytes oid(const Bytes& id) { return tlv(0x06, id); }
Bytes params(const Bytes& curve) { return tlv(0xA0, oid(curve)); }
Bytes public_key() { return tlv(0xA1, tlv(0x03, cat({{0x00, 0x04}, Bytes(64, 0x11)}))); }
Bytes sec1(const Bytes& after_version) { return tlv(0x30, cat({integer(1), after_version})); }
Bytes pkcs8(uint8_t version, const Bytes& algorithm, const Bytes& inner, const Bytes& tail = {}) {
  return tlv(0x30, cat({integer(version), tlv(0x30, algorithm), tlv(0x04, inner), tail}));
}
Bytes p256_algorithm() { return cat({oid(kEcPublicKey), oid(kP256)}); }

using test_support::hex;

TEST(PrivateKeyDer, Layouts) {
  const Bytes octets = tlv(0x04, scalar());
  struct Case {
    const char* name;
    Bytes der;
    bool reads;
  };
  const std::vector<Case> cases = {
      {"ECPrivateKey alone", sec1(octets), true},
      {"ECPrivateKey with parameters", sec1(cat({octets, params(kP256)})), true},
      {"ECPrivateKey with parameters and public key", sec1(cat({octets, params(kP256), public_key()})), true},
      {"ECPrivateKey with public key only", sec1(cat({octets, public_key()})), true},
      {"ECPrivateKey with trailing bytes ignored", sec1(cat({octets, {0xFF}})), true},
      {"ECPrivateKey naming P-384", sec1(cat({octets, params(kP384)})), false},
      {"ECPrivateKey with two curve names", sec1(cat({octets, tlv(0xA0, cat({oid(kP256), oid(kP256)}))})), false},
      {"ECPrivateKey with a 31-byte scalar", sec1(tlv(0x04, scalar(31))), false},
      {"ECPrivateKey with a 33-byte scalar", sec1(tlv(0x04, scalar(33))), false},
      {"ECPrivateKey with a long-form length 0x81 0x20",
       sec1(cat({{0x04, 0x81, 0x20}, scalar()})), false},
      {"ECPrivateKey with a length 0x82 0x00 0x20", sec1(cat({{0x04, 0x82, 0x00, 0x20}, scalar()})), false},
      {"ECPrivateKey with an indefinite length", sec1(cat({{0x04, 0x80}, scalar(), {0x00, 0x00}})), false},
      {"version 2", tlv(0x30, cat({integer(2), octets})), false},
      {"version 1 then an INTEGER", tlv(0x30, cat({integer(1), integer(1)})), false},
      {"version in non-minimal form", tlv(0x30, cat({tlv(0x02, {0x00, 0x01}), octets})), false},
      {"trailing bytes after the key", cat({sec1(octets), {0x00}}), false},
      {"not a SEQUENCE", tlv(0x31, cat({integer(1), octets})), false},
      {"an empty SEQUENCE", tlv(0x30, {}), false},
      {"PKCS#8", pkcs8(0, p256_algorithm(), sec1(octets)), true},
      {"PKCS#8 with the inner parameters", pkcs8(0, p256_algorithm(), sec1(cat({octets, params(kP256)}))), true},
      {"PKCS#8 with attributes and public key",
       pkcs8(0, p256_algorithm(), sec1(octets), cat({tlv(0xA0, {}), tlv(0x81, {0x00, 0x04})})), true},
      {"OneAsymmetricKey version 1", pkcs8(1, p256_algorithm(), sec1(octets)), true},
      {"PKCS#8 version 2", pkcs8(2, p256_algorithm(), sec1(octets)), false},
      {"PKCS#8 of RSA", pkcs8(0, cat({oid(kRsaEncryption), tlv(0x05, {})}), sec1(octets)), false},
      {"PKCS#8 on P-384", pkcs8(0, cat({oid(kEcPublicKey), oid(kP384)}), sec1(octets)), false},
      {"PKCS#8 with an extra algorithm element",
       pkcs8(0, cat({p256_algorithm(), tlv(0x05, {})}), sec1(octets)), false},
      {"PKCS#8 without curve", pkcs8(0, oid(kEcPublicKey), sec1(octets)), false},
      {"PKCS#8 whose inner version is 0", pkcs8(0, p256_algorithm(), tlv(0x30, cat({integer(0), octets}))), false},
      {"PKCS#8 with bytes after the inner key", pkcs8(0, p256_algorithm(), cat({sec1(octets), {0x00}})), false},
      {"PKCS#8 whose inner key names P-384",
       pkcs8(0, p256_algorithm(), sec1(cat({octets, params(kP384)}))), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = read_private_key_der(c.der);
    ASSERT_EQ(key.has_value(), c.reads);
    if (key) {
      EXPECT_EQ(hex(key->view()), hex(scalar()));
    }
  }
}

TEST(Der, SmallUnsignedIntegers) {
  struct Case {
    Bytes content;
    std::optional<uint64_t> value;
  };
  const std::vector<Case> cases = {
      {{0x00}, 0},
      {{0x7F}, 127},
      {{0x00, 0x80}, 128},
      {{0x01, 0x00}, 256},
      {{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, UINT64_MAX},
      {{0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0x7FFFFFFFFFFFFFFFu},
      {{}, std::nullopt},
      {{0x80}, std::nullopt},
      {{0x00, 0x7F}, std::nullopt},
      {{0x00, 0x00}, std::nullopt},
      {{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(der_small_uint(c.content), c.value) << hex(c.content);
  }
}

TEST(Der, HeaderRule) {
  struct Case {
    Bytes bytes;
    std::optional<size_t> content_size;
  };
  const std::vector<Case> cases = {
      {{0x30, 0x00}, 0},
      {{0x04, 0x01, 0xAA, 0xBB}, 1},
      {cat({{0x04, 0x81, 0x80}, Bytes(128)}), 128},
      {cat({{0x04, 0x82, 0x01, 0x00}, Bytes(256)}), 256},
      {cat({{0x04, 0x82, 0xFF, 0xFF}, Bytes(65535)}), 65535},
      {{0x30}, std::nullopt},
      {{}, std::nullopt},
      {{0x1F, 0x00}, std::nullopt},
      {{0x3F, 0x00}, std::nullopt},
      {{0x04, 0x02, 0xAA}, std::nullopt},
      {cat({{0x04, 0x81, 0x7F}, Bytes(127)}), std::nullopt},
      {cat({{0x04, 0x82, 0x00, 0xFF}, Bytes(255)}), std::nullopt},
      {{0x04, 0x80, 0x00, 0x00}, std::nullopt},
      {cat({{0x04, 0x83, 0x00, 0x00, 0x01}, Bytes(1)}), std::nullopt},
      {{0x04, 0x81}, std::nullopt},
      {{0x04, 0x82, 0x01}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto element = der_read(c.bytes);
    ASSERT_EQ(element.has_value(), c.content_size.has_value()) << hex(std::span(c.bytes).first(std::min<size_t>(8, c.bytes.size())));
    if (element) {
      EXPECT_EQ(element->content.size(), *c.content_size);
      EXPECT_EQ(element->whole.size() + element->rest.size(), c.bytes.size());
    }
  }
  Bytes two = cat({tlv(0x02, {0x05}), tlv(0x04, {0x01})});
  auto first = der_expect(two, 0x02);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->rest.size(), 3u);
  EXPECT_FALSE(der_expect(two, 0x04).has_value());
  EXPECT_FALSE(der_expect_exact(two, 0x02).has_value());
  EXPECT_TRUE(der_expect_exact(first->rest, 0x04).has_value());
}

}  // namespace
}  // namespace tavrin::stir
