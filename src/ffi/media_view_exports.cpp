// The media views: what a call's media settled on and is doing now
// (tavrin_media_info), the codecs it weighed (tavrin_media_codec_candidate_*),
// the ICE paths it tried (tavrin_media_path_candidate_*), how each stream is
// protected (tavrin_media_encryption_*) and what the stream has cost
// (tavrin_media_statistics). Each runs in the media frame, changes nothing,
// and writes its record only on success, after the frame.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "engine/session/call_media_session.hpp"
#include "engine/stream_encryption.hpp"
#include "ffi/codec_numbers.hpp"
#include "ffi/config_common.hpp"
#include "ffi/media_frame.hpp"
#include "ffi/panic.hpp"
#include "ffi/records_versioned.hpp"
#include "ffi/stream_stats.hpp"
#include "tavrin.h"
#include "util/text.hpp"

namespace tavrin::ffi {

namespace {

uint32_t flag(bool value) { return value ? 1 : 0; }

uint32_t direction_number(engine::MediaDirection direction) {
  switch (direction) {
    case engine::MediaDirection::SendRecv: return 1;
    case engine::MediaDirection::SendOnly: return 2;
    case engine::MediaDirection::RecvOnly: return 3;
    case engine::MediaDirection::Inactive: return 4;
  }
  return 4;
}

uint32_t rtcp_number(const engine::RtcpTarget& target) {
  if (std::holds_alternative<engine::RtcpToRtpAddress>(target)) return 1;
  if (std::holds_alternative<util::SocketAddress>(target)) return 2;
  return 3;
}

// Keyed by SDES or DTLS-SRTP, also while a handshake is still under way:
// the keying chosen, not whether packets are protected yet.
bool keying_chosen(const engine::CallMediaSession& session) {
  if (const auto& agreed = session.agreed_stream()) return !std::holds_alternative<sdp::PlainKeyed>(agreed->keying);
  const auto report = session.encryption_report();
  return !report.empty() && report.front().key_exchange != engine::kKeyExchangeNone;
}

tavrin_media_info_t media_info(engine::CallMediaSession& session) {
  tavrin_media_info_t out{};
  out.size = sizeof out;
  const media::CodecKind codec = session.codec();
  const uint32_t decode_rate = engine::codec_decode_rate(codec);
  out.codec = to_tavrin_codec(codec);
  out.payload_type = session.rtp().payload_type();
  out.clock_rate = engine::codec_clock_rate(codec);
  out.sample_rate = session.app_sample_rate();
  out.frame_ms = static_cast<uint32_t>(session.codec_state().frame_samples * 1000 / std::max<uint32_t>(decode_rate, 1));
  out.frame_samples = static_cast<size_t>(session.frame_samples());
  const engine::MediaDirection direction = session.direction();
  out.direction = direction_number(direction);
  out.sending = flag(direction == engine::MediaDirection::SendRecv || direction == engine::MediaDirection::SendOnly);
  out.receiving = flag(direction == engine::MediaDirection::SendRecv || direction == engine::MediaDirection::RecvOnly);
  const std::optional<uint8_t> events = session.telephone_event_payload_type();
  out.has_dtmf = flag(events.has_value());
  out.dtmf_payload_type = events.value_or(0);
  out.rtcp = rtcp_number(session.rtcp_target());
  out.secured = flag(keying_chosen(session));
  const std::optional<util::Duration> recorded = session.recording_duration();
  out.recording = flag(recorded.has_value());
  out.recorded_ms = recorded ? recorded->as_millis() : 0;
  out.stalled = flag(session.stalled());
  out.has_text = flag(session.text().has_value());
  if (const rtp::FeedbackState* feedback = session.rtp().feedback()) {
    out.feedback = 1;
    out.generic_nack = flag(feedback->options().generic_nack);
    out.reduced_size = flag(feedback->options().reduced_size);
  }
  return out;
}

uint32_t codec_outcome_number(engine::CodecCandidate::Outcome outcome) {
  switch (outcome) {
    case engine::CodecCandidate::Outcome::Chosen: return 1;
    case engine::CodecCandidate::Outcome::NotOffered: return 2;
    case engine::CodecCandidate::Outcome::Outranked: return TAVRIN_CODEC_OUTCOME_OUTRANKED;
  }
  return 2;
}

tavrin_codec_candidate_t codec_candidate(const engine::CodecCandidate& candidate) {
  tavrin_codec_candidate_t out{};
  out.size = sizeof out;
  out.codec = to_tavrin_codec(candidate.codec);
  out.outcome = codec_outcome_number(candidate.outcome);
  const bool outranked = candidate.outcome == engine::CodecCandidate::Outcome::Outranked;
  out.outranked_by = outranked && candidate.outranked_by ? to_tavrin_codec(*candidate.outranked_by)
                                                         : uint32_t{TAVRIN_CODEC_UNKNOWN};
  return out;
}

uint32_t key_exchange_number(uint8_t key_exchange) {
  switch (key_exchange) {
    case engine::kKeyExchangeSdes: return 1;
    case engine::kKeyExchangeDtlsSrtp: return 2;
    default: return 0;
  }
}

tavrin_stream_encryption_t stream_encryption(const engine::StreamEncryption& entry) {
  tavrin_stream_encryption_t out{};
  out.size = sizeof out;
  out.media = flag(entry.media == "audio");
  out.encrypted = flag(entry.encrypted);
  out.key_exchange = key_exchange_number(entry.key_exchange);
  out.suite = entry.suite == engine::kNoSrtpSuite ? 0u : uint32_t{entry.suite} + 1;
  out.authenticated = flag(entry.authenticated);
  out.awaiting_keys = flag(entry.awaiting_keys);
  return out;
}

// One path record in interface form, with its two addresses (absent: the
// record has none there).
struct PathEntry {
  tavrin_path_candidate_t record{};
  std::optional<util::SocketAddress> local;
  std::optional<util::SocketAddress> remote;
};

std::optional<util::SocketAddress> present(const util::SocketAddress& address) {
  if (address.port == 0 && address.is_unspecified()) return std::nullopt;
  return address;
}

// The error code behind a refusal or a loss; 0 for every other outcome.
uint32_t path_code(const engine::PathRecord& path) {
  switch (path.outcome) {
    case engine::PathOutcome::Refused:
    case engine::PathOutcome::RelayRefused:
    case engine::PathOutcome::RelayLost: return path.error_code;
    default: return 0;
  }
}

PathEntry read_path_candidate(const engine::PathRecord& path) {
  PathEntry out;
  out.record.size = sizeof out.record;
  out.record.priority = path.kind == engine::PathKind::Relay ? 0 : path.priority;
  out.record.kind = static_cast<uint32_t>(path.kind);
  out.record.outcome = static_cast<uint32_t>(path.outcome) + 1;
  out.record.code = path_code(path);
  out.record.local_kind = static_cast<uint32_t>(path.local_type) + 1;
  out.record.remote_kind = path.remote_type ? static_cast<uint32_t>(*path.remote_type) + 1 : 0;
  out.local = present(path.local);
  out.remote = present(path.remote);
  return out;
}

// host:port and a NUL into a buffer already checked to hold
// TAVRIN_ADDRESS_BYTES; a null buffer writes nothing, an absent address a
// lone NUL. The length without the NUL.
Read<size_t> write_address_text(char* buffer, const std::optional<util::SocketAddress>& address,
                                std::string_view member) {
  if (buffer == nullptr) return size_t{0};
  const std::string text = address ? address->to_string() : std::string();
  if (text.size() >= TAVRIN_ADDRESS_BYTES) {
    return refuse(TavrinStatus::BufferTooSmall, util::format("{} prints as {} bytes", {member, text.size()}));
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return text.size();
}

Outcome check_address_buffer(const char* buffer, size_t capacity, std::string_view member) {
  if (buffer != nullptr && capacity < TAVRIN_ADDRESS_BYTES) {
    return refuse(TavrinStatus::BufferTooSmall, util::format("an address buffer is at least {} bytes and {} has room "
                                                             "for {}",
                                                             {TAVRIN_ADDRESS_BYTES, member, capacity}));
  }
  return {};
}

Outcome out_count_given(const size_t* out_count) {
  if (out_count == nullptr) return invalid_argument("out_count is null");
  return {};
}

// The length of a list read under the session's lock, into *out_count.
uint32_t count_export(uint64_t media, size_t* out_count, size_t (*length)(engine::CallMediaSession&)) {
  return run_export([&]() -> Outcome {
    TAVRIN_TRY(out_count_given(out_count));
    size_t count = 0;
    TAVRIN_TRY(media_frame(media, std::nullopt, [&](MediaCall& call) -> Outcome {
      count = length(call.session);
      return {};
    }));
    *out_count = count;
    return {};
  });
}

// A view that fills one versioned output record under the session's lock:
// the record's checks first, then the frame, then the write-back (which
// checks the record again).
template <class Record, class Fill>
uint32_t record_export(uint64_t media, std::optional<uint64_t> now_ms, Record* record, Fill fill) {
  return run_export([&]() -> Outcome {
    TAVRIN_TRY(check_output(record));
    Record ours{};
    TAVRIN_TRY(media_frame(media, now_ms, [&](MediaCall& call) { return fill(call, ours); }));
    return write_output(record, ours);
  });
}

size_t codec_candidate_count(engine::CallMediaSession& session) { return session.codec_candidates().size(); }
size_t encryption_count(engine::CallMediaSession& session) { return session.encryption_report().size(); }
size_t path_count(engine::CallMediaSession& session) { return session.path_report().size(); }

uint32_t path_candidate_at(uint64_t media, size_t index, tavrin_path_candidate_t* path) {
  return run_export([&]() -> Outcome {
    TAVRIN_TRY_READ(ours, read_input(path));
    TAVRIN_TRY(check_address_buffer(ours->local, ours->local_capacity, "local"));
    TAVRIN_TRY(check_address_buffer(ours->remote, ours->remote_capacity, "remote"));
    PathEntry entry;
    TAVRIN_TRY(media_frame(media, std::nullopt, [&](MediaCall& call) -> Outcome {
      const std::vector<engine::PathRecord> paths = call.session.path_report();
      if (index >= paths.size()) {
        return invalid_argument(
            util::format("there is no path {}; this call's agent tried {}", {index, paths.size()}));
      }
      entry = read_path_candidate(paths[index]);
      return {};
    }));
    TAVRIN_TRY_READ(local_len, write_address_text(ours->local, entry.local, "local"));
    TAVRIN_TRY_READ(remote_len, write_address_text(ours->remote, entry.remote, "remote"));
    tavrin_path_candidate_t out = entry.record;
    out.local = ours->local;
    out.local_capacity = ours->local_capacity;
    out.local_len = *local_len;
    out.remote = ours->remote;
    out.remote_capacity = ours->remote_capacity;
    out.remote_len = *remote_len;
    return write_output(path, out);
  });
}

}  // namespace

}  // namespace tavrin::ffi

using tavrin::ffi::MediaCall;
using tavrin::ffi::Outcome;

extern "C" TAVRIN_EXPORT uint32_t tavrin_media_info(tavrin_handle_t media, tavrin_media_info_t* info) {
  return tavrin::ffi::record_export(media, std::nullopt, info, [](MediaCall& call, tavrin_media_info_t& out) -> Outcome {
    out = tavrin::ffi::media_info(call.session);
    return {};
  });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_media_statistics(tavrin_handle_t media, uint64_t now_ms,
                                                         tavrin_stream_stats_t* stats) {
  return tavrin::ffi::record_export(media, now_ms, stats, [](MediaCall& call, tavrin_stream_stats_t& out) -> Outcome {
    tavrin::ffi::write_stream_stats(out, call.session.stream_statistics(call.now));
    return {};
  });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_media_codec_candidate_count(tavrin_handle_t media, size_t* out_count) {
  return tavrin::ffi::count_export(media, out_count, tavrin::ffi::codec_candidate_count);
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_media_codec_candidate_at(tavrin_handle_t media, size_t index,
                                                                 tavrin_codec_candidate_t* candidate) {
  return tavrin::ffi::record_export(
      media, std::nullopt, candidate, [index](MediaCall& call, tavrin_codec_candidate_t& out) -> Outcome {
        const auto& candidates = call.session.codec_candidates();
        if (index >= candidates.size()) {
          return tavrin::ffi::invalid_argument(tavrin::util::format(
              "there is no candidate {}; this call had {} in the running", {index, candidates.size()}));
        }
        out = tavrin::ffi::codec_candidate(candidates[index]);
        return {};
      });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_media_encryption_count(tavrin_handle_t media, size_t* out_count) {
  return tavrin::ffi::count_export(media, out_count, tavrin::ffi::encryption_count);
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_media_encryption_at(tavrin_handle_t media, size_t index,
                                                            tavrin_stream_encryption_t* encryption) {
  return tavrin::ffi::record_export(
      media, std::nullopt, encryption, [index](MediaCall& call, tavrin_stream_encryption_t& out) -> Outcome {
        const auto report = call.session.encryption_report();
        if (index >= report.size()) {
          return tavrin::ffi::invalid_argument(
              tavrin::util::format("index {} is past the {} streams there are", {index, report.size()}));
        }
        out = tavrin::ffi::stream_encryption(report[index]);
        return {};
      });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_media_path_candidate_count(tavrin_handle_t media, size_t* out_count) {
  return tavrin::ffi::count_export(media, out_count, tavrin::ffi::path_count);
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_media_path_candidate_at(tavrin_handle_t media, size_t index,
                                                                tavrin_path_candidate_t* path) {
  return tavrin::ffi::path_candidate_at(media, index, path);
}
