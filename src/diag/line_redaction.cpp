// The line rules of redaction: secrets in free text, URI passwords, address
// substitutes, SDP key lines, and the pseudonymising free-text form.
#include "diag/line_redaction.hpp"

#include <algorithm>
#include <array>

#include "core/sip/host.hpp"
#include "diag/redactor.hpp"
#include "diag/text_scan.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace tavrin::diag {

namespace {

constexpr size_t npos = std::string_view::npos;
constexpr std::string_view kRedacted = "REDACTED";

constexpr std::array<std::string_view, 8> kSecretMarkers{
    "digest ", "bearer ", "inline:", "k=clear:", "k=base64:", "k=uri:", "a=key-mgmt:", "a=ice-pwd:",
};

// Words that make a header name one whose value is a credential.
constexpr std::array<std::string_view, 5> kSecretNameWords{"token", "auth", "secret", "key", "password"};

// The longest IPv6 text a run can hold: eight groups, or six and an IPv4 tail.
constexpr size_t kMaxIpv6Text = 45;
constexpr size_t kMaxIpv4Text = 15;

using util::is_ascii_digit;
bool is_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_alnum(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The length of the White_Space character at `pos`, or 0.
size_t white_space_length(std::string_view text, size_t pos) {
  if (is_ascii_space(text[pos])) return 1;
  if (static_cast<unsigned char>(text[pos]) < 0x80) return 0;
  size_t end = pos;
  auto decoded = util::decode_utf8(text, end);
  return decoded && util::is_white_space(*decoded) ? end - pos : 0;
}

// The position just after the colon of the first "authorization" followed,
// after any bytes below 0x21 or 0x7F, by a colon.
size_t authorization_position(std::string_view line) {
  for (size_t from = 0;;) {
    size_t at = find_ignore_case(line, "authorization", from);
    if (at == npos) return npos;
    size_t j = at + 13;
    while (j < line.size() && (static_cast<unsigned char>(line[j]) < 0x21 || line[j] == 0x7F)) ++j;
    if (j < line.size() && line[j] == ':') return j + 1;
    from = at + 1;
  }
}

// Free text line by line: the prefix of each line through `write_prefix`,
// then "REDACTED" for its secret, and the folded lines after a secret left out.
template <class WritePrefix>
std::string redact_free_text(std::string_view text, WritePrefix&& write_prefix) {
  std::string out;
  out.reserve(text.size() + 16);
  bool after_secret = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t line_feed = text.find('\n', pos);
    size_t end = line_feed == npos ? text.size() : line_feed + 1;
    std::string_view line = text.substr(pos, end - pos);
    pos = end;
    if (after_secret && is_blank(line.front())) continue;
    LineSecret split = find_line_secret(line);
    write_prefix(split.prefix, out);
    if (split.secret) {
      if (split.header) out.push_back(' ');
      out.append(kRedacted);
      out.append(split.line_ending);
    }
    after_secret = split.secret;
  }
  return out;
}

void append_ipv4(const std::array<uint8_t, 4>& octets, std::string& out) {
  for (size_t i = 0; i < 4; ++i) {
    if (i > 0) out.push_back('.');
    util::append_decimal(out, uint64_t{octets[i]});
  }
}

// Where a URI token of free text ends: at a White_Space character or one of
// " ' ) , < >, or at the end of the text.
size_t uri_token_end(std::string_view text, size_t from) {
  size_t pos = from;
  while (pos < text.size()) {
    char c = text[pos];
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      if (c == '"' || c == '\'' || c == ')' || c == ',' || c == '<' || c == '>') return pos;
      if (util::is_white_space(byte)) return pos;
      ++pos;
      continue;
    }
    size_t at = pos;
    auto decoded = util::decode_utf8(text, pos);
    if (!decoded) {
      pos = at + 1;
    } else if (util::is_white_space(*decoded)) {
      return at;
    }
  }
  return text.size();
}

// The first `wanted` at or after `from`, remembered so that a text with many
// schemes is scanned once.
class NextByte {
 public:
  explicit NextByte(char wanted) : wanted_(wanted) {}
  size_t find(std::string_view text, size_t from) {
    if (!valid_ || found_ < from || from < searched_from_) {
      searched_from_ = from;
      found_ = text.find(wanted_, from);
      valid_ = true;
    }
    return found_;
  }

 private:
  char wanted_;
  bool valid_ = false;
  size_t searched_from_ = 0;
  size_t found_ = npos;
};

