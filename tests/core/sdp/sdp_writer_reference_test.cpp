// The writer against a plain reference model of it: the same bytes for every
// stored description, a table of edge cases and a few thousand seeded random
// descriptions whose texts hold CR, LF, other control bytes and UTF-8, from
// sdp_write (into an empty text and appended to one) and from each line
// writer used alone.
#include <gtest/gtest.h>

#include "core/sdp/parser.hpp"
#include "core/sdp/writer.hpp"
#include "stored_descriptions.hpp"
#include "support/seeded_draws.hpp"
#include "util/text.hpp"

namespace tavrin::sdp {
namespace {

// The reference: each text appended piece by piece without its CR and LF
// bytes, each line as RFC 4566 orders it.
namespace reference {

// Appends the runs between line breaks. For "a\r\nb" the runs are "a", an empty one and "b", so
// "ab" is written.
void text(std::string& out, std::string_view value) {
  size_t start = 0;
  while (start < value.size()) {
    size_t end = value.find_first_of("\r\n", start);
    // The last run has no break after it and ends at the end of the text; start then becomes size
    // + 1, which ends the loop.
    if (end == std::string_view::npos) end = value.size();
    out.append(value.substr(start, end - start));
    start = end + 1;
  }
}

void text_line(std::string& out, char type, std::string_view value) {
  out += type;
  out += '=';
  text(out, value);
  out += "\r\n";
}

template <class Text>
void optional_line(std::string& out, char type, const std::optional<Text>& value) {
  // Only an absent value drops the line. A present but empty one still writes it, for example "i="
  // and CR LF.
  if (value) text_line(out, type, *value);
}

void number(std::string& out, uint64_t value) { util::append_decimal(out, value); }

void attribute(std::string& out, const SdpAttribute& a) {
  out += "a=";
  text(out, a.name);
  // No value and an empty value are different lines: "a=x" against "a=x:".
  if (a.value) {
    out += ':';
    text(out, *a.value);
  }
  out += "\r\n";
}

void connection(std::string& out, const SdpConnection& c) {
  out += "c=";
  text(out, c.net_type);
  out += ' ';
  text(out, c.addr_type);
  out += ' ';
  text(out, c.address);
  out += "\r\n";
}

void origin(std::string& out, const SdpOrigin& o) {
  out += "o=";
  text(out, o.username);
  out += ' ';
  number(out, o.session_id);
  out += ' ';
  number(out, o.session_version);
  out += ' ';
  text(out, o.net_type);
  out += ' ';
  text(out, o.addr_type);
  out += ' ';
  text(out, o.address);
  out += "\r\n";
}

void timing(std::string& out, const SdpTiming& t) {
  out += "t=";
  number(out, t.start);
  out += ' ';
  number(out, t.stop);
  out += "\r\n";
  // Repeat lines belong to the t= line above them, so they go out before the next timing starts.
  for (const auto& r : t.repeats) text_line(out, 'r', r);
}

void media(std::string& out, const MediaDescription& m) {
  out += "m=";
  text(out, m.media);
  out += ' ';
  number(out, m.port);
  // Presence decides, not the number: a count of 0 still writes "/0".
  if (m.port_count) {
    out += '/';
    number(out, *m.port_count);
  }
  out += ' ';
  text(out, m.proto);
  // Each format brings its own leading space, so an empty list ends the line right after the
  // protocol, as in "m=audio 0 RTP/AVP".
  for (const auto& f : m.formats) {
    out += ' ';
    text(out, f);
  }
  out += "\r\n";
  optional_line(out, 'i', m.information);
  if (m.connection) connection(out, *m.connection);
  for (const auto& b : m.bandwidths) text_line(out, 'b', b);
  optional_line(out, 'k', m.key);
  for (const auto& a : m.attributes) attribute(out, a);
}

std::string write(const SessionDescription& d) {
  std::string out;
  out += "v=0\r\n";
  origin(out, d.origin);
  text_line(out, 's', d.session_name);
  optional_line(out, 'i', d.information);
  optional_line(out, 'u', d.uri);
  for (const auto& e : d.emails) text_line(out, 'e', e);
  for (const auto& p : d.phones) text_line(out, 'p', p);
  if (d.connection) connection(out, *d.connection);
  for (const auto& b : d.bandwidths) text_line(out, 'b', b);
  for (const auto& t : d.timings) timing(out, t);
  // The z= line follows the whole group of timings, not each t= line.
  optional_line(out, 'z', d.time_zones);
  optional_line(out, 'k', d.key);
  for (const auto& a : d.attributes) attribute(out, a);
  // Media sections come last because every line after an m= line is read as part of that section;
  // a session attribute written later would change its owner.
  for (const auto& m : d.media) media(out, m);
  return out;
}

}  // namespace reference

template <class Line, class Reference>
void expect_line_equal(const Line& line, Reference write_reference) {
  // Both strings start with the same text, so a line writer that cleared or overwrote its output
  // instead of appending would show up as a difference.
  std::string expected = "prefix";
  write_reference(expected, line);
  std::string written = "prefix";
  line.fmt(written);
  EXPECT_EQ(written, expected);
}

// sdp_write alone and after other text, and every line writer on its own.
void expect_same_as_reference(const SessionDescription& d) {
  const std::string expected = reference::write(d);
  EXPECT_EQ(d.to_string(), expected);
  // The 40 characters must survive in front of the description, which checks sdp_write on a string
  // that already has content.
  std::string appended(40, 'x');
  sdp_write(d, appended);
  EXPECT_EQ(appended, std::string(40, 'x') + expected);
  expect_line_equal(d.origin, reference::origin);
  if (d.connection) expect_line_equal(*d.connection, reference::connection);
  // A timing writes its r= lines as well, and a media description its whole section, so these
  // calls compare several lines at a time.
  for (const auto& t : d.timings) expect_line_equal(t, reference::timing);
  for (const auto& a : d.attributes) expect_line_equal(a, reference::attribute);
  for (const auto& m : d.media) expect_line_equal(m, reference::media);
}

TEST(SdpWriterReference, StoredDescriptionsWriteTheSameBytes) {
  const auto files = test::stored_description_files();
  ASSERT_GE(files.size(), 12u);
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    auto parsed = sdp_parse_default(test::read_file(file));
    ASSERT_TRUE(parsed.has_value()) << parsed.error().fmt();
    expect_same_as_reference(*parsed);
  }
}

// Keeps the two attribute forms apart: std::nullopt gives a property without a colon, while an
// empty string gives a value and so "a=x:".
SdpAttribute attribute(std::string name, std::optional<std::string> value) {
  return value ? SdpAttribute(std::move(name), *value) : SdpAttribute::property(std::move(name));
}

TEST(SdpWriterReference, EdgeCasesWriteTheSameBytes) {
  // Line breaks at every place a word-at-a-time scan could miss them: first,
  // last, at each byte of an 8-byte word, in a tail shorter than a word.
  const std::vector<std::string> texts = {
      "",
      "\r",
      "\n",
      "\r\n",
      "a\rb",
      "abcdefg\r",
      "abcdefgh\r",
      "abcdefghi\n",
      "\rabcdefghijklmnop",
      "abcdefghijklmno\n",
      "abcdefghijklmnop\r\nqrstuvwxyz0123456789\n",
      std::string("tab\there\vand\ffeed\0nul", 22),
      "\x0d\x0e\x0c\x0a",
      "caf\xc3\xa9 \xe2\x80\x83 \xff\x80\x7f",
      std::string(300, 'x') + "\r" + std::string(5, 'y'),
      "a=injected\r\nm=audio 1 RTP/AVP 0",
  };
  // One text fills nearly every text field at once, so each kind of line meets the same break at a
  // different offset in the output.
  for (const auto& t : texts) {
    SCOPED_TRACE(util::quoted(t));
    SessionDescription d;
    d.origin.username = t;
    // The shortest and the longest decimal: "0" and the 20 digits of 18446744073709551615.
    d.origin.session_id = 0;
    d.origin.session_version = UINT64_MAX;
    d.origin.net_type = d.origin.addr_type = d.origin.address = t;
    d.session_name = t;
    d.information = t;
    d.uri = t;
    d.emails = {t, t};
    d.phones = {t};
    d.connection = SdpConnection{t, t, t};
    d.bandwidths = {t};
    // The first timing carries two repeats and the second none; 9999999999 does not fit in 32
    // bits.
    d.timings = {SdpTiming{UINT64_MAX, 0, {t, t}}, SdpTiming{10, 9999999999, {}}};
    d.time_zones = t;
    d.key.emplace(t);
    // The three attribute forms: no value, a value with the same breaks as the name, and an empty
    // value.
    d.attributes = {attribute(t, std::nullopt), attribute(t, t), attribute("x", "")};
    MediaDescription m(t, 65535, t, {t, "0", t});
    m.port_count = 0;
    m.information = t;
    m.connection = SdpConnection{t, "IP4", t};
    m.bandwidths = {t};
    m.key.emplace(t);
    m.attributes = {attribute(t, t)};
    d.media.push_back(m);
    // A second section without formats or optional lines shows that nothing carries over from the
    // full one before it.
    d.media.push_back(MediaDescription("audio", 0, "RTP/AVP", {}));
    expect_same_as_reference(d);
  }
  // The skeleton and an empty model.
  expect_same_as_reference(SessionDescription{});
  expect_same_as_reference(SessionDescription::new_local(SdpOrigin(1, 1, *IpAddress::parse("2001:db8::1")),
                                                         SdpConnection::from_ip(*IpAddress::parse("192.0.2.1"))));
}

// Builds descriptions from one stream of draws, so the result depends on the seed and on the order
// of the calls. Adding, removing or moving a draw changes every later description for the same
// seed.
class RandomDescriptions {
 public:
  explicit RandomDescriptions(uint64_t seed) : draws_(seed) {}

