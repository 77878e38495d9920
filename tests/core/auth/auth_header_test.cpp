// The authentication header grammar with its faults, the parameter look-up,
// and the Digest and Bearer challenge readers.
#include <gtest/gtest.h>

#include <string>

#include "core/auth/auth_header.hpp"
#include "core/auth/challenge.hpp"
#include "core/sip/auth_check.hpp"

namespace tavrin::auth {
namespace {

// Feeds header values to the grammar, the message-level checks and the two challenge readers, and
// compares the results with fixed expectations. A value first passes parse_auth_header, which
// splits it into a scheme and a parameter text; from_header then turns that into a Digest or
// Bearer challenge, or into nothing when the reader refuses it. The helpers digest and bearer join
// these two steps and report a grammar failure as a test failure, so an empty result without one
// means the reader refused a well-formed header.
std::optional<DigestChallenge> digest(std::string_view value, bool proxy = false) {
  auto header = parse_auth_header(value);
  EXPECT_TRUE(header) << value;
  if (!header) return std::nullopt;
  return DigestChallenge::from_header(*header, proxy);
}

// The proxy flag is fixed to true here, which the check of full->proxy relies on.
std::optional<BearerChallenge> bearer(std::string_view value) {
  auto header = parse_auth_header(value);
  EXPECT_TRUE(header) << value;
  if (!header) return std::nullopt;
  return BearerChallenge::from_header(*header, true);
}

TEST(AuthGrammar, EveryFault) {
  struct Case {
    std::string_view value;
    const char* fault;
  };
  // A comma must be followed by another name=value pair. In the last case the text after the
  // second comma is read as a parameter name, and the space in "Bearer realm" makes it no token:
  // one value holds one challenge.
  const Case cases[] = {
      {"", kNoParameterAfterScheme},
      {"   ", kNoParameterAfterScheme},
      {"Digest", kNoParameterAfterScheme},
      {"Dig/est realm=x", kSchemeIsToken},
      {"Digest realm=x,,nonce=y", kParameterNeedsValue},
      {"Digest realm", kParameterNeedsValue},
      {"Digest realm=x,", kParameterNeedsValue},
      {"Digest ,realm=x", kParameterNeedsValue},
      {"Digest re alm=x", kParameterNameIsToken},
      {"Digest =x", kParameterNameIsToken},
      {"Digest realm=\"x", kParameterValueForm},
      {"Digest realm=\"x\"y", kParameterValueForm},
      {"Digest realm=\"x\\\"", kParameterValueForm},
      {"Digest realm=a b", kParameterValueForm},
      {"Digest realm=\"r\", nonce=\"n\", Bearer realm=\"x\"", kParameterNameIsToken},
  };
  for (const Case& c : cases) {
    auto parsed = parse_auth_header(c.value);
    ASSERT_FALSE(parsed) << c.value;
    EXPECT_EQ(parsed.error(), sip::HeaderError::malformed(c.fault)) << c.value;
    // The message-level check must give the same error as the parser, not just some failure.
    EXPECT_EQ(sip::check_auth_header(c.value).error(), parsed.error());
    // Digest credentials have no token68 form: the same refusals.
    EXPECT_EQ(sip::check_credentials_header(c.value).error(), parsed.error());
  }
}

TEST(AuthGrammar, RequestCheckTakesToken68Credentials) {
  struct Case {
    std::string_view value;
    bool passes;
  };
  // A token68 value is one unbroken run with "=" only at its end, so "a==b" fails while "abc/+~=="
  // passes.
  const Case cases[] = {
      {"Bearer mF_9.B5f-4.1JqM", true},
      {"  bearer  abc/+~==  ", true},
      {"Basic dXNlcjpwYXNz", true},
      {"Digest abc", false},
      {"Bearer", false},
      {"Bearer ab cd", false},
      {"Bearer a==b", false},
      {"Bearer ab\"c", false},
      {"Bea/rer abc", false},
      {"Bearer abc, def", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bool(sip::check_credentials_header(c.value)), c.passes) << c.value;
    if (c.passes) {
      EXPECT_FALSE(sip::check_auth_header(c.value)) << "challenges keep the grammar: " << c.value;
    }
  }
}

TEST(AuthGrammar, SplitsSchemeAndParameters) {
  auto header = parse_auth_header("  Digest  realm = \"a,b\" , nonce=xyz ,algorithm=MD5 ");
  ASSERT_TRUE(header);
  EXPECT_EQ(header->scheme, "Digest");
  // White space around the whole parameter text is trimmed, but the spacing inside it stays as
  // written.
  EXPECT_EQ(header->params, "realm = \"a,b\" , nonce=xyz ,algorithm=MD5");
  // The look-up ignores letter case and returns the raw value with its quotes; the comma inside
  // them does not end the parameter.
  EXPECT_EQ(auth_param(header->params, "REALM"), "\"a,b\"");
  EXPECT_EQ(auth_param(header->params, "nonce"), "xyz");
  EXPECT_FALSE(auth_param(header->params, "opaque"));
  // With duplicates the first one wins.
  EXPECT_EQ(auth_param("realm=a, realm=b", "realm"), "a");
  EXPECT_TRUE(parse_auth_header("Digest realm="));
}

TEST(DigestReader, AlgorithmsQopAndRequiredParameters) {
  auto plain = digest("DIGEST REALM=\"atlanta.com\", NONCE=\"n1\"");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain->realm, "atlanta.com");
  EXPECT_EQ(*plain->nonce, "n1");
  EXPECT_EQ(plain->algorithm, DigestAlgorithm::Md5);
  EXPECT_FALSE(plain->qop || plain->stale || plain->opaque || plain->proxy);

