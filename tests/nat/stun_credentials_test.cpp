// Checking Binding requests against short-term credentials, the answers,
// ICE role conflicts, check requests and keep-alives, the long-term key and
// the nonce cookie.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "crypto/support/hex_bytes.hpp"
#include "crypto/support/sha_path_fixture.hpp"
#include "nat/stun_credentials.hpp"
#include "nat/stun_writer.hpp"

namespace tavrin::nat {
namespace {

using crypto::testing::bytes_of;
using Auth = StunAuthResult::Kind;

// Gives the password in the prepared form that the check and answer calls take. The tests' direct
// verify calls and build() use the raw bytes of the same text instead, so the two forms are held
// against each other.
StunPreparedKey key_of(std::string_view password) { return StunPreparedKey(bytes_of(password)); }

// Fixed, because the expected hex strings further down contain it (0102 to 0b0c after the cookie
// 2112a442). It also enters the MAC and CRC input and the XOR of an IPv6 address, so changing it
// invalidates all of those rows.
const StunTransactionId kId{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// The defaults describe a request that authenticates for the local ufrag "abcd" and the password
// "secret", so that a case states just its deviation. A nullopt leaves an attribute out, whereas
// an empty string still writes one with no value.
struct RequestSpec {
  StunClass stun_class = StunClass::Request;
  uint16_t method = stun_method::Binding;
  std::optional<std::string> username = "abcd:far";
  std::optional<std::string> sha1_key = "secret";
  // Absent by default, so the default request has just the SHA-1 MAC. Any text other than "secret"
  // here gives a MAC that is present but does not verify.
  std::optional<std::string> sha256_key;
  // Written with empty values. The cases use 0x0003, which lies in the comprehension-required half
  // of the type space (below 0x8000), so a receiver that does not know it has to refuse the
  // request.
  std::vector<uint16_t> unknown;
  bool fingerprint = true;
  // Assumes that fingerprint is set too: the flip lands on the last byte of the message, whatever
  // attribute that belongs to.
  bool damage_fingerprint = false;
};

// The order of the steps is part of the format: a MAC covers what stands before it, and
// FINGERPRINT has to come last because its CRC covers all the rest. Damage is applied to the
// finished bytes, since damage done earlier would be included in the CRC.
std::vector<uint8_t> build(const RequestSpec& spec) {
  StunWriter w(spec.stun_class, spec.method, kId);
  // Placed before the MAC, so the unknown types are covered by it and do not count as trailing
  // data after the integrity attribute.
  for (uint16_t type : spec.unknown) EXPECT_TRUE(w.add_attribute(type, {}).has_value());
  if (spec.username) {
    EXPECT_TRUE(w.add_attribute(stun_attr::Username, bytes_of(*spec.username)).has_value());
  }
  if (spec.sha1_key) {
    EXPECT_TRUE(w.add_message_integrity(bytes_of(*spec.sha1_key)).has_value());
  }
  if (spec.sha256_key) {
    EXPECT_TRUE(w.add_message_integrity_sha256(bytes_of(*spec.sha256_key)).has_value());
  }
  if (spec.fingerprint) {
    EXPECT_TRUE(w.add_fingerprint().has_value());
  }
  auto bytes = std::move(w).take();
  // This is the low byte of the CRC. Flipping one bit leaves all lengths intact, so the message
  // still parses and just the fingerprint check fails.
  if (spec.damage_fingerprint) bytes.back() ^= 1;
  return bytes;
}

// Holds its own copies of the texts, because the request and response buffers they come from are
// locals of authenticate() and are gone when it returns.
struct Outcome {
  Auth kind;
  std::optional<uint16_t> code;
  std::string reason;
  std::string remote_ufrag;
};

// Starts from fresh defaults on each call, so a change made for one table row cannot reach
// another.
template <typename Change>
RequestSpec with(Change change) {
  RequestSpec spec;
  change(spec);
  return spec;
}

// Runs the check as the agent with ufrag "abcd" and password "secret". For a Respond outcome it
// also parses the answer and checks what all refusals share, so the table needs to give just code
// and reason. For the other kinds the code stays nullopt, which the comparison with the table then
// demands.
Outcome authenticate(const RequestSpec& spec) {
  const auto bytes = build(spec);
  const auto request = StunMessage::parse_exact(bytes);
  EXPECT_TRUE(request.has_value());
  const auto result = stun_authenticate_request(*request, bytes_of("abcd"), key_of("secret"));
  Outcome out{result.kind, std::nullopt, "", std::string(result.remote_ufrag.begin(), result.remote_ufrag.end())};
  if (result.kind == Auth::Respond) {
    const auto response = StunMessage::parse_exact(result.response);
    EXPECT_TRUE(response.has_value());
    EXPECT_EQ(response->transaction_id(), kId);
    EXPECT_EQ(response->stun_class(), StunClass::ErrorResponse);
    // A refusal carries no MAC even if the request's own MAC used the right password, as in the
    // row "unknown before username".
    EXPECT_FALSE(response->has_integrity());
    EXPECT_EQ(response->verify_fingerprint(), IntegrityCheck::Valid);
    out.code = response->error_code()->code;
    out.reason.assign(response->error_code()->reason.begin(), response->error_code()->reason.end());
  }
  return out;
}

// Rows with two faults at once show which check decides. Wrong class, wrong method or a damaged
// fingerprint means silence; then an unknown attribute gives 420; then come the credentials. With
// USERNAME and integrity both missing the answer is 400, with one of them missing it is 401.
TEST(StunCredentials, RequestChecksInOrder) {
  struct Case {
    const char* name;
    RequestSpec spec;
    Auth kind;
    std::optional<uint16_t> code;
    const char* reason;
    const char* remote;
  };
  // The username rows fix how the name is split. The local ufrag must be followed directly by a
  // colon, so "abcd" alone and "abcde:far" are both unknown. All that follows that colon is the
  // far ufrag: "abcd:" yields an empty one and still authenticates, and "abcd:x:y" yields "x:y".
  const Case cases[] = {
      {"authenticated", {}, Auth::Authenticated, std::nullopt, "", "far"},
      {"indication", with([](RequestSpec& s) { s.stun_class = StunClass::Indication; }), Auth::Ignore, std::nullopt, "", ""},
      {"success response", with([](RequestSpec& s) { s.stun_class = StunClass::SuccessResponse; }), Auth::Ignore, std::nullopt, "", ""},
      {"allocate", with([](RequestSpec& s) { s.method = stun_method::Allocate; }), Auth::Ignore, std::nullopt, "", ""},
      {"damaged fingerprint", with([](RequestSpec& s) { s.damage_fingerprint = true; }), Auth::Ignore, std::nullopt, "", ""},
      // The fingerprint outranks every later check, whichever is made first.
      {"damaged fingerprint, wrong password", with([](RequestSpec& s) { s.damage_fingerprint = true; s.sha1_key = "other"; }),
       Auth::Ignore, std::nullopt, "", ""},
      {"damaged fingerprint, unknown attribute", with([](RequestSpec& s) { s.damage_fingerprint = true; s.unknown = {0x0003}; }),
       Auth::Ignore, std::nullopt, "", ""},
      {"damaged fingerprint, unknown username", with([](RequestSpec& s) { s.damage_fingerprint = true; s.username = "x:far"; }),
       Auth::Ignore, std::nullopt, "", ""},
      {"unknown attribute, wrong password", with([](RequestSpec& s) { s.unknown = {0x0003}; s.sha1_key = "other"; }), Auth::Respond,
       420, "unknown attribute", ""},
      {"no fingerprint", with([](RequestSpec& s) { s.fingerprint = false; }), Auth::Authenticated, std::nullopt, "", "far"},
      {"unknown before username", with([](RequestSpec& s) { s.username = "wrong:far"; s.unknown = {0x0003}; }), Auth::Respond, 420,
       "unknown attribute", ""},
      {"ufrag alone", with([](RequestSpec& s) { s.username = "abcd"; }), Auth::Respond, 401, "unknown username", ""},
      {"fifth letter", with([](RequestSpec& s) { s.username = "abcde:far"; }), Auth::Respond, 401, "unknown username", ""},
      {"three letters", with([](RequestSpec& s) { s.username = "abc"; }), Auth::Respond, 401, "unknown username", ""},
      {"another ufrag of four letters", with([](RequestSpec& s) { s.username = "abce:far"; }), Auth::Respond, 401,
       "unknown username", ""},
      {"empty far ufrag", with([](RequestSpec& s) { s.username = "abcd:"; }), Auth::Authenticated, std::nullopt, "", ""},
      {"far ufrag with a colon", with([](RequestSpec& s) { s.username = "abcd:x:y"; }), Auth::Authenticated, std::nullopt, "", "x:y"},
      {"wrong password", with([](RequestSpec& s) { s.sha1_key = "other"; }), Auth::Respond, 401, "integrity check failed", ""},
      {"no integrity", with([](RequestSpec& s) { s.sha1_key = std::nullopt; }), Auth::Respond, 401, "integrity check failed", ""},
      {"SHA-256 decides", with([](RequestSpec& s) { s.sha256_key = "damaged"; }), Auth::Respond, 401, "integrity check failed", ""},
      {"missing username", with([](RequestSpec& s) { s.username = std::nullopt; }), Auth::Respond, 401, "missing username", ""},
      {"missing credentials", with([](RequestSpec& s) { s.username = std::nullopt; s.sha1_key = std::nullopt; }), Auth::Respond, 400,
       "missing credentials", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = authenticate(c.spec);
    EXPECT_EQ(out.kind, c.kind);
    EXPECT_EQ(out.code, c.code);
    EXPECT_EQ(out.reason, c.reason);
    // Compared on refusals too, where the table expects an empty text: a far ufrag is reported
    // just for an authenticated request.
    EXPECT_EQ(out.remote_ufrag, c.remote);
  }
  // The 420 lists the unknown type.
  const auto bytes = build(with([](RequestSpec& s) { s.unknown = {0x0003}; }));
  const auto result = stun_authenticate_request(*StunMessage::parse_exact(bytes), bytes_of("abcd"), key_of("secret"));
  const auto response = StunMessage::parse_exact(result.response);
  const auto listed = response->attribute(stun_attr::UnknownAttributes);
  ASSERT_TRUE(listed.has_value());
  // One type is two bytes, high byte first. The attribute's length is therefore 2, and the padding
  // up to four bytes is not part of the value.
  EXPECT_EQ(std::vector<uint8_t>(listed->begin(), listed->end()), (std::vector<uint8_t>{0x00, 0x03}));
  // SHA-256 vouching is reported.
  const auto sha256 = build(with([](RequestSpec& s) { s.sha1_key = std::nullopt; s.sha256_key = "secret"; }));
  // The SHA-1 MAC is left out so that SHA-256 alone can vouch. The caller needs this flag to
  // choose the MAC of its success response, as the StunAnswer test does with used_sha256.
  EXPECT_TRUE(stun_authenticate_request(*StunMessage::parse_exact(sha256), bytes_of("abcd"), key_of("secret")).used_sha256);
}

// A MESSAGE-INTEGRITY value that differs from the MAC in any one of its 20
// bytes, in its lowest or its highest bit, fails the check; the untouched
// request passes. Without FINGERPRINT the value is the request's last 20 bytes.
TEST(StunCredentials, IntegrityDifferingInAnyByteFails) {
  // With FINGERPRINT present the last 20 bytes would include its 8, and a flipped MAC bit would
  // also break the CRC. The request would then be ignored instead of answered.
  const auto original = build(with([](RequestSpec& s) { s.fingerprint = false; }));
  // Checks with the raw password bytes, while the loop below also goes through
  // stun_authenticate_request with a prepared key, so both routes to the comparison see each
  // damaged MAC.
  const auto verdict = [](const std::vector<uint8_t>& bytes) {
    const auto request = StunMessage::parse_exact(bytes);
    EXPECT_TRUE(request.has_value());
    return request->verify_message_integrity(bytes_of("secret"));
  };
  EXPECT_EQ(verdict(original), IntegrityCheck::Valid);
  size_t failed = 0;
  for (size_t i = 0; i < 20; ++i) {
    // The two ends of the byte: a comparison that masked or shifted away either end would accept
    // one of these.
    for (const uint8_t bit : {uint8_t{0x01}, uint8_t{0x80}}) {
      SCOPED_TRACE(testing::Message() << "byte " << i << " bit " << int{bit});
      auto damaged = original;
      // The MAC starts 20 bytes before the end, so i = 0 hits its first byte and i = 19 the last
      // byte of the message.
      damaged[damaged.size() - 20 + i] ^= bit;
      EXPECT_EQ(verdict(damaged), IntegrityCheck::Failed);
      const auto result =
          stun_authenticate_request(*StunMessage::parse_exact(damaged), bytes_of("abcd"), key_of("secret"));
      EXPECT_EQ(result.kind, Auth::Respond);
      failed += verdict(damaged) == IntegrityCheck::Failed ? 1 : 0;
    }
  }
  // 20 bytes times 2 bits. The total confirms that both loops ran to their end and that no
  // position was accepted.
  EXPECT_EQ(failed, 40u);
}

// A round trip through the project's own parser, once per MAC type. It would miss an error made
// alike in writer and parser; the fixed bytes of SuccessResponseBytes cover that.
TEST(StunCredentials, ResponsesCarryIntegrityAndAddress) {
  const auto bytes = build({});
  const auto request = *StunMessage::parse_exact(bytes);
  // An IPv6 address is XORed with the cookie and the transaction id, so it reads back correctly
  // just if the response repeats the request's id.
  const auto mapped = *util::SocketAddress::parse("[2001:db8::7]:4242");
  for (bool sha256 : {false, true}) {
    SCOPED_TRACE(sha256);
    const auto success = stun_success_response(request, mapped, key_of("secret"), sha256);
    ASSERT_TRUE(success.has_value());
    const auto parsed = StunMessage::parse_exact(*success);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->stun_class(), StunClass::SuccessResponse);
    EXPECT_EQ(parsed->xor_mapped_address(), mapped);
    EXPECT_EQ(sha256 ? parsed->verify_message_integrity_sha256(bytes_of("secret"))
                     : parsed->verify_message_integrity(bytes_of("secret")),
              IntegrityCheck::Valid);
    EXPECT_EQ(parsed->verify_fingerprint(), IntegrityCheck::Valid);
    // This form takes the key and the choice of MAC, as the success response does, unlike the
    // refusals produced inside stun_authenticate_request, which carry no integrity.
    const auto conflict = stun_error_response(request, 487, "role conflict", key_of("secret"), sha256);
    ASSERT_TRUE(conflict.has_value());
    EXPECT_EQ(StunMessage::parse_exact(*conflict)->error_code()->code, 487);
  }
}

// Success responses byte for byte, as computed by Python's hmac, hashlib and
// zlib from the transaction id, the mapped address and the password "secret".
TEST(StunCredentials, SuccessResponseBytes) {
  // The length field shows the layout. For IPv4 with SHA-1 it is 0x2c = 44: 12 bytes of address
  // attribute, 24 of MAC and 8 of fingerprint. SHA-256 makes the MAC attribute 36 bytes (0x38),
  // and IPv6 makes the address 24 (0x38, or 0x44 with SHA-256). The port 3478 is 0x0d96, which
  // XORed with 0x2112 gives the 2c84 in the first row.
  struct Case {
    const char* mapped;
    bool sha256;
    const char* expected;
  };
  const Case cases[] = {
      {"192.0.2.1:3478", false,
       "0101002c2112a4420102030405060708090a0b0c0020000800012c84e112a64300080014c0aff259a87e6bf9f457c8567f0cf9e0fc89e566"
       "80280004cd946166"},
      {"192.0.2.1:3478", true,
       "010100382112a4420102030405060708090a0b0c0020000800012c84e112a643001c0020f03c3d79374ba5892cab0fc8470470d956442d77e1"
       "7a1ad766b10ae7a554330780280004a90289ff"},
      {"[2001:db8::7]:4242", false,
       "010100382112a4420102030405060708090a0b0c00200014000231800113a9fa0102030405060708090a0b0b00080014ad98043af0633c681c"
       "9c536b0851266fdb2fe328802800048968a66e"},
      {"[2001:db8::7]:4242", true,
       "010100442112a4420102030405060708090a0b0c00200014000231800113a9fa0102030405060708090a0b0b001c0020805372079f590a7ace"
       "299db297328c66752b72e83559943fd6b9ef7ba656d82880280004cb152828"},
  };
  // One request serves all four rows. The responses repeat its transaction id but none of its
  // attributes, so its username does not show in the expected bytes.
  const auto bytes = build({});
  const auto request = *StunMessage::parse_exact(bytes);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mapped) + (c.sha256 ? " sha256" : " sha1"));
    const auto success = stun_success_response(request, *util::SocketAddress::parse(c.mapped), key_of("secret"), c.sha256);
    ASSERT_TRUE(success.has_value());
    EXPECT_EQ(crypto::testing::hex(*success), c.expected);
  }
}

