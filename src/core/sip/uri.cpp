// SipUri parsing, views, iterators, Request-URI form and text forms.
#include "core/sip/uri.hpp"

#include <cstring>

#include "util/byte_scan.hpp"
#include "util/text.hpp"

namespace tavrin::sip {
namespace {

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

bool is_unescaped_forbidden(char c) {
  auto byte = static_cast<unsigned char>(c);
  return byte <= 32 || byte == 127 || c == '"' || c == '<' || c == '>';
}

// Takes the text up to the next separator off the front of `remaining`; sets
// `done` when there is no further separator.
std::string_view cut_piece(std::string_view& remaining, char separator, bool& done) {
  size_t at = remaining.find(separator);
  std::string_view piece = remaining.substr(0, at);
  if (at == std::string_view::npos) {
    done = true;
    remaining = {};
  } else {
    remaining.remove_prefix(at + 1);
  }
  return piece;
}

void append_host(std::string& out, const HostView& host) { out += host.text(); }

}  // namespace

UriScheme::Kind UriScheme::kind_of_text(std::string_view text) {
  if (util::equals_ignore_case(text, "sip")) return Sip;
  if (util::equals_ignore_case(text, "sips")) return Sips;
  if (util::equals_ignore_case(text, "tel")) return Tel;
  return Other;
}

std::string_view UriScheme::text() const {
  switch (kind_) {
    case Sip: return "sip";
    case Sips: return "sips";
    case Tel: return "tel";
    case Other: return other_;
  }
  return other_;
}

bool operator==(const UriScheme& a, const UriScheme& b) {
  return a.kind_ == b.kind_ && (a.kind_ != UriScheme::Other || util::equals_ignore_case(a.other_, b.other_));
}

std::optional<UriParam> UriParams::next() {
  if (done_) return std::nullopt;
  std::string_view piece = cut_piece(remaining_, ';', done_);
  size_t equals = piece.find('=');
  if (equals == std::string_view::npos) return UriParam{piece, std::nullopt};
  return UriParam{piece.substr(0, equals), piece.substr(equals + 1)};
}

std::optional<UriHeader> UriHeaders::next() {
  if (done_) return std::nullopt;
  std::string_view piece = cut_piece(remaining_, '&', done_);
  size_t equals = piece.find('=');
  if (equals == std::string_view::npos) return UriHeader{piece, {}};
  return UriHeader{piece.substr(0, equals), piece.substr(equals + 1)};
}

namespace {

// Where the separators of a URI stand, found in one pass over its text.
struct UriSeparators {
  bool forbidden = false;        // a byte a URI may not hold unescaped (then nothing else is read)
  bool non_ascii = false;        // a byte from 0x80 before any forbidden one
  size_t scheme_colon = npos;    // the first ":"
  size_t at = npos;              // the first "@" after it
  size_t password_colon = npos;  // the first ":" between the two
  // Of the host part (after the "@", or after the scheme's colon without one):
  size_t question = npos;        // its first "?"
  size_t semicolon = npos;       // its first ";" before that
  size_t port_colon = npos;      // its last ":" before both

  static constexpr size_t npos = std::string_view::npos;

  void mark(char c, size_t i) {
    if (scheme_colon == npos) {
      // Bytes before the scheme's colon only have to be scheme bytes,
      // checked afterwards.
      if (c == ':') scheme_colon = i;
      return;
    }
    switch (c) {
      case ':':
        if (at == npos && password_colon == npos) password_colon = i;
        if (question == npos && semicolon == npos) port_colon = i;
        break;
      case '@':
        if (at != npos) break;
        // The host part starts again after the first at sign.
        at = i;
        question = semicolon = port_colon = npos;
        break;
      case '?':
        if (question == npos) question = i;
        break;
      case ';':
        if (question == npos && semicolon == npos) semicolon = i;
        break;
      default: break;
    }
  }

