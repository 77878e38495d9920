// The session-description parser: one pass over the lines, each checked for
// its form, its place in the order of RFC 4566 and the fields it must have.
#include "core/sdp/parser.hpp"
#include "core/sdp/parse_into.hpp"

#include <algorithm>
#include <array>

#include "core/sdp/lexical.hpp"
#include "util/byte_scan.hpp"
#include "util/text.hpp"

namespace tavrin::sdp {

namespace {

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
    case 't':
    case 'r': return 9;
    case 'z': return 10;
    case 'k': return 11;
    case 'a': return 12;
    default: return -1;
  }
}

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

bool session_only(char type) {
  switch (type) {
    case 'v': case 'o': case 's': case 'u': case 'e': case 'p': case 't': case 'r': case 'z':
      return true;
    default:
      return false;
  }
}

// Splits an a= value at its first ':' into a new attribute at the list's end.
void add_attribute(std::vector<SdpAttribute>& list, std::string_view value) {
  SdpAttribute& attribute = list.emplace_back();
  size_t colon = util::find_any_byte(value, 0, ':');
  if (colon == value.size()) {
    attribute.name.assign(value);
    return;
  }
  attribute.name.assign(value.substr(0, colon));
  attribute.value.emplace(value.substr(colon + 1));
}

// The m= and a= lines of the text, counted by the first byte of each line, so
// that the lists they fill are allocated once. Only capacity follows from the
// counts, and every count is capped by a limit before it is used; a line that
// later fails ends the parse anyway.
//
// The same pass notes where the first lines end, so that the line loop need
// not look for their line feeds again.
struct ListSizes {
  static constexpr size_t kSections = 17;  // the session part and 16 media sections
  static constexpr size_t kNotedEnds = 32;  // line feeds whose places are kept
  uint32_t media = 0;
  std::array<uint32_t, kSections> attributes{};
  // The places of the first line feeds, in order; every one of the text's
  // when `all_ends` (the text then has `ends` of them).
  uint32_t ends = 0;
  bool all_ends = true;
  // No byte of the text is from 0x80: it is UTF-8 without a closer look.
  bool ascii = true;
  std::array<uint32_t, kNotedEnds> end_at;

  void note_end(size_t at) {
    if (ends < kNotedEnds) {
      end_at[ends++] = static_cast<uint32_t>(at);
    } else {
      all_ends = false;
    }
  }
  // Where the line numbered `index` (from 0) that starts at `from` ends: at
  // its line feed, or at the text's end when it has none.
  size_t end_of_line(std::string_view text, size_t index, size_t from) const {
    if (index < ends) return end_at[index];
    if (all_ends) return text.size();
    return util::find_any_byte(text, from, '\n');
  }
};

// Fills `sizes`, which starts as new: looks at the first byte of each line,
// finding the line feeds sixteen bytes at a time, and notes whether every
// byte is ASCII.
void count_list_lines(std::string_view text, ListSizes& sizes) {
  size_t section = 0;
  auto line_start = [&](char c) {
    if (c == 'a') {
      if (section < ListSizes::kSections) ++sizes.attributes[section];
    } else if (c == 'm') {
      ++sizes.media;
      ++section;
    }
  };
  const char* data = text.data();
  const size_t size = text.size();
  if (size != 0) line_start(data[0]);
  size_t i = 0;
  __m128i high = _mm_setzero_si128();
  for (; i + 16 <= size; i += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    high = _mm_or_si128(high, block);
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8('\n'))));
    while (mask != 0) {
      const size_t feed = i + static_cast<size_t>(__builtin_ctz(mask));
      sizes.note_end(feed);
      if (feed + 1 < size) line_start(data[feed + 1]);
      mask &= mask - 1;
    }
  }
  sizes.ascii = _mm_movemask_epi8(high) == 0;
  for (; i < size; ++i) {
    if (static_cast<unsigned char>(data[i]) >= 0x80) sizes.ascii = false;
    if (data[i] != '\n') continue;
    sizes.note_end(i);
    if (i + 1 < size) line_start(data[i + 1]);
  }
}

class Parser {
 public:
  // Fills `out`, which starts empty; what it holds after a failed run is
  // partial and only fit to be dropped.
  Parser(const SdpLimits& limits, SessionDescription& out) : limits_(limits), out_(out) {}

  std::expected<void, SdpError> run(std::string_view text);

