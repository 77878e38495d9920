// The shared debug writer: scalars, texts, optional values, lists, records
// and tuples, nested.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "util/debug_writer.hpp"
#include "util/secret.hpp"

namespace tavrin::util {
namespace {

TEST(DebugWriter, Scalars) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {debug_text_of(true), "true"},
      {debug_text_of(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {debug_text_of(int64_t{-5}), "-5"},
      {debug_text_of(int8_t{-128}), "-128"},
      {debug_text_of(uint8_t{255}), "255"},
      {debug_text_of(1.0f), "1.0"},
      {debug_text_of(0.1), "0.1"},
      {debug_text_of(-2.5f), "-2.5"},
      {debug_text_of(1e6), "1000000.0"},
      {debug_text_of(1e20), "1e20"},
      {debug_text_of(1.5e-7f), "1.5e-7"},
      {debug_text_of(0.0), "0.0"},
      {debug_text_of(Duration::from_millis(2500)), "2.5s"},
      {debug_text_of(Duration::from_micros(1500)), "1.5ms"},
      {debug_text_of(Duration::from_nanos(100)), "100ns"},
      {debug_text_of(Instant::from_offset(Duration::from_secs(3))), "3s"},
      {debug_text_of(*SocketAddress::parse("[2001:db8::1]:5060")), "[2001:db8::1]:5060"},
      {debug_text_of(*IpAddress::parse("192.0.2.1")), "192.0.2.1"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(DebugWriter, TextsAndCharactersAreQuotedWithEscapes) {
  EXPECT_EQ(debug_text_of(std::string_view("say \"hi\"\\\n")), "\"say \\\"hi\\\"\\\\\\n\"");
  EXPECT_EQ(debug_text_of(std::string("tab\there")), "\"tab\\there\"");
  EXPECT_EQ(debug_text_of(std::string_view("caf\xC3\xA9")), "\"caf\xC3\xA9\"") << "printable UTF-8 stays";
  EXPECT_EQ(debug_text_of(std::string_view("\x1b[0m")), "\"\\u{1b}[0m\"");
  EXPECT_EQ(debug_text_of(std::string_view("\xff")), "\"\\xff\"");
  // A character escapes its own quote and leaves the other alone.
  EXPECT_EQ(debug_text_of('\''), "'\\''");
  EXPECT_EQ(debug_text_of('"'), "'\"'");
  EXPECT_EQ(debug_text_of('\\'), "'\\\\'");
  EXPECT_EQ(debug_text_of('\0'), "'\\0'");
}

TEST(DebugWriter, OptionalsListsAndSharedValues) {
  EXPECT_EQ(debug_text_of(std::optional<uint32_t>()), "None");
  EXPECT_EQ(debug_text_of(std::optional<uint32_t>(7)), "Some(7)");
  EXPECT_EQ(debug_text_of(std::optional<std::optional<bool>>(std::optional<bool>())), "Some(None)");
  EXPECT_EQ(debug_text_of(std::vector<std::string>{"a", "b"}), "[\"a\", \"b\"]");
  EXPECT_EQ(debug_text_of(std::vector<int32_t>{}), "[]");
  EXPECT_EQ(debug_text_of(std::array<Duration, 2>{Duration::from_millis(40), Duration::zero()}), "[40ms, 0ns]");
  EXPECT_EQ(debug_text_of(std::make_shared<const std::string>("x")), "\"x\"");
  EXPECT_EQ(debug_text_of(std::shared_ptr<const std::string>()), "None");
}

TEST(DebugWriter, RecordsTuplesAndHandlesNest) {
  std::string out;
  DebugRecord(out, "Stalled").field("silent_for", Duration::from_millis(2500)).finish();
  EXPECT_EQ(out, "Stalled { silent_for: 2.5s }");

  out.clear();
  DebugRecord(out, "Unjoined").finish();
  EXPECT_EQ(out, "Unjoined") << "a record without fields is its name alone";

  out.clear();
  std::string inner;
  DebugRecord(inner, "Hold").field("local", true).field("remote", false).finish();
  DebugRecord(out, "SessionChanged")
      .field("call", handle("CallHandle", 7))
      .field("account", handle("AccountId", std::optional<uint32_t>()))
      .field("texts", std::vector<std::optional<std::string>>{std::nullopt, "v=0"})
      .finish();
  EXPECT_EQ(out, "SessionChanged { call: CallHandle(7), account: None, texts: [None, Some(\"v=0\")] }");

  out.clear();
  debug_tuple(out, "Signalling", handle("AccountId", 3), std::string_view("x"));
  EXPECT_EQ(out, "Signalling(AccountId(3), \"x\")");
  out.clear();
  debug_tuple(out, "Unit");
  EXPECT_EQ(out, "Unit");
}

TEST(DebugWriter, SecretsAreRedacted) {
  const SecretBuffer password(std::string_view("hunter2"));
  std::string out;
  DebugRecord(out, "Credentials")
      .field("user", std::string_view("alice"))
      .field("password", password)
      .field("token", std::optional<SecretBuffer>(SecretBuffer(std::string_view("tok"))))
      .finish();
  EXPECT_EQ(out, "Credentials { user: \"alice\", password: <redacted>, token: Some(<redacted>) }");
  EXPECT_EQ(out.find("hunter2"), std::string::npos);
}

enum class Colour : uint8_t { Red, Green };
void debug_append(std::string& out, Colour colour) {
  static constexpr std::array<std::string_view, 2> kNames = {"Red", "Green"};
  debug_enum(out, colour, kNames);
}

TEST(DebugWriter, EnumerationsWriteTheirNamesFromATable) {
  EXPECT_EQ(debug_text_of(std::vector<Colour>{Colour::Green, Colour::Red}), "[Green, Red]");
  EXPECT_EQ(debug_text_of(static_cast<Colour>(9)), "?") << "a value outside the table";
}

TEST(DebugWriter, WholeMillisecondsDropTheFraction) {
  EXPECT_EQ(whole_millis(Duration::from_micros(29'900)), "29");
  EXPECT_EQ(whole_millis(Duration::zero()), "0");
  EXPECT_EQ(whole_millis(Duration::never()), "18446744073709551615999");
}

}  // namespace
}  // namespace tavrin::util
