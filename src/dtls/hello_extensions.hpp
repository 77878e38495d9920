// Hello extensions of the DTLS-SRTP handshake: supported_groups,
// ec_point_formats, signature_algorithms, use_srtp (RFC 5764),
// extended_master_secret (RFC 7627) and renegotiation_info (RFC 5746), with
// every other type kept raw; the extensions block reader and writer; the
// client's offer; the wire vectors the message bodies are made of; and the
// stateless HelloVerifyRequest cookie (RFC 6347 section 4.2.1).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "crypto/sha256.hpp"
#include "dtls/dtls_error.hpp"
#include "util/bytes.hpp"

namespace tavrin::dtls {

inline constexpr uint16_t kExtSupportedGroups = 10;
inline constexpr uint16_t kExtEcPointFormats = 11;
inline constexpr uint16_t kExtSignatureAlgorithms = 13;
inline constexpr uint16_t kExtUseSrtp = 14;
inline constexpr uint16_t kExtExtendedMasterSecret = 23;
inline constexpr uint16_t kExtRenegotiationInfo = 0xFF01;

inline constexpr uint16_t kGroupSecp256r1 = 23;
inline constexpr uint8_t kPointFormatUncompressed = 0;
inline constexpr uint8_t kHashSha256 = 4;
inline constexpr uint8_t kSignatureRsa = 1;
inline constexpr uint8_t kSignatureEcdsa = 3;
inline constexpr uint16_t kEcdsaSecp256r1Sha256 = 0x0403;
inline constexpr uint16_t kRsaPkcs1Sha256 = 0x0401;

struct SupportedGroups {
  std::vector<uint16_t> groups;
};
struct EcPointFormats {
  std::vector<uint8_t> formats;
};
// (hash, signature) pairs as 16-bit values, hash in the high byte.
struct SignatureAlgorithms {
  std::vector<uint16_t> algorithms;
};
struct UseSrtp {
  std::vector<uint16_t> profiles;
  std::vector<uint8_t> mki;
};
struct ExtendedMasterSecret {};
struct RenegotiationInfo {
  std::vector<uint8_t> renegotiated_connection;
};
struct OtherExtension {
  uint16_t type = 0;
  std::vector<uint8_t> body;
};

using HelloExtension = std::variant<SupportedGroups, EcPointFormats, SignatureAlgorithms, UseSrtp,
                                    ExtendedMasterSecret, RenegotiationInfo, OtherExtension>;

uint16_t extension_type(const HelloExtension& extension);

// An extension list: never two of one type, never an OtherExtension of a
// known type.
class ExtensionList {
 public:
  // IllegalValue for an OtherExtension of a known type, DuplicateExtension
  // for a type already present.
  std::expected<void, DtlsError> push(HelloExtension extension);
  const std::vector<HelloExtension>& items() const { return items_; }
  bool empty() const { return items_.empty(); }
  // The first extension of this type, parsed or raw.
  const HelloExtension* find_type(uint16_t type) const;

 private:
  friend std::expected<std::optional<ExtensionList>, DtlsError> parse_extensions(util::ByteReader& reader);
  std::vector<HelloExtension> items_;
};

const SupportedGroups* find_supported_groups(const ExtensionList& list);
const EcPointFormats* find_ec_point_formats(const ExtensionList& list);
const SignatureAlgorithms* find_signature_algorithms(const ExtensionList& list);
const UseSrtp* find_use_srtp(const ExtensionList& list);
const RenegotiationInfo* find_renegotiation_info(const ExtensionList& list);

// The extensions block after a hello's fixed fields: nothing when no byte is
// left, else the u16-length block (what follows it stays in the reader).
std::expected<std::optional<ExtensionList>, DtlsError> parse_extensions(util::ByteReader& reader);
// Nothing for an absent list; BadLength for a vector outside its range (the
// buffer is then as it was).
std::expected<void, DtlsError> write_extensions(const std::optional<ExtensionList>& list, util::Bytes& out);

// The client's offer: P-256, uncompressed points, ECDSA and RSA with SHA-256,
// the SRTP profiles in the order given, the extended master secret and an
// empty renegotiation_info.
ExtensionList hello_extensions(std::span<const uint16_t> srtp_profiles);

// Vectors of the handshake bodies; each fails with BadLength (and leaves the
// buffer as it was) when the length is outside the allowed range.
std::expected<void, DtlsError> write_u8_vector(util::Bytes& out, std::span<const uint8_t> bytes, size_t min,
                                               size_t max);
std::expected<void, DtlsError> write_u16_vector(util::Bytes& out, std::span<const uint8_t> bytes, size_t min);
// 1 to 32767 16-bit values as a u16 vector of their big-endian bytes.
std::expected<void, DtlsError> write_u16_list(util::Bytes& out, std::span<const uint16_t> values);

struct ClientHello;
inline constexpr size_t kCookieSecretSize = 32;
inline constexpr size_t kCookieSize = 32;

// HMAC-SHA256 under the cookie secret of the ClientHello's version, random,
// session_id, cipher suites and compression methods (extensions and the
// cookie field are not covered). Nothing when the ClientHello cannot be
// written that way (session_id over 32 bytes, no suite, no method).
std::optional<crypto::Sha256Digest> hello_cookie(std::span<const uint8_t, kCookieSecretSize> secret,
                                                 const ClientHello& hello);
// Whether the ClientHello's cookie is exactly 32 bytes and equal to its
// cookie, compared in constant time.
bool hello_cookie_matches(std::span<const uint8_t, kCookieSecretSize> secret, const ClientHello& hello);

}  // namespace tavrin::dtls