  SessionDescription next() {
    SessionDescription d;
    d.origin.username = text();
    d.origin.session_id = number();
    d.origin.session_version = number();
    d.origin.net_type = text();
    d.origin.addr_type = text();
    d.origin.address = text();
    d.session_name = text();
    d.information = maybe_text();
    d.uri = maybe_text();
    d.emails = texts(3);
    d.phones = texts(3);
    if (draws_.percent(60)) d.connection = connection();
    d.bandwidths = texts(3);
    // The count is drawn once, before the loop, and then counted down. The braces make the two
    // numbers and the repeats draw from left to right.
    for (uint64_t i = draws_.below(4); i > 0; --i) d.timings.push_back(SdpTiming{number(), number(), texts(3)});
    d.time_zones = maybe_text();
    if (draws_.percent(30)) d.key.emplace(text());
    d.attributes = attributes(10);
    for (uint64_t i = draws_.below(5); i > 0; --i) {
      // Braces: the draws happen left to right.
      MediaDescription m{text(), static_cast<uint16_t>(number()), text(), texts(8)};
      // The cast keeps the low 16 bits, so any drawn number gives a valid count: 99999 becomes
      // 34463 and UINT64_MAX becomes 65535.
      if (draws_.percent(40)) m.port_count = static_cast<uint16_t>(number());
      m.information = maybe_text();
      if (draws_.percent(40)) m.connection = connection();
      m.bandwidths = texts(2);
      if (draws_.percent(30)) m.key.emplace(text());
      m.attributes = attributes(20);
      d.media.push_back(std::move(m));
    }
    return d;
  }