// Step 3 of the pseudonymising form: URI user parts and telephone numbers in a
// prefix become pseudonyms; everything around them goes through the address rule.
void append_pseudonymised_prefix(std::string_view prefix, Redactor& redactor, std::string& out) {
  size_t resume = 0;
  size_t i = 0;
  size_t token_searched_from = 0;
  size_t token_end = npos;
  NextByte next_at('@');
  NextByte next_semicolon(';');
  while (i < prefix.size()) {
    char c = prefix[i];
    bool sip_like = c == 's' || c == 'S';
    bool tel_like = c == 't' || c == 'T';
    if ((!sip_like && !tel_like) || (i > 0 && is_alnum(prefix[i - 1]))) {
      ++i;
      continue;
    }
    std::string_view here = prefix.substr(i);
    size_t scheme = 0;
    if (tel_like && starts_with_ignore_case(here, "tel:")) {
      scheme = 4;
    } else if (sip_like && starts_with_ignore_case(here, "sips:")) {
      scheme = 5;
    } else if (sip_like && starts_with_ignore_case(here, "sip:")) {
      scheme = 4;
    }
    if (scheme == 0) {
      ++i;
      continue;
    }
    size_t token_start = i + scheme;
    if (token_end == npos || token_end < token_start || token_start < token_searched_from) {
      token_searched_from = token_start;
      token_end = uri_token_end(prefix, token_start);
    }
    size_t cut =
        tel_like ? std::min(next_semicolon.find(prefix, token_start), token_end) : next_at.find(prefix, token_start);
    if ((!tel_like && (cut == npos || cut >= token_end)) || cut == token_start) {
      i = token_start;
      continue;
    }
    append_redacted_addresses(prefix.substr(resume, token_start - resume), redactor, out);
    // The user part before its password (which is "REDACTED" by now) is the
    // name, as in a message's URIs.
    std::string_view user = prefix.substr(token_start, cut - token_start);
    const size_t colon = tel_like ? npos : user.find(':');
    if (colon != 0) out.append(redactor.redact_pseudonym_name(user.substr(0, colon)));
    if (colon != npos) out.append(user.substr(colon));
    resume = i = cut;
  }
  append_redacted_addresses(prefix.substr(resume), redactor, out);
}

std::string redact_crypto_keys(std::string_view content) {
  std::string out;
  out.reserve(content.size());
  size_t copied = 0;
  for (size_t at = find_ignore_case(content, "inline:"); at != npos;
       at = find_ignore_case(content, "inline:", copied)) {
    size_t key = at + 7;
    while (key < content.size() && is_ascii_space(content[key])) ++key;
    // The key ends at ASCII white space only, so that no byte of it is kept
    // after a character some reader takes for a space.
    size_t key_end = key;
    while (key_end < content.size() && content[key_end] != '|' && content[key_end] != ';' &&
           !is_ascii_space(content[key_end])) {
      ++key_end;
    }
    out.append(content.substr(copied, key - copied));
    out.append(kRedacted);
    copied = key_end;
  }
  out.append(content.substr(copied));
  return out;
}

}  // namespace

LineSecret find_line_secret(std::string_view line) {
  size_t header_start = authorization_position(line);
  if (secret_header_name(line)) header_start = std::min(header_start, line.find(':') + 1);
  size_t start = header_start;
  for (std::string_view marker : kSecretMarkers) {
    size_t at = find_ignore_case(line, marker);
    if (at != npos) start = std::min(start, at + marker.size());
  }
  std::string_view ending = line_ending_of(line);
  if (start == npos) return LineSecret{line, false, false, ending};
  const bool header = start == header_start;
  start = std::min(start, line.size() - ending.size());
  return LineSecret{line.substr(0, start), true, header, ending};
}

std::string redact_secrets(std::string_view text) {
  return redact_free_text(
      text, [](std::string_view prefix, std::string& out) { append_redacted_uri_passwords(prefix, out); });
}

std::string Redactor::redact(std::string_view text) {
  // URI passwords go before user parts are pseudonymised: a password may hold
  // , ' or ), which end the URI token the pseudonym rule reads.
  return redact_free_text(text, [this](std::string_view prefix, std::string& out) {
    append_pseudonymised_prefix(redact_uri_passwords(prefix), *this, out);
  });
}

