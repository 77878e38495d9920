// Real-time text in the call's media session: setting the stream up from the
// agreed description and reshaping it at every new one, text received from
// the far end (only from the agreed address's IP, the port latched from the
// first packet taken), text the application sends and the packets it becomes.
#include "engine/engine_errors.hpp"
#include "engine/session/call_media_session.hpp"
#include "rtp/rtp_header.hpp"
#include "rtp/rtp_stream.hpp"
#include "util/split_mix64.hpp"
#include "util/unicode.hpp"

namespace tavrin::engine {
namespace {

constexpr uint32_t kDefaultCps = 30;
constexpr uint8_t kRedGenerations = 2;

rtp::T140Config sender_config(const AgreedText& agreed) {
  rtp::T140Config config;
  config.cps = agreed.cps.value_or(kDefaultCps);
  config.buffering = util::Duration::from_millis(300);
  config.capacity = 4096;
  if (agreed.send_red_pt) config.red = rtp::T140Red{*agreed.send_red_pt, kRedGenerations};
  config.send_bom = true;
  config.t140_payload_type = agreed.send_t140_pt;
  return config;
}

bool receivable(const AgreedText& agreed) {
  if (agreed.recv_t140_pt >= 128) return false;
  return !agreed.recv_red_pt || (*agreed.recv_red_pt < 128 && *agreed.recv_red_pt != agreed.recv_t140_pt);
}

rtp::T140Receiver receiver_for(const AgreedText& agreed) {
  return rtp::T140Receiver(
      rtp::T140ReceiverConfig{.red_payload_type = agreed.recv_red_pt, .t140_payload_type = agreed.recv_t140_pt});
}

bool same_sending(const AgreedText& a, const AgreedText& b) {
  return a.send_red_pt == b.send_red_pt && a.send_t140_pt == b.send_t140_pt &&
         a.cps.value_or(kDefaultCps) == b.cps.value_or(kDefaultCps);
}

}  // namespace

void CallMediaSession::drop_text_stream() {
  text_.reset();
  queue_event(media_events::Failed{engine_errors::no_text()});
}

void CallMediaSession::setup_text_stream(const std::optional<AgreedText>& agreed, util::Instant now) {
  if (!agreed) {
    text_.reset();
    return;
  }
  if (!text_) {
    const auto ssrc = static_cast<uint32_t>(util::split_mix64_next(rtcp_rng_) >> 32);
    const auto sequence = static_cast<uint16_t>((util::split_mix64_next(rtcp_rng_) >> 32) & 0x7fff);
    const auto timestamp = static_cast<uint32_t>(util::split_mix64_next(rtcp_rng_) >> 32);
    auto sender = rtp::T140Sender::create(sender_config(*agreed), ssrc, sequence, timestamp);
    if (!sender || !receivable(*agreed)) {
      queue_event(media_events::Failed{engine_errors::no_text()});
      return;
    }
    text_.emplace(SessionText{.receiver = receiver_for(*agreed), .sender = std::move(*sender), .agreed = *agreed,
                              .epoch = now, .source = std::nullopt, .received = {}, .missing = 0, .out = {}});
    return;
  }
  SessionText& text = *text_;
  if (!same_sending(text.agreed, *agreed) && !text.sender.configure(sender_config(*agreed))) {
    drop_text_stream();
    return;
  }
  if (text.agreed.recv_t140_pt != agreed->recv_t140_pt || text.agreed.recv_red_pt != agreed->recv_red_pt) {
    if (!receivable(*agreed)) {
      drop_text_stream();
      return;
    }
    append_received_text(text.receiver);
    text.receiver = receiver_for(*agreed);
  }
  if (!(text.agreed.remote_address == agreed->remote_address)) text.source.reset();
  text.agreed = *agreed;
}

void CallMediaSession::append_received_text(rtp::T140Receiver& receiver) {
  if (!text_) return;
  SessionText& text = *text_;
  while (const std::optional<rtp::TextItem> item = receiver.pop_char()) {
    switch (item->kind) {
      case rtp::TextItem::Kind::Character: util::append_utf8(item->character, text.received); break;
      case rtp::TextItem::Kind::Erase: text.received += '\b'; break;
      case rtp::TextItem::Kind::NewLine: util::append_utf8(U'\u2028', text.received); break;
      case rtp::TextItem::Kind::Bell: text.received += '\a'; break;
      case rtp::TextItem::Kind::Lost:
        util::append_utf8(U'\uFFFD', text.received);
        if (text.missing < UINT32_MAX) ++text.missing;
        break;
    }
  }
}

bool CallMediaSession::receive_text(std::span<const uint8_t> datagram, const util::SocketAddress& source,
                                    util::Instant now) {
  if (!text_) return false;
  SessionText& text = *text_;
  bool taken = false;
  // Text runs without SRTP or ICE: only the agreed address's IP may send it,
  // and once a packet was taken only that source.
  const bool from_far_end = text.source ? rtp::same_source(source, *text.source)
                                        : source.ip == text.agreed.remote_address.ip;
  if (from_far_end) {
    if (const auto header = rtp::RtpHeader::parse(datagram)) {
      const rtp::T140ReceiveOutcome outcome = rtp::t140_receive(
          text.receiver, header->payload_type, header->sequence, header->payload, now.saturating_since(text.epoch));
      if (outcome == rtp::T140ReceiveOutcome::AcceptedNew || outcome == rtp::T140ReceiveOutcome::AcceptedNothingNew) {
        if (!text.source) text.source = source;
        append_received_text(text.receiver);
        taken = true;
      }
    }
  }
  flush_received_text();
  return taken;
}

void CallMediaSession::flush_received_text() {
  if (!text_ || text_->received.empty()) return;
  queue_event(media_events::TextReceived{std::move(text_->received), text_->missing});
  text_->received.clear();
  text_->missing = 0;
}

std::optional<MediaTransmit> CallMediaSession::poll_text(util::Instant now) {
  if (!text_) return std::nullopt;
  SessionText& text = *text_;
  if (text.agreed.direction != MediaDirection::SendRecv && text.agreed.direction != MediaDirection::SendOnly) {
    return std::nullopt;
  }
  std::optional<std::vector<uint8_t>> packet = text.sender.poll_packet(now.saturating_since(text.epoch));
  if (!packet) return std::nullopt;
  text.out = std::move(*packet);
  return MediaTransmit{text.source.value_or(text.agreed.remote_address), text.out, false};
}

std::expected<void, EngineError> CallMediaSession::send_text(std::string_view text) {
  if (!text_) return std::unexpected(engine_errors::no_text());
  if (auto queued = text_->sender.queue_text(text); !queued) {
    return std::unexpected(engine_errors::text_buffer_full(queued.error().room));
  }
  return {};
}

}  // namespace tavrin::engine
