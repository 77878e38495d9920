// The DTLS 1.2 handshake message bodies (RFC 5246, RFC 6347, ECDHE forms of
// RFC 4492/8422): the bytes after the 12-byte handshake header become a typed
// value with every length checked, and typed values are written back. Which
// message is sent or accepted when belongs to the two handshake roles.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "dtls/dtls_error.hpp"
#include "dtls/hello_extensions.hpp"
#include "dtls/key_schedule.hpp"
#include "util/bytes.hpp"

namespace tavrin::dtls {

enum class HandshakeType : uint8_t {
  HelloRequest = 0,
  ClientHello = 1,
  ServerHello = 2,
  HelloVerifyRequest = 3,
  Certificate = 11,
  ServerKeyExchange = 12,
  CertificateRequest = 13,
  ServerHelloDone = 14,
  CertificateVerify = 15,
  ClientKeyExchange = 16,
  Finished = 20,
};

using ProtocolVersion = std::array<uint8_t, 2>;
inline constexpr uint8_t kCurveTypeNamedCurve = 3;
inline constexpr uint8_t kCertificateTypeRsaSign = 1;
inline constexpr uint8_t kCertificateTypeEcdsaSign = 64;

struct HelloRequest {};
struct ServerHelloDone {};

struct ClientHello {
  ProtocolVersion client_version{};
  HelloRandom random{};
  std::vector<uint8_t> session_id;  // 0 to 32 bytes
  std::vector<uint8_t> cookie;      // 0 to 255 bytes
  std::vector<uint16_t> cipher_suites;
  std::vector<uint8_t> compression_methods;
  std::optional<ExtensionList> extensions;

  std::expected<void, DtlsError> write(util::Bytes& out) const;
};

struct ServerHello {
  ProtocolVersion server_version{};
  HelloRandom random{};
  std::vector<uint8_t> session_id;
  uint16_t cipher_suite = 0;
  uint8_t compression_method = 0;
  std::optional<ExtensionList> extensions;

  std::expected<void, DtlsError> write(util::Bytes& out) const;
};

struct HelloVerifyRequest {
  ProtocolVersion server_version{};
  std::vector<uint8_t> cookie;
};

struct Certificate {
  std::vector<std::vector<uint8_t>> certificates;  // DER, each non-empty
};

struct ServerKeyExchange {
  uint16_t named_curve = 0;
  std::vector<uint8_t> point;  // 1 to 255 bytes
  uint8_t hash_algorithm = 0;
  uint8_t signature_algorithm = 0;
  std::vector<uint8_t> signature;

  std::expected<void, DtlsError> write(util::Bytes& out) const;
  // client_random, server_random and the ServerECDHParams: what the server
  // signs and the client verifies. BadLength for a point outside 1 to 255 bytes.
  static std::expected<util::Bytes, DtlsError> signed_params(const HelloRandom& client_random,
                                                            const HelloRandom& server_random, uint16_t named_curve,
                                                            std::span<const uint8_t> point);
};

struct CertificateRequest {
  std::vector<uint8_t> certificate_types;
  std::vector<uint16_t> signature_algorithms;  // (hash, signature) pairs, hash high
  std::vector<std::vector<uint8_t>> authorities;

  std::expected<void, DtlsError> write(util::Bytes& out) const;
};

struct CertificateVerify {
  uint8_t hash_algorithm = 0;
  uint8_t signature_algorithm = 0;
  std::vector<uint8_t> signature;

  std::expected<void, DtlsError> write(util::Bytes& out) const;
};

struct ClientKeyExchange {
  std::vector<uint8_t> point;  // 1 to 255 bytes
};

struct Finished {
  std::array<uint8_t, kVerifyDataSize> verify_data{};

  std::expected<void, DtlsError> write(util::Bytes& out) const;
};

using HandshakeMessage = std::variant<HelloRequest, ClientHello, ServerHello, HelloVerifyRequest, Certificate,
                                      ServerKeyExchange, CertificateRequest, ServerHelloDone, CertificateVerify,
                                      ClientKeyExchange, Finished>;

// A handshake body of the given type: IllegalValue for a type the handshake
// does not know, else the value or the first rule it breaks.
std::expected<HandshakeMessage, DtlsError> parse_handshake_body(uint8_t msg_type, std::span<const uint8_t> body);

// A u24 list of u24-length certificates: BadLength for an empty certificate
// or a list of 2^24 bytes or more (the buffer is then as it was).
std::expected<void, DtlsError> write_certificate_list(util::Bytes& out,
                                                      std::span<const std::vector<uint8_t>> certificates);

}  // namespace tavrin::dtls
