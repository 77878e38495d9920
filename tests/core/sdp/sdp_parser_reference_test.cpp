// The parser against a plain reference model of it: equal descriptions or
// equal errors for every stored description, the browser offer of the
// benchmark, a table of edge cases and a few thousand seeded random texts made
// of real lines, broken lines, odd line endings and white space, under the
// default limits and under small ones.
#include <gtest/gtest.h>

#include "core/sdp/lexical.hpp"
#include "core/sdp/parser.hpp"
#include "stored_descriptions.hpp"
#include "support/seeded_draws.hpp"
#include "util/text.hpp"

namespace tavrin::sdp {
namespace {

// The reference: a line at a time, each value copied as it is met, the lists
// grown as they fill.
namespace reference {

// Reads decimal digits after at most one leading '+', and leading zeros do no harm. Empty text, a
// lone "+" or any other character gives nullopt. Inside this namespace the name hides the parser's
// own parse_unsigned, so the model reads its numbers independently.
std::optional<uint64_t> parse_unsigned(std::string_view text, uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before the multiplication, so value never passes max and never wraps. With max 255
    // and 25 read so far, a 5 gives (255 - 5) / 10 = 25 and passes, while a 6 gives 24 and is
    // refused. The subtraction needs max to be at least 9; the callers in this model pass
    // UINT16_MAX or UINT64_MAX.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Splits a value into fields at runs of white space. The fields are views into the text passed in,
// so that text must outlive them; callers copy what they keep into strings.
class AsciiFields {
 public:
  explicit AsciiFields(std::string_view text) : rest_(text) {}
  std::optional<std::string_view> next() {
    size_t start = 0;
    while (start < rest_.size() && is_ascii_space(rest_[start])) ++start;
    if (start == rest_.size()) {
      // Clearing the rest makes further calls return nullopt again, so a caller may keep asking
      // after the end.
      rest_ = {};
      return std::nullopt;
    }
    size_t end = start;
    while (end < rest_.size() && !is_ascii_space(rest_[end])) ++end;
    std::string_view field = rest_.substr(start, end - start);
    // The separator stays at the front of the rest and is skipped at the start of the next call,
    // so leading, doubled and trailing white space never produce an empty field.
    rest_.remove_prefix(end);
    return field;
  }

 private:
  std::string_view rest_;
};


// Ranks of the session part's line types; -1 for a letter that is unknown there.
int session_rank(char type) {
  switch (type) {
    case 'v': return 0;
    case 'o': return 1;
    case 's': return 2;
    case 'i': return 3;
    case 'u': return 4;
    case 'e': return 5;
    case 'p': return 6;
    case 'c': return 7;
    case 'b': return 8;
    // Both letters share one rank, so t=, r=, t=, r= may alternate without breaking the order
    // check. That an r= needs a t= before it is checked in session_line.
    case 't':
    case 'r': return 9;
    case 'z': return 10;
    case 'k': return 11;
    case 'a': return 12;
    default: return -1;
  }
}

// Ranks start at 1 because m_line resets previous_rank_ to 0, which lets a section begin with any
// of these letters. Session letters such as 's' also give -1 here, so media_line has to sort them
// out first.
int media_rank(char type) {
  switch (type) {
    case 'i': return 1;
    case 'c': return 2;
    case 'b': return 3;
    case 'k': return 4;
    case 'a': return 5;
    default: return -1;
  }
}

// Tells a known letter in the wrong place, reported as out of order, from a letter that is known
// nowhere, reported as unknown.
bool session_only(char type) {
  switch (type) {
    case 'v': case 'o': case 's': case 'u': case 'e': case 'p': case 't': case 'r': case 'z':
      return true;
    default:
      return false;
  }
}

// Splits at the first colon, so "z:1:2" becomes the name "z" with the value "1:2". "y:" has an
// empty value, whereas "x" without a colon becomes a property.
SdpAttribute split_attribute(std::string_view value) {
  size_t colon = value.find(':');
  if (colon == std::string_view::npos) return SdpAttribute::property(std::string(value));
  return SdpAttribute(std::string(value.substr(0, colon)), value.substr(colon + 1));
}

// Holds the state of one pass over one text. Nothing resets the counters, ranks and flags as a
// whole, and run moves the result out, so each text needs a new instance.
class Parser {
 public:
  explicit Parser(const SdpLimits& limits) : limits_(limits) {}

  std::expected<SessionDescription, SdpError> run(std::string_view text);

 private:
  std::expected<void, SdpError> line(char type, std::string_view value, uint32_t number);
  std::expected<void, SdpError> session_line(char type, std::string_view value, uint32_t number);
  std::expected<void, SdpError> media_line(char type, std::string_view value, uint32_t number);
  std::expected<void, SdpError> m_line(std::string_view value, uint32_t number);

  // Kept by reference: the caller's limits must live until run returns.
  const SdpLimits& limits_;
  SessionDescription out_;
  // Rank of the last line accepted in the current part. A lower rank is out of order, while an
  // equal one is a repeat and allowed.
  int previous_rank_ = 0;
  // Counts a= lines over the whole description and is never reset, unlike the section count below,
  // which m_line sets back to 0.
  uint32_t attributes_ = 0;
  uint32_t section_attributes_ = 0;
  bool saw_v_ = false, saw_o_ = false, saw_s_ = false, saw_t_ = false;
};

// An absent field and a malformed one are different errors. Fields are read one at a time, so "o=-
// 1 x" reports the bad number before anyone notices that the address fields are absent too.
std::expected<uint64_t, SdpError> number_field(AsciiFields& fields, uint32_t line) {
  auto field = fields.next();
  if (!field) return std::unexpected(SdpError::missing_fields(line));
  auto value = parse_unsigned(*field, UINT64_MAX);
  if (!value) return std::unexpected(SdpError::bad_number(line));
  return *value;
}

std::expected<SdpConnection, SdpError> parse_connection(std::string_view value, uint32_t line) {
  AsciiFields fields(value);
  auto net = fields.next();
  auto addr = net ? fields.next() : std::nullopt;
  auto address = addr ? fields.next() : std::nullopt;
  if (!address) return std::unexpected(SdpError::missing_fields(line));
  return SdpConnection{std::string(*net), std::string(*addr), std::string(*address)};
}

std::expected<SessionDescription, SdpError> Parser::run(std::string_view text) {
  // The order of these three checks decides which error a text with several faults gets: size
  // first, then encoding, then blankness. They look at the whole text, so their errors come ahead
  // of those of single lines.
  if (text.size() > limits_.max_body) return std::unexpected(SdpError::body_too_large(limits_.max_body));
  if (!util::is_utf8(text)) return std::unexpected(SdpError::not_utf8());
  if (is_unicode_blank(text)) return std::unexpected(SdpError::empty());

  uint32_t number = 0;
  size_t pos = 0;
  // The comparison includes the end so that an unended last line and the piece after a final line
  // feed go through the same path. That last piece is empty and skipped. When no line feed is
  // left, pos becomes size + 1 and the loop stops.
  while (pos <= text.size()) {
    size_t lf = text.find('\n', pos);
    size_t end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view piece = text.substr(pos, end - pos);
    pos = end + 1;
    // Counted before blank lines are skipped, so errors name the line as it stands in the text.
    ++number;
    // Takes off a single carriage return. Of "\r\r\n" one stays behind; the loop below strips
    // spaces and tabs but not that, so "a=x\r\r\n" keeps a carriage return in its value.
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    // Some endpoints end lines with a space or a tab ("v=0 "); it is no part
    // of the value (our own writer writes none). "s= " stays: a single space
    // is the session name RFC 4566 asks for when there is none.
    const std::string_view unstripped = piece;
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    // By now "s= \t" has shrunk to "s=". The unstripped length of 4 shows there was white space
    // after the equals sign, so a single space is put back. A bare "s=" has length 2 and keeps an
    // empty name.
    if (piece == "s=" && unstripped.size() > 2) piece = "s= ";
    if (piece.empty()) continue;
    // Measured after stripping and before the shape of the line is checked. A line of 2049 spaces
    // is therefore blank, not too long, and an overlong line that is not type=value reports its
    // length.
    if (piece.size() > limits_.max_line) return std::unexpected(SdpError::line_too_long(number, limits_.max_line));
    char type = piece[0];
    bool letter = (type >= 'a' && type <= 'z') || (type >= 'A' && type <= 'Z');
    // Upper-case letters pass here and are refused later as unknown types. Digits and the lead
    // bytes of non-ASCII characters are refused here.
    if (piece.size() < 2 || !letter || piece[1] != '=') return std::unexpected(SdpError::not_type_value(number));
    if (auto r = line(type, piece.substr(2), number); !r) return std::unexpected(r.error());
  }

  // Absent lines are known only at the end, so an error in any line comes before these. With
  // several absent, the fixed order o, s, v, t decides which is named, whatever the order of lines
  // in the text.
  if (!saw_o_) return std::unexpected(SdpError::missing_line('o'));
  if (!saw_s_) return std::unexpected(SdpError::missing_line('s'));
  if (!saw_v_) return std::unexpected(SdpError::missing_line('v'));
  if (!saw_t_) return std::unexpected(SdpError::missing_line('t'));
  return std::move(out_);
}

std::expected<void, SdpError> Parser::line(char type, std::string_view value, uint32_t number) {
  if (type == 'm') return m_line(value, number);
  // Attributes are counted before their content or position is looked at, so going over a limit
  // wins over an out of order error. The limit for the whole description is tested before the one
  // for the section.
  if (type == 'a') {
    if (++attributes_ > limits_.max_attributes) {
      return std::unexpected(SdpError::too_many_attributes(limits_.max_attributes));
    }
    if (++section_attributes_ > limits_.max_section_attributes) {
      return std::unexpected(SdpError::too_many_section_attributes(limits_.max_section_attributes));
    }
  }
  // An empty media list means the session part is still open. The first m= line that is accepted
  // switches all later lines to media_line.
  if (out_.media.empty()) return session_line(type, value, number);
  return media_line(type, value, number);
}

std::expected<void, SdpError> Parser::session_line(char type, std::string_view value, uint32_t number) {
  int rank = session_rank(type);
  if (rank < 0) return std::unexpected(SdpError::unknown_type(type, number));
  if (rank < previous_rank_) return std::unexpected(SdpError::out_of_order(type, number));
  previous_rank_ = rank;
  switch (type) {
    case 'v':
      // Compared as text, not as a number, so "00" and " 0" are refused as well.
      if (value != "0") return std::unexpected(SdpError::bad_version());
      saw_v_ = true;
      break;
    case 'o': {
      AsciiFields fields(value);
      SdpOrigin origin;
      auto username = fields.next();
      if (!username) return std::unexpected(SdpError::missing_fields(number));
      origin.username = std::string(*username);
      auto id = number_field(fields, number);
      if (!id) return std::unexpected(id.error());
      auto version = number_field(fields, number);
      if (!version) return std::unexpected(version.error());
      origin.session_id = *id;
      origin.session_version = *version;
      auto net = fields.next();
      auto addr = net ? fields.next() : std::nullopt;
      auto address = addr ? fields.next() : std::nullopt;
      if (!address) return std::unexpected(SdpError::missing_fields(number));
      origin.net_type = std::string(*net);
      origin.addr_type = std::string(*addr);
      origin.address = std::string(*address);
      // Stored only when all six fields have been read, so a failed line leaves no half-filled
      // origin.
      out_.origin = std::move(origin);
      saw_o_ = true;
      break;
    }
    case 's':
      // A repeated s= has equal rank and replaces the earlier name. The same goes for the other
      // single values here, while e=, p= and b= lines are collected in lists.
      out_.session_name = std::string(value);
      saw_s_ = true;
      break;
    case 'i': out_.information = std::string(value); break;
    case 'u': out_.uri = std::string(value); break;
    case 'z': out_.time_zones = std::string(value); break;
    case 'k': out_.key.emplace(value); break;
    case 'e': out_.emails.emplace_back(value); break;
    case 'p': out_.phones.emplace_back(value); break;
    case 'b': out_.bandwidths.emplace_back(value); break;
    case 'c': {
      auto connection = parse_connection(value, number);
      if (!connection) return std::unexpected(connection.error());
      out_.connection = std::move(*connection);
      break;
    }
    case 't': {
      AsciiFields fields(value);
      auto start = number_field(fields, number);
      if (!start) return std::unexpected(start.error());
      auto stop = number_field(fields, number);
      if (!stop) return std::unexpected(stop.error());
      out_.timings.push_back(SdpTiming{*start, *stop, {}});
      saw_t_ = true;
      break;
    }
    case 'r':
      // The rank check cannot catch this case, because r= ranks with t= and above s=. Without this
      // test, back() would be called on an empty list.
      if (out_.timings.empty()) return std::unexpected(SdpError::out_of_order('r', number));
      out_.timings.back().repeats.emplace_back(value);
      break;
    case 'a':
      out_.attributes.push_back(split_attribute(value));
      break;
    default:
      break;
  }
  return {};
}

std::expected<void, SdpError> Parser::media_line(char type, std::string_view value, uint32_t number) {
  // Must come before the rank lookup: media_rank has no entry for these letters and would turn an
  // out of order s= into an unknown type.
  if (session_only(type)) return std::unexpected(SdpError::out_of_order(type, number));
  int rank = media_rank(type);
  if (rank < 0) return std::unexpected(SdpError::unknown_type(type, number));
  if (rank < previous_rank_) return std::unexpected(SdpError::out_of_order(type, number));
  previous_rank_ = rank;
  MediaDescription& section = out_.media.back();
  switch (type) {
    case 'i': section.information = std::string(value); break;
    case 'k': section.key.emplace(value); break;
    case 'b': section.bandwidths.emplace_back(value); break;
    case 'c': {
      auto connection = parse_connection(value, number);
      if (!connection) return std::unexpected(connection.error());
      section.connection = std::move(*connection);
      break;
    }
    case 'a':
      section.attributes.push_back(split_attribute(value));
      break;
    default:
      break;
  }
  return {};
}

std::expected<void, SdpError> Parser::m_line(std::string_view value, uint32_t number) {
  // Checked before the fields, so one m= line too many reports the limit even when the line itself
  // is malformed.
  if (out_.media.size() >= limits_.max_media) return std::unexpected(SdpError::too_many_media(limits_.max_media));
  AsciiFields fields(value);
  auto media = fields.next();
  auto port_field = media ? fields.next() : std::nullopt;
  auto proto = port_field ? fields.next() : std::nullopt;
  // Comes before the port is parsed, so "audio x" reports missing fields and not a bad number.
  if (!proto) return std::unexpected(SdpError::missing_fields(number));
  MediaDescription section;
  size_t slash = port_field->find('/');
  // Without a slash, slash is npos and substr takes the whole field. "9/2" gives port 9 and count
  // 2, while "9/" passes here and fails below on its empty count.
  auto port = parse_unsigned(port_field->substr(0, slash), UINT16_MAX);
  if (!port) return std::unexpected(SdpError::bad_number(number));
  section.port = static_cast<uint16_t>(*port);
  if (slash != std::string_view::npos) {
    auto count = parse_unsigned(port_field->substr(slash + 1), UINT16_MAX);
    if (!count) return std::unexpected(SdpError::bad_number(number));
    section.port_count = static_cast<uint16_t>(*count);
  }
  while (auto format = fields.next()) {
    // Tested before adding, so exactly max_formats formats fit. A line with no formats at all is
    // accepted with an empty list.
    if (section.formats.size() >= limits_.max_formats) {
      return std::unexpected(SdpError::too_many_formats(limits_.max_formats));
    }
    section.formats.emplace_back(*format);
  }
  section.media = std::string(*media);
  section.proto = std::string(*proto);
  out_.media.push_back(std::move(section));
  // The new section starts its order and its attribute count afresh. Otherwise a c= with media
  // rank 2 would be refused after a session a=, which leaves rank 12 behind.
  previous_rank_ = 0;
  section_attributes_ = 0;
  return {};
}


std::expected<SessionDescription, SdpError> parse(std::string_view text, const SdpLimits& limits) {
  Parser parser(limits);
  return parser.run(text);
}

}  // namespace reference

void expect_same_as_reference(std::string_view text, const SdpLimits& limits = {}) {
  const auto expected = reference::parse(text, limits);
  const auto parsed = sdp_parse(text, limits);
  // Once this passes, both sides hold a description or both hold an error, which the code below
  // relies on. On failure the message prints the error of the side that refused. The assertion
  // leaves only this helper, so the caller carries on.
  ASSERT_EQ(parsed.has_value(), expected.has_value())
      << util::quoted(text) << "\n" << (parsed ? expected.error().fmt() : parsed.error().fmt());
  if (expected) {
    EXPECT_EQ(*parsed, *expected) << util::quoted(text);
  } else {
    EXPECT_EQ(parsed.error(), expected.error()) << util::quoted(text) << "\n" << parsed.error().fmt();
  }
}

TEST(SdpParserReference, StoredDescriptionsParseTheSame) {
  const auto files = test::stored_description_files();
  // Keeps the test from passing with nothing compared if the files are not found.
  ASSERT_GE(files.size(), 12u);
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    const std::string text = test::read_file(file);
    // Agreement alone would also hold if both sides refused a stored description, so acceptance is
    // asserted separately.
    ASSERT_TRUE(sdp_parse_default(text).has_value());
    expect_same_as_reference(text);
    // Every prefix that ends at a line break: descriptions cut short.
    for (size_t lf = text.find('\n'); lf != std::string::npos; lf = text.find('\n', lf + 1)) {
      // The line feed is kept, so each prefix ends in a finished line. The short ones compare the
      // missing line errors, the longer ones descriptions with fewer sections or attributes.
      expect_same_as_reference(std::string_view(text).substr(0, lf + 1));
    }
  }
}

constexpr std::string_view kHead = "v=0\r\no=- 1 2 IN IP4 192.0.2.1\r\ns=-\r\nt=0 0\r\n";

TEST(SdpParserReference, EdgeCasesParseTheSame) {
  const std::string head(kHead);
  const std::vector<std::string> texts = {
      "",
      "\r\n\r\n",
      " \t\xc2\xa0\xe2\x80\x83",
      "\xff",
      head,
      head + "m=audio 9 RTP/AVP\r\n",
      head + "m=audio 9/2 RTP/AVP 0 8\r\na=x\r\na=y:\r\na=z:1:2\r\n",
      head + "m=audio 65536 RTP/AVP 0\r\n",
      head + "m=audio +9/+ RTP/AVP 0\r\n",
      head + "m=audio 9\r\n",
      head + "m= \t \r\n",
      head + "a=x\r\nc=IN IP4 1.2.3.4\r\n",
      head + "m=audio 9 RTP/AVP 0\r\na=x\r\nc=IN IP4 1.2.3.4\r\n",
      head + "m=audio 9 RTP/AVP 0\r\ns=x\r\n",
      head + "m=audio 9 RTP/AVP 0\r\nd=x\r\n",
      head + "m=audio 9 RTP/AVP 0\r\ni=a\r\nc=IN IP4 0.0.0.0 extra\r\nb=AS:1\r\nb=RS:0\r\nk=prompt\r\nk=clear:x\r\n",
      head + "r=1 2 3\r\nt=1 2\r\nr=4\r\n",
      "v=0\r\no=- 1 2 IN IP4 192.0.2.1\r\ns=-\r\nr=1\r\nt=0 0\r\n",
      "v=0\r\no=- 18446744073709551615 +0 IN IP4 a\r\ns=-\r\nt=18446744073709551616 0\r\n",
      "v=0\r\no=- x 1 IN IP4 a\r\ns=-\r\nt=0 0\r\n",
      "v=0\r\no=- 1 1 IN IP4\r\ns=-\r\nt=0 0\r\n",
      "v=0\r\no=- 1 1 IN IP4 a b c\r\ns=-\r\nt=0\r\n",
      "v=00\r\no=- 1 1 IN IP4 a\r\ns=-\r\nt=0 0\r\n",
      "v= 0\r\n",
      "v=0 \t\r\no=- 1 1 IN IP4 a\t\r\ns= \t\r\nt=0 0 \r\n",
      "v=0\no=- 1 1 IN IP4 a\ns=\nt=0 0\na=x\r\r\na=\r\n",
      "v=0\r\ns=-\r\no=- 1 1 IN IP4 a\r\nt=0 0\r\n",
      "o=- 1 1 IN IP4 a\r\ns=-\r\nt=0 0\r\n",
      "v=0\r\nt=0 0\r\n",
      "v=0\r\no=- 1 1 IN IP4 a\r\ns=-\r\n",
      "v=0\r\nX=1\r\n",
      "v=0\r\n1=1\r\n",
      "v=0\r\n=\r\n",
      "v=0\r\nv\r\n",
      "v=0\r\n\xc3\xa9=1\r\n",
      "v=0\r\no=- 1 1 IN IP4 a\r\ns=a\rb\r\ni=x\r\nu=y\r\ne=a@b\r\ne=c\r\np=1\r\nc=IN IP6 ::\r\nb=CT:1\r\nt=0 0\r\nz=1 2\r\n"
      "k=base64:AAAA\r\na=recvonly\r\n",
      head + std::string(2045, 'a').replace(0, 2, "a=") + "\r\n",
      head + std::string(2049, 'a').replace(0, 2, "a=") + "\r\n",
      head + std::string(2049, ' ') + "\r\n",
  };
  for (const auto& t : texts) expect_same_as_reference(t);
  // Formats and attributes at their limits and one past them.
  for (int count : {63, 64, 65}) {
    std::string formats = head + "m=audio 9 RTP/AVP";
    std::string attributes = head;
    for (int i = 0; i < count; ++i) {
      formats += " " + std::to_string(i);
      attributes += "a=x:" + std::to_string(i) + "\r\n";
    }
    expect_same_as_reference(formats + "\r\n");
    // The limit is set to 64 here so that the counts 63, 64 and 65 lie just below, at and just
    // past it.
    expect_same_as_reference(attributes, SdpLimits{.max_section_attributes = 64});
  }
  // Limits: attributes, sections, formats, body size.
  std::string many = head;
  for (int i = 0; i < 70; ++i) many += "a=x\r\n";
  // Section m has 5m formats and 9m attributes. That makes 18 sections, up to 85 formats on a
  // line, up to 153 attributes in a section and 70 + 9 * 153 = 1447 attributes in all, so each set
  // of limits below stops the model somewhere else.
  for (int m = 0; m < 18; ++m) {
    many += "m=audio 9 RTP/AVP";
    for (int f = 0; f < m * 5; ++f) many += " " + std::to_string(f);
    many += "\r\n";
    for (int i = 0; i < m * 9; ++i) many += "a=rtpmap:" + std::to_string(i) + " x/8000\r\n";
  }
  expect_same_as_reference(many);
  // With room for the body, the attribute total is the next limit met. Raising that one too lets
  // the text run on to its long format lists.
  expect_same_as_reference(many, SdpLimits{.max_body = 100000});
  expect_same_as_reference(many, SdpLimits{.max_body = 100000, .max_attributes = 5000});
  // Wide enough for the whole text, so here the descriptions are compared and not the errors. The
  // two calls after it narrow one limit each: the third m= line is one too many, then the second
  // one has 5 formats where 3 are allowed.
  expect_same_as_reference(many, SdpLimits{.max_body = 100000, .max_media = 40, .max_attributes = 5000,
                                           .max_section_attributes = 1000, .max_formats = 100});
  expect_same_as_reference(many, SdpLimits{.max_body = 100000, .max_media = 2, .max_attributes = 5000,
                                           .max_section_attributes = 1000, .max_formats = 100});
  expect_same_as_reference(many, SdpLimits{.max_body = 100000, .max_media = 40, .max_attributes = 5000,
                                           .max_section_attributes = 1000, .max_formats = 3});
}

// Texts made of lines drawn from real descriptions, broken ones and odd ones,
// with every kind of line ending, blank lines and trailing white space.
class RandomTexts {
 public:
  explicit RandomTexts(uint64_t seed) : draws_(seed) {}

