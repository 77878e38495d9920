// The Identity header field grammar: the JWS, then parameters of which info,
// alg and ppt are kept; every parameter name may appear once.
#include "ua/stir/identity_header.hpp"

#include <vector>

#include "core/sip/lexical.hpp"
#include "ua/stir/uri_text.hpp"
#include "util/text.hpp"

namespace tavrin::stir {

namespace {

bool is_jws_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

VerificationError syntax() { return VerificationError::malformed(MalformedFault::Syntax); }

// A cursor over the parameters after the JWS.
class ParameterReader {
 public:
  explicit ParameterReader(std::string_view text) : text_(text) {}

  void skip_blanks() {
    while (pos_ < text_.size() && is_blank(text_[pos_])) ++pos_;
  }
  bool at_end() const { return pos_ >= text_.size(); }
  bool take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  std::string_view token() {
    size_t start = pos_;
    while (pos_ < text_.size() && util::is_token_char(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
  }
  // The bytes up to the next '>', which is consumed; nothing without one.
  std::optional<std::string_view> up_to_closing_bracket() {
    size_t end = text_.find('>', pos_);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view value = text_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return value;
  }
  // A quoted string (the opening quotation mark under the cursor) or a token.
  std::optional<std::string> value() {
    if (!take('"')) {
      std::string_view t = token();
      if (t.empty()) return std::nullopt;
      return std::string(t);
    }
    std::string out;
    while (pos_ < text_.size()) {
      auto c = static_cast<unsigned char>(text_[pos_++]);
      if (c == '"') return out;
      if (c == '\\') {
        if (pos_ >= text_.size()) return std::nullopt;
        c = static_cast<unsigned char>(text_[pos_++]);
      }
      if ((c < 0x20 && c != '\t') || c == 0x7F) return std::nullopt;
      out += static_cast<char>(c);
    }
    return std::nullopt;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

std::expected<Jws, VerificationError> split_jws(std::string_view jws) {
  size_t first = jws.find('.');
  if (first == std::string_view::npos) return std::unexpected(syntax());
  size_t second = jws.find('.', first + 1);
  if (second == std::string_view::npos || jws.find('.', second + 1) != std::string_view::npos) {
    return std::unexpected(syntax());
  }
  Jws out{std::string(jws.substr(0, first)), std::string(jws.substr(first + 1, second - first - 1)),
          std::string(jws.substr(second + 1))};
  if (out.signature.empty() || out.header.empty() != out.claims.empty()) return std::unexpected(syntax());
  return out;
}

// A parameter value as it reads back: a token as it is, anything else (a
// value read from a quoted string) quoted again.
void append_value(std::string& out, std::string_view value) {
  if (util::is_token(value)) {
    out += value;
  } else {
    sip::append_quoted(out, value);
  }
}

}  // namespace

std::expected<IdentityHeader, VerificationError> IdentityHeader::parse(std::string_view value) {
  if (value.size() > kIdentityMaxBytes) return std::unexpected(VerificationError::malformed(MalformedFault::TooLong));
  while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_blank(value.back())) value.remove_suffix(1);
  size_t jws_end = 0;
  while (jws_end < value.size() && !is_blank(value[jws_end]) && value[jws_end] != ';') {
    if (!is_jws_char(value[jws_end])) return std::unexpected(syntax());
    ++jws_end;
  }
  auto jws = split_jws(value.substr(0, jws_end));
  if (!jws) return std::unexpected(jws.error());

  IdentityHeader out;
  out.jws = *std::move(jws);
  std::optional<std::string> info;
  std::vector<std::string> seen;
  ParameterReader reader(value.substr(jws_end));
  while (true) {
    reader.skip_blanks();
    if (reader.at_end()) break;
    if (!reader.take(';')) return std::unexpected(syntax());
    reader.skip_blanks();
    std::string name = util::to_ascii_lower(reader.token());
    if (name.empty()) return std::unexpected(syntax());
    for (const std::string& earlier : seen) {
      if (earlier == name) return std::unexpected(VerificationError::malformed(MalformedFault::DuplicateParameter));
    }
    seen.push_back(name);
    reader.skip_blanks();
    bool has_value = reader.take('=');
    if (has_value) reader.skip_blanks();
    if (name == "info") {
      if (!has_value) continue;
      std::optional<std::string_view> uri;
      if (reader.take('<')) uri = reader.up_to_closing_bracket();
      if (!uri) return std::unexpected(VerificationError::bad_info(InfoFault::NotAbsolute));
      info = std::string(*uri);
      continue;
    }
    std::optional<std::string> parameter_value;
    if (has_value) {
      parameter_value = reader.value();
      if (!parameter_value) return std::unexpected(syntax());
    }
    if (name == "alg" || name == "ppt") {
      if (!parameter_value) return std::unexpected(syntax());
      (name == "alg" ? out.alg : out.ppt) = std::move(parameter_value);
    }
  }
  if (!info) return std::unexpected(VerificationError::bad_info(InfoFault::NoInfo));
  if (!is_absolute_uri(*info)) return std::unexpected(VerificationError::bad_info(InfoFault::NotAbsolute));
  out.info = *std::move(info);
  return out;
}

void IdentityHeader::write(std::string& out) const {
  if (!jws.is_compact()) {
    out += jws.header;
    out += '.';
    out += jws.claims;
  } else {
    out += '.';
  }
  out += '.';
  out += jws.signature;
  out += ";info=<";
  out += info;
  out += '>';
  if (alg) {
    out += ";alg=";
    append_value(out, *alg);
  }
  if (ppt) {
    out += ";ppt=";
    append_value(out, *ppt);
  }
}

std::expected<std::string, StirError> sign_identity(const StirKey& key, const PassportClaims& claims) {
  std::expected<Jws, StirError> jws = sign_passport(key, claims);
  if (!jws) return std::unexpected(jws.error());
  IdentityHeader header;
  header.jws = *std::move(jws);
  header.info = key.certificate_url();
  header.alg = "ES256";
  if (claims.attest) header.ppt = "shaken";
  std::string out;
  header.write(out);
  if (out.size() > kIdentityMaxBytes) return std::unexpected(StirError::header_too_long());
  return out;
}

}  // namespace tavrin::stir