void append_redacted_uri_passwords(std::string_view text, std::string& out) {
  auto is_stop = [](char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '"' || c == '<' || c == '>' || c == '@';
  };
  auto is_scheme_byte = [](char c) { return is_alnum(c) || c == '+' || c == '-' || c == '.'; };
  size_t copied = 0;
  size_t i = 0;
  size_t stop = 0;
  bool stop_known = false;
  while (i < text.size()) {
    // A scheme: a letter not inside a run of scheme bytes, then scheme bytes
    // and a colon; or "sip:" or "sips:" after a scheme byte that is not a
    // letter (as in "+sip:"), which that rule passes over: sip and sips count
    // after any byte, and their user part runs to the '@' even when "//"
    // follows the colon. Each byte is looked at once on the way.
    const bool letter = (text[i] >= 'a' && text[i] <= 'z') || (text[i] >= 'A' && text[i] <= 'Z');
    size_t after = 0;
    bool sip = false;
    if (letter && (i == 0 || !is_scheme_byte(text[i - 1]))) {
      size_t colon = i;
      while (colon < text.size() && is_scheme_byte(text[colon])) ++colon;
      if (colon >= text.size() || text[colon] != ':') {
        i = colon;
        continue;
      }
      after = colon + 1;
      const std::string_view scheme = text.substr(i, colon - i);
      sip = ends_with_ignore_case(scheme, "sip") || ends_with_ignore_case(scheme, "sips");
    } else if (starts_with_ignore_case(text.substr(i), "sip:")) {
      after = i + 4;
      sip = true;
    } else if (starts_with_ignore_case(text.substr(i), "sips:")) {
      after = i + 5;
      sip = true;
    } else {
      ++i;
      continue;
    }
    // An authority ("//user:password@host") ends at the first / ? or #; the
    // user part of sip:, sips: and the like at the '@'.
    const bool authority = !sip && text.substr(after).starts_with("//");
    if (authority) after += 2;
    // The first stop byte at or after `after`; stop bytes are fixed, so the
    // last answer still holds while it lies ahead.
    if (!stop_known || stop < after) {
      stop = after;
      while (stop < text.size() && !is_stop(text[stop])) ++stop;
      stop_known = true;
    }
    if (stop < text.size() && text[stop] == '@' && stop > after) {
      std::string_view userinfo = text.substr(after, stop - after);
      size_t password = userinfo.find(':');
      if (authority && userinfo.find_first_of("/?#") < password) password = npos;
      if (password != npos) {
        out.append(text.substr(copied, after + password + 1 - copied));
        out.append(kRedacted);
        out.push_back('@');
        copied = i = stop + 1;
        continue;
      }
    }
    i = after;
  }
  out.append(text.substr(copied));
}

std::string redact_uri_passwords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_redacted_uri_passwords(text, out);
  return out;
}

void append_redacted_addresses(std::string_view text, Redactor& redactor, std::string& out) {
  const size_t n = text.size();
  // The run of colons and hex digits the scan is inside: its end, its last
  // colon, and its end when an IPv4 tail of digits and dots follows it.
  size_t hex_end = 0;
  size_t hex_last_colon = npos;
  size_t hex_tail_end = 0;
  // The run of digits and dots the scan is inside, and its last dot.
  size_t digit_end = 0;
  size_t digit_last_dot = npos;
  size_t j = 0;
  while (j < n) {
    char c = text[j];
    if (static_cast<unsigned char>(c) >= 0x80) {
      append_utf8_or_replacement(text, j, out);
      continue;
    }
    if (c == ':' || is_hex(c)) {
      if (j >= hex_end) {
        hex_end = j;
        hex_last_colon = npos;
        while (hex_end < n && (text[hex_end] == ':' || is_hex(text[hex_end]))) {
          if (text[hex_end] == ':') hex_last_colon = hex_end;
          ++hex_end;
        }
        hex_tail_end = hex_end;
        if (hex_last_colon != npos && hex_end < n && text[hex_end] == '.') {
          while (hex_tail_end < n && (is_ascii_digit(text[hex_tail_end]) || text[hex_tail_end] == '.')) ++hex_tail_end;
        }
      }
      if (hex_last_colon != npos && hex_last_colon >= j) {
        // An IPv4 tail belongs to the address (::ffff:192.0.2.1) when the
        // whole parses; otherwise the run of colons and hex digits alone.
        for (size_t end : {hex_tail_end, hex_end}) {
          if (end - j > kMaxIpv6Text) continue;
          if (auto address = sip::parse_ipv6(text.substr(j, end - j))) {
            out.append(sip::ipv6_text(redactor.redact_pseudonym_ipv6(*address)));
            j = end;
            break;
          }
        }
        if (j >= hex_end) continue;
      }
    }
    if (is_ascii_digit(c)) {
      if (j >= digit_end) {
        digit_end = j;
        digit_last_dot = npos;
        while (digit_end < n && (is_ascii_digit(text[digit_end]) || text[digit_end] == '.')) {
          if (text[digit_end] == '.') digit_last_dot = digit_end;
          ++digit_end;
        }
      }
      if (digit_last_dot != npos && digit_last_dot >= j && digit_end - j <= kMaxIpv4Text) {
        if (auto address = sip::parse_ipv4(text.substr(j, digit_end - j))) {
          append_ipv4(redactor.redact_pseudonym_ipv4(*address), out);
          j = digit_end;
          continue;
        }
      }
    }
    out.push_back(c);
    ++j;
  }
}

