// The machinery both roles share: records in and out, fragment intake,
// flights with retransmission, alerts, failure, close and completion.
#include "dtls/dtls_session.hpp"

#include <algorithm>

#include "core/endpoint/seeded_rng.hpp"

namespace tavrin::dtls {
namespace {

// Runs one end of a DTLS association without doing any I/O: datagrams and the time come in by
// call, while outgoing datagrams and events wait in queues for polling. Records are split by
// epoch, opened if protected, and their handshake fragments reassembled into messages that go to
// the client or server step. Those steps answer with flights, which are kept so that a timeout or
// a repeated peer message can send them again. Both roles share the state, timer, keys and
// sequence counters held here. Failure and closing end in finish(), which stops the timer and
// drops the flight, while success goes through complete().
constexpr uint8_t kAlertWarning = 1;
constexpr uint8_t kAlertFatal = 2;
constexpr uint8_t kCloseNotify = 0;
constexpr uint8_t kNoRenegotiation = 100;
// What a protected record adds around its payload; send_flight subtracts it for Finished, the one
// flight message sent under epoch 1.
constexpr size_t kFinishedRecordOverhead = kRecordHeaderSize + kRecordProtectionOverhead;

uint8_t type_byte(DtlsContentType type) { return static_cast<uint8_t>(type); }

// An alert is exactly a level and a description. Anything else is dropped by the callers without
// failing the session.
bool acceptable_alert(std::span<const uint8_t> fragment) {
  return fragment.size() == 2 && (fragment[0] == kAlertWarning || fragment[0] == kAlertFatal);
}

// Not every 32-byte block is a valid P-256 scalar, so a refused block is replaced by the next one
// from the generator. Each block is wiped whether or not it gave a key, and after 32 refusals the
// caller gets nothing.
std::optional<crypto::P256PrivateKey> draw_private_key(endpoint::SeededRng& rng) {
  for (unsigned attempt = 0; attempt < 32; ++attempt) {
    auto block = rng.next_block();
    auto key = crypto::P256PrivateKey::from_scalar(block);
    util::wipe(block.data(), block.size());
    if (key) return key;
  }
  return std::nullopt;
}

}  // namespace

std::string_view dtls_state_name(DtlsState state) {
  switch (state) {
    case DtlsState::Handshaking:
      return "handshaking";
    case DtlsState::Connected:
      return "connected";
    case DtlsState::Failed:
      return "failed";
    case DtlsState::Closed:
      return "closed";
  }
  return "unknown";
}

std::expected<DtlsHandshake, DtlsError> make_dtls_handshake(const DtlsConfig& config, endpoint::SeededRng& rng) {
  const auto random = rng.next_block();
  // Drawn before the role is looked at, so both roles consume the generator in the same order up
  // to here.
  auto key = draw_private_key(rng);
  if (!key) return std::unexpected(DtlsError::IllegalValue);
  if (config.role == DtlsRole::Client) {
    ClientHandshake client;
    client.ecdhe_key = std::move(key);
    std::copy(random.begin(), random.end(), client.hello.random.begin());
    client.hello.client_version = kDtls12Version;
    client.hello.cipher_suites = {kEcdheEcdsaAes128GcmSha256, kEcdheRsaAes128GcmSha256};
    client.hello.compression_methods = {0};
    client.hello.extensions = hello_extensions(config.srtp_profiles);
    return DtlsHandshake(std::move(client));
  }
  ServerHandshake server;
  std::copy(random.begin(), random.end(), server.server_random.begin());
  server.ecdhe_key = std::move(key);
  auto secret = rng.next_block();
  std::copy(secret.begin(), secret.end(), server.cookie_secret.begin());
  // The handshake state now holds the secret, so the local copy is erased.
  util::wipe(secret.data(), secret.size());
  return DtlsHandshake(std::move(server));
}

// The timeout and the reassembler read config_, not the moved-from parameter. This relies on
// config_ being declared before them in the class, since members are initialised in declaration
// order.
DtlsSession::DtlsSession(DtlsConfig config, DtlsHandshake handshake)
    : config_(std::move(config)),
      handshake_(std::move(handshake)),
      current_timeout_(config_.initial_timeout),
      reassembler_(config_.limits) {}

DtlsSession::~DtlsSession() = default;
DtlsSession::DtlsSession(DtlsSession&&) noexcept = default;
DtlsSession& DtlsSession::operator=(DtlsSession&&) noexcept = default;

std::expected<void, DtlsFailure> DtlsSession::connect(util::Instant now) {
  auto* client = std::get_if<ClientHandshake>(&handshake_);
  // A stored flight means something has already been sent, so a second connect is refused, as is a
  // call on a server or an ended session.
  if (client == nullptr || state_ != DtlsState::Handshaking || flight_) {
    return std::unexpected(DtlsFailure{DtlsErrorKind::InternalError, dtls_error_code(DtlsError::IllegalValue)});
  }
  auto sent = send_client_hello(*client, now);
  if (!sent) return std::unexpected(DtlsFailure{DtlsErrorKind::InternalError, sent.error().detail});
  return {};
}

// ---- records in ----

void DtlsSession::handle_datagram(std::span<const uint8_t> datagram, util::Instant now) {
  DtlsRecordReader reader(datagram);
  while (auto record = reader.next()) {
    // Checked per record because an earlier record of the same datagram may have ended the
    // session; the remaining ones are then ignored. Records of epochs other than 0 and 1 are
    // skipped.
    if (state_ == DtlsState::Failed || state_ == DtlsState::Closed) return;
    if (record->header.epoch == 1) {
      handle_protected_record(record->header, record->fragment, now);
    } else if (record->header.epoch == 0) {
      handle_plain_record(*record, now);
    }
  }
  // Protected records that overtook the messages needed for the keys are processed now that the
  // keys exist. They are swapped into a local vector first, because complete() and finish() clear
  // early_records_ while this loop may still be running.
  if (read_protection_ && !early_records_.empty()) {
    std::vector<EarlyRecord> early;
    early.swap(early_records_);
    for (const auto& record : early) {
      if (state_ == DtlsState::Failed || state_ == DtlsState::Closed) return;
      handle_protected_record(record.header, record.fragment, now);
    }
  }
}

void DtlsSession::handle_plain_record(const DtlsRecordView& record, util::Instant now) {
  const auto& header = record.header;
  // Plain records may carry the DTLS 1.0 version, which peers commonly put on their first hello;
  // protected ones must say 1.2.
  if ((header.version != kDtls12Version && header.version != kDtls10Version) ||
      record.fragment.size() > kMaxRecordPlaintext) {
    return;
  }
  switch (static_cast<DtlsContentType>(header.content_type)) {
    case DtlsContentType::Alert:
      // Plain alerts are unauthenticated, so they count only during the handshake. Once connected,
      // only an alert that verifies under epoch 1 can end the session.
      if (state_ == DtlsState::Handshaking && !server_awaiting_client_hello() && acceptable_alert(record.fragment)) {
        on_alert(record.fragment[0], record.fragment[1]);
      }
      return;
    case DtlsContentType::Handshake:
      handle_fragments(record.fragment, 0, header.sequence_number, now);
      return;
    default:
      return;  // the switch to epoch 1 is read from the epoch field, not the marker
  }
}

void DtlsSession::handle_protected_record(const DtlsRecordHeader& header, std::span<const uint8_t> fragment,
                                          util::Instant now) {
  if (header.version != kDtls12Version) return;
  // Without read keys the record is copied, since the datagram belongs to the caller. At most
  // kMaxEarlyRecords are held, and further ones are dropped, leaving recovery to the peer's
  // retransmission.
  if (!read_protection_) {
    if (state_ == DtlsState::Handshaking && !server_awaiting_client_hello() &&
        early_records_.size() < kMaxEarlyRecords) {
      early_records_.push_back({header, {fragment.begin(), fragment.end()}});
    }
    return;
  }
  // The order matters: replays are rejected before any decryption, but a number is marked only
  // after the record verifies. Marking earlier would let a corrupt record use up the number of the
  // genuine one.
  if (replay_window_.is_replay(header.sequence_number)) return;
  std::vector<uint8_t> plaintext;
  if (!dtls_open_record(*read_protection_, header, fragment, plaintext)) return;
  replay_window_.mark(header.sequence_number);
  switch (static_cast<DtlsContentType>(header.content_type)) {
    case DtlsContentType::Alert:
      if (acceptable_alert(plaintext)) on_alert(plaintext[0], plaintext[1]);
      return;
    case DtlsContentType::Handshake:
      handle_fragments(plaintext, 1, header.sequence_number, now);
      return;
    case DtlsContentType::ApplicationData:
      if (state_ == DtlsState::Connected) events_.push_back(DtlsApplicationData{std::move(plaintext)});
      return;
    default:
      return;
  }
}

bool DtlsSession::server_awaiting_client_hello() const {
  const auto* server = std::get_if<ServerHandshake>(&handshake_);
  return server != nullptr && server->state == ServerState::AwaitClientHello;
}

bool DtlsSession::awaiting_peer_finished() const {
  if (const auto* client = std::get_if<ClientHandshake>(&handshake_)) return client->state == ClientState::AwaitFinished;
  return std::get<ServerHandshake>(handshake_).state == ServerState::AwaitFinished;
}

// Routes each fragment of a record by session state. A server still waiting for its ClientHello
// handles fragments in its own intake and bypasses the reassembler.
void DtlsSession::handle_fragments(std::span<const uint8_t> body, uint16_t epoch, uint64_t record_sequence,
                                   util::Instant now) {
  HandshakeFragmentReader reader(body);
  while (auto fragment = reader.next()) {
    if (state_ == DtlsState::Failed || state_ == DtlsState::Closed) return;
    if (server_awaiting_client_hello()) {
      server_client_hello_intake(*fragment, epoch, record_sequence, now);
      continue;
    }
    const auto type = static_cast<HandshakeType>(fragment->msg_type);
    if (state_ == DtlsState::Connected) {
      if (epoch == 0) continue;
      if (type == HandshakeType::HelloRequest || type == HandshakeType::ClientHello) {
        send_alert(kAlertWarning, kNoRenegotiation);
      } else if (fragment->message_seq < flight_start_) {
        rate_limited_resend(now);
      }
      continue;
    }
    if (type == HandshakeType::HelloRequest) continue;
    // Finished must arrive under epoch 1 and every other handshake message under epoch 0; a
    // mismatch is dropped, not treated as fatal.
    if ((type == HandshakeType::Finished) != (epoch == 1)) continue;
    // Only Finished is due now, and it comes protected. A plain message with its number or a later
    // one could take its place in the reassembler, while older numbers still pass so that they can
    // trigger a resend.
    if (epoch == 0 && awaiting_peer_finished() && fragment->message_seq >= reassembler_.next_expected()) continue;
    const auto outcome = reassembler_.insert(*fragment);
    if (!outcome) continue;
    switch (*outcome) {
      case InsertOutcome::Added:
      case InsertOutcome::Replaced:
        process_messages(now);
        break;
      case InsertOutcome::Old:
        if (fragment->message_seq < flight_start_) rate_limited_resend(now);
        break;
      case InsertOutcome::BeyondWindow:
        break;
    }
  }
}

void DtlsSession::process_messages(util::Instant now) {
  // One fragment may complete several buffered messages, so this runs until none is ready or a
  // step leaves the Handshaking state, by completing or through fail().
  while (state_ == DtlsState::Handshaking) {
    auto message = reassembler_.next_complete();
    if (!message) return;
    auto parsed = parse_handshake_body(message->msg_type, message->body);
    if (!parsed) {
      fail({DtlsErrorKind::DecodeError, dtls_error_code(parsed.error())});
      return;
    }
    StepResult step;
    if (auto* client = std::get_if<ClientHandshake>(&handshake_)) {
      step = client_step(*client, *message, *parsed, now);
    } else {
      step = server_step(std::get<ServerHandshake>(handshake_), *message, *parsed, now);
    }
    if (!step) fail(step.error());
  }
}

void DtlsSession::rate_limited_resend(util::Instant now) {
  // Limits resends to one per half initial timeout, so a burst of duplicate fragments causes one
  // answer. With 1 s, a flight sent at 10.0 s is not repeated at 10.3 s but is at 10.5 s. The
  // deadline and the retransmission count are left alone.
  if (last_sent_ && now.saturating_since(*last_sent_) < config_.initial_timeout.div(2)) return;
  if (!flight_) return;
  if (auto sent = send_flight(now); !sent) fail({DtlsErrorKind::InternalError, dtls_error_code(sent.error())});
}

// ---- records out ----

std::expected<void, DtlsError> DtlsSession::send_record(uint16_t epoch, uint8_t content_type,
                                                        std::span<const uint8_t> payload) {
  std::vector<uint8_t> record;
  if (epoch == 0) {
    // The maximum itself may still be used; the refusal starts one past it, so numbers never wrap
    // within an epoch.
    if (epoch0_sequence_ > kMaxSequenceNumber) return std::unexpected(DtlsError::SequenceExhausted);
    if (payload.size() > kMaxRecordPlaintext) return std::unexpected(DtlsError::TooLarge);
    if (payload.empty() && content_type != type_byte(DtlsContentType::ApplicationData))
      return std::unexpected(DtlsError::BadLength);
    DtlsRecordHeader header{content_type, kDtls12Version, 0, epoch0_sequence_, static_cast<uint16_t>(payload.size())};
    record.reserve(kRecordHeaderSize + payload.size());
    if (auto ok = dtls_record_header_write(header, record); !ok) return ok;
    record.insert(record.end(), payload.begin(), payload.end());
    ++epoch0_sequence_;
  } else {
    if (!write_protection_) return std::unexpected(DtlsError::NotKeyed);
    if (epoch1_sequence_ > kMaxSequenceNumber) return std::unexpected(DtlsError::SequenceExhausted);
    if (auto ok = dtls_seal_record(*write_protection_, content_type, kDtls12Version, write_epoch_, epoch1_sequence_,
                                   payload, record);
        !ok) {
      return ok;
    }
    // Advanced only after sealing succeeds, so every sealed record under one set of keys has its
    // own sequence number.
    ++epoch1_sequence_;
  }
  // Records are packed together until the next would overflow the datagram: with a 1200-byte
  // limit, 900 bytes pending and a 400-byte record, the 900 go out first. A record is never split
  // here, so send_flight must size its fragments beforehand.
  if (!datagram_.empty() && datagram_.size() + record.size() > config_.max_datagram) flush_datagram();
  datagram_.insert(datagram_.end(), record.begin(), record.end());
  return {};
}

void DtlsSession::flush_datagram() {
  if (datagram_.empty()) return;
  transmit_queue_.push_back(std::move(datagram_));
  // A moved-from vector has an unspecified value, so it is emptied explicitly before reuse.
  datagram_.clear();
}

std::expected<void, DtlsError> DtlsSession::install_keys(KeyBlock block) {
  if (write_epoch_ == 0xFFFF) return std::unexpected(DtlsError::SequenceExhausted);
  const bool client = config_.role == DtlsRole::Client;
  // Each end writes with its own role's key and IV and reads with the other's. Both protections
  // are built before any member changes, so a failure leaves the old keys in force.
  auto write = DtlsRecordProtection::create(client ? block.client_write_key.view() : block.server_write_key.view(),
                                            client ? block.client_write_iv.view() : block.server_write_iv.view());
  auto read = DtlsRecordProtection::create(client ? block.server_write_key.view() : block.client_write_key.view(),
                                           client ? block.server_write_iv.view() : block.client_write_iv.view());
  if (!write || !read) return std::unexpected(DtlsError::BadLength);
  write_protection_ = std::move(write);
  ++write_epoch_;
  // Sequence numbers belong to an epoch, so the counter and the replay window restart together
  // with the new keys.
  epoch1_sequence_ = 0;
  read_protection_ = std::move(read);
  replay_window_ = DtlsReplayWindow();
  return {};  // the key block's buffers are wiped as it goes out of scope
}

std::optional<std::vector<uint8_t>> DtlsSession::poll_transmit() {
  if (transmit_queue_.empty()) return std::nullopt;
  auto datagram = std::move(transmit_queue_.front());
  transmit_queue_.pop_front();
  return datagram;
}

std::optional<DtlsEvent> DtlsSession::poll_event() {
  if (events_.empty()) return std::nullopt;
  auto event = std::move(events_.front());
  events_.pop_front();
  return event;
}

// ---- flights ----

DtlsSession::StepResult DtlsSession::queue_message(HandshakeType type, std::vector<uint8_t> body,
                                                   std::vector<FlightEntry>& flight) {
  // Stops before the 16-bit message number could wrap around to 0.
  if (next_send_seq_ == 0xFFFF) {
    return std::unexpected(DtlsFailure{DtlsErrorKind::InternalError, dtls_error_code(DtlsError::SequenceExhausted)});
  }
  const uint16_t message_seq = next_send_seq_++;
  const auto msg_type = static_cast<uint8_t>(type);
  // The transcript takes the body before it is moved into the flight. Resends do not pass through
  // here, so each message enters the transcript once and keeps its message number.
  if (auto added = transcript_.add_message(msg_type, message_seq, body); !added) {
    return std::unexpected(DtlsFailure{DtlsErrorKind::InternalError, dtls_error_code(added.error())});
  }
  flight.push_back({false, msg_type, message_seq, std::move(body)});
  return {};
}

DtlsSession::StepResult DtlsSession::start_flight(std::vector<FlightEntry> flight, bool arm, util::Instant now) {
  flight_ = std::move(flight);
  // Peer messages numbered below this belong to flights already answered; seeing one again is the
  // cue to resend.
  flight_start_ = reassembler_.next_expected();
  // The backed-off timeout is kept if the previous flight needed retransmitting. After waits of 1,
  // 2 and 4 s the next flight starts at 4 s, and returns to 1 s only after a flight that went
  // through without a timeout.
  if (retransmissions_ == 0) current_timeout_ = config_.initial_timeout;
  retransmissions_ = 0;
  deadline_.reset();
  // An unarmed flight has no timer and is repeated only when the peer repeats its own messages.
  if (arm) deadline_ = now.saturating_add(current_timeout_);
  if (auto sent = send_flight(now); !sent) {
    return std::unexpected(DtlsFailure{DtlsErrorKind::InternalError, dtls_error_code(sent.error())});
  }
  return {};
}

// Needs flight_ to be set. Every sending fragments the stored messages again and gives the records
// fresh sequence numbers, so the peer's replay check does not discard a retransmission.
std::expected<void, DtlsError> DtlsSession::send_flight(util::Instant now) {
  auto discard = [&](DtlsError error) {
    // Drops the partly filled datagram so that its records do not leak into a later send;
    // datagrams already queued stay queued.
    datagram_.clear();
    return std::unexpected(error);
  };
  for (const auto& entry : *flight_) {
    if (entry.change_cipher_spec) {
      const uint8_t marker = 1;
      if (auto ok = send_record(0, type_byte(DtlsContentType::ChangeCipherSpec), {&marker, 1}); !ok)
        return discard(ok.error());
      // Keys may be installed earlier, but alerts switch to epoch 1 only once this marker has been
      // written.
      encrypt_records_ = true;
      continue;
    }
    const bool finished = entry.msg_type == static_cast<uint8_t>(HandshakeType::Finished);
    const size_t overhead = finished ? kFinishedRecordOverhead : kRecordHeaderSize;
    if (config_.max_datagram < overhead) return discard(DtlsError::DatagramTooSmall);
    const size_t room = std::min(config_.max_datagram - overhead, kMaxRecordPlaintext);
    // A handshake fragment header takes 12 bytes, so 13 is the least room that still carries a
    // byte of body.
    if (room < 13) return discard(DtlsError::DatagramTooSmall);
    auto fragments = fragment_handshake_message(entry.msg_type, entry.message_seq, entry.body, room);
    if (!fragments) return discard(fragments.error());
    for (const auto& fragment : *fragments) {
      if (auto ok = send_record(finished ? 1 : 0, type_byte(DtlsContentType::Handshake), fragment); !ok)
        return discard(ok.error());
    }
  }
  flush_datagram();
  last_sent_ = now;
  return {};
}

void DtlsSession::handle_timeout(util::Instant now) {
  if (state_ != DtlsState::Handshaking || !deadline_ || now < *deadline_) return;
  // With the defaults and prompt calls, resends fall 1, 3, 7, 15, 31 and 63 s after the flight.
  // The sixth doubles 32 s to 64 s, capped at 60 s, so the session fails with Timeout at 123 s.
  if (retransmissions_ < config_.max_retransmissions) {
    ++retransmissions_;
    current_timeout_ = std::min(current_timeout_.saturating_mul(2), config_.max_timeout);
    deadline_ = now.saturating_add(current_timeout_);
    if (!flight_) return;
    if (auto sent = send_flight(now); !sent) fail({DtlsErrorKind::InternalError, dtls_error_code(sent.error())});
    return;
  }
  fail({DtlsErrorKind::Timeout, 0});
}

// ---- alerts, failure, completion ----

void DtlsSession::send_alert(uint8_t level, uint8_t description) {
  // Pending records leave first, so the alert travels in a datagram of its own. A failure to send
  // it is ignored, because the caller ends or continues the session either way.
  flush_datagram();
  const uint8_t alert[2] = {level, description};
  if (send_record(encrypt_records_ ? 1 : 0, type_byte(DtlsContentType::Alert), alert)) flush_datagram();
}

void DtlsSession::on_alert(uint8_t level, uint8_t description) {
  // close_notify is answered in kind whatever its level. Other alerts end the session only if
  // fatal, and the rest are ignored.
  if (description == kCloseNotify) {
    send_alert(kAlertWarning, kCloseNotify);
    finish(DtlsState::Closed);
    events_.push_back(DtlsClosed{});
  } else if (alert_is_fatal(level, description)) {
    finish(DtlsState::Failed);
    events_.push_back(DtlsFailure{DtlsErrorKind::AlertReceived, description});
  }
}

void DtlsSession::fail(DtlsFailure failure) {
  // An ended session stays as it is, so a late error cannot queue a second failure event or alert.
  if (state_ != DtlsState::Handshaking && state_ != DtlsState::Connected) return;
  if (const auto alert = dtls_error_kind_alert(failure.kind)) send_alert(kAlertFatal, *alert);
  finish(DtlsState::Failed);
  events_.push_back(failure);
}

// Dropping the flight makes further resends impossible. Queued datagrams and events are kept, so
// the final alert can still be polled.
void DtlsSession::finish(DtlsState state) {
  state_ = state;
  deadline_.reset();
  flight_.reset();
  early_records_.clear();
}

void DtlsSession::close() {
  if (state_ != DtlsState::Handshaking && state_ != DtlsState::Connected) return;
  // The alert is only queued here; the caller must still drain poll_transmit() to deliver it.
  send_alert(kAlertWarning, kCloseNotify);
  finish(DtlsState::Closed);
}

DtlsSession::StepResult DtlsSession::install_keys_from(const MasterSecret& master) {
  if (auto installed = install_keys(key_block(master)); !installed) {
    return std::unexpected(DtlsFailure{DtlsErrorKind::InternalError, dtls_error_code(DtlsError::SequenceExhausted)});
  }
  return {};
}

DtlsSession::StepResult DtlsSession::complete(const MasterSecret& master, uint16_t profile) {
  // The export comes first, so a failure leaves the session in Handshaking, where process_messages
  // can fail it properly.
  auto keys = dtls_export_srtp_keys(master, profile);
  if (!keys) return std::unexpected(DtlsFailure{DtlsErrorKind::InternalError, dtls_error_code(keys.error())});
  state_ = DtlsState::Connected;
  // The timer stops but flight_ is kept, unlike in finish(): if the peer missed our last flight,
  // its repeated messages can still bring a resend after connecting.
  deadline_.reset();
  early_records_.clear();
  events_.push_back(DtlsConnected{std::move(*keys), config_.role});
  return {};
}

}  // namespace tavrin::dtls
