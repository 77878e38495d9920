// Fingerprint hashing, text form and reading; a=setup values.
#include "dtls/fingerprint.hpp"

#include <openssl/evp.h>

#include <array>
#include <stdexcept>

#include "crypto/sha1.hpp"
#include "crypto/sha256.hpp"
#include "util/text.hpp"

namespace tavrin::dtls {
namespace {

// Hashes a DER certificate with one of four algorithms, prints the result as an a=fingerprint
// value and reads such a value back. The printer and the reader take the hash names from the same
// function, so printed text reads back as an equal fingerprint when the digest has the size its
// algorithm asks for. The a=setup functions at the end pair up in the same way. No state is kept
// between calls.
constexpr std::array<FingerprintAlgorithm, 4> kAlgorithms = {FingerprintAlgorithm::Sha1, FingerprintAlgorithm::Sha256,
                                                             FingerprintAlgorithm::Sha384,
                                                             FingerprintAlgorithm::Sha512};

// Gives 0 to 15 for a hex digit in either case ('C' is 12) and -1 for any other character, which
// the attribute reader tests for.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::vector<uint8_t> libcrypto_digest(const EVP_MD* md, std::span<const uint8_t> data) {
  // Starts at the largest size libcrypto can write and is cut to the reported size afterwards, 48
  // bytes for SHA-384.
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned size = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr) != 1)
    throw std::runtime_error("EVP_Digest failed");
  out.resize(size);
  return out;
}

}  // namespace

std::string_view fingerprint_algorithm_name(FingerprintAlgorithm algorithm) {
  switch (algorithm) {
    case FingerprintAlgorithm::Sha1:
      return "sha-1";
    case FingerprintAlgorithm::Sha256:
      return "sha-256";
    case FingerprintAlgorithm::Sha384:
      return "sha-384";
    case FingerprintAlgorithm::Sha512:
      return "sha-512";
  }
  // Reached for a value outside the four enumerators; fingerprint_digest_size falls back to the
  // matching 32 bytes.
  return "sha-256";
}

size_t fingerprint_digest_size(FingerprintAlgorithm algorithm) {
  switch (algorithm) {
    case FingerprintAlgorithm::Sha1:
      return 20;
    case FingerprintAlgorithm::Sha256:
      return 32;
    case FingerprintAlgorithm::Sha384:
      return 48;
    case FingerprintAlgorithm::Sha512:
      return 64;
  }
  return 32;
}

std::string CertificateFingerprint::fmt() const {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out(fingerprint_algorithm_name(algorithm));
  // Each digest byte adds three characters, a separator and two digits: a SHA-256 text is 7 + 3 *
  // 32 = 103 long.
  out.reserve(out.size() + 3 * digest.size());
  for (size_t i = 0; i < digest.size(); ++i) {
    out += i == 0 ? ' ' : ':';
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 0x0F];
  }
  return out;
}

CertificateFingerprint dtls_fingerprint(FingerprintAlgorithm algorithm, std::span<const uint8_t> der) {
  CertificateFingerprint fingerprint{algorithm, {}};
  // A value outside the enumerators matches no case and leaves the digest empty.
  switch (algorithm) {
    case FingerprintAlgorithm::Sha1: {
      const auto digest = crypto::sha1(der);
      fingerprint.digest.assign(digest.begin(), digest.end());
      break;
    }
    case FingerprintAlgorithm::Sha256: {
      const auto digest = crypto::sha256(der);
      fingerprint.digest.assign(digest.begin(), digest.end());
      break;
    }
    case FingerprintAlgorithm::Sha384:
      fingerprint.digest = libcrypto_digest(EVP_sha384(), der);
      break;
    case FingerprintAlgorithm::Sha512:
      fingerprint.digest = libcrypto_digest(EVP_sha512(), der);
      break;
  }
  return fingerprint;
}

CertificateFingerprint fingerprint_sha256(std::span<const uint8_t> der) {
  return dtls_fingerprint(FingerprintAlgorithm::Sha256, der);
}

std::expected<CertificateFingerprint, DtlsError> parse_fingerprint_attribute(std::string_view value) {
  const size_t space = value.find(' ');
  if (space == std::string_view::npos || space == 0) return std::unexpected(DtlsError::IllegalValue);
  const std::string_view name = value.substr(0, space);
  std::optional<FingerprintAlgorithm> algorithm;
  // A hash missing from kAlgorithms is reported as UnknownHash, even if it has a name and a size
  // above.
  for (FingerprintAlgorithm candidate : kAlgorithms) {
    if (util::equals_ignore_case(name, fingerprint_algorithm_name(candidate))) algorithm = candidate;
  }
  if (!algorithm) return std::unexpected(DtlsError::UnknownHash);
  std::string_view rest = value.substr(space + 1);
  CertificateFingerprint fingerprint{*algorithm, {}};
  // Pieces of exactly two hex digits separated by single colons; at most one
  // more than the digest length is read before the count is judged.
  const size_t limit = fingerprint_digest_size(*algorithm) + 1;
  for (;;) {
    const size_t colon = rest.find(':');
    const std::string_view piece = rest.substr(0, colon);
    // A piece of any other length gives -1, so an empty digest, a doubled colon and a trailing
    // colon all end as IllegalValue.
    const int high = piece.size() == 2 ? hex_value(piece[0]) : -1;
    const int low = piece.size() == 2 ? hex_value(piece[1]) : -1;
    if (high < 0 || low < 0) return std::unexpected(DtlsError::IllegalValue);
    // Bytes past the limit are dropped but their text is still checked, so a bad digit late in an
    // overlong digest gives IllegalValue, not BadLength.
    if (fingerprint.digest.size() < limit) fingerprint.digest.push_back(static_cast<uint8_t>(high << 4 | low));
    if (colon == std::string_view::npos) break;
    rest = rest.substr(colon + 1);
  }
  if (fingerprint.digest.size() != fingerprint_digest_size(*algorithm)) return std::unexpected(DtlsError::BadLength);
  return fingerprint;
}

std::string_view dtls_setup_text(DtlsSetup setup) {
  switch (setup) {
    case DtlsSetup::Active:
      return "active";
    case DtlsSetup::Passive:
      return "passive";
    case DtlsSetup::Actpass:
      return "actpass";
    case DtlsSetup::Holdconn:
      return "holdconn";
  }
  return "actpass";
}

std::optional<DtlsSetup> dtls_parse_setup(std::string_view value) {
  for (DtlsSetup setup : {DtlsSetup::Active, DtlsSetup::Passive, DtlsSetup::Actpass, DtlsSetup::Holdconn}) {
    // Comparing with dtls_setup_text keeps reader and writer on one spelling; a new value must
    // also join the list above.
    if (util::equals_ignore_case(value, dtls_setup_text(setup))) return setup;
  }
  return std::nullopt;
}

}  // namespace tavrin::dtls
