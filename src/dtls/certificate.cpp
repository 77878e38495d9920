// The self-signed certificate of the library's DTLS-SRTP identity.
#include "dtls/certificate.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "core/endpoint/seeded_rng.hpp"
#include "dtls/der_writer.hpp"
#include "dtls/fingerprint.hpp"
#include "util/secret.hpp"

namespace tavrin::dtls {
namespace {

constexpr std::array<uint8_t, 5> kVersion3 = {0xA0, 0x03, 0x02, 0x01, 0x02};

}  // namespace

std::expected<DtlsIdentity, DtlsError> make_dtls_identity(endpoint::SeededRng& media, uint64_t now) {
  std::optional<crypto::P256PrivateKey> key;
  for (unsigned attempt = 0; attempt < kKeyDrawAttempts && !key; ++attempt) {
    endpoint::SeededRng::Block block = media.next_block();
    key = crypto::P256PrivateKey::from_scalar(block);
    util::wipe(block.data(), block.size());
  }
  if (!key) return std::unexpected(DtlsError::IllegalValue);

  endpoint::SeededRng::Block block = media.next_block();
  std::array<uint8_t, 16> serial{};
  std::copy_n(block.begin(), serial.size(), serial.begin());
  util::wipe(block.data(), block.size());
  serial[0] &= 0x7F;
  bool all_zero = true;
  for (uint8_t b : serial) all_zero = all_zero && b == 0;
  if (all_zero) serial.back() = 1;

  const uint64_t not_before = now < kCertificateHalfValidity ? 0 : now - kCertificateHalfValidity;
  // Saturates; a time past the year 9999 is refused by the time writer.
  const uint64_t not_after = now > UINT64_MAX - kCertificateHalfValidity ? UINT64_MAX : now + kCertificateHalfValidity;

  std::vector<uint8_t> tbs;
  tbs.reserve(320);
  auto written = der_write_constructed(tbs, kDerSequence, [&](std::vector<uint8_t>& body) -> DerWriteResult {
    body.insert(body.end(), kVersion3.begin(), kVersion3.end());
    if (auto r = der_write_integer(body, serial); !r) return r;
    der_write_ecdsa_sha256_algorithm(body);
    if (auto r = der_write_name(body, kDtlsCommonName); !r) return r;
    if (auto r = der_write_validity(body, not_before, not_after); !r) return r;
    if (auto r = der_write_name(body, kDtlsCommonName); !r) return r;
    ec_public_key_info(body, key->public_point());
    return {};
  });
  if (!written) return std::unexpected(written.error());

  std::vector<uint8_t> certificate;
  certificate.reserve(tbs.size() + 96);
  written = der_write_constructed(certificate, kDerSequence, [&](std::vector<uint8_t>& body) -> DerWriteResult {
    body.insert(body.end(), tbs.begin(), tbs.end());
    der_write_ecdsa_sha256_algorithm(body);
    return der_write_bit_string(body, key->sign(tbs));
  });
  if (!written) return std::unexpected(written.error());

  std::string fingerprint = fingerprint_sha256(certificate).fmt();
  return DtlsIdentity{std::move(certificate), std::move(fingerprint), std::move(*key),
                      static_cast<int64_t>(not_after)};
}

}  // namespace tavrin::dtls
