// The address parser and the look-ups on its result.
#include "core/sip/name_addr.hpp"


#include "core/sip/header_kind.hpp"
#include "core/sip/params.hpp"
#include "util/byte_scan.hpp"
#include "util/text.hpp"

namespace tavrin::sip {
namespace {

std::unexpected<HeaderError> malformed(const char* fault) { return std::unexpected(HeaderError::malformed(fault)); }

bool is_control_byte(unsigned char byte) {
  return byte <= 0x08 || byte == 0x0B || byte == 0x0C || (byte >= 0x0E && byte <= 0x1F) || byte == 0x7F;
}

// The length of the quoted display name at the start of `value` (opening and
// closing quotes included), or the fault.
std::expected<size_t, HeaderError> scan_quoted(std::string_view value) {
  size_t i = 1;
  while (i < value.size()) {
    auto byte = static_cast<unsigned char>(value[i]);
    if (byte == '\r' || byte == '\n') {
      if (byte == '\r') {
        if (i + 1 >= value.size() || value[i + 1] != '\n') return malformed("bare CR or LF in a quoted string");
        ++i;
      }
      ++i;  // past the LF
      if (i >= value.size() || (value[i] != ' ' && value[i] != '\t')) {
        return malformed("bare CR or LF in a quoted string");
      }
      while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
      if (i >= value.size()) return malformed("unterminated quoted string");
      continue;
    }
    if (is_control_byte(byte)) return malformed("control byte in a quoted string");
    if (byte == '\\') {
      if (i + 1 >= value.size()) return malformed("quoted string ends in a backslash");
      auto next = static_cast<unsigned char>(value[i + 1]);
      if (next == '\r' || next == '\n' || next >= 0x80) return malformed("CR and LF cannot be escaped");
      i += 2;
      continue;
    }
    if (byte == '"') return i + 1;
    ++i;
  }
  return malformed("unterminated quoted string");
}

bool is_token_run(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_sip_whitespace(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !is_sip_whitespace(text[i])) ++i;
    if (i > start && has_non_token_char(text.substr(start, i - start))) return false;
  }
  return true;
}

using util::is_ascii_digit;

}  // namespace

