// python3-cryptography as an independent ES256 implementation: it verifies
// the signatures of Identity values we sign (and refuses a tampered one),
// and signs PASSporTs (random nonces, full and compact forms) under a chain
// made by openssl, which we verify end to end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/openssl_chains.hpp"
#include "support/peer_programs.hpp"
#include "ua/stir/chain_verification.hpp"
#include "ua/stir/identity_header.hpp"

namespace tavrin::stir {
namespace {

using test_support::OpensslChains;

constexpr const char* kCheckScript = R"PY(
import base64, json, sys
from cryptography import x509
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, utils

def unb64(text):
    return base64.urlsafe_b64decode(text + '=' * (-len(text) % 4))

cert = x509.load_pem_x509_certificate(open(sys.argv[2], 'rb').read())
for value in open(sys.argv[1]).read().split('\n')[:-1]:
    header, claims, signature = value.split(';')[0].split('.')
    raw = unb64(signature)
    assert len(raw) == 64
    der = utils.encode_dss_signature(int.from_bytes(raw[:32], 'big'), int.from_bytes(raw[32:], 'big'))
    cert.public_key().verify(der, (header + '.' + claims).encode(), ec.ECDSA(hashes.SHA256()))
    for part in (header, claims):
        text = unb64(part)
        assert text == json.dumps(json.loads(text), sort_keys=True, separators=(',', ':')).encode(), text
)PY";

constexpr const char* kSignScript = R"PY(
import base64, json, sys
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, utils

key = serialization.load_pem_private_key(open(sys.argv[1], 'rb').read(), None)
url, iat, out = sys.argv[2], int(sys.argv[3]), open(sys.argv[4], 'w')

def part(obj):
    text = json.dumps(obj, sort_keys=True, separators=(',', ':')).encode()
    return base64.urlsafe_b64encode(text).rstrip(b'=').decode()

def sign(signing_input):
    r, s = utils.decode_dss_signature(key.sign(signing_input.encode(), ec.ECDSA(hashes.SHA256())))
    return base64.urlsafe_b64encode(r.to_bytes(32, 'big') + s.to_bytes(32, 'big')).rstrip(b'=').decode()

shaken = {'alg': 'ES256', 'ppt': 'shaken', 'typ': 'passport', 'x5u': url}
plain = {'alg': 'ES256', 'typ': 'passport', 'x5u': url}
for i in range(8):
    claims = {'attest': 'A', 'dest': {'tn': ['15557654321'], 'uri': ['sip:bob@example.com']}, 'iat': iat - i,
              'orig': {'tn': '15551234567'}, 'origid': '8b2f5e9c-0d1a-4b6e-9f3c-2a7d1e5c4b%02d' % i}
    signing_input = part(shaken) + '.' + part(claims)
    out.write(signing_input + '.' + sign(signing_input) + ';info=<' + url + '>;alg=ES256;ppt="shaken"\n')
compact = {'dest': {'tn': ['15557654321']}, 'iat': iat, 'orig': {'tn': '15551234567'}}
out.write('..' + sign(part(plain) + '.' + part(compact)) + ';info=<' + url + '>\n')
)PY";

const std::string kUrl = "https://cert.example/chain.pem";

class PythonCryptography : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVRIN_REQUIRE_OPENSSL_CHAINS();
    TAVRIN_REQUIRE_PROGRAM("python3", "python3");
    if (std::system("python3 -c 'import cryptography' >/dev/null 2>&1") != 0) {
      TAVRIN_PEER_MISSING("python3 cannot import cryptography (Debian package python3-cryptography)");
    }
    dir_ = *OpensslChains::directory();
  }
  std::string path(const std::string& name) const { return "'" + (dir_ / name).string() + "'"; }
  std::filesystem::path dir_;
};

TEST_F(PythonCryptography, VerifiesWhatWeSign) {
  auto key = load_stir_key(OpensslChains::read("leaf.key"), kUrl);
  ASSERT_TRUE(key.has_value());
  std::vector<std::string> values;
  for (uint64_t i = 0; i < 8; ++i) {
    PassportClaims claims;
    claims.orig = "15551234567";
    claims.dest = PassportParty::of_tn("1555765432" + std::to_string(i));
    if (i % 2 == 1) claims.dest.uri.push_back("sip:Bob@Example.com;user=phone");
    claims.iat = 1700000000 + i;
    if (i < 6) {
      claims.attest = static_cast<Attestation>(i % 3);
      claims.origid = parse_uuid("8b2f5e9c-0d1a-4b6e-9f3c-2a7d1e5c4b0" + std::to_string(i));
    }
    auto value = sign_identity(*key, claims);
    ASSERT_TRUE(value.has_value());
    values.push_back(*value);
  }
  std::ofstream(dir_ / "check.py") << kCheckScript;
  {
    std::ofstream out(dir_ / "ours.txt");
    for (const std::string& value : values) out << value << '\n';
  }
  std::string command = "python3 " + path("check.py") + " " + path("ours.txt") + " " + path("leaf.pem");
  EXPECT_EQ(std::system(command.c_str()), 0) << "python3-cryptography refused a signature of ours";

  // The check can fail: one changed claim and python3 refuses the value.
  std::string tampered = values[0];
  size_t claims_at = tampered.find('.') + 1;
  tampered[claims_at + 2] = tampered[claims_at + 2] == 'A' ? 'B' : 'A';
  std::ofstream(dir_ / "tampered.txt") << tampered << '\n';
  command = "python3 " + path("check.py") + " " + path("tampered.txt") + " " + path("leaf.pem") + " 2>/dev/null";
  EXPECT_NE(std::system(command.c_str()), 0);
}

TEST_F(PythonCryptography, WeVerifyWhatItSignsUnderAnOpensslChain) {
  uint64_t now = static_cast<uint64_t>(std::time(nullptr));
  std::ofstream(dir_ / "sign.py") << kSignScript;
  std::string command = "python3 " + path("sign.py") + " " + path("leaf.key") + " '" + kUrl + "' " +
                        std::to_string(now) + " " + path("theirs.txt");
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::vector<std::string> values = ::tavrin::test::lines_of(OpensslChains::text("theirs.txt"));
  ASSERT_EQ(values.size(), 9u);

  std::vector<TrustAnchor> anchors;
  ASSERT_EQ(load_trust_anchors(OpensslChains::read("root.pem"), anchors), 1u);
  std::vector<uint8_t> chain = OpensslChains::read("chain.valid.pem");
  VerifyPolicy policy{{"https"}, 60, false};
  PassportClaims request;
  request.orig = "15551234567";
  request.dest = PassportParty::of_tn("15557654321");
  request.iat = now;
  VerdictCache cache;
  for (size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(values[i]);
    auto pending = verify_identity(policy, values[i], request);
    ASSERT_TRUE(pending.has_value()) << pending.error().text();
    auto verdict = verify_pending_passport(*pending, chain, anchors, now, cache, std::nullopt);
    ASSERT_TRUE(verdict.has_value()) << verdict.error().text();
    EXPECT_EQ(verdict->orig, "15551234567");
    EXPECT_TRUE(verdict->dest.has_tn("15557654321"));
    EXPECT_EQ(verdict->attest.has_value(), i < 8);
    // Their signature no longer holds over a changed signing input.
    PendingPassport changed = *pending;
    changed.signing_input.back() = changed.signing_input.back() == 'A' ? 'B' : 'A';
    auto refused = verify_certificate_chain(changed, chain, anchors, now);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), VerificationError::bad_signature());
  }
}

}  // namespace
}  // namespace tavrin::stir