// The check and answer in one call against the two calls it stands for, on
// each SHA path: the same outcome, error response and far ufrag, and the
// same success response bytes, for requests of every outcome (an answered
// one's MAC input as long as the response's, or blocks longer) answered to
// an IPv4 and an IPv6 address.
class StunAnswer : public crypto::testing::OnEachShaPath {};

TEST_P(StunAnswer, MatchesCheckThenResponse) {
  // The usernames vary the length of the request's MAC input. "abcd:far" and "abcd:" both come to
  // 20 + 12 = 32 bytes, the same as the IPv4 response. The long name has 155 bytes, padded to 156,
  // which gives 20 + 160 = 180 bytes and so more 64-byte SHA blocks than the response needs.
  const std::pair<const char*, RequestSpec> specs[] = {
      {"authenticated", {}},
      {"long username", with([](RequestSpec& s) { s.username = "abcd:" + std::string(150, 'f'); })},
      {"short username", with([](RequestSpec& s) { s.username = "abcd:"; })},
      {"no fingerprint", with([](RequestSpec& s) { s.fingerprint = false; })},
      {"damaged fingerprint", with([](RequestSpec& s) { s.damage_fingerprint = true; })},
      {"damaged fingerprint, wrong password", with([](RequestSpec& s) { s.damage_fingerprint = true; s.sha1_key = "other"; })},
      {"wrong password", with([](RequestSpec& s) { s.sha1_key = "other"; })},
      {"no integrity", with([](RequestSpec& s) { s.sha1_key = std::nullopt; })},
      {"SHA-256 vouches", with([](RequestSpec& s) { s.sha1_key = std::nullopt; s.sha256_key = "secret"; })},
      {"SHA-256 beside SHA-1", with([](RequestSpec& s) { s.sha256_key = "secret"; })},
      {"SHA-256 decides", with([](RequestSpec& s) { s.sha256_key = "damaged"; })},
      {"unknown attribute", with([](RequestSpec& s) { s.unknown = {0x0003}; })},
      {"unknown username", with([](RequestSpec& s) { s.username = "abce:far"; })},
      {"missing username", with([](RequestSpec& s) { s.username = std::nullopt; })},
      {"indication", with([](RequestSpec& s) { s.stun_class = StunClass::Indication; })},
  };
  // Shared by all rows and by both ways of answering, so a call that disturbed the prepared state
  // would spoil the comparisons after it.
  const StunPreparedKey key = key_of("secret");
  size_t answered = 0, refused = 0, ignored = 0;
  for (const auto& [name, spec] : specs) {
    for (const char* mapped_text : {"192.0.2.1:3478", "[2001:db8::7]:4242"}) {
      SCOPED_TRACE(std::string(name) + " to " + mapped_text);
      const auto mapped = *util::SocketAddress::parse(mapped_text);
      const auto bytes = build(spec);
      const auto request = StunMessage::parse_exact(bytes);
      ASSERT_TRUE(request.has_value());
      const StunAuthResult apart = stun_authenticate_request(*request, bytes_of("abcd"), key);
      // Must agree with the separate check in all parts of the result, including the refusal
      // bytes, so a caller may replace the two calls by this one without a visible change.
      const StunBindingAnswer together = stun_answer_request(*request, bytes_of("abcd"), key, mapped);
      ASSERT_EQ(together.auth.kind, apart.kind);
      EXPECT_EQ(together.auth.response, apart.response);
      EXPECT_EQ(std::vector<uint8_t>(together.auth.remote_ufrag.begin(), together.auth.remote_ufrag.end()),
                std::vector<uint8_t>(apart.remote_ufrag.begin(), apart.remote_ufrag.end()));
      EXPECT_EQ(together.auth.used_sha256, apart.used_sha256);
      // A success response exists exactly when the request authenticated. This stops the test on a
      // mismatch, before the bytes are compared.
      ASSERT_EQ(together.success.has_value(), apart.kind == Auth::Authenticated);
      if (together.success) {
        // The MAC type that vouched for the request is used for the answer as well, so the
        // separate call is told which one it was.
        const auto alone = stun_success_response(*request, mapped, key, apart.used_sha256);
        EXPECT_EQ(crypto::testing::hex(*together.success), crypto::testing::hex(*alone));
      }
      answered += apart.kind == Auth::Authenticated ? 1 : 0;
      refused += apart.kind == Auth::Respond ? 1 : 0;
      ignored += apart.kind == Auth::Ignore ? 1 : 0;
    }
  }
  // Equality alone would also hold if both ways went wrong alike, so the outcomes are counted: six
  // specs are answered, six refused and three ignored, each to two addresses.
  EXPECT_EQ(answered, 2u * 6u);
  EXPECT_EQ(refused, 2u * 6u);
  EXPECT_EQ(ignored, 2u * 3u);
}

