// The strict JSON reader and the canonical writer: tables of documents that
// read and that do not, the canonical text byte for byte, and Python's json
// module reading what we write.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/peer_programs.hpp"
#include "json/json_reader.hpp"
#include "json/json_value.hpp"
#include "support/run_directory.hpp"

namespace tavrin::json {

void PrintTo(const JsonValue& value, std::ostream* os) {
  std::string out;
  value.write(out);
  *os << out;
}

namespace {

std::string canonical(const JsonValue& value) {
  std::string out;
  value.write(out);
  return out;
}

std::string nested(size_t depth, char open, char close) {
  return std::string(depth, open) + std::string(depth, close);
}

// Documents that read, with the canonical text they write back.
struct Readable {
  std::string input;
  std::string written;
};

TEST(JsonRead, DocumentsThatReadWriteBackCanonically) {
  const std::vector<Readable> cases = {
      {"null", "null"},
      {"true", "true"},
      {"false", "false"},
      {" \t\r\n[ \t\r\n] \t\r\n", "[]"},
      {" { } ", "{}"},
      {"[1, 2 ,3]", "[1,2,3]"},
      {"0", "0"},
      {"0.5", "0.5"},
      {"-0", "-0"},
      {"1e+05", "1e+05"},
      {"1E5", "1E5"},
      {"-12.50e-3", "-12.50e-3"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"{\"b\": 1, \"a\": [true, null]}", "{\"a\":[true,null],\"b\":1}"},
      {"{\"origid\":1,\"orig\":2,\"dest\":3}", "{\"dest\":3,\"orig\":2,\"origid\":1}"},
      // Names ordered by unsigned bytes: upper case before lower case, é (C3 A9) after z.
      {"{\"\xC3\xA9\":1,\"z\":2,\"Z\":3}", "{\"Z\":3,\"z\":2,\"\xC3\xA9\":1}"},
      {"\"\\t\"", "\"\\t\""},
      {"\"\\/\"", "\"/\""},
      {"\"\\u0041\\u00e9\"", "\"A\xC3\xA9\""},
      {"\"\\ud83d\\uDE00\"", "\"\xF0\x9F\x98\x80\""},
      {"\"\\u0000\"", "\"\\u0000\""},
      {"\"\\u001F\\u007f\"", "\"\\u001f\x7F\""},
      {"\"\\\"\\\\\\b\\f\\n\\r\"", "\"\\\"\\\\\\b\\f\\n\\r\""},
      {"\"caf\xC3\xA9 \xE2\x82\xAC\"", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
      {"{\"a\":{\"b\":{\"c\":[]}}}", "{\"a\":{\"b\":{\"c\":[]}}}"},
      {nested(16, '[', ']'), nested(16, '[', ']')},
      {"[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]", "[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto value = JsonValue::parse(c.input);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(canonical(*value), c.written);
    // The canonical text is a fixed point.
    auto again = JsonValue::parse(c.written);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(canonical(*again), c.written);
  }
}

TEST(JsonRead, DocumentsThatFail) {
  const std::vector<std::string> cases = {
      "",
      "   ",
      "[] x",
      "[]]",
      "{} {}",
      "[1,]",
      "[,1]",
      "[1 2]",
      "{\"a\":1,}",
      "{\"a\":1,\"a\":2}",
      "{\"a\":1,\"b\":{},\"a\":3}",
      "{a:1}",
      "{\"a\" 1}",
      "{\"a\":}",
      "{1:2}",
      "[",
      "{",
      "{\"a\":1",
      "01",
      "-01",
      "1.",
      ".5",
      "-",
      "1e",
      "1e+",
      "+1",
      "0x10",
      "NaN",
      "Infinity",
      "tru",
      "truex",
      "nul",
      "True",
      "\"abc",
      "\"a\tb\"",
      "\"a\nb\"",
      std::string("\"a\0b\"", 5),
      "\"\\x\"",
      "\"\\u12\"",
      "\"\\u12g4\"",
      "\"\\ude00\"",
      "\"\\ud83d\"",
      "\"\\ud83d x\"",
      "\"\\ud83d\\n\"",
      "\"\\ud83d\\u0041\"",
      "\"\\ud83d\\ud83d\"",
      "\"\xC3\"",
      "\"\xC0\xAF\"",
      "\"\xED\xA0\x80\"",
      "\"\xFF\"",
      "'a'",
      nested(17, '[', ']'),
      "[[[[[[[[[[[[[[[[{}]]]]]]]]]]]]]]]]",
      "{\"a\":" + nested(16, '[', ']') + "}",
  };
  for (const auto& input : cases) {
    SCOPED_TRACE(input);
    EXPECT_FALSE(JsonValue::parse(input).has_value());
  }
}

TEST(JsonRead, ValuesAndLookUp) {
  auto value = JsonValue::parse(R"({"s":"x\u0000y","n":-1.5e3,"b":false,"z":null,"a":[1,"two"]})");
  ASSERT_TRUE(value.has_value());
  ASSERT_EQ(value->kind(), JsonValue::Kind::Object);
  // Members keep the order they were read in.
  ASSERT_EQ(value->members().size(), 5u);
  EXPECT_EQ(value->members()[0].name, "s");
  EXPECT_EQ(value->members()[4].name, "a");
  ASSERT_NE(value->get("s"), nullptr);
  EXPECT_EQ(*value->get("s")->string_text(), std::string("x\0y", 3));
  EXPECT_EQ(*value->get("n")->number_text(), "-1.5e3");
  EXPECT_EQ(value->get("n")->string_text(), nullptr);
  EXPECT_EQ(value->get("b")->as_bool(), false);
  EXPECT_TRUE(value->get("z")->is_null());
  EXPECT_EQ(value->get("a")->items().size(), 2u);
  EXPECT_EQ(value->get("missing"), nullptr);
  EXPECT_EQ(value->get("S"), nullptr);
  // get answers only for objects.
  EXPECT_EQ(value->get("a")->get("0"), nullptr);
  EXPECT_EQ(value->get("s")->get("s"), nullptr);
}

TEST(JsonReader, CursorPieces) {
  std::string input = "\"ab\\u00e9\" rest";
  JsonReader reader(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(input.data()), input.size()));
  EXPECT_EQ(reader.read_string(), "ab\xC3\xA9");
  EXPECT_EQ(reader.position(), 10u);
  reader.skip_white_space();
  EXPECT_EQ(reader.position(), 11u);
  // read_string needs the quotation mark under the cursor.
  EXPECT_FALSE(reader.read_string().has_value());

  std::string hex = "aF09zz";
  JsonReader hex_reader(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(hex.data()), hex.size()));
  EXPECT_EQ(hex_reader.read_hex4(), 0xAF09);
  EXPECT_FALSE(hex_reader.read_hex4().has_value());

  // A scalar after the literal is left to the enclosing context.
  std::string literal = "truefalse";
  JsonReader literal_reader(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(literal.data()), literal.size()));
  EXPECT_EQ(literal_reader.read_value(0), JsonValue::boolean(true));
  EXPECT_EQ(literal_reader.position(), 4u);
}

TEST(JsonWrite, BuiltValuesFollowTheWritingRules) {
  JsonValue object = JsonValue::object();
  object.append_member("b", JsonValue::number("1.50"));
  JsonValue& a = object.append_member("a", JsonValue::array());
  a.append(JsonValue::string("x"));
  a.append(JsonValue::null());
  object.append_member("orig", JsonValue::object({{"tn", JsonValue::string("12155551212")}}));
  object.append_member("origid", JsonValue::string("/path\x7F\xC3\xA9"));
  object.append_member("", JsonValue::boolean(true));
  EXPECT_EQ(canonical(object),
            "{\"\":true,\"a\":[\"x\",null],\"b\":1.50,\"orig\":{\"tn\":\"12155551212\"},"
            "\"origid\":\"/path\x7F\xC3\xA9\"}");
  // Writing sorts a list of references, never the object itself.
  EXPECT_EQ(object.members()[0].name, "b");
  EXPECT_EQ(object.members()[4].name, "");

  std::string control;
  for (int c = 0; c < 0x20; ++c) control += static_cast<char>(c);
  std::string out;
  write_json_string(out, control);
  EXPECT_EQ(out,
            "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
            "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c"
            "\\u001d\\u001e\\u001f\"");
  out.clear();
  write_json_string(out, "\"\\/ ~");
  EXPECT_EQ(out, "\"\\\"\\\\/ ~\"");

  EXPECT_THROW(JsonValue::string("x").append(JsonValue::null()), std::logic_error);
  EXPECT_THROW(JsonValue::array().append_member("x", JsonValue::null()), std::logic_error);
}

// Python's json module, given the canonical text, must read the same values.
// It writes them back with numbers replaced by {"$n": their text}, sorted keys
// and compact separators, which with ensure_ascii=False escapes exactly as our
// writer does; we build the same form from our own values and compare bytes.
JsonValue with_numbers_marked(const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::Number:
      return JsonValue::object({{"$n", JsonValue::string(*value.number_text())}});
    case JsonValue::Kind::Array: {
      JsonValue out = JsonValue::array();
      for (const auto& item : value.items()) out.append(with_numbers_marked(item));
      return out;
    }
    case JsonValue::Kind::Object: {
      JsonValue out = JsonValue::object();
      for (const auto& member : value.members()) out.append_member(member.name, with_numbers_marked(member.value));
      return out;
    }
    default:
      return value;
  }
}