  // The text depends on the order of the draws as well as on the seed. Adding, removing or moving
  // a draw changes every text that follows it.
  std::string next() {
    std::string out;
    if (draws_.percent(80)) {
      out = draws_.percent(50) ? std::string(kHead) : "v=0\no=- 1 1 IN IP4 a\ns=-\nt=0 0\n";
    }
    if (draws_.percent(50)) {
      // Lines drawn from anywhere.
      for (uint64_t lines = draws_.below(40); lines > 0; --lines) add(out, line());
      return out;
    }
    // A description in order, now and then with one line drawn from anywhere.
    const uint64_t odd_line = draws_.percent(40) ? draws_.below(30) : UINT64_MAX;
    uint64_t written = 0;
    auto add_good = [&](std::string_view good) {
      add(out, written++ == odd_line ? line() : std::string(good));
    };
    for (uint64_t i = draws_.below(4); i > 0; --i) add_good(kAttributes[draws_.below(std::size(kAttributes))]);
    for (uint64_t m = draws_.below(5); m > 0; --m) {
      add_good(kMediaLines[draws_.below(std::size(kMediaLines))]);
      // The order c=, b=, a= follows the ranks within a section, so these lines alone cause no
      // order error.
      if (draws_.percent(50)) add_good("c=IN IP4 203.0.113.41");
      if (draws_.percent(20)) add_good("b=AS:64");
      for (uint64_t i = draws_.below(14); i > 0; --i) add_good(kAttributes[draws_.below(std::size(kAttributes))]);
    }
    return out;
  }