namespace {

size_t skip_whitespace(std::string_view text, size_t at) {
  while (at < text.size() && is_sip_whitespace(text[at])) ++at;
  return at;
}

// The common bracketed forms read front to back, without a first pass for the
// parameters' `;`: a quoted or token display name (or none), the URI in angle
// brackets, then nothing or `;` and the parameters. The parts are those the
// split at the first `;` outside quotes and brackets gives, because that `;`
// can only be the one after the `>`. Any other text, and any fault, gives
// false with the address untouched: the general reader takes it and names the
// fault.
bool read_bracketed_form(std::string_view text, NameAddr& result) {
  const size_t start = skip_whitespace(text, 0);
  if (start == text.size()) return false;
  // The display name is kept as a plain view and flag until the address is
  // written: an optional built here and copied whole would be read back
  // wider than it was stored, which stalls the copy.
  std::string_view display;
  bool has_display = false;
  size_t open = start;
  if (text[start] == '"') {
    auto length = scan_quoted(text.substr(start));
    if (!length) return false;
    display = text.substr(start, *length);
    has_display = true;
    open = skip_whitespace(text, start + *length);
    if (open == text.size() || text[open] != '<') return false;
  } else if (text[start] != '<') {
    // A token display name: a `;` or a quote before the `<` would end or
    // quote the split's value, which the general reader handles.
    open = util::find_any_byte(text, start, '<', ';', '"');
    if (open == text.size() || text[open] != '<') return false;
    std::string_view run = trim(text.substr(start, open - start));
    if (!is_token_run(run)) return false;
    display = run;
    has_display = true;
  }
  // A quote inside the brackets would hide the `>` from the split.
  const size_t close = util::find_any_byte(text, open + 1, '>', '"');
  if (close == text.size() || text[close] != '>') return false;
  const size_t after = skip_whitespace(text, close + 1);
  if (after != text.size() && text[after] != ';') return false;
  if (has_display) {
    result.display.emplace(display);
  } else {
    result.display.reset();
  }
  result.addr_spec = text.substr(open + 1, close - open - 1);
  result.bracketed = true;
  result.params_text = after == text.size() ? std::string_view{} : text.substr(after + 1);
  return true;
}

// Any address: split at the first `;` outside quotes and brackets, then the
// value read by its form.
std::expected<void, HeaderError> read_split_form(std::string_view text, NameAddr& result) {
  const ValueAndParams split = split_params(text);
  result.params_text = split.params;
  std::string_view value = split.value;
  if (value.empty()) return malformed("empty address");

  std::string_view bracketed_text;
  if (value.front() == '"') {
    auto length = scan_quoted(value);
    if (!length) return std::unexpected(length.error());
    result.display = value.substr(0, *length);
    bracketed_text = trim(value.substr(*length));
    if (bracketed_text.empty() || bracketed_text.front() != '<') return malformed("a display name needs angle brackets");
  } else if (value.front() == '<') {
    bracketed_text = value;
  } else {
    size_t open = value.find('<', 1);
    if (open == std::string_view::npos) {
      if (value.find_first_of(",?") != std::string_view::npos) {
        return malformed("an addr-spec with a comma or a question mark needs angle brackets");
      }
      result.addr_spec = value;
    } else {
      std::string_view display = trim(value.substr(0, open));
      if (!is_token_run(display)) return malformed("display name is neither a token run nor a quoted string");
      result.display = display;
      bracketed_text = value.substr(open);
    }
  }

  if (!bracketed_text.empty()) {
    const size_t close = util::find_any_byte(bracketed_text, 1, '>');
    if (close >= bracketed_text.size()) return malformed("name-addr has no closing >");
    if (close != bracketed_text.size() - 1) return malformed("trailing bytes after the addr-spec");
    result.addr_spec = bracketed_text.substr(1, close - 1);
    result.bracketed = true;
  }
  return {};
}

// parse_name_addr() into a fresh address held by the caller; without
// `one_pass`, by the general reader alone.
std::expected<void, HeaderError> read_name_addr(std::string_view text, NameAddr& result, bool one_pass = true) {
  result.text = text;
  if (!one_pass || !read_bracketed_form(text, result)) {
    if (auto split = read_split_form(text, result); !split) return split;
  }

  if (result.addr_spec.empty()) return malformed("no addr-spec");
  if (!read_uri_span(result.addr_spec, result.uri)) {
    // The URI reader refuses whitespace too; the address names it first.
    for (char c : result.addr_spec) {
      if (is_sip_whitespace(c)) return malformed("whitespace inside the addr-spec");
    }
    return malformed("addr-spec");
  }
  return {};
}

// parse_name_addr(), then `check` of the address (which may note what it
// found in it); filled in place.
template <typename Check>
std::expected<NameAddr, HeaderError> parse_checked_name_addr(std::string_view text, Check check) {
  std::expected<NameAddr, HeaderError> result(std::in_place);
  auto read = read_name_addr(text, *result);
  if (read) read = check(*result);
  if (!read) result = std::unexpected(read.error());
  return result;
}

}  // namespace

std::expected<NameAddr, HeaderError> parse_name_addr(std::string_view text) {
  return parse_checked_name_addr(text, [](const NameAddr&) { return std::expected<void, HeaderError>(); });
}

std::expected<NameAddr, HeaderError> parse_name_addr_generally(std::string_view text) {
  std::expected<NameAddr, HeaderError> result(std::in_place);
  if (auto read = read_name_addr(text, *result, false); !read) result = std::unexpected(read.error());
  return result;
}

std::optional<std::string> NameAddr::display_name() const {
  if (!display) return std::nullopt;
  MaybeOwned unfolded = unfold(*display);
  return unquote(unfolded.view()).into_string();
}