// A TEST_P body runs just for the parameters its suite is instantiated with, which is done here.
TAVRIN_ON_EACH_SHA_PATH(StunAnswer);

// An empty USERNAME names no one: the answer to an IPv4 address (whose
// common case reads the USERNAME without telling empty from absent) refuses
// it as the check alone does, with "unknown username" rather than the
// "missing credentials" of a request without one.
TEST(StunCredentials, EmptyUsernameIsUnknownNotMissing) {
  const StunPreparedKey key = key_of("secret");
  const auto mapped = *util::SocketAddress::parse("192.0.2.1:3478");
  // An optional holding an empty text, so build() writes a USERNAME of length zero. The MAC still
  // uses the right password, which leaves the name as the sole reason to refuse.
  const auto bytes = build(with([](RequestSpec& s) { s.username = ""; }));
  const auto request = StunMessage::parse_exact(bytes);
  ASSERT_TRUE(request.has_value());
  const StunBindingAnswer answer = stun_answer_request(*request, bytes_of("abcd"), key, mapped);
  // Stops here on any other kind, because the code below parses the refusal.
  ASSERT_EQ(answer.auth.kind, StunAuthResult::Kind::Respond);
  EXPECT_FALSE(answer.success.has_value());
  const auto response = StunMessage::parse_exact(answer.auth.response);
  ASSERT_TRUE(response.has_value());
  const auto code = response->error_code();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(code->code, 401);
  EXPECT_EQ(std::string(code->reason.begin(), code->reason.end()), "unknown username");
}

