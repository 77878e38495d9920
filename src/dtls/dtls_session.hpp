// DtlsSession: one end of a DTLS 1.2 association whose only job is to agree
// SRTP keys (DTLS-SRTP, RFC 5764), the peer authenticated by the certificate
// fingerprints of its session description (RFC 5763). Sans-I/O: datagrams
// and the time come in by call; datagrams to send and events go out by
// polling. When the handshake ends a Connected event carries the exported
// SRTP keys; afterwards the session only answers alerts, renegotiation
// attempts and the peer's retransmissions.
//
//   auto config = DtlsConfig::validate(DtlsConfig(DtlsRole::Client, key, cert, fingerprints));
//   auto handshake = make_dtls_handshake(*config, rng);
//   DtlsSession session(std::move(*config), std::move(*handshake));
//   session.connect(now);                       // client only
//   ... session.handle_datagram(bytes, now); session.handle_timeout(now);
//   while (auto datagram = session.poll_transmit()) send(*datagram);
//   while (auto event = session.poll_event()) ...;
//
// This file is the machinery both roles share: record intake and output,
// fragment intake and reassembly, flights with retransmission, alerts,
// failure, close and completion. The two roles' message steps live in
// client_handshake.cpp and server_handshake.cpp.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "dtls/dtls_config.hpp"
#include "dtls/handshake_fragment.hpp"
#include "dtls/handshake_messages.hpp"
#include "dtls/key_schedule.hpp"
#include "dtls/peer_certificate.hpp"
#include "dtls/reassembler.hpp"
#include "dtls/record.hpp"
#include "util/time.hpp"

namespace tavrin::endpoint {
class SeededRng;
}

namespace tavrin::dtls {

inline constexpr uint16_t kEcdheEcdsaAes128GcmSha256 = 0xC02B;
inline constexpr uint16_t kEcdheRsaAes128GcmSha256 = 0xC02F;
inline constexpr uint16_t kEmptyRenegotiationInfoScsv = 0x00FF;
inline constexpr size_t kMaxEarlyRecords = 8;
inline constexpr unsigned kMaxHelloVerifyRequests = 4;

enum class DtlsState : uint8_t { Handshaking, Connected, Failed, Closed };
std::string_view dtls_state_name(DtlsState state);

enum class ClientState : uint8_t {
  AwaitServerHello,
  AwaitCertificate,
  AwaitServerKeyExchange,
  AwaitCertificateRequest,
  AwaitServerHelloDone,
  AwaitFinished,
  Processing,
};

enum class ServerState : uint8_t {
  AwaitClientHello,
  AwaitCertificate,
  AwaitClientKeyExchange,
  AwaitCertificateVerify,
  AwaitFinished,
  Processing,
};

struct ClientHandshake {
  ClientState state = ClientState::AwaitServerHello;
  std::optional<crypto::P256PrivateKey> ecdhe_key;  // taken out when used
  ClientHello hello;                                // the parameters of both ClientHellos
  unsigned hello_verify_requests = 0;
  // What the server's messages teach.
  HelloRandom server_random{};
  uint16_t cipher_suite = 0;
  uint16_t profile = 0;
  std::optional<PeerPublicKey> server_key;
  std::vector<uint8_t> server_point;
  MasterSecret master;
  std::array<uint8_t, kVerifyDataSize> expected_server_verify_data{};
};

struct ServerHandshake {
  ServerState state = ServerState::AwaitClientHello;
  HelloRandom server_random{};
  std::optional<crypto::P256PrivateKey> ecdhe_key;  // taken out when used
  std::array<uint8_t, kCookieSecretSize> cookie_secret{};
  // What the client's messages teach.
  HelloRandom client_random{};
  uint16_t profile = 0;
  bool secure_renegotiation = false;
  bool echo_point_formats = false;
  std::optional<PeerPublicKey> client_key;
  MasterSecret master;

  ServerHandshake() = default;
  ~ServerHandshake();
  ServerHandshake(ServerHandshake&&) noexcept = default;
  ServerHandshake& operator=(ServerHandshake&&) noexcept = default;
};

using DtlsHandshake = std::variant<ClientHandshake, ServerHandshake>;

// The role's handshake state, its randoms and ephemeral key drawn from `rng`
// in a fixed order: the 32-byte random, then one 32-byte block per candidate
// P-256 scalar (at most 32; IllegalValue when none is usable), then for the
// server the cookie secret.
std::expected<DtlsHandshake, DtlsError> make_dtls_handshake(const DtlsConfig& config, endpoint::SeededRng& rng);

struct DtlsConnected {
  SrtpKeyMaterial keys;  // with the agreed profile
  DtlsRole role = DtlsRole::Client;
};
struct DtlsApplicationData {
  std::vector<uint8_t> data;
};
struct DtlsClosed {};
using DtlsEvent = std::variant<DtlsConnected, DtlsApplicationData, DtlsFailure, DtlsClosed>;

struct FlightEntry {
  bool change_cipher_spec = false;
  uint8_t msg_type = 0;
  uint16_t message_seq = 0;
  std::vector<uint8_t> body;
};

class DtlsSession {
 public:
  DtlsSession(DtlsConfig config, DtlsHandshake handshake);
  ~DtlsSession();
  DtlsSession(DtlsSession&&) noexcept;
  DtlsSession& operator=(DtlsSession&&) noexcept;