  SdpLimits limits() {
    if (draws_.percent(70)) return {};
    // The draws stand in a braced initializer, which evaluates them from left to right, so a seed
    // gives the same limits with any compiler. The counts can come out as 0, which refuses the
    // very first m= line or attribute.
    return SdpLimits{.max_body = static_cast<uint32_t>(draws_.between(50, 20000)),
                     .max_line = static_cast<uint32_t>(draws_.between(5, 3000)),
                     .max_media = static_cast<uint16_t>(draws_.below(6)),
                     .max_attributes = static_cast<uint16_t>(draws_.below(40)),
                     .max_section_attributes = static_cast<uint16_t>(draws_.below(20)),
                     .max_formats = static_cast<uint16_t>(draws_.below(8))};
  }

 private:
  static constexpr std::string_view kAttributes[] = {
      "a=group:BUNDLE 0 1", "a=extmap-allow-mixed", "a=sendrecv", "a=x:", "a=rtpmap:111 opus/48000/2",
      "a=fmtp:111 minptime=10;useinbandfec=1", "a=rtcp-fb:96 nack pli", "a=ice-ufrag:q7Vt", "a=mid:0",
      "a=candidate:2745031186 1 udp 2122260223 192.168.20.14 54612 typ host generation 0",
      "a=msid:3f2c9a51-6d0e-4b7a-9c14-8e5d2a7b0f63 a8e07c42-15d9-4f3b-b6a0-2c91d7e4f518"};
  static constexpr std::string_view kMediaLines[] = {"m=audio 54612 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126",
                                                     "m=video 9 RTP/AVPF 96 97", "m=audio 9/2 RTP/AVP 0",
                                                     "m=audio 0 RTP/AVP"};

