// Credentials, the b64token syntax and Digest responses: the RFC 7616
// section 3.9.1 vectors, every algorithm against libcrypto's hashes as an
// independent model, the RFC 2069 form, quoting and nonce counts.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "core/auth/challenge.hpp"
#include "core/auth/credentials.hpp"
#include "core/auth/digest_response.hpp"
#include "core/auth/secret.hpp"

namespace tavrin::auth {
namespace {

// Copies the viewed text into a shared string of its own, so a challenge built from views or
// literals does not depend on how long the caller's text lives.
SharedText share(std::string_view text) { return std::make_shared<const std::string>(text); }

// Builds a challenge in memory instead of parsing a header field, so each test picks its algorithm
// and qop freely. When opaque is not passed, the member keeps the default that DigestChallenge
// gives it, and the tests then expect no opaque parameter in the answer.
DigestChallenge challenge(DigestAlgorithm algorithm, bool qop, std::string_view realm, std::string_view nonce,
                          std::optional<std::string_view> opaque = std::nullopt) {
  DigestChallenge c;
  c.algorithm = algorithm;
  c.qop = qop;
  c.realm = share(realm);
  c.nonce = share(nonce);
  if (opaque) c.opaque = share(*opaque);
  return c;
}

// The quoted value of one parameter of a field value we wrote.
std::string param(std::string_view value, std::string_view name) {
  std::string key = std::string(name) + "=";
  size_t at = 0;
  // A match counts at the start of the value or right after a space. Without that test a search
  // for nonce= could stop inside cnonce=, where the character before the match is c; the loop then
  // moves on by one and searches again.
  while ((at = value.find(key, at)) != std::string_view::npos) {
    if (at == 0 || value[at - 1] == ' ') break;
    ++at;
  }
  // The marker lets a test compare for a missing parameter with the same EXPECT_EQ that it uses
  // for a present one.
  if (at == std::string_view::npos) return "<absent>";
  std::string_view rest = value.substr(at + key.size());
  // Takes the text between the first two quote marks: for "auth" the closing mark is at index 5,
  // so 4 characters are taken from index 1. Escapes are not undone, so this reading suits values
  // that hold no quote mark.
  if (rest.starts_with('"')) return std::string(rest.substr(1, rest.find('"', 1) - 1));
  // An unquoted value such as nc=00000001 ends at the next comma. If it is the last parameter,
  // find gives npos and substr takes all that remains.
  return std::string(rest.substr(0, rest.find(',')));
}

// libcrypto's hash as lowercase hexadecimal: the independent model.
std::string model_hex(DigestAlgorithm algorithm, std::string_view data) {
  // MD5 is the starting choice and stays for Md5 and Md5Sess. A session variant uses the same hash
  // function as its plain partner; its extra round is done in model_response, not here.
  const EVP_MD* md = EVP_md5();
  if (algorithm == DigestAlgorithm::Sha256 || algorithm == DigestAlgorithm::Sha256Sess) md = EVP_sha256();
  if (algorithm == DigestAlgorithm::Sha512_256 || algorithm == DigestAlgorithm::Sha512_256Sess) md = EVP_sha512_256();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // EVP_Digest sets size to the digest's real length, 16 bytes for MD5 and 32 for the other two,
  // so the loop below reads just the filled part of the buffer and yields 32 or 64 digits.
  EVP_Digest(data.data(), data.size(), out, &size, md, nullptr);
  std::string hex;
  for (unsigned i = 0; i < size; ++i) {
    static constexpr char kDigits[] = "0123456789abcdef";
    // The high half of the byte goes first: 0xd4 is written as d, then 4.
    hex.push_back(kDigits[out[i] >> 4]);
    hex.push_back(kDigits[out[i] & 15]);
  }
  return hex;
}

// Computes the expected response from hashes of colon-joined texts, sharing just
// is_session_algorithm and the algorithm type with the code under test. The nc argument counts
// with qop alone, while cnonce also enters the first hash of a session algorithm.
std::string model_response(DigestAlgorithm algorithm, bool qop, std::string_view user, std::string_view realm,
                           std::string_view password, std::string_view method, std::string_view uri,
                           std::string_view nonce, std::string_view nc, std::string_view cnonce) {
  // The flag, not out.empty(), decides about the colon, because an empty first part must still be
  // followed by one: the parts "", "r", "p" join to ":r:p".
  auto join = [](std::initializer_list<std::string_view> parts) {
    std::string out;
    bool first = true;
    for (std::string_view p : parts) {
      if (!first) out.push_back(':');
      out.append(p);
      first = false;
    }
    return out;
  };
  std::string ha1 = model_hex(algorithm, join({user, realm, password}));
  // The second round takes the first hash as hexadecimal text, not as raw bytes, and ties it to
  // this nonce and cnonce.
  if (is_session_algorithm(algorithm)) ha1 = model_hex(algorithm, join({ha1, nonce, cnonce}));
  std::string ha2 = model_hex(algorithm, join({method, uri}));
  // With qop the count, the client nonce and the word auth stand between nonce and ha2. The older
  // form joins three parts, so the same inputs give a different response.
  return qop ? model_hex(algorithm, join({ha1, nonce, nc, cnonce, "auth", ha2}))
             : model_hex(algorithm, join({ha1, nonce, ha2}));
}

TEST(B64Token, Table) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  // Equals signs may stand at the end, after at least one other character: ab== passes, = and ===
  // have nothing before the padding, and a=b and ab=c= go on after it. The two bytes of é lie
  // outside the ASCII alphabet of the syntax.
  const Case cases[] = {
      {"mF_9.B5f-4.1JqM", true}, {"abc", true},   {"a+/~-._", true}, {"ab==", true},  {"a=", true},
      {"", false},               {"=", false},    {"===", false},    {"a=b", false},  {"a b", false},
      {"a\tb", false},           {"abc ", false}, {"ab=c=", false},  {"a,b", false},  {"é", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_b64token(c.text), c.ok) << "'" << c.text << "'";
}

TEST(Credentials, TokensAndPasswords) {
  Credentials plain = Credentials::create("alice", std::string_view(""));
  // An empty password is still a password: the pointer is set and its text is empty. A null
  // pointer means that there is none, as for the token two lines down.
  ASSERT_NE(plain.password(), nullptr);
  EXPECT_TRUE(plain.password()->empty());
  EXPECT_EQ(plain.token(), nullptr);

  EXPECT_FALSE(AccessToken::create("not a token"));
  auto token_only = AccessToken::create("abc==");
  ASSERT_TRUE(token_only);
  EXPECT_EQ(token_only->user(), "");
  EXPECT_EQ(token_only->password(), nullptr);
  EXPECT_EQ(token_only->token()->text(), "abc==");
  // Credentials made from a token alone answer no Digest challenge.
  EXPECT_FALSE(digest_authorization(challenge(DigestAlgorithm::Md5, true, "r", "n"), *token_only,
                                    sip::Method::Register, "sip:x", 1, "c"));

  // The replace calls below start from credentials with a user and a password, to show that
  // changing or dropping the token leaves both as they were and that a malformed token yields no
  // result.
  Credentials full = Credentials::create("bob", std::string_view("secret"));
  auto with_token = AccessToken::replace(full, "tok");
  ASSERT_TRUE(with_token);
  EXPECT_EQ(with_token->user(), "bob");
  EXPECT_EQ(with_token->password()->text(), "secret");
  EXPECT_EQ(with_token->token()->text(), "tok");
  // The texts were found equal above, so unequal addresses prove that the two objects hold
  // separate buffers and that neither relies on the other's lifetime.
  EXPECT_NE(with_token->password()->data(), full.password()->data()) << "a fresh copy of the password";
  EXPECT_FALSE(AccessToken::replace(full, "bad token"));
  auto dropped = AccessToken::replace(*with_token, std::nullopt);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->token(), nullptr);
  EXPECT_EQ(dropped->password()->text(), "secret");
}

TEST(JoinSecret, JoinsWithColons) {
  // An empty part keeps its place, so both colons are written. Dropping it would let different
  // lists of parts hash alike.
  EXPECT_EQ(join_secret({"a", "", "ccc"}).text(), "a::ccc");
  EXPECT_EQ(join_secret({"a", "b", "c"}).size(), 5u);
  EXPECT_EQ(digest_hex(DigestAlgorithm::Md5, "").text(), "d41d8cd98f00b204e9800998ecf8427e");
  // digest_hex with a session algorithm is a single plain hash, here the known SHA-512/256 value
  // for abc. The session's second round belongs to the response calculation.
  EXPECT_EQ(digest_hex(DigestAlgorithm::Sha512_256Sess, "abc").text(),
            "53048e2681941ef99b2e29b76b4c7dabe4c2d0c634fc6d46e0e2f13107e7af23");
}

// RFC 7616 section 3.9.1; its method GET is an extension method here.
TEST(DigestResponse, Rfc7616Vectors) {
  const std::string_view nonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
  const std::string_view opaque = "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS";
  const std::string_view cnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
  const Credentials mufasa = Credentials::create("Mufasa", std::string_view("Circle of Life"));
  const sip::Method get = *sip::Method::parse("GET");
  struct Case {
    DigestAlgorithm algorithm;
    std::string_view response;
  };
  const Case cases[] = {
      {DigestAlgorithm::Md5, "8ca523f5e9506fed4657c9700eebdbec"},
      {DigestAlgorithm::Sha256, "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
  };
  for (const Case& c : cases) {
    auto value = digest_authorization(challenge(c.algorithm, true, "http-auth@example.org", nonce, opaque), mufasa,
                                      get, "/dir/index.html", 1, cnonce);
    ASSERT_TRUE(value);
    EXPECT_EQ(param(*value, "response"), c.response) << *value;
    // The whole field is compared, which also fixes the order of the parameters and their quoting:
    // algorithm, qop and nc go without quotes, the others with them. A reordering fails here even
    // when the response value is right.
    EXPECT_EQ(*value, "Digest username=\"Mufasa\", realm=\"http-auth@example.org\", nonce=\"" + std::string(nonce) +
                          "\", uri=\"/dir/index.html\", response=\"" + std::string(c.response) + "\", algorithm=" +
                          std::string(digest_algorithm_name(c.algorithm)) + ", qop=auth, nc=00000001, cnonce=\"" +
                          std::string(cnonce) + "\", opaque=\"" + std::string(opaque) + "\"");
  }
}

TEST(DigestResponse, EveryAlgorithmMatchesTheModel) {
  // The colon in the password must enter the hash unchanged, giving user:example.com:pa:ss as the
  // first text.
  const Credentials credentials = Credentials::create("user", std::string_view("pa:ss"));
  const DigestAlgorithm algorithms[] = {DigestAlgorithm::Md5,        DigestAlgorithm::Md5Sess,
                                        DigestAlgorithm::Sha256,     DigestAlgorithm::Sha256Sess,
                                        DigestAlgorithm::Sha512_256, DigestAlgorithm::Sha512_256Sess};
  for (DigestAlgorithm algorithm : algorithms) {
    for (bool qop : {true, false}) {
      // Seven combinations run: all six algorithms with qop, and plain MD5 without it.
      if (!qop && algorithm != DigestAlgorithm::Md5) continue;  // the reader keeps no such challenge
      SCOPED_TRACE(std::string(digest_algorithm_name(algorithm)) + (qop ? " qop" : " rfc2069"));
      auto value = digest_authorization(challenge(algorithm, qop, "example.com", "n0nce"), credentials,
                                        sip::Method::Register, "sip:example.com", 0x1f, "0a4f113b");
      ASSERT_TRUE(value);
      EXPECT_EQ(param(*value, "response"), model_response(algorithm, qop, "user", "example.com", "pa:ss", "REGISTER",
                                                          "sip:example.com", "n0nce", "0000001f", "0a4f113b"));
      EXPECT_EQ(param(*value, "algorithm"), digest_algorithm_name(algorithm));
      // The client nonce and count are passed in on both rounds, so their absence without qop
      // shows that they were left out on purpose and not for want of a value. The count 0x1f must
      // appear padded to eight digits.
      EXPECT_EQ(param(*value, "qop"), qop ? "auth" : "<absent>");
      EXPECT_EQ(param(*value, "nc"), qop ? "0000001f" : "<absent>");
      EXPECT_EQ(param(*value, "cnonce"), qop ? "0a4f113b" : "<absent>");
      EXPECT_EQ(param(*value, "opaque"), "<absent>");
    }
  }
  // A session algorithm hashes once more: MD5-sess and MD5 differ on the same inputs.
  auto md5 = digest_authorization(challenge(DigestAlgorithm::Md5, true, "r", "n"), credentials, sip::Method::Invite,
                                  "sip:a", 1, "c");
  auto sess = digest_authorization(challenge(DigestAlgorithm::Md5Sess, true, "r", "n"), credentials,
                                   sip::Method::Invite, "sip:a", 1, "c");
  EXPECT_NE(param(*md5, "response"), param(*sess, "response"));
}

TEST(DigestResponse, NonceCountsQuotingAndExtensionMethods) {
  // The count is written as eight lowercase hexadecimal digits, padded with zeros on the left; the
  // largest 32-bit value fills the width exactly.
  EXPECT_EQ(nonce_count_text(0), "00000000");
  EXPECT_EQ(nonce_count_text(1), "00000001");
  EXPECT_EQ(nonce_count_text(0xabc), "00000abc");
  EXPECT_EQ(nonce_count_text(UINT32_MAX), "ffffffff");

  std::string out;
  // A quote mark and a backslash inside the value each get a backslash in front, so the five
  // characters a"b\c become seven between the outer quotes.
  push_quoted_param(out, "username", "a\"b\\c");
  EXPECT_EQ(out, "username=\"a\\\"b\\\\c\"");

  // The unescaped name and the UTF-8 realm enter A1 with exactly the bytes the field carries.
  const Credentials credentials = Credentials::create("bö\"b", std::string_view("pw"));
  auto value = digest_authorization(challenge(DigestAlgorithm::Sha256, true, "réalm", "n"), credentials,
                                    *sip::Method::parse("FOO"), "sip:x", 2, "cn");
  ASSERT_TRUE(value);
  // This looks for the escaped text in the whole field, because param() would end the value at the
  // escaped quote mark. The response itself is plain hexadecimal, so param() reads it correctly
  // below.
  EXPECT_NE(value->find("username=\"bö\\\"b\""), std::string::npos) << *value;
  EXPECT_NE(value->find("realm=\"réalm\""), std::string::npos) << *value;
  EXPECT_EQ(param(*value, "response"),
            model_response(DigestAlgorithm::Sha256, true, "bö\"b", "réalm", "pw", "FOO", "sip:x", "n", "00000002", "cn"));
}

}  // namespace
}  // namespace tavrin::auth