// Our tie-breaker is 5 in all rows. In a clash of two controlling sides, 5 against 5 keeps the
// role and reports a conflict, while 5 against 6 yields and becomes controlled. In a clash of two
// controlled sides, 5 against 5 switches to controlling, and 5 against 6 reports a conflict. With
// stay set the side ends controlled, even where the comparison favours controlling. Opposite roles
// change nothing.
TEST(StunCredentials, RoleConflicts) {
  auto request_with = [](uint16_t type, uint64_t value) {
    std::array<uint8_t, 8> bytes{};
    // Writes the tie-breaker high byte first: i = 0 shifts by 56 and i = 7 by 0, so 5 becomes
    // seven zero bytes and then 05.
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
    // The request has neither USERNAME nor MAC: the role check looks at the role attributes and
    // leaves authentication to its own call.
    StunWriter w(StunClass::Request, stun_method::Binding, kId);
    EXPECT_TRUE(w.add_attribute(type, bytes).has_value());
    return std::move(w).take();
  };
  struct Case {
    IceRole role;
    uint16_t attribute;
    uint64_t value;
    bool stay;
    bool conflict;
    IceRole after;
  };
  const Case cases[] = {
      {IceRole::Controlling, stun_attr::IceControlling, 5, false, true, IceRole::Controlling},
      {IceRole::Controlling, stun_attr::IceControlling, 6, false, false, IceRole::Controlled},
      {IceRole::Controlling, stun_attr::IceControlling, 4, true, false, IceRole::Controlled},
      {IceRole::Controlled, stun_attr::IceControlling, 9, false, false, IceRole::Controlled},
      {IceRole::Controlled, stun_attr::IceControlled, 5, false, false, IceRole::Controlling},
      {IceRole::Controlled, stun_attr::IceControlled, 5, true, true, IceRole::Controlled},
      {IceRole::Controlled, stun_attr::IceControlled, 6, false, true, IceRole::Controlled},
      {IceRole::Controlling, stun_attr::IceControlled, 1, false, false, IceRole::Controlling},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.role)) + " " + std::to_string(c.attribute) + " " +
                 std::to_string(c.value));
    const auto bytes = request_with(c.attribute, c.value);
    // The check changes the role in place, so it gets a copy and the row keeps the starting value.
    IceRole role = c.role;
    EXPECT_EQ(stun_check_role_conflict(role, 5, *StunMessage::parse_exact(bytes), c.stay), c.conflict);
    EXPECT_EQ(role, c.after);
  }
}

