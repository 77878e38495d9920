// The server's side of the handshake: the stateless cookie exchange, the
// checks of an accepted ClientHello and the server's flight, then the
// client's certificate, key exchange, CertificateVerify and Finished. One
// cipher suite (ECDHE-ECDSA with AES-128-GCM), the extended master secret and
// use_srtp are required, and the client's certificate is always asked for.
#include <algorithm>

#include "dtls/dtls_session.hpp"
#include "dtls/handshake_step.hpp"
#include "util/secret.hpp"

namespace tavrin::dtls {
namespace {

using StepResult = std::expected<void, DtlsFailure>;

// The server continues its epoch 0 numbering from the ClientHello's record, a number the client
// picks. This cap leaves at least 2^47 - 1 numbers for the server's own records before the 48-bit
// limit.
constexpr uint64_t kMaxClientHelloRecordSequence = uint64_t{1} << 47;

}  // namespace

ServerHandshake::~ServerHandshake() { util::wipe(cookie_secret.data(), cookie_secret.size()); }

// Handles a ClientHello directly from its fragment, without the reassembler, so it must arrive
// unfragmented and in epoch 0; anything else is dropped without an answer. handshake_ must hold a
// ServerHandshake here, or std::get throws.
void DtlsSession::server_client_hello_intake(const HandshakeFragment& fragment, uint16_t epoch,
                                             uint64_t record_sequence, util::Instant now) {
  if (epoch != 0 || fragment.msg_type != static_cast<uint8_t>(HandshakeType::ClientHello) ||
      fragment.fragment_offset != 0 || fragment.fragment_length != fragment.length) {
    return;
  }
  auto parsed = parse_handshake_body(fragment.msg_type, fragment.data);
  if (!parsed) return;
  const auto& hello = std::get<ClientHello>(*parsed);
  auto& server = std::get<ServerHandshake>(handshake_);
  // Until a valid cookie comes back, the only effect is a reply: transcript, message counters and
  // server state stay as they are, so a hello from a forged address costs no handshake state.
  if (config_.require_cookie && !hello_cookie_matches(server.cookie_secret, hello)) {
    if (const auto cookie = hello_cookie(server.cookie_secret, hello))
      send_hello_verify_request(*cookie, fragment.message_seq, record_sequence);
    return;
  }
  // Accepting this number would make the next expected one wrap to 0.
  if (fragment.message_seq == 0xFFFF) return;
  if (auto accepted = server_accept_client_hello(server, fragment, hello, record_sequence, now); !accepted)
    fail(accepted.error());
}

void DtlsSession::send_hello_verify_request(const crypto::Sha256Digest& cookie, uint16_t message_seq,
                                            uint64_t record_sequence) {
  // The body names DTLS 1.0, as RFC 6347 advises for HelloVerifyRequest whatever version is
  // negotiated later; the record header still says 1.2.
  std::vector<uint8_t> body(kDtls10Version.begin(), kDtls10Version.end());
  (void)write_u8_vector(body, cookie, 0, 255);
  const auto length = static_cast<uint32_t>(body.size());
  std::vector<uint8_t> record;
  // Reuses the ClientHello's own record sequence, and the message_seq below likewise, so the reply
  // consumes none of the server's counters.
  const DtlsRecordHeader header{static_cast<uint8_t>(DtlsContentType::Handshake), kDtls12Version, 0, record_sequence,
                                static_cast<uint16_t>(kHandshakeHeaderSize + body.size())};
  if (!dtls_record_header_write(header, record)) return;
  // The data span is empty because only the header is written from this fragment; the body is
  // appended after it.
  const HandshakeFragment fragment{static_cast<uint8_t>(HandshakeType::HelloVerifyRequest), length, message_seq, 0,
                                   length, {}};
  if (!write_handshake_header(fragment, record)) return;
  record.insert(record.end(), body.begin(), body.end());
  flush_datagram();
  // The record goes straight to the transmit queue and not through start_flight. A client that
  // misses it repeats its hello and gets a new reply.
  transmit_queue_.push_back(std::move(record));
}

StepResult DtlsSession::server_accept_client_hello(ServerHandshake& server, const HandshakeFragment& fragment,
                                                   const ClientHello& hello, uint64_t record_sequence,
                                                   util::Instant now) {
  // The server answers with the client's own message number. After a cookie round the hello has
  // number 1, so the ServerHello is 1 as well and the client's next message must be 2.
  reassembler_.reset(static_cast<uint16_t>(fragment.message_seq + 1));
  next_send_seq_ = fragment.message_seq;
  // Each refusal below leaves the state at Processing, in which server_step rejects whatever
  // message follows.
  server.state = ServerState::Processing;
  if (record_sequence > kMaxClientHelloRecordSequence) return refuse(DtlsErrorKind::IllegalParameter);
  epoch0_sequence_ = record_sequence;
  // The handshake hash starts at the accepted ClientHello; an earlier cookie-less hello and the
  // HelloVerifyRequest do not count in DTLS.
  transcript_.reset();
  if (auto added = transcript_.add_message(fragment.msg_type, fragment.message_seq, fragment.data); !added)
    return internal_failure(added.error());

  // DTLS minor versions count downwards: 0xFD is 1.2 and 0xFF is 1.0, so a greater byte means an
  // older version and is refused.
  if (hello.client_version[0] != 0xFE || hello.client_version[1] > 0xFD) return refuse(DtlsErrorKind::ProtocolVersion);
  if (!list_contains(hello.cipher_suites, kEcdheEcdsaAes128GcmSha256)) return refuse(DtlsErrorKind::NoCommonAlgorithm);
  if (!list_contains(hello.compression_methods, uint8_t{0})) return refuse(DtlsErrorKind::IllegalParameter);
  // Lets a hello without an extension block take the same path; it is then refused at the extended
  // master secret test.
  static const ExtensionList kNoExtensions;
  const ExtensionList& extensions = hello.extensions ? *hello.extensions : kNoExtensions;
  if (extensions.find_type(kExtExtendedMasterSecret) == nullptr) return refuse(DtlsErrorKind::HandshakeFailure);
  bool renegotiation_extension = false;
  if (const HelloExtension* first = extensions.find_type(kExtRenegotiationInfo)) {
    if (const auto* info = std::get_if<RenegotiationInfo>(first)) {
      // On a first handshake there is no earlier connection to name, so this field must be empty.
      if (!info->renegotiated_connection.empty()) return refuse(DtlsErrorKind::BadRenegotiationInfo);
      renegotiation_extension = true;
      server.secure_renegotiation = true;
    }
  }
  // A missing groups extension is accepted, while one that omits P-256 is not. The signature
  // algorithms below are stricter: their absence is refused too.
  if (const auto* groups = find_supported_groups(extensions);
      groups != nullptr && !list_contains(groups->groups, kGroupSecp256r1)) {
    return refuse(DtlsErrorKind::NoCommonAlgorithm);
  }
  const auto* algorithms = find_signature_algorithms(extensions);
  if (algorithms == nullptr || !list_contains(algorithms->algorithms, kEcdsaSecp256r1Sha256))
    return refuse(DtlsErrorKind::NoCommonAlgorithm);
  const auto* formats = find_ec_point_formats(extensions);
  if (formats != nullptr && !list_contains(formats->formats, kPointFormatUncompressed))
    return refuse(DtlsErrorKind::IllegalParameter);
  const auto* srtp = find_use_srtp(extensions);
  if (srtp == nullptr) return refuse(DtlsErrorKind::NoSrtpProfile);
  // The search walks the configured list, so the server's order decides: with A, B configured and
  // B, A offered, A is chosen.
  const auto chosen = std::find_if(config_.srtp_profiles.begin(), config_.srtp_profiles.end(),
                                   [&](uint16_t profile) { return list_contains(srtp->profiles, profile); });
  if (chosen == config_.srtp_profiles.end()) return refuse(DtlsErrorKind::NoSrtpProfile);
  // A client may signal secure renegotiation by this suite value instead of the extension; either
  // one makes the ServerHello carry the extension.
  if (!renegotiation_extension && list_contains(hello.cipher_suites, kEmptyRenegotiationInfoScsv))
    server.secure_renegotiation = true;
  server.echo_point_formats = formats != nullptr;
  server.profile = *chosen;
  return server_flight_four(server, hello, now);
}

StepResult DtlsSession::server_flight_four(ServerHandshake& server, const ClientHello& hello, util::Instant now) {
  std::vector<FlightEntry> flight;
  ServerHello reply;
  reply.server_version = kDtls12Version;
  reply.random = server.server_random;
  reply.cipher_suite = kEcdheEcdsaAes128GcmSha256;
  reply.compression_method = 0;
  ExtensionList extensions;
  // A ServerHello may answer only what the client offered, hence the two conditions; the extended
  // master secret and use_srtp were made mandatory beforehand.
  if (server.secure_renegotiation) (void)extensions.push(RenegotiationInfo{});
  (void)extensions.push(ExtendedMasterSecret{});
  (void)extensions.push(UseSrtp{{server.profile}, {}});
  if (server.echo_point_formats) (void)extensions.push(EcPointFormats{{kPointFormatUncompressed}});
  reply.extensions = std::move(extensions);
  std::vector<uint8_t> body;
  if (auto written = reply.write(body); !written) return internal_failure(written.error());
  if (auto queued = queue_message(HandshakeType::ServerHello, std::move(body), flight); !queued) return queued;

  // The vector was moved from, which leaves its content unspecified; clearing gives the next
  // message a known empty start.
  body.clear();
  // Only the server's own certificate is sent, as a list of one.
  if (auto written = write_certificate_list(body, std::span(&config_.certificate, 1)); !written)
    return internal_failure(written.error());
  if (auto queued = queue_message(HandshakeType::Certificate, std::move(body), flight); !queued) return queued;

  // The ephemeral key is there only until server_client_key_exchange consumes it.
  if (!server.ecdhe_key) return internal_failure(DtlsError::NotKeyed);
  const auto& point = server.ecdhe_key->public_point();
  // The signature covers both randoms along with the point, which ties the ephemeral key to this
  // handshake; a signature recorded from another one would not fit.
  auto signed_bytes = ServerKeyExchange::signed_params(hello.random, server.server_random, kGroupSecp256r1, point);
  if (!signed_bytes) return internal_failure(signed_bytes.error());
  ServerKeyExchange key_exchange{kGroupSecp256r1, {point.begin(), point.end()}, kHashSha256, kSignatureEcdsa,
                                 config_.private_key.sign(*signed_bytes)};
  body.clear();
  if (auto written = key_exchange.write(body); !written) return internal_failure(written.error());
  if (auto queued = queue_message(HandshakeType::ServerKeyExchange, std::move(body), flight); !queued) return queued;

  // These pairs have to stay in step with server_certificate_verify, which accepts just ECDSA or
  // RSA with SHA-256.
  CertificateRequest request{{kCertificateTypeEcdsaSign, kCertificateTypeRsaSign},
                             {kEcdsaSecp256r1Sha256, kRsaPkcs1Sha256},
                             {}};
  body.clear();
  if (auto written = request.write(body); !written) return internal_failure(written.error());
  if (auto queued = queue_message(HandshakeType::CertificateRequest, std::move(body), flight); !queued) return queued;
  if (auto queued = queue_message(HandshakeType::ServerHelloDone, {}, flight); !queued) return queued;

  // Kept because the parsed hello is gone once intake returns, and the master secret is derived
  // only at ClientKeyExchange.
  server.client_random = hello.random;
  server.state = ServerState::AwaitCertificate;
  return start_flight(std::move(flight), true, now);
}

StepResult DtlsSession::server_step(ServerHandshake& server, const CompleteMessage& message, HandshakeMessage& parsed,
                                    util::Instant now) {
  const ServerState state = server.state;
  // The state is parked at Processing while a message is handled. Only success moves it on through
  // advance, so a failed step cannot be retried with another message.
  server.state = ServerState::Processing;
  auto advance = [&](StepResult result, ServerState next) {
    if (result) server.state = next;
    return result;
  };
  switch (state) {
    case ServerState::AwaitCertificate:
      // A client that skips its Certificate gets this specific refusal instead of the general one
      // for an unexpected message.
      if (std::holds_alternative<ClientKeyExchange>(parsed)) return refuse(DtlsErrorKind::CertificateRequired);
      if (const auto* body = std::get_if<Certificate>(&parsed))
        return advance(server_certificate(server, message, *body), ServerState::AwaitClientKeyExchange);
      break;
    case ServerState::AwaitClientKeyExchange:
      if (const auto* body = std::get_if<ClientKeyExchange>(&parsed))
        return advance(server_client_key_exchange(server, message, *body), ServerState::AwaitCertificateVerify);
      break;
    case ServerState::AwaitCertificateVerify:
      if (const auto* body = std::get_if<CertificateVerify>(&parsed))
        return advance(server_certificate_verify(server, message, *body), ServerState::AwaitFinished);
      break;
    case ServerState::AwaitFinished:
      if (const auto* body = std::get_if<Finished>(&parsed)) {
        // No later ServerState exists to advance to; success ends in complete() instead.
        server.state = ServerState::AwaitFinished;
        return server_finished(server, message, *body, now);
      }
      break;
    case ServerState::AwaitClientHello:
    case ServerState::Processing:
      break;
  }
  return refuse(DtlsErrorKind::UnexpectedMessage, message.msg_type);
}

StepResult DtlsSession::server_certificate(ServerHandshake& server, const CompleteMessage& message,
                                           const Certificate& body) {
  std::optional<std::span<const uint8_t>> first;
  // With an empty list `first` stays nullopt, which tells a client without a certificate from one
  // that sent zero bytes. Certificates after the first are not examined.
  if (!body.certificates.empty()) first = body.certificates.front();
  auto key = check_peer_certificate(config_.remote_fingerprints, first);
  if (!key) return refuse(peer_certificate_refusal(key.error()));
  if (auto added = transcript_.add_message(message.msg_type, message.message_seq, message.body); !added)
    return internal_failure(added.error());
  // Stored only once the fingerprint matched. server_certificate_verify dereferences it unchecked
  // and relies on the state order for that.
  server.client_key = std::move(*key);
  return {};
}

StepResult DtlsSession::server_client_key_exchange(ServerHandshake& server, const CompleteMessage& message,
                                                   const ClientKeyExchange& body) {
  if (!server.ecdhe_key) return internal_failure(DtlsError::NotKeyed);
  // Moving the key out and resetting the member makes it single use: it dies with this call,
  // whether or not the exchange succeeds.
  const crypto::P256PrivateKey ecdhe = std::move(*server.ecdhe_key);
  server.ecdhe_key.reset();
  auto pre_master = ecdhe.diffie_hellman(body.point);
  if (!pre_master) return refuse(DtlsErrorKind::IllegalParameter, dtls_error_code(DtlsError::BadPoint));
  // Must come before the derivation, because the extended master secret hashes the handshake up to
  // and including ClientKeyExchange.
  if (auto added = transcript_.add_message(message.msg_type, message.message_seq, message.body); !added)
    return internal_failure(added.error());
  server.master = derive_extended_master_secret(pre_master->view(), transcript_.current(), server.client_random,
                                                server.server_random);
  // The client's Finished arrives encrypted, so the keys have to be in place before it.
  return install_keys_from(server.master);
}

StepResult DtlsSession::server_certificate_verify(ServerHandshake& server, const CompleteMessage& message,
                                                  const CertificateVerify& body) {
  const bool rsa = std::holds_alternative<crypto::RsaPublicKey>(*server.client_key);
  // Tested ahead of the verifier so that a wrong algorithm is reported as an illegal parameter and
  // not as a rejected signature.
  if (body.hash_algorithm != kHashSha256 || body.signature_algorithm != (rsa ? kSignatureRsa : kSignatureEcdsa))
    return refuse(DtlsErrorKind::IllegalParameter);
  // The client signed everything before this message, so the hash is taken first and
  // CertificateVerify joins the transcript only afterwards.
  if (auto verified = verify_handshake_signature_prehashed(*server.client_key, body.hash_algorithm,
                                                           body.signature_algorithm, transcript_.current(),
                                                           body.signature);
      !verified) {
    return refuse(DtlsErrorKind::SignatureRejected, dtls_error_code(verified.error()));
  }
  if (auto added = transcript_.add_message(message.msg_type, message.message_seq, message.body); !added)
    return internal_failure(added.error());
  return {};
}

StepResult DtlsSession::server_finished(ServerHandshake& server, const CompleteMessage& message, const Finished& body,
                                        util::Instant now) {
  // The client's value covers the transcript without its own Finished. That message is added next,
  // so the server's value further down covers it, and swapping these steps would break both
  // checks.
  const auto expected = finished_verify_data(server.master, DtlsSide::Client, transcript_.current());
  // Compared in constant time so that timing does not show how many bytes matched.
  if (!util::constant_time_equal(body.verify_data, expected)) return refuse(DtlsErrorKind::BadFinished);
  if (auto added = transcript_.add_message(message.msg_type, message.message_seq, message.body); !added)
    return internal_failure(added.error());
  Finished reply{finished_verify_data(server.master, DtlsSide::Server, transcript_.current())};
  std::vector<uint8_t> reply_body;
  (void)reply.write(reply_body);
  std::vector<FlightEntry> flight;
  flight.push_back({true, 0, 0, {}});
  if (auto queued = queue_message(HandshakeType::Finished, std::move(reply_body), flight); !queued) return queued;
  if (auto started = start_flight(std::move(flight), false, now); !started) return started;
  // Reached only when the last flight has started; an error from it returns before the session
  // counts as complete.
  return complete(server.master, server.profile);
}

}  // namespace tavrin::dtls