 private:
  std::expected<void, SdpError> line(char type, std::string_view value, uint32_t number);
  std::expected<void, SdpError> session_line(char type, std::string_view value, uint32_t number);
  std::expected<void, SdpError> media_line(char type, std::string_view value, uint32_t number);
  std::expected<void, SdpError> m_line(std::string_view value, uint32_t number);
  // Room for the a= lines counted in the section, within the limits.
  void reserve_attributes(std::vector<SdpAttribute>& list, size_t section) const;

  const SdpLimits& limits_;
  ListSizes sizes_;
  SessionDescription& out_;
  int previous_rank_ = 0;
  uint32_t attributes_ = 0;
  uint32_t section_attributes_ = 0;
  bool saw_v_ = false, saw_o_ = false, saw_s_ = false, saw_t_ = false;
};

std::expected<uint64_t, SdpError> number_field(AsciiFields& fields, uint32_t line) {
  auto field = fields.next();
  if (!field) return std::unexpected(SdpError::missing_fields(line));
  auto value = parse_unsigned(*field, UINT64_MAX);
  if (!value) return std::unexpected(SdpError::bad_number(line));
  return *value;
}

// Reads a c= value into the connection in place; a line that fails ends the
// parse, so what it left there is never seen.
std::expected<void, SdpError> parse_connection(std::string_view value, uint32_t line,
                                               std::optional<SdpConnection>& out) {
  AsciiFields fields(value);
  auto net = fields.next();
  auto addr = net ? fields.next() : std::nullopt;
  auto address = addr ? fields.next() : std::nullopt;
  if (!address) return std::unexpected(SdpError::missing_fields(line));
  SdpConnection& connection = out ? *out : out.emplace();
  connection.net_type.assign(*net);
  connection.addr_type.assign(*addr);
  connection.address.assign(*address);
  return {};
}

std::expected<void, SdpError> Parser::run(std::string_view text) {
  if (text.size() > limits_.max_body) return std::unexpected(SdpError::body_too_large(limits_.max_body));
  count_list_lines(text, sizes_);
  if (!sizes_.ascii && !util::is_utf8(text)) return std::unexpected(SdpError::not_utf8());
  if (is_unicode_blank(text)) return std::unexpected(SdpError::empty());
  out_.media.reserve(std::min<size_t>(sizes_.media, limits_.max_media));
  reserve_attributes(out_.attributes, 0);

  uint32_t number = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = sizes_.end_of_line(text, number, pos);
    std::string_view piece = text.substr(pos, end - pos);
    pos = end + 1;
    ++number;
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    // Some endpoints end lines with a space or a tab ("v=0 "); it is no part
    // of the value (our own writer writes none). "s= " stays: a single space
    // is the session name RFC 4566 asks for when there is none.
    const std::string_view unstripped = piece;
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    if (piece == "s=" && unstripped.size() > 2) piece = "s= ";
    if (piece.empty()) continue;
    if (piece.size() > limits_.max_line) return std::unexpected(SdpError::line_too_long(number, limits_.max_line));
    char type = piece[0];
    bool letter = (type >= 'a' && type <= 'z') || (type >= 'A' && type <= 'Z');
    if (piece.size() < 2 || !letter || piece[1] != '=') return std::unexpected(SdpError::not_type_value(number));
    if (auto r = line(type, piece.substr(2), number); !r) return std::unexpected(r.error());
  }

  if (!saw_o_) return std::unexpected(SdpError::missing_line('o'));
  if (!saw_s_) return std::unexpected(SdpError::missing_line('s'));
  if (!saw_v_) return std::unexpected(SdpError::missing_line('v'));
  if (!saw_t_) return std::unexpected(SdpError::missing_line('t'));
  return {};
}

void Parser::reserve_attributes(std::vector<SdpAttribute>& list, size_t section) const {
  if (section >= ListSizes::kSections) return;
  const size_t left = limits_.max_attributes > attributes_ ? limits_.max_attributes - attributes_ : 0;
  list.reserve(std::min<size_t>({sizes_.attributes[section], limits_.max_section_attributes, left}));
}