std::optional<MaybeOwned> NameAddr::tag() const {
  if (!tag_looked_up) return find_param(params(), "tag");
  if (!first_tag) return std::nullopt;
  return unquoted_value(*first_tag);
}

std::string_view NameAddr::params() const { return params_text; }

std::expected<std::optional<DecimalU32>, HeaderError> NameAddr::expires() const {
  auto param = first_param(params(), "expires");
  if (!param) return std::optional<DecimalU32>{};
  if (!param->value) return malformed(kExpectedDigits);
  MaybeOwned digits = unquote(*param->value);
  auto number = parse_decimal_u32(digits.view());
  if (!number) return malformed(kExpectedDigits);
  return std::optional<DecimalU32>{*number};
}

std::expected<std::optional<uint16_t>, HeaderError> parse_qvalue(const NameAddr& address) {
  auto param = first_param(address.params(), "q");
  if (!param) return std::optional<uint16_t>{};
  if (!param->value) return malformed("qvalue is 0 or 1");
  MaybeOwned unquoted = unquote(*param->value);
  std::string_view text = trim(unquoted.view());
  if (text.empty()) return malformed("qvalue is 0 or 1");
  size_t dot = text.find('.');
  std::string_view integer = text.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  if (integer.size() != 1 || (integer[0] != '0' && integer[0] != '1')) return malformed("qvalue is 0 or 1");
  if (fraction.size() > 3) return malformed("qvalue takes at most three decimals");
  for (char c : fraction) {
    if (!is_ascii_digit(c)) return malformed("qvalue takes at most three decimals");
  }
  if (integer[0] == '1') {
    for (char c : fraction) {
      if (c != '0') return malformed("qvalue is at most 1.000");
    }
    return std::optional<uint16_t>{1000};
  }
  uint16_t weight = 0;
  static constexpr uint16_t kScale[3] = {100, 10, 1};
  for (size_t i = 0; i < fraction.size(); ++i) weight = static_cast<uint16_t>(weight + (fraction[i] - '0') * kScale[i]);
  return std::optional<uint16_t>{weight};
}

std::expected<NameAddr, HeaderError> parse_route_entry(std::string_view text) {
  return parse_checked_name_addr(text, [](const NameAddr& address) -> std::expected<void, HeaderError> {
    if (!address.bracketed) return malformed(kRouteNeedsBrackets);
    return {};
  });
}

namespace {

// The parameters of nearly every From and To: "tag=" and a token, alone or
// before a ";". Their first parameter is that tag, a token, as the walk over
// the parameters and the token check would find: no byte of a token is
// white space, a quote, an angle bracket or a ";", so the token ends the
// first piece. Any other text gives false, and the walk reads it.
bool read_plain_tag(std::string_view params, std::optional<Param>& found) {
  if (params.size() <= 4 || params[0] != 't' || params[1] != 'a' || params[2] != 'g' || params[3] != '=') {
    return false;
  }
  const std::string_view rest = params.substr(4);
  const std::string_view value = rest.substr(0, rest.find(';'));
  if (value.empty() || has_non_token_char(value)) return false;
  found.emplace(Param{params.substr(0, 3), value});
  return true;
}

}  // namespace

std::expected<NameAddr, HeaderError> parse_tagged_name_addr(std::string_view text) {
  return parse_checked_name_addr(text, [](NameAddr& address) -> std::expected<void, HeaderError> {
    address.tag_looked_up = true;
    if (read_plain_tag(address.params(), address.first_tag)) return {};
    // The tag found for the check is kept for tag().
    find_first_param(address.params(), "tag", address.first_tag);
    if (auto checked = check_tag_token(address.first_tag); !checked) return malformed(checked.error());
    return {};
  });
}

std::string write_addr_with_tag(std::string_view uri, std::optional<std::string_view> tag) {
  std::string out;
  out.reserve(uri.size() + 2 + (tag ? tag->size() + 5 : 0));
  out.push_back('<');
  out += uri;
  out.push_back('>');
  if (tag) {
    out += ";tag=";
    out += *tag;
  }
  return out;
}

}  // namespace tavrin::sip