  static UriSeparators find(std::string_view text) {
    UriSeparators found;
    const auto lanes = [](__m128i block) {
      // A signed compare marks the bytes of 32 or below and those from 0x80
      // (negative) at once.
      const __m128i low_or_high = _mm_cmplt_epi8(block, _mm_set1_epi8(33));
      // ":" ";" "<" "=" ">" "?" "@" are the bytes 0x3A to 0x40 ("=" is
      // passed over below).
      const __m128i separator = util::lanes_in_range(block, ':', 7);
      return _mm_or_si128(_mm_or_si128(low_or_high, separator), util::lanes_equal_to_any(block, '\x7f', '"'));
    };
    util::for_each_marked_block(text, lanes, [&](unsigned mask, size_t base) {
      for (; mask != 0; mask &= mask - 1) {
        const size_t i = base + static_cast<size_t>(__builtin_ctz(mask));
        if (static_cast<unsigned char>(text[i]) >= 0x80) {
          found.non_ascii = true;
          continue;
        }
        if (is_unescaped_forbidden(text[i])) {
          found.forbidden = true;
          return false;
        }
        found.mark(text[i], i);
      }
      return true;
    });
    return found;
  }
};

}  // namespace

namespace {

// read_uri_view with the separators already found.
std::expected<void, UriError> read_uri_parts(std::string_view text, const UriSeparators& found, SipUriView& view) {
  if (found.forbidden) return std::unexpected(UriError::UnescapedByte);
  const size_t colon = found.scheme_colon;
  if (colon == std::string_view::npos || colon == 0) return std::unexpected(UriError::MalformedScheme);
  for (size_t i = 0; i < colon; ++i) {
    if (!is_scheme_char(text[i])) return std::unexpected(UriError::MalformedScheme);
  }
  view.scheme = UriScheme::from_text(text.substr(0, colon));
  if (view.scheme.kind() != UriScheme::Sip && view.scheme.kind() != UriScheme::Sips) {
    view.rest = text.substr(colon + 1);
    return {};
  }
  SipUriParts& parts = view.sip.emplace();
  parts.sips = view.scheme.kind() == UriScheme::Sips;
  size_t host_start = colon + 1;
  if (found.at != std::string_view::npos) {
    if (found.password_colon == std::string_view::npos) {
      parts.user = text.substr(colon + 1, found.at - colon - 1);
    } else {
      parts.user = text.substr(colon + 1, found.password_colon - colon - 1);
      parts.password = text.substr(found.password_colon + 1, found.at - found.password_colon - 1);
    }
    host_start = found.at + 1;
  }
  size_t host_end = text.size();
  if (found.question != std::string_view::npos) {
    parts.headers = text.substr(found.question + 1);
    host_end = found.question;
  } else {
    parts.headers = text.substr(text.size());
  }
  if (found.semicolon != std::string_view::npos) {
    parts.params = text.substr(found.semicolon + 1, host_end - found.semicolon - 1);
    host_end = found.semicolon;
  } else {
    parts.params = text.substr(host_end, 0);
  }
  // No whitespace can stand here, so parse_host's trim has nothing to do.
  std::string_view host_text = text.substr(host_start, host_end - host_start);
  if (host_text.empty()) return std::unexpected(UriError::NoHost);
  if (host_text.front() == '[') return read_ipv6_reference(host_text, parts.host, parts.port);
  const size_t port_colon =
      found.port_colon == std::string_view::npos ? std::string_view::npos : found.port_colon - host_start;
  return read_host_name_port(host_text, port_colon, parts.host, parts.port);
}

}  // namespace

std::expected<void, UriError> read_uri_view(std::string_view text, SipUriView& view) {
  return read_uri_parts(text, UriSeparators::find(text), view);
}

std::expected<void, UriError> read_uri_span(std::string_view bytes, SipUriView& view) {
  // The separator pass notes any byte from 0x80 up to where it stopped: only
  // then, or when it stopped early, can the text fail the UTF-8 check.
  const UriSeparators found = UriSeparators::find(bytes);
  if ((found.non_ascii || found.forbidden) && !util::is_utf8(bytes)) return std::unexpected(UriError::NotUtf8);
  return read_uri_parts(bytes, found, view);
}

std::expected<SipUriView, UriError> parse_uri_view(std::string_view text) {
  // Filled in place: the view is large enough for its copies to show.
  std::expected<SipUriView, UriError> result(std::in_place);
  if (auto read = read_uri_view(text, *result); !read) result = std::unexpected(read.error());
  return result;
}

std::expected<SipUriView, UriError> parse_uri_span(std::string_view bytes) {
  std::expected<SipUriView, UriError> result(std::in_place);
  if (auto read = read_uri_span(bytes, *result); !read) result = std::unexpected(read.error());
  return result;
}

std::expected<SipUri, UriError> SipUri::parse(std::string_view text) {
  if (static_cast<uint64_t>(text.size()) > UINT32_MAX) return std::unexpected(UriError::TooLong);
  auto view = parse_uri_view(text);
  if (!view) return std::unexpected(view.error());
  return from_reading(text, *view);
}

std::expected<SipUri, UriError> SipUri::from_reading(std::string_view text, const SipUriView& reading) {
  if (static_cast<uint64_t>(text.size()) > UINT32_MAX) return std::unexpected(UriError::TooLong);
  // The parts are kept as offsets, which are the same in the URI's own copy.
  SipUri uri;
  uri.keep_text(text);
  uri.scheme_ = Span{0, saturate_offset(text.find(':'))};
  if (!reading.sip) {
    uri.rest_ = span_of(text, reading.rest);
    return uri;
  }
  const SipUriParts& parts = *reading.sip;
  uri.is_sip_form_ = true;
  uri.sips_ = parts.sips;
  if (parts.user) uri.user_ = span_of(text, *parts.user);
  if (parts.password) uri.password_ = span_of(text, *parts.password);
  uri.headers_ = span_of(text, parts.headers);
  uri.params_ = span_of(text, parts.params);
  uri.host_kind_ = parts.host.kind;
  uri.host_address_ = parts.host.address;
  if (parts.host.kind == HostKind::Name) uri.host_name_ = span_of(text, parts.host.name);
  uri.port_ = parts.port;
  return uri;
}

void SipUri::keep_text(std::string_view text) {
  std::shared_ptr<char[]> copy = std::make_shared_for_overwrite<char[]>(text.size());
  if (!text.empty()) std::memcpy(copy.get(), text.data(), text.size());
  text_ = std::move(copy);
  text_size_ = saturate_offset(text.size());
}

std::expected<SipUri, UriError> SipUri::parse_target(std::string_view bytes) {
  if (!util::is_utf8(bytes)) return std::unexpected(UriError::NotUtf8);
  return parse(bytes);
}

std::expected<SipUri, UriError> SipUri::parse_utf8(std::span<const uint8_t> bytes) {
  if (!util::is_utf8(bytes)) return std::unexpected(UriError::NotUtf8);
  return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

SipUri SipUri::from_text(std::string text) {
  if (auto parsed = parse(text)) return std::move(*parsed);
  SipUri uri;
  uri.keep_text(text);
  uri.rest_ = Span{0, saturate_offset(text.size())};
  return uri;
}

UriScheme SipUri::scheme() const {
  if (is_sip_form_) return sips_ ? UriScheme::Sips : UriScheme::Sip;
  return UriScheme::from_text(at(scheme_));
}

std::optional<SipUriParts> SipUri::parts() const {
  if (!is_sip_form_) return std::nullopt;
  SipUriParts parts;
  parts.sips = sips_;
  if (user_) parts.user = at(*user_);
  if (password_) parts.password = at(*password_);
  parts.host.kind = host_kind_;
  parts.host.address = host_address_;
  if (host_kind_ == HostKind::Name) parts.host.name = at(host_name_);
  parts.port = port_;
  parts.params = at(params_);
  parts.headers = at(headers_);
  return parts;
}

SipUriView SipUri::view() const {
  SipUriView view;
  view.scheme = scheme();
  view.sip = parts();
  if (!is_sip_form_) view.rest = at(rest_);
  return view;
}

std::string_view SipUri::param_text() const { return is_sip_form_ ? at(params_) : std::string_view{}; }
std::string_view SipUri::header_text() const { return is_sip_form_ ? at(headers_) : std::string_view{}; }

bool SipUri::has_param(std::string_view name) const {
  UriParams params(param_text());
  while (auto param = params.next()) {
    if (util::equals_ignore_case(param->name, name)) return true;
  }
  return false;
}

std::optional<std::string_view> SipUri::maddr() const {
  UriParams params(param_text());
  while (auto param = params.next()) {
    if (util::equals_ignore_case(param->name, "maddr")) return param->value.value_or(std::string_view{});
  }
  return std::nullopt;
}

SipUri SipUri::request_target() const {
  if (!is_sip_form_ || (header_text().empty() && !has_param("method"))) return *this;
  std::string out(sips_ ? "sips:" : "sip:");
  if (user_) {
    out += at(*user_);
    if (password_) {
      out.push_back(':');
      out += at(*password_);
    }
    out.push_back('@');
  }
  append_host(out, parts()->host);
  if (port_) {
    out.push_back(':');
    util::append_decimal(out, uint64_t{*port_});
  }
  UriParams params(param_text());
  while (auto param = params.next()) {
    if (util::equals_ignore_case(param->name, "method")) continue;
    out.push_back(';');
    out += param->name;
    if (param->value) {
      out.push_back('=');
      out += *param->value;
    }
  }
  return from_text(std::move(out));
}

std::string SipUri::debug_text() const {
  std::string out = "Uri(\"";
  for (char c : text()) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out += "\")";
  return out;
}

std::string SipUriView::text() const {
  std::string out(scheme.text());
  out.push_back(':');
  if (!sip) {
    out += rest;
    return out;
  }
  if (sip->user) {
    out += *sip->user;
    if (sip->password) {
      out.push_back(':');
      out += *sip->password;
    }
    out.push_back('@');
  }
  append_host(out, sip->host);
  if (sip->port) {
    out.push_back(':');
    util::append_decimal(out, uint64_t{*sip->port});
  }
  if (!sip->params.empty()) {
    out.push_back(';');
    out += sip->params;
  }
  if (!sip->headers.empty()) {
    out.push_back('?');
    out += sip->headers;
  }
  return out;
}

}  // namespace tavrin::sip