std::expected<void, SdpError> Parser::line(char type, std::string_view value, uint32_t number) {
  if (type == 'm') return m_line(value, number);
  if (type == 'a') {
    if (++attributes_ > limits_.max_attributes) {
      return std::unexpected(SdpError::too_many_attributes(limits_.max_attributes));
    }
    if (++section_attributes_ > limits_.max_section_attributes) {
      return std::unexpected(SdpError::too_many_section_attributes(limits_.max_section_attributes));
    }
  }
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
      if (value != "0") return std::unexpected(SdpError::bad_version());
      saw_v_ = true;
      break;
    case 'o': {
      // Read into the description's own origin: a line that fails ends the parse.
      AsciiFields fields(value);
      SdpOrigin& origin = out_.origin;
      auto username = fields.next();
      if (!username) return std::unexpected(SdpError::missing_fields(number));
      origin.username.assign(*username);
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
      origin.net_type.assign(*net);
      origin.addr_type.assign(*addr);
      origin.address.assign(*address);
      saw_o_ = true;
      break;
    }
    case 's':
      out_.session_name.assign(value);
      saw_s_ = true;
      break;
    case 'i': out_.information.emplace(value); break;
    case 'u': out_.uri.emplace(value); break;
    case 'z': out_.time_zones.emplace(value); break;
    case 'k': out_.key.emplace(value); break;
    case 'e': out_.emails.emplace_back(value); break;
    case 'p': out_.phones.emplace_back(value); break;
    case 'b': out_.bandwidths.emplace_back(value); break;
    case 'c':
      if (auto read = parse_connection(value, number, out_.connection); !read) return read;
      break;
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
      if (out_.timings.empty()) return std::unexpected(SdpError::out_of_order('r', number));
      out_.timings.back().repeats.emplace_back(value);
      break;
    case 'a':
      add_attribute(out_.attributes, value);
      break;
    default:
      break;
  }
  return {};
}

std::expected<void, SdpError> Parser::media_line(char type, std::string_view value, uint32_t number) {
  if (session_only(type)) return std::unexpected(SdpError::out_of_order(type, number));
  int rank = media_rank(type);
  if (rank < 0) return std::unexpected(SdpError::unknown_type(type, number));
  if (rank < previous_rank_) return std::unexpected(SdpError::out_of_order(type, number));
  previous_rank_ = rank;
  MediaDescription& section = out_.media.back();
  switch (type) {
    case 'i': section.information.emplace(value); break;
    case 'k': section.key.emplace(value); break;
    case 'b': section.bandwidths.emplace_back(value); break;
    case 'c':
      if (auto read = parse_connection(value, number, section.connection); !read) return read;
      break;
    case 'a':
      add_attribute(section.attributes, value);
      break;
    default:
      break;
  }
  return {};
}

std::expected<void, SdpError> Parser::m_line(std::string_view value, uint32_t number) {
  if (out_.media.size() >= limits_.max_media) return std::unexpected(SdpError::too_many_media(limits_.max_media));
  AsciiFields fields(value);
  auto media = fields.next();
  auto port_field = media ? fields.next() : std::nullopt;
  auto proto = port_field ? fields.next() : std::nullopt;
  if (!proto) return std::unexpected(SdpError::missing_fields(number));
  size_t slash = port_field->find('/');
  auto port = parse_unsigned(port_field->substr(0, slash), UINT16_MAX);
  if (!port) return std::unexpected(SdpError::bad_number(number));
  std::optional<uint16_t> port_count;
  if (slash != std::string_view::npos) {
    auto count = parse_unsigned(port_field->substr(slash + 1), UINT16_MAX);
    if (!count) return std::unexpected(SdpError::bad_number(number));
    port_count = static_cast<uint16_t>(*count);
  }
  MediaDescription& section = out_.media.emplace_back();
  section.media.assign(*media);
  section.port = static_cast<uint16_t>(*port);
  section.port_count = port_count;
  section.proto.assign(*proto);
  AsciiFields counter = fields;
  size_t formats = 0;
  while (formats <= limits_.max_formats && counter.next()) ++formats;
  section.formats.reserve(std::min<size_t>(formats, limits_.max_formats));
  while (auto format = fields.next()) {
    if (section.formats.size() >= limits_.max_formats) {
      return std::unexpected(SdpError::too_many_formats(limits_.max_formats));
    }
    section.formats.emplace_back(*format);
  }
  reserve_attributes(section.attributes, out_.media.size());
  previous_rank_ = 0;
  section_attributes_ = 0;
  return {};
}

}  // namespace

std::expected<SessionDescription, SdpError> sdp_parse(std::string_view text, const SdpLimits& limits) {
  // The description is read where the caller receives it: one named result
  // on every path, so it is never moved.
  std::expected<SessionDescription, SdpError> result;
  if (auto read = sdp_parse_into(text, limits, *result); !read) result = std::unexpected(std::move(read).error());
  return result;
}

std::expected<void, SdpError> sdp_parse_into(std::string_view text, const SdpLimits& limits,
                                             SessionDescription& out) {
  Parser parser(limits, out);
  return parser.run(text);
}

std::expected<SessionDescription, SdpError> sdp_parse_default(std::string_view text) {
  return sdp_parse(text, SdpLimits{});
}

}  // namespace tavrin::sdp