TEST(JsonWrite, PythonReadsWhatWeWrite) {
  TAVRIN_REQUIRE_PROGRAM("python3", "python3");
  std::string all_controls;
  for (int c = 0; c < 0x20; ++c) all_controls += static_cast<char>(c);
  std::vector<JsonValue> values;
  values.push_back(JsonValue::string(all_controls + "\"\\/\x7F"));
  values.push_back(JsonValue::string("caf\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80 \xEF\xBF\xBF"));
  for (const char* doc : {
           R"({"attest":"A","dest":{"tn":["12155551213"]},"iat":1443208345,"orig":{"tn":"12155551212"},"origid":"123e4567-e89b-12d3-a456-426655440000"})",
           R"({"alg":"ES256","ppt":"shaken","typ":"passport","x5u":"https://cert.example.org/passport.cer"})",
           R"([0,-0,0.5,1e+05,1E5,-12.50e-3,123456789012345678901234567890,true,false,null,[],{}])",
           R"({"b":{"z":1,"a":[{"y":2,"x":[null]}]},"":"","\u00e9":"\ud83d\ude00","Z":"\u0000"})",
       }) {
    auto parsed = JsonValue::parse(std::string_view(doc));
    ASSERT_TRUE(parsed.has_value()) << doc;
    values.push_back(std::move(*parsed));
  }
  JsonValue names = JsonValue::object();
  names.append_member("orig", JsonValue::number("1"));
  names.append_member("origid", JsonValue::number("2"));
  names.append_member("\xF0\x9F\x98\x80", JsonValue::number("3"));
  names.append_member("\xEF\xBF\xBF", JsonValue::number("4"));
  names.append_member("a\nb", JsonValue::number("5"));
  values.push_back(std::move(names));

  const test::RunDirectory run_directory("tavrin-json");
  ASSERT_TRUE(run_directory.made());
  const std::filesystem::path& dir = run_directory.path();
  {
    std::ofstream script(dir / "check.py", std::ios::binary);
    script << "import json, sys\n"
              "out = open(sys.argv[2], 'wb')\n"
              "for line in open(sys.argv[1], 'rb').read().decode('utf-8').split('\\n')[:-1]:\n"
              "    mark = lambda s: {'$n': s}\n"
              "    v = json.loads(line, parse_int=mark, parse_float=mark)\n"
              "    out.write(json.dumps(v, sort_keys=True, separators=(',', ':'), ensure_ascii=False)"
              ".encode('utf-8') + b'\\n')\n";
    std::ofstream input(dir / "ours.txt", std::ios::binary);
    for (const auto& value : values) input << canonical(value) << '\n';
  }
  std::string command = "python3 '" + (dir / "check.py").string() + "' '" + (dir / "ours.txt").string() + "' '" +
                        (dir / "python.txt").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream python(dir / "python.txt", std::ios::binary);
  std::string line;
  for (const auto& value : values) {
    ASSERT_TRUE(std::getline(python, line));
    EXPECT_EQ(line, canonical(with_numbers_marked(value)));
  }
}

}  // namespace
}  // namespace tavrin::json