TEST(StunCredentials, CheckRequestAndKeepAlive) {
  // The peer's credentials. A check is addressed to the peer, so its ufrag comes first in USERNAME
  // and its password keys the MAC.
  StunCredentials remote{{'R', 'E', 'M'}, util::SecretBuffer(std::string_view("remote-password"))};
  const auto bytes = stun_check_request(kId, remote, bytes_of("LOC"), 0x6e0001ff, true, true, 0x932ff9b151263b36);
  ASSERT_TRUE(bytes.has_value());
  const auto parsed = StunMessage::parse_exact(*bytes);
  ASSERT_TRUE(parsed.has_value());
  std::vector<uint16_t> types;
  parsed->for_each_seen([&](const StunMessage::Attribute& a) {
    types.push_back(a.type);
    return true;
  });
  // An exact list also rules out extra attributes. The order matters: the MAC has to follow the
  // fields it protects, and FINGERPRINT has to be last.
  EXPECT_EQ(types, (std::vector<uint16_t>{stun_attr::Username, stun_attr::Priority, stun_attr::UseCandidate,
                                          stun_attr::IceControlling, stun_attr::MessageIntegrity,
                                          stun_attr::Fingerprint}));
  EXPECT_EQ(std::string(parsed->username()->begin(), parsed->username()->end()), "REM:LOC");
  EXPECT_EQ(parsed->verify_message_integrity(bytes_of("remote-password")), IntegrityCheck::Valid);
  // The responder side authenticates it.
  const auto auth = stun_authenticate_request(*parsed, bytes_of("REM"), key_of("remote-password"));
  EXPECT_EQ(auth.kind, Auth::Authenticated);
  // Seen from the peer, "REM" is the local part, so what remains as the far ufrag is our own
  // "LOC".
  EXPECT_EQ(std::string(auth.remote_ufrag.begin(), auth.remote_ufrag.end()), "LOC");

  const auto keepalive = stun_keepalive_indication(kId);
  const auto indication = StunMessage::parse_exact(keepalive);
  ASSERT_TRUE(indication.has_value());
  EXPECT_EQ(keepalive[0], 0x00);
  // Type 0x0011 is method Binding (0x001) with the class bit 0x010 of an indication, which asks
  // for no answer.
  EXPECT_EQ(keepalive[1], 0x11);
  // The 20-byte header and the 8-byte FINGERPRINT, so there is no room for a username or a MAC.
  EXPECT_EQ(keepalive.size(), 28u);
  EXPECT_EQ(indication->verify_fingerprint(), IntegrityCheck::Valid);
}