 private:
  // Mostly printable, with CR, LF, the other bytes below 0x0E, DEL and UTF-8.
  std::string text() {
    // The order matters: the first eleven entries, up to "candidate", are the ones the common draw
    // picks from, so a new control byte belongs after them. The NUL piece needs its explicit
    // length, since a plain literal would end at the NUL and give an empty view.
    static constexpr std::string_view kPieces[] = {
        "a", "Z", "0", "9", " ", ":", "/", "=", "-", "opus", "candidate", "\r", "\n", "\r\n",
        "\t", "\v", "\f", std::string_view("\0", 1), "\x0e", "\x7f", "\xc3\xa9", "\xe2\x80\x83", "\xff"};
    std::string out;
    // One text in twenty is long, with 40 or more pieces; the others have 0 to 15, so empty texts
    // turn up as well.
    uint64_t pieces = draws_.percent(5) ? draws_.between(40, 200) : draws_.below(16);
    for (; pieces > 0; --pieces) {
      // Line breaks and control bytes are rare, as they are in real values.
      size_t i = draws_.percent(85) ? draws_.below(11) : draws_.below(std::size(kPieces));
      out.append(kPieces[i]);
    }
    return out;
  }
  // The text is drawn only when it is kept, so an absent value uses up one draw and a present one
  // many.
  std::optional<std::string> maybe_text() { return draws_.percent(50) ? std::optional(text()) : std::nullopt; }
  std::vector<std::string> texts(uint64_t most) {
    std::vector<std::string> out;
    // The + 1 makes the limit inclusive: texts(3) gives 0 to 3 entries.
    for (uint64_t i = draws_.below(most + 1); i > 0; --i) out.push_back(text());
    return out;
  }
  uint64_t number() {
    // Spreads the digit counts: one digit, up to five, the top three 64-bit values, and anything.
    // Plain 64-bit draws would almost never give a short number.
    switch (draws_.below(4)) {
      case 0: return draws_.below(10);
      case 1: return draws_.below(100000);
      case 2: return UINT64_MAX - draws_.below(3);
      default: return draws_.next();
    }
  }
  SdpConnection connection() { return SdpConnection{text(), text(), text()}; }
  std::vector<SdpAttribute> attributes(uint64_t most) {
    std::vector<SdpAttribute> out;
    for (uint64_t i = draws_.below(most + 1); i > 0; --i) {
      // The name is drawn in a statement of its own because the order in which function arguments
      // are evaluated is unspecified; with both draws in one call, a seed could give different
      // descriptions under different compilers.
      std::string name = text();
      out.push_back(attribute(std::move(name), maybe_text()));
    }
    return out;
  }

  test_support::SeededDraws draws_;
};

TEST(SdpWriterReference, SeededRandomDescriptionsWriteTheSameBytes) {
  const uint64_t seed = test_support::SeededDraws::announce_seed(0x5d9a11e);
  SCOPED_TRACE(seed);
  RandomDescriptions random(seed);
  for (int i = 0; i < 3000; ++i) {
    // The generator keeps its state between rounds, so reaching description i again takes the same
    // seed and all the rounds before it.
    SCOPED_TRACE(i);
    expect_same_as_reference(random.next());
    // Stops at the first description that differs, as the checks inside do not end the test
    // themselves.
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace tavrin::sdp