std::string redact_addresses(std::string_view text, Redactor& redactor) {
  std::string out;
  out.reserve(text.size());
  append_redacted_addresses(text, redactor, out);
  return out;
}

std::optional<std::string> redact_sdp_line(std::string_view line) {
  size_t lead = 0;
  while (lead < line.size() && is_blank(line[lead])) ++lead;
  size_t end = line.size();
  while (end > lead && (line[end - 1] == '\r' || line[end - 1] == '\n')) --end;
  std::string_view content = line.substr(lead, end - lead);
  if (content.empty()) return std::nullopt;

  std::string written;
  if (starts_with_ignore_case(content, "a=crypto:")) {
    written = redact_crypto_keys(content);
  } else if (starts_with_ignore_case(content, "k=")) {
    std::string_view rest = content.substr(2);
    std::string_view trimmed = rest;
    while (!trimmed.empty() && is_blank(trimmed.front())) trimmed.remove_prefix(1);
    while (!trimmed.empty() && is_blank(trimmed.back())) trimmed.remove_suffix(1);
    size_t colon = rest.find(':');
    if (util::equals_ignore_case(trimmed, "prompt")) {
      written = content;
    } else if (colon != npos) {
      written = "k=";
      written.append(rest.substr(0, colon));
      written.append(":REDACTED");
    } else {
      written = "k=REDACTED";
    }
  } else if (starts_with_ignore_case(content, "a=key-mgmt:")) {
    std::string_view rest = content.substr(11);
    while (!rest.empty() && white_space_length(rest, 0) > 0) rest.remove_prefix(white_space_length(rest, 0));
    size_t token_end = 0;
    while (token_end < rest.size() && white_space_length(rest, token_end) == 0) ++token_end;
    written = "a=key-mgmt:";
    written.append(rest.substr(0, token_end));
    written.append(" REDACTED");
  } else if (starts_with_ignore_case(content, "a=ice-pwd:")) {
    written = "a=ice-pwd:REDACTED";
  } else {
    return std::nullopt;
  }
  std::string out;
  out.reserve(line.size() + 8);
  out.append(line.substr(0, lead));
  out.append(written);
  out.append(line.substr(end));
  return out;
}

bool is_secret_header_name(std::string_view name) {
  if (!util::is_token(name)) return false;
  for (std::string_view word : kSecretNameWords) {
    if (find_ignore_case(name, word) != npos) return true;
  }
  return false;
}

std::optional<std::string_view> secret_header_name(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == npos || colon == 0) return std::nullopt;
  std::string_view name = line.substr(0, colon);
  std::string squeezed;
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x21 && c != 0x7F) squeezed.push_back(c);
  }
  if (!is_secret_header_name(squeezed)) return std::nullopt;
  while (!name.empty() && is_ascii_space(name.front())) name.remove_prefix(1);
  while (!name.empty() && is_ascii_space(name.back())) name.remove_suffix(1);
  return name;
}

bool append_line_without_secrets(std::string_view content, std::string_view ending, std::string& out) {
  if (auto name = secret_header_name(content)) {
    out.append(*name);
    out.append(": REDACTED");
    out.append(ending);
    return true;
  }
  if (auto sdp = redact_sdp_line(content)) {
    // Key lines lose their keys whether or not the rest of the line is UTF-8:
    // a stray byte must not carry a key into the trace.
    out.append(*sdp);
    out.append(ending);
    return false;
  }
  LineSecret split = find_line_secret(content);
  append_redacted_uri_passwords(split.prefix, out);
  if (split.secret) {
    if (split.header) out.push_back(' ');
    out.append(kRedacted);
  }
  out.append(ending);
  return split.secret;
}

}  // namespace tavrin::diag