// Gives a reference value from libcrypto to hold the key derivation against. The buffer is sized
// from the digest: 16 bytes for MD5, 32 for SHA-256.
std::vector<uint8_t> libcrypto_digest(const EVP_MD* md, std::string_view text) {
  std::vector<uint8_t> out(EVP_MD_size(md));
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), out.data(), &n, md, nullptr);
  return out;
}

TEST(StunCredentials, LongTermKeyAndNonceCookie) {
  const auto md5 = stun_long_term_key("", "", {}, false);
  EXPECT_EQ(md5.algorithm, StunLongTermKey::Algorithm::Md5);
  // With all three parts empty the two separating colons are still hashed.
  EXPECT_EQ(std::vector<uint8_t>(md5.bytes().begin(), md5.bytes().end()), libcrypto_digest(EVP_md5(), "::"));
  const auto sha = stun_long_term_key("user", "realm", bytes_of("pass"), true);
  EXPECT_EQ(sha.algorithm, StunLongTermKey::Algorithm::Sha256);
  EXPECT_EQ(std::vector<uint8_t>(sha.bytes().begin(), sha.bytes().end()),
            libcrypto_digest(EVP_sha256(), "user:realm:pass"));

  // After the prefix "obMatJos2" four base64 characters of 6 bits each make 24 bits, or 3 bytes.
  // In "gAAA" the g stands for 32, binary 100000, so the first byte is 0x80. Text after those four
  // is ignored. Too few characters, another prefix or a "=" among the four gives nullopt, as for a
  // nonce without the cookie.
  struct Case {
    const char* nonce;
    std::optional<std::array<uint8_t, 3>> bits;
  };
  const Case cases[] = {
      {"obMatJos2////", std::array<uint8_t, 3>{0xff, 0xff, 0xff}},
      {"obMatJos2AAAA", std::array<uint8_t, 3>{0, 0, 0}},
      {"obMatJos2gAAAxyz", std::array<uint8_t, 3>{0x80, 0, 0}},
      {"obMatJos2AA", std::nullopt},
      {"obMatJos3AAAA", std::nullopt},
      {"obMatJos2AA=A", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nonce);
    EXPECT_EQ(stun_nonce_security_bits(bytes_of(c.nonce)), c.bits);
  }
}

}  // namespace
}  // namespace tavrin::nat