  void add(std::string& out, std::string line) {
    // White space added behind "s=" also reaches the rule that restores a single space as the
    // session name.
    if (draws_.percent(10)) line += draws_.percent(50) ? " " : "\t ";
    out += line;
    out += ending();
  }

  std::string line() {
    static constexpr std::string_view kLines[] = {
        "v=0", "o=- 7281930465120974318 2 IN IP4 127.0.0.1", "o=- +1 1 IN IP6 ::1", "o=- 1 x IN IP4 a",
        "o=a 1", "s=-", "s=", "s= ", "i=info", "u=http://x", "e=a@b", "p=+1", "c=IN IP4 203.0.113.41",
        "c=IN IP4", "b=AS:64", "t=0 0", "t=1", "t=99999999999999999999 0", "r=7d 1h 0 25h", "z=0 -1h",
        "k=clear:secret", "a=group:BUNDLE 0 1", "a=extmap-allow-mixed", "a=sendrecv", "a=x:",
        "m=audio 54612 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126", "m=video 9 RTP/AVPF 96 97",
        "m=audio 9/2 RTP/AVP 0", "m=audio 0 RTP/AVP", "m=audio 70000 RTP/AVP 0", "m=audio 9",
        "a=rtpmap:111 opus/48000/2", "a=fmtp:111 minptime=10;useinbandfec=1",
        "a=candidate:2745031186 1 udp 2122260223 192.168.20.14 54612 typ host generation 0",
        "a=fingerprint:sha-256 4E:A1:09:7C:D2:35:B8:6F:10:E4:93:2A:C7:58:0B:F6:61:3D:AE:29:84:5C:F0:17:B2",
        "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz|2^20|1:4",
        "a=ssrc:2290418857 cname:Ws4kP0dQ7nZ2xVbA", "A=x", "d=x", "1=1", "x", "", " ", "\t", "=",
        "a=caf\xc3\xa9", "a=x\ry", "\xe2\x80\x83", "m=\t", "a=\xff"};
    std::string out(kLines[draws_.below(std::size(kLines))]);
    // Up to 2100 extra bytes push some lines past a line limit of 2048.
    if (draws_.percent(3)) out.append(draws_.between(0, 2100), 'w');
    return out;
  }
  std::string_view ending() {
    // Repeated entries weight the draw: "\r\n" comes up three times in nine. The empty ending
    // joins a line to the next one, and "\r\r\n" leaves a carriage return in the value.
    static constexpr std::string_view kEndings[] = {"\r\n", "\r\n", "\r\n", "\n", "\n", "\r\r\n", "\n\n", "\r\n\r\n", ""};
    return kEndings[draws_.below(std::size(kEndings))];
  }

  test_support::SeededDraws draws_;
};

TEST(SdpParserReference, SeededRandomTextsParseTheSame) {
  const uint64_t seed = test_support::SeededDraws::announce_seed(0x5d9bea7);
  SCOPED_TRACE(seed);
  RandomTexts random(seed);
  int parsed = 0;
  for (int i = 0; i < 4000; ++i) {
    SCOPED_TRACE(i);
    const std::string text = random.next();
    const SdpLimits limits = random.limits();
    expect_same_as_reference(text, limits);
    // An assertion that fails in the helper does not end this loop, so it is left here. The traces
    // then name the seed and the first text that differs, without thousands of further reports.
    if (HasFailure()) break;
    // Parsed once more just to count successes. Without the count, a generator whose texts were
    // nearly all refused would go unnoticed.
    parsed += sdp_parse(text, limits).has_value() ? 1 : 0;
  }
  // The draws reach whole descriptions as well as every kind of error.
  EXPECT_GT(parsed, 600);
}

}  // namespace
}  // namespace tavrin::sdp