  // Client only, once, right after construction: sends the first
  // ClientHello. A failure (InternalError with the failing step's code) is
  // returned here, not queued.
  std::expected<void, DtlsFailure> connect(util::Instant now);
  // One datagram of the peer (first byte 20 to 63).
  void handle_datagram(std::span<const uint8_t> datagram, util::Instant now);
  // The retransmission timer.
  void handle_timeout(util::Instant now);
  // When handle_timeout is next due; nothing while no timer runs.
  std::optional<util::Instant> deadline() const { return deadline_; }
  std::optional<std::vector<uint8_t>> poll_transmit();
  std::optional<DtlsEvent> poll_event();
  // Sends close_notify and ends the session without an event, while
  // handshaking or connected.
  void close();

  DtlsState state() const { return state_; }
  DtlsRole role() const { return config_.role; }
  const DtlsHandshake& handshake() const { return handshake_; }

  // The record layer, also used by the role steps.
  std::expected<void, DtlsError> send_record(uint16_t epoch, uint8_t content_type, std::span<const uint8_t> payload);
  void flush_datagram();
  std::expected<void, DtlsError> install_keys(KeyBlock block);

 private:
  using StepResult = std::expected<void, DtlsFailure>;

  void handle_plain_record(const DtlsRecordView& record, util::Instant now);
  void handle_protected_record(const DtlsRecordHeader& header, std::span<const uint8_t> fragment, util::Instant now);
  void handle_fragments(std::span<const uint8_t> body, uint16_t epoch, uint64_t record_sequence, util::Instant now);
  void process_messages(util::Instant now);
  void rate_limited_resend(util::Instant now);
  bool server_awaiting_client_hello() const;
  bool awaiting_peer_finished() const;

  StepResult queue_message(HandshakeType type, std::vector<uint8_t> body, std::vector<FlightEntry>& flight);
  StepResult start_flight(std::vector<FlightEntry> flight, bool arm, util::Instant now);
  std::expected<void, DtlsError> send_flight(util::Instant now);
  void send_alert(uint8_t level, uint8_t description);
  void on_alert(uint8_t level, uint8_t description);
  void fail(DtlsFailure failure);
  void finish(DtlsState state);
  StepResult install_keys_from(const MasterSecret& master);
  StepResult complete(const MasterSecret& master, uint16_t profile);

  // Client steps (client_handshake.cpp).
  StepResult send_client_hello(ClientHandshake& client, util::Instant now);
  StepResult client_step(ClientHandshake& client, const CompleteMessage& message, HandshakeMessage& parsed,
                         util::Instant now);
  StepResult client_server_hello(ClientHandshake& client, const CompleteMessage& message, const ServerHello& hello);
  StepResult client_certificate(ClientHandshake& client, const CompleteMessage& message, const Certificate& body);
  StepResult client_server_key_exchange(ClientHandshake& client, const CompleteMessage& message,
                                        const ServerKeyExchange& body);
  StepResult client_certificate_request(const CompleteMessage& message, const CertificateRequest& body);
  StepResult client_final_flight(ClientHandshake& client, const CompleteMessage& message, util::Instant now);
  StepResult client_finished(ClientHandshake& client, const Finished& body);

  // Server steps (server_handshake.cpp).
  void server_client_hello_intake(const HandshakeFragment& fragment, uint16_t epoch, uint64_t record_sequence,
                                  util::Instant now);
  void send_hello_verify_request(const crypto::Sha256Digest& cookie, uint16_t message_seq, uint64_t record_sequence);
  StepResult server_accept_client_hello(ServerHandshake& server, const HandshakeFragment& fragment,
                                        const ClientHello& hello, uint64_t record_sequence, util::Instant now);
  StepResult server_flight_four(ServerHandshake& server, const ClientHello& hello, util::Instant now);
  StepResult server_step(ServerHandshake& server, const CompleteMessage& message, HandshakeMessage& parsed,
                         util::Instant now);
  StepResult server_certificate(ServerHandshake& server, const CompleteMessage& message, const Certificate& body);
  StepResult server_client_key_exchange(ServerHandshake& server, const CompleteMessage& message,
                                        const ClientKeyExchange& body);
  StepResult server_certificate_verify(ServerHandshake& server, const CompleteMessage& message,
                                       const CertificateVerify& body);
  StepResult server_finished(ServerHandshake& server, const CompleteMessage& message, const Finished& body,
                             util::Instant now);

  struct EarlyRecord {
    DtlsRecordHeader header;
    std::vector<uint8_t> fragment;
  };

  DtlsConfig config_;
  DtlsHandshake handshake_;
  DtlsState state_ = DtlsState::Handshaking;

  // Record layer.
  uint64_t epoch0_sequence_ = 0;
  uint16_t write_epoch_ = 0;
  uint64_t epoch1_sequence_ = 0;
  std::optional<DtlsRecordProtection> write_protection_;
  bool encrypt_records_ = false;
  std::optional<DtlsRecordProtection> read_protection_;
  DtlsReplayWindow replay_window_;
  std::vector<EarlyRecord> early_records_;
  std::vector<uint8_t> datagram_;
  std::deque<std::vector<uint8_t>> transmit_queue_;

  std::deque<DtlsEvent> events_;

  // Retransmission.
  util::Duration current_timeout_;
  uint32_t retransmissions_ = 0;
  std::optional<util::Instant> deadline_;
  std::optional<util::Instant> last_sent_;
  std::optional<std::vector<FlightEntry>> flight_;
  uint16_t flight_start_ = 0;

  HandshakeReassembler reassembler_;
  HandshakeTranscript transcript_;
  uint16_t next_send_seq_ = 0;
};

}  // namespace tavrin::dtls
