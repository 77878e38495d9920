// Whole-message redaction, pseudonymising and secrets-only.
#include "diag/message_redaction.hpp"

#include <array>
#include <vector>

#include "core/sip/header_kind.hpp"
#include "core/sip/lexical.hpp"
#include "core/sip/name_addr.hpp"
#include "core/sip/parser.hpp"
#include "diag/line_redaction.hpp"
#include "diag/redactor.hpp"
#include "diag/text_scan.hpp"
#include "util/text.hpp"

namespace tavrin::diag {

namespace {

constexpr size_t npos = std::string_view::npos;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Header fields other than From and To whose value is an address.
constexpr std::array<std::string_view, 4> kIdentityFields{"Diversion", "Remote-Party-ID", "P-Asserted-Identity",
                                                          "P-Preferred-Identity"};

bool is_identity_field(const sip::HeaderKind& kind, std::string_view name) {
  if (kind == sip::HeaderKind::From || kind == sip::HeaderKind::To) return true;
  if (!kind.is_other()) return false;
  for (std::string_view field : kIdentityFields) {
    if (util::equals_ignore_case(name, field)) return true;
  }
  return false;
}

void append_ipv4_text(const std::array<uint8_t, 4>& address, std::string& out) {
  for (size_t i = 0; i < 4; ++i) {
    if (i > 0) out.push_back('.');
    util::append_decimal(out, uint64_t{address[i]});
  }
}

// A value, element or Request-URI that does not read: as written, less its
// URI passwords, with bad UTF-8 shown as U+FFFD like the rest of the message.
std::string kept_as_written(std::string_view text) { return utf8_lossy(redact_uri_passwords(text)); }

// An SDP origin line with its user name pseudonymised, or nothing when the
// line is not one or its user name is empty or "-".
std::optional<std::string> redact_origin_line(std::string_view line, Redactor& redactor) {
  size_t lead = 0;
  while (lead < line.size() && is_blank(line[lead])) ++lead;
  if (!starts_with_ignore_case(line.substr(lead), "o=")) return std::nullopt;
  size_t origin = line.find("o=");
  if (origin == npos) return std::nullopt;
  std::string_view ending = line_ending_of(line);
  std::string_view content = line.substr(0, line.size() - ending.size());
  size_t user_start = origin + 2;
  if (user_start > content.size()) return std::nullopt;
  size_t user_end = content.find(' ', user_start);
  if (user_end == npos) user_end = content.size();
  std::string_view user = content.substr(user_start, user_end - user_start);
  if (user.empty() || user == "-") return std::nullopt;
  std::string out(line.substr(0, user_start));
  out.append(redactor.redact_pseudonym_name(user));
  out.append(line.substr(user_end));
  return out;
}

// The next line of a text at `pos`: its content and its ending, a CR LF, a
// lone LF or a lone CR, so that a body with bare CR line ends is split the
// same way by both forms.
struct TextLine {
  std::string_view content;
  std::string_view ending;
};
TextLine next_line(std::string_view text, size_t& pos) {
  size_t end = pos;
  while (end < text.size() && text[end] != '\n' && text[end] != '\r') ++end;
  size_t next = end;
  if (end < text.size()) {
    bool crlf = text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n';
    next = end + (crlf ? 2 : 1);
  }
  TextLine line{text.substr(pos, end - pos), text.substr(end, next - end)};
  pos = next;
  return line;
}

// The body as lines: credentials and keys removed, origin user names
// pseudonymised, URI passwords removed, then every address substituted.
std::string redact_body(std::string_view raw, Redactor& redactor) {
  std::string text = utf8_lossy(raw);
  std::string written;
  written.reserve(text.size());
  bool after_secret = false;
  size_t pos = 0;
  while (pos < text.size()) {
    TextLine line = next_line(text, pos);
    // The folded lines of a credential in a body part's header go with it.
    if (after_secret && !line.content.empty() && is_blank(line.content.front())) continue;
    after_secret = false;
    if (auto origin = redact_origin_line(line.content, redactor)) {
      written.append(*origin);
      written.append(line.ending);
    } else {
      after_secret = append_line_without_secrets(line.content, line.ending, written);
    }
  }
  return redact_addresses(written, redactor);
}

// The elements of an address field joined with ", ", each redacted as an
// address. URI passwords go first, over the whole value: a password holding a
// comma would otherwise be cut in two by the element split and half of it
// kept in an element that no longer reads.
void append_address_elements(std::string_view value, Redactor& redactor, std::string& out) {
  std::string without_passwords = redact_uri_passwords(value);
  sip::CommaSplitter elements(without_passwords);
  bool first = true;
  while (auto element = elements.split_next()) {
    if (!first) out.append(", ");
    first = false;
    out.append(redact_name_addr(*element, redactor));
  }
}

// Any other value: a marked secret in it (a Bearer token, an inline key) is
// cut off, URI passwords removed, addresses substituted.
void append_other_value(std::string_view value, Redactor& redactor, std::string& out) {
  LineSecret split = find_line_secret(value);
  append_redacted_uri_passwords(redact_addresses(split.prefix, redactor), out);
  if (split.secret) out.append("REDACTED");
}

}  // namespace

std::string redact_uri(const sip::SipUriView& uri, Redactor& redactor) {
  std::string out;
  if (uri.sip) {
    const sip::SipUriParts& parts = *uri.sip;
    out.append(parts.sips ? "sips:" : "sip:");
    if (parts.user) {
      out.append(redactor.redact_pseudonym_name(*parts.user));
      out.push_back('@');
    }
    switch (parts.host.kind) {
      case sip::HostKind::Name: out.append(parts.host.name); break;
      case sip::HostKind::Ipv4: {
        std::array<uint8_t, 4> octets{parts.host.address[0], parts.host.address[1], parts.host.address[2],
                                      parts.host.address[3]};
        append_ipv4_text(redactor.redact_pseudonym_ipv4(octets), out);
        break;
      }
      case sip::HostKind::Ipv6:
        out.push_back('[');
        out.append(sip::ipv6_text(redactor.redact_pseudonym_ipv6(parts.host.address)));
        out.push_back(']');
        break;
    }
    if (parts.port) {
      out.push_back(':');
      util::append_decimal(out, uint64_t{*parts.port});
    }
    if (!parts.params.empty()) {
      out.push_back(';');
      append_redacted_addresses(parts.params, redactor, out);
    }
    if (!parts.headers.empty()) {
      out.push_back('?');
      append_redacted_addresses(parts.headers, redactor, out);
    }
    return out;
  }
  if (uri.scheme.kind() == sip::UriScheme::Tel) {
    out.append("tel:");
    size_t semicolon = uri.rest.find(';');
    std::string_view number = uri.rest.substr(0, semicolon);
    out.append(redactor.redact_pseudonym_name(number));
    if (semicolon != npos) out.append(uri.rest.substr(semicolon));
    return out;
  }
  out.append(uri.scheme.text());
  out.push_back(':');
  out.append(uri.rest);
  return out;
}

std::string redact_name_addr(std::string_view element, Redactor& redactor) {
  auto reading = sip::parse_name_addr(element);
  if (!reading) return kept_as_written(element);
  std::string out;
  if (reading->display) {
    sip::MaybeOwned unfolded = sip::unfold(*reading->display);
    sip::MaybeOwned display = sip::unquote(unfolded.view());
    out.append(redactor.redact_pseudonym_name(display.view()));
    out.push_back(' ');
  }
  if (reading->bracketed) out.push_back('<');
  out.append(redact_uri(reading->uri, redactor));
  if (reading->bracketed) out.push_back('>');
  std::string_view params = reading->params();
  while (auto param = sip::next_param(params)) {
    out.push_back(';');
    append_utf8_lossy(param->name, out);
    if (param->value) {
      out.push_back('=');
      append_redacted_addresses(*param->value, redactor, out);
    }
  }
  return out;
}

std::optional<std::string> redact_route_entry(sip::CommaSplitter& elements, Redactor& redactor) {
  auto element = elements.split_next();
  if (!element) return std::nullopt;
  if (!sip::parse_route_entry(*element)) return kept_as_written(*element);
  return redact_name_addr(*element, redactor);
}

std::optional<std::string> redact_sip_message(std::string_view bytes, Redactor& redactor) {
  std::vector<sip::HeaderField> fields;
  auto layout = sip::parse_message(bytes, sip::ParseLimits::defaults(), sip::LineEndings::Lenient, fields);
  if (!layout) return std::nullopt;

  std::string body = redact_body(sip::slice(bytes, layout->body), redactor);
  std::string out;
  out.reserve(bytes.size() + 256);

  const sip::MessageKind& kind = layout->kind;
  if (kind.is_request()) {
    out.append(sip::slice(bytes, kind.method));
    out.push_back(' ');
    std::string_view target = sip::slice(bytes, kind.request_uri);
    std::optional<sip::SipUri> uri;
    if (util::is_utf8(target)) {
      if (auto parsed = sip::SipUri::parse(target)) uri = std::move(*parsed);
    }
    if (uri) {
      out.append(redact_uri(uri->view(), redactor));
    } else {
      out.append(kept_as_written(target));
    }
    out.append(" SIP/2.0\r\n");
  } else {
    out.append("SIP/2.0 ");
    util::append_decimal(out, uint64_t{kind.status.value});
    out.push_back(' ');
    append_utf8_lossy(sip::slice(bytes, kind.reason), out);
    out.append("\r\n");
  }

  for (const sip::HeaderField& field : fields) {
    std::string_view name = sip::slice(bytes, field.name());
    std::optional<sip::HeaderKind> field_kind = sip::header_kind_from_name(name);
    if (!field_kind) continue;
    std::string_view value = sip::slice(bytes, field.value());
    out.append(name);
    out.append(": ");
    if (is_secret_header_name(name)) {
      out.append("REDACTED");
      out.append("\r\n");
      continue;
    }
    switch (field_kind->known()) {
      case sip::HeaderKind::Authorization:
      case sip::HeaderKind::ProxyAuthorization: out.append("REDACTED"); break;
      case sip::HeaderKind::Contact:
        if (sip::trim(value) == "*") {
          out.push_back('*');
        } else {
          append_address_elements(value, redactor, out);
        }
        break;
      case sip::HeaderKind::Route:
      case sip::HeaderKind::RecordRoute: {
        std::string without_passwords = redact_uri_passwords(value);
        sip::CommaSplitter elements(without_passwords);
        bool first = true;
        while (auto entry = redact_route_entry(elements, redactor)) {
          if (!first) out.append(", ");
          first = false;
          out.append(*entry);
        }
        break;
      }
      case sip::HeaderKind::ContentLength: util::append_decimal(out, uint64_t{body.size()}); break;
      default:
        if (is_identity_field(*field_kind, name)) {
          append_address_elements(value, redactor, out);
        } else {
          append_other_value(value, redactor, out);
        }
        break;
    }
    out.append("\r\n");
  }
  out.append("\r\n");
  out.append(body);
  return out;
}

std::string redact_message_secrets(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  bool after_secret = false;
  size_t pos = 0;
  while (pos < bytes.size()) {
    TextLine line = next_line(bytes, pos);
    if (after_secret && !line.content.empty() && is_blank(line.content.front())) continue;
    after_secret = append_line_without_secrets(line.content, line.ending, out);
  }
  return out;
}

}  // namespace tavrin::diag