  auto sha = digest("Digest realm=r, nonce=n, algorithm=\"sha-256\", qop=\"auth\"", true);
  ASSERT_TRUE(sha);
  EXPECT_EQ(sha->algorithm, DigestAlgorithm::Sha256);
  EXPECT_TRUE(sha->qop);
  EXPECT_TRUE(sha->proxy);
  EXPECT_EQ(digest("Digest realm=r, nonce=n, algorithm=SHA-512-256-sess, qop=auth")->algorithm,
            DigestAlgorithm::Sha512_256Sess);
  // SHA-256 needs a qop list that offers auth; MD5 below does without it, and a list of only
  // auth-int then reads as no qop.
  EXPECT_FALSE(digest("Digest realm=r, nonce=n, algorithm=SHA-256"));
  EXPECT_FALSE(digest("Digest realm=r, nonce=n, algorithm=SHA-256, qop=auth-int"));
  auto md5_int = digest("Digest realm=r, nonce=n, algorithm=MD5, qop=auth-int");
  ASSERT_TRUE(md5_int);
  EXPECT_FALSE(md5_int->qop);
  EXPECT_FALSE(digest("Digest realm=r, nonce=n, algorithm=SHA-1"));
  EXPECT_TRUE(digest("Digest realm=r, nonce=n, qop=\"auth-int, auth\"")->qop);
  EXPECT_TRUE(digest("Digest realm=r, nonce=n, qop=auth")->qop);

  EXPECT_TRUE(digest("Digest realm=r, nonce=n, stale=TRUE")->stale);
  auto yes = digest("Digest realm=r, nonce=n, stale=yes");
  ASSERT_TRUE(yes);
  EXPECT_FALSE(yes->stale);

  EXPECT_FALSE(digest("Digest realm=r"));
  // The byte 0xff is not valid UTF-8: in the realm it refuses the whole challenge, while in the
  // optional opaque below it only drops that field.
  EXPECT_FALSE(digest("Digest realm=\"\xff\", nonce=n"));
  auto empty_realm = digest("Digest realm=, nonce=n");
  ASSERT_TRUE(empty_realm);
  EXPECT_EQ(*empty_realm->realm, "");
  auto escaped = digest("Digest realm=\"a\\\"b\", nonce=n, opaque=\"\xff\"");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(*escaped->realm, "a\"b");
  EXPECT_FALSE(escaped->opaque);
  EXPECT_EQ(*digest("Digest realm=r, nonce=n, nonce=m, opaque=o")->nonce, "n");
  EXPECT_FALSE(digest("Bearer realm=r, nonce=n"));

  EXPECT_EQ(digest_algorithm_name(DigestAlgorithm::Sha512_256Sess), "SHA-512-256-sess");
  EXPECT_TRUE(is_session_algorithm(DigestAlgorithm::Md5Sess));
  EXPECT_FALSE(is_session_algorithm(DigestAlgorithm::Sha256));
}

TEST(BearerReader, ServerScopeAndErrors) {
  auto full = bearer("Bearer realm=\"r\", scope=\"a b\", authz_server=\"HTTPS://as.example.com\", error=invalid_token");
  ASSERT_TRUE(full);
  EXPECT_EQ(*full->realm, "r");
  EXPECT_EQ(*full->scope, "a b");
  EXPECT_EQ(*full->authz_server, "HTTPS://as.example.com");
  EXPECT_EQ(full->error->kind(), BearerError::InvalidToken);
  EXPECT_TRUE(full->proxy);

  // Missing or unusable fields do not refuse the challenge: the realm becomes empty, the http
  // server and the empty scope are dropped, and the error code, compared case-sensitively, ends as
  // Other with its text kept.
  auto sparse = bearer("bearer authz_server=\"http://as\", scope=\"\", error=Invalid_token");
  ASSERT_TRUE(sparse);
  EXPECT_EQ(*sparse->realm, "");
  EXPECT_FALSE(sparse->authz_server);
  EXPECT_FALSE(sparse->scope);
  EXPECT_EQ(sparse->error->kind(), BearerError::Other);
  EXPECT_EQ(sparse->error->code(), "Invalid_token");
  EXPECT_FALSE(bearer("Digest realm=r, nonce=n"));
  const char* codes[] = {"invalid_request", "invalid_token", "insufficient_scope", "invalid_scope"};
  // The codes stand in the order of the enum, whose values for them must be 0 to 3 for the cast to
  // match.
  for (uint8_t i = 0; i < 4; ++i) {
    EXPECT_EQ(BearerError::from_code(codes[i]).kind(), static_cast<BearerError::Kind>(i));
    EXPECT_EQ(BearerError::from_code(codes[i]).code(), codes[i]);
  }
}

}  // namespace
}  // namespace tavrin::auth
