// PEM and concatenated-DER certificate readers and the PEM key-block reader.
#include "ua/stir/pem.hpp"

#include <string>
#include <string_view>

#include "ua/stir/der.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace tavrin::stir {

namespace {

constexpr std::string_view kBeginPrefix = "-----BEGIN ";
constexpr std::string_view kEndPrefix = "-----END ";
constexpr std::string_view kDashes = "-----";
constexpr std::string_view kCertificateLabel = "CERTIFICATE-----";

bool is_pem_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Walks the lines of a text: cut at each line feed, a carriage return just
// before it dropped, a last line without a line feed included, each trimmed of
// Unicode white space at both ends.
class PemLines {
 public:
  explicit PemLines(std::string_view text) : text_(text) {}

  std::optional<std::string_view> next() {
    if (pos_ > text_.size()) return std::nullopt;
    size_t end = text_.find('\n', pos_);
    std::string_view line;
    if (end == std::string_view::npos) {
      line = text_.substr(pos_);
      pos_ = text_.size() + 1;
    } else {
      line = text_.substr(pos_, end - pos_);
      if (line.ends_with('\r')) line.remove_suffix(1);
      pos_ = end + 1;
    }
    return util::trim_white_space(line);
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// Appends the characters of a body line, leaving out the ASCII white space.
template <class Body>
void append_body_line(Body& body, std::string_view line) {
  for (char c : line) {
    if (!is_pem_space(c)) body.append(std::string_view(&c, 1));
  }
}

// UTF-8 text with a line that starts "-----BEGIN " (after white space).
bool holds_pem_begin_line(std::string_view text) {
  if (text.find(kBeginPrefix) == std::string_view::npos || !util::is_utf8(text)) return false;
  PemLines lines(text);
  while (auto line = lines.next()) {
    if (line->starts_with(kBeginPrefix)) return true;
  }
  return false;
}

std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::expected<std::vector<std::vector<uint8_t>>, InfoFault> read_der_certificates(std::span<const uint8_t> bytes,
                                                                                   size_t max_certificates) {
  std::vector<std::vector<uint8_t>> certificates;
  while (!bytes.empty()) {
    auto element = der_expect(bytes, der_tag::kSequence);
    if (!element) return std::unexpected(InfoFault::UnreadableCertificate);
    if (certificates.size() >= max_certificates) return std::unexpected(InfoFault::TooManyCertificates);
    certificates.emplace_back(element->whole.begin(), element->whole.end());
    bytes = element->rest;
  }
  if (certificates.empty()) return std::unexpected(InfoFault::NoCertificate);
  return certificates;
}

std::expected<std::vector<std::vector<uint8_t>>, InfoFault> read_pem_blocks(std::string_view text,
                                                                             size_t max_certificates) {
  if (!util::is_utf8(text)) return std::unexpected(InfoFault::UnreadableCertificate);
  std::vector<std::vector<uint8_t>> certificates;
  PemLines lines(text);
  bool in_block = false;
  size_t opening_length = 0;
  std::string_view label;
  // A file may hold a private key beside its certificates: its body text is
  // wiped like every other buffer that may hold key material.
  util::SecretBuffer body;
  while (auto line = lines.next()) {
    if (!in_block) {
      if (line->size() > 10 && line->starts_with(kBeginPrefix)) {
        in_block = true;
        opening_length = line->size();
        label = line->substr(kBeginPrefix.size());
        body.clear();
      }
      continue;
    }
    if (line->size() > 8 && line->starts_with(kEndPrefix)) {
      if (line->size() + 2 != opening_length || line->substr(kEndPrefix.size()) != label) {
        return std::unexpected(InfoFault::UnreadableCertificate);
      }
      in_block = false;
      if (label != kCertificateLabel) continue;
      if (certificates.size() >= max_certificates) return std::unexpected(InfoFault::TooManyCertificates);
      auto der = util::base64_decode_padded(body.text());
      if (!der) return std::unexpected(InfoFault::UnreadableCertificate);
      certificates.emplace_back(der->view().begin(), der->view().end());
      continue;
    }
    append_body_line(body, *line);
    if (body.size() > kPemCertificateBodyMaxBytes) return std::unexpected(InfoFault::TooLarge);
  }
  if (in_block) return std::unexpected(InfoFault::UnreadableCertificate);
  if (certificates.empty()) return std::unexpected(InfoFault::NoCertificate);
  return certificates;
}

}  // namespace

std::expected<std::vector<std::vector<uint8_t>>, InfoFault> read_pem_certificates(std::span<const uint8_t> input,
                                                                                   size_t max_bytes,
                                                                                   size_t max_certificates) {
  if (input.size() > max_bytes) return std::unexpected(InfoFault::TooLarge);
  // Text that holds a PEM begin line is PEM, whatever it starts with: what
  // `openssl s_client -showcerts` prints starts " 0 s:CN = ...", and ASCII '0'
  // is the byte a DER SEQUENCE starts with.
  if (holds_pem_begin_line(as_text(input))) return read_pem_blocks(as_text(input), max_certificates);
  size_t start = 0;
  while (start < input.size() && is_pem_space(static_cast<char>(input[start]))) ++start;
  if (start < input.size() && input[start] == der_tag::kSequence) {
    return read_der_certificates(input.subspan(start), max_certificates);
  }
  return read_pem_blocks(as_text(input), max_certificates);
}

std::optional<util::SecretBuffer> read_pem_private_key(std::span<const uint8_t> input) {
  std::string_view text = as_text(input);
  if (!util::is_utf8(text)) return std::nullopt;
  PemLines lines(text);
  bool in_block = false;
  size_t opening_length = 0;
  std::string_view label;
  util::SecretBuffer body;
  while (auto line = lines.next()) {
    if (!in_block) {
      if (line->size() >= 16 && line->starts_with(kBeginPrefix) && line->ends_with(kDashes)) {
        in_block = true;
        opening_length = line->size();
        label = line->substr(kBeginPrefix.size(), line->size() - kBeginPrefix.size() - kDashes.size());
        body.clear();
      }
      continue;
    }
    if (line->empty()) continue;
    if (line->size() >= 14 && line->starts_with(kEndPrefix) && line->ends_with(kDashes)) {
      std::string_view closing_label =
          line->substr(kEndPrefix.size(), line->size() - kEndPrefix.size() - kDashes.size());
      if (line->size() + 2 != opening_length || closing_label != label) return std::nullopt;
      in_block = false;
      if (label == "PRIVATE KEY" || label == "EC PRIVATE KEY") return util::base64_decode_padded(body.text());
      body.clear();  // wipes the text of a block that is not a key
      continue;
    }
    append_body_line(body, *line);
  }
  return std::nullopt;
}

KeyRefusal pem_key_block_refusal(std::span<const uint8_t> input) {
  std::string_view text = as_text(input);
  if (!util::is_utf8(text)) return KeyRefusal::Unreadable;
  PemLines lines(text);
  while (auto line = lines.next()) {
    if (*line == "-----BEGIN ENCRYPTED PRIVATE KEY-----") return KeyRefusal::Encrypted;
    if (*line == "-----BEGIN RSA PRIVATE KEY-----") return KeyRefusal::Rsa;
  }
  return KeyRefusal::Unreadable;
}

}  // namespace tavrin::stir
