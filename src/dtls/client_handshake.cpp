// The client's side of the handshake: the ClientHello flights, the checks of
// the server's flight, the key exchange and the final flight, and the check
// of the server's Finished. ECDHE on P-256, AES-128-GCM, the extended master
// secret and use_srtp; mutual authentication by certificate fingerprints.
#include <algorithm>

#include "dtls/dtls_session.hpp"
#include "dtls/handshake_step.hpp"

namespace tavrin::dtls {
namespace {

using StepResult = std::expected<void, DtlsFailure>;

// The detail of an UnexpectedMessage: the type that arrived.
uint8_t arrived(const CompleteMessage& message) { return message.msg_type; }

}  // namespace

StepResult DtlsSession::send_client_hello(ClientHandshake& client, util::Instant now) {
  std::vector<uint8_t> body;
  if (auto written = client.hello.write(body); !written) return internal_failure(written.error());
  transcript_.reset();
  std::vector<FlightEntry> flight;
  if (auto queued = queue_message(HandshakeType::ClientHello, std::move(body), flight); !queued) return queued;
  return start_flight(std::move(flight), true, now);
}

StepResult DtlsSession::client_step(ClientHandshake& client, const CompleteMessage& message, HandshakeMessage& parsed,
                                    util::Instant now) {
  const ClientState state = client.state;
  client.state = ClientState::Processing;
  auto advance = [&](StepResult result, ClientState next) {
    if (result) client.state = next;
    return result;
  };
  switch (state) {
    case ClientState::AwaitServerHello:
      if (std::holds_alternative<HelloVerifyRequest>(parsed)) {
        if (++client.hello_verify_requests > kMaxHelloVerifyRequests) return refuse(DtlsErrorKind::UnexpectedMessage, arrived(message));
        client.hello.cookie = std::get<HelloVerifyRequest>(parsed).cookie;
        client.state = ClientState::AwaitServerHello;
        return send_client_hello(client, now);
      }
      if (const auto* hello = std::get_if<ServerHello>(&parsed))
        return advance(client_server_hello(client, message, *hello), ClientState::AwaitCertificate);
      break;
    case ClientState::AwaitCertificate:
      if (const auto* body = std::get_if<Certificate>(&parsed))
        return advance(client_certificate(client, message, *body), ClientState::AwaitServerKeyExchange);
      break;
    case ClientState::AwaitServerKeyExchange:
      if (const auto* body = std::get_if<ServerKeyExchange>(&parsed))
        return advance(client_server_key_exchange(client, message, *body), ClientState::AwaitCertificateRequest);
      break;
    case ClientState::AwaitCertificateRequest:
      if (std::holds_alternative<ServerHelloDone>(parsed)) return refuse(DtlsErrorKind::CertificateRequired);
      if (const auto* body = std::get_if<CertificateRequest>(&parsed))
        return advance(client_certificate_request(message, *body), ClientState::AwaitServerHelloDone);
      break;
    case ClientState::AwaitServerHelloDone:
      if (std::holds_alternative<ServerHelloDone>(parsed)) {
        // The state becomes AwaitFinished before the flight goes out.
        return client_final_flight(client, message, now);
      }
      break;
    case ClientState::AwaitFinished:
      if (const auto* body = std::get_if<Finished>(&parsed)) return client_finished(client, *body);
      break;
    case ClientState::Processing:
      break;
  }
  return refuse(DtlsErrorKind::UnexpectedMessage, arrived(message));
}

StepResult DtlsSession::client_server_hello(ClientHandshake& client, const CompleteMessage& message,
                                            const ServerHello& hello) {
  if (hello.server_version != kDtls12Version) return refuse(DtlsErrorKind::ProtocolVersion);
  if ((hello.cipher_suite != kEcdheEcdsaAes128GcmSha256 && hello.cipher_suite != kEcdheRsaAes128GcmSha256) ||
      hello.compression_method != 0) {
    return refuse(DtlsErrorKind::IllegalParameter);
  }
  if (!hello.extensions || hello.extensions->empty()) return refuse(DtlsErrorKind::HandshakeFailure);
  const ExtensionList& extensions = *hello.extensions;
  for (const auto& extension : extensions.items()) {
    const uint16_t type = extension_type(extension);
    if (type != kExtEcPointFormats && type != kExtUseSrtp && type != kExtExtendedMasterSecret &&
        type != kExtRenegotiationInfo) {
      return refuse(DtlsErrorKind::UnsupportedExtension, static_cast<uint8_t>(type));
    }
  }
  if (extensions.find_type(kExtExtendedMasterSecret) == nullptr) return refuse(DtlsErrorKind::HandshakeFailure);
  if (const auto* renegotiation = find_renegotiation_info(extensions);
      renegotiation != nullptr && !renegotiation->renegotiated_connection.empty()) {
    return refuse(DtlsErrorKind::BadRenegotiationInfo);
  }
  if (const auto* formats = find_ec_point_formats(extensions);
      formats != nullptr && !list_contains(formats->formats, kPointFormatUncompressed)) {
    return refuse(DtlsErrorKind::IllegalParameter);
  }
  const auto* srtp = find_use_srtp(extensions);
  if (srtp == nullptr) return refuse(DtlsErrorKind::NoSrtpProfile);
  if (srtp->profiles.size() != 1 || !list_contains(config_.srtp_profiles, srtp->profiles[0]) || !srtp->mki.empty())
    return refuse(DtlsErrorKind::IllegalParameter);
  if (auto added = transcript_.add_message(message.msg_type, message.message_seq, message.body); !added)
    return internal_failure(added.error());
  client.server_random = hello.random;
  client.cipher_suite = hello.cipher_suite;
  client.profile = srtp->profiles[0];
  return {};
}

StepResult DtlsSession::client_certificate(ClientHandshake& client, const CompleteMessage& message,
                                           const Certificate& body) {
  std::optional<std::span<const uint8_t>> first;
  if (!body.certificates.empty()) first = body.certificates.front();
  auto key = check_peer_certificate(config_.remote_fingerprints, first);
  if (!key) return refuse(peer_certificate_refusal(key.error()));
  const bool rsa = std::holds_alternative<crypto::RsaPublicKey>(*key);
  if (rsa != (client.cipher_suite == kEcdheRsaAes128GcmSha256)) return refuse(DtlsErrorKind::UnsupportedCertificate);
  if (auto added = transcript_.add_message(message.msg_type, message.message_seq, message.body); !added)
    return internal_failure(added.error());
  client.server_key = std::move(*key);
  return {};
}

StepResult DtlsSession::client_server_key_exchange(ClientHandshake& client, const CompleteMessage& message,
                                                   const ServerKeyExchange& body) {
  if (body.named_curve != kGroupSecp256r1 || body.hash_algorithm != kHashSha256)
    return refuse(DtlsErrorKind::IllegalParameter);
  const bool rsa = std::holds_alternative<crypto::RsaPublicKey>(*client.server_key);
  if (body.signature_algorithm != (rsa ? kSignatureRsa : kSignatureEcdsa)) return refuse(DtlsErrorKind::IllegalParameter);
  const auto signed_bytes =
      ServerKeyExchange::signed_params(client.hello.random, client.server_random, body.named_curve, body.point);
  if (!signed_bytes) return refuse(DtlsErrorKind::DecodeError, dtls_error_code(signed_bytes.error()));
  if (auto verified = verify_handshake_signature(*client.server_key, body.hash_algorithm, body.signature_algorithm,
                                                 *signed_bytes, body.signature);
      !verified) {
    return refuse(DtlsErrorKind::SignatureRejected, dtls_error_code(verified.error()));
  }
  if (auto added = transcript_.add_message(message.msg_type, message.message_seq, message.body); !added)
    return internal_failure(added.error());
  client.server_point = body.point;
  return {};
}

StepResult DtlsSession::client_certificate_request(const CompleteMessage& message, const CertificateRequest& body) {
  if (!list_contains(body.certificate_types, kCertificateTypeEcdsaSign) ||
      !list_contains(body.signature_algorithms, kEcdsaSecp256r1Sha256)) {
    return refuse(DtlsErrorKind::NoCommonAlgorithm);
  }
  if (auto added = transcript_.add_message(message.msg_type, message.message_seq, message.body); !added)
    return internal_failure(added.error());
  return {};
}

StepResult DtlsSession::client_final_flight(ClientHandshake& client, const CompleteMessage& message,
                                            util::Instant now) {
  if (auto added = transcript_.add_message(message.msg_type, message.message_seq, message.body); !added)
    return internal_failure(added.error());
  if (!client.ecdhe_key) return internal_failure(DtlsError::NotKeyed);
  const crypto::P256PrivateKey ecdhe = std::move(*client.ecdhe_key);
  client.ecdhe_key.reset();
  auto pre_master = ecdhe.diffie_hellman(client.server_point);
  if (!pre_master) return refuse(DtlsErrorKind::IllegalParameter, dtls_error_code(DtlsError::BadPoint));

  std::vector<FlightEntry> flight;
  std::vector<uint8_t> certificate;
  if (auto written = write_certificate_list(certificate, std::span(&config_.certificate, 1)); !written)
    return internal_failure(written.error());
  if (auto queued = queue_message(HandshakeType::Certificate, std::move(certificate), flight); !queued) return queued;
  std::vector<uint8_t> key_exchange;
  if (auto written = write_u8_vector(key_exchange, ecdhe.public_point(), 1, 255); !written)
    return internal_failure(written.error());
  if (auto queued = queue_message(HandshakeType::ClientKeyExchange, std::move(key_exchange), flight); !queued)
    return queued;

  const crypto::Sha256Digest session_hash = transcript_.current();
  client.master = derive_extended_master_secret(pre_master->view(), session_hash, client.hello.random,
                                                client.server_random);
  const auto signature = config_.private_key.sign_digest(session_hash);
  std::vector<uint8_t> verify;
  if (auto written = CertificateVerify{kHashSha256, kSignatureEcdsa, crypto::ecdsa_signature_der(signature)}.write(verify);
      !written) {
    return internal_failure(written.error());
  }
  if (auto queued = queue_message(HandshakeType::CertificateVerify, std::move(verify), flight); !queued) return queued;
  flight.push_back({true, 0, 0, {}});

  Finished finished{finished_verify_data(client.master, DtlsSide::Client, transcript_.current())};
  std::vector<uint8_t> finished_body;
  (void)finished.write(finished_body);
  if (auto queued = queue_message(HandshakeType::Finished, std::move(finished_body), flight); !queued) return queued;
  client.expected_server_verify_data = finished_verify_data(client.master, DtlsSide::Server, transcript_.current());
  if (auto installed = install_keys_from(client.master); !installed) return installed;
  client.state = ClientState::AwaitFinished;
  return start_flight(std::move(flight), true, now);
}

StepResult DtlsSession::client_finished(ClientHandshake& client, const Finished& body) {
  if (!util::constant_time_equal(body.verify_data, client.expected_server_verify_data))
    return refuse(DtlsErrorKind::BadFinished);
  client.state = ClientState::AwaitFinished;
  flight_.reset();
  return complete(client.master, client.profile);
}

}  // namespace tavrin::dtls
