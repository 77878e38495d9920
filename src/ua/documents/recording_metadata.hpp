// Recording metadata documents (application/rs-metadata+xml, RFC 7865): the
// model of a recorded session with its participants and streams, the builder
// from a description of the recorded call, the reference check, the writer,
// and a streaming reader with its own limits.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sip/multipart.hpp"
#include "xml/error.hpp"

namespace tavrin::ua {

struct RecordingGroup {
  std::string group_id;
  std::optional<std::string> associate_time;
  std::optional<std::string> disassociate_time;
  friend bool operator==(const RecordingGroup&, const RecordingGroup&) = default;
};

struct RecordingSession {
  std::string session_id;
  std::vector<std::string> sip_session_ids;
  std::optional<std::string> group_ref;
  std::optional<std::string> start_time;
  std::optional<std::string> end_time;
  friend bool operator==(const RecordingSession&, const RecordingSession&) = default;
};

struct ParticipantName {
  std::string text;
  std::optional<std::string> lang;
  friend bool operator==(const ParticipantName&, const ParticipantName&) = default;
};

struct NameId {
  std::string aor;
  std::vector<ParticipantName> names;
  friend bool operator==(const NameId&, const NameId&) = default;
};

struct RecordingParticipant {
  std::string participant_id;
  std::vector<NameId> name_ids;
  friend bool operator==(const RecordingParticipant&, const RecordingParticipant&) = default;
};

struct RecordingStream {
  std::string stream_id;
  std::string session_id;
  std::optional<std::string> label;
  friend bool operator==(const RecordingStream&, const RecordingStream&) = default;
};

struct SessionRecordingAssoc {
  std::string session_id;
  std::optional<std::string> associate_time;
  std::optional<std::string> disassociate_time;
  friend bool operator==(const SessionRecordingAssoc&, const SessionRecordingAssoc&) = default;
};

struct ParticipantSessionAssoc {
  std::string participant_id;
  std::string session_id;
  std::optional<std::string> associate_time;
  std::optional<std::string> disassociate_time;
  friend bool operator==(const ParticipantSessionAssoc&, const ParticipantSessionAssoc&) = default;
};

struct ParticipantStreamAssoc {
  std::string participant_id;
  std::vector<std::string> send;
  std::vector<std::string> recv;
  friend bool operator==(const ParticipantStreamAssoc&, const ParticipantStreamAssoc&) = default;
};

struct RecordingMetadata {
  std::vector<RecordingGroup> groups;
  std::vector<RecordingSession> sessions;
  std::vector<RecordingParticipant> participants;
  std::vector<RecordingStream> streams;
  std::vector<SessionRecordingAssoc> session_recording_assocs;
  std::vector<ParticipantSessionAssoc> participant_session_assocs;
  std::vector<ParticipantStreamAssoc> participant_stream_assocs;
  bool partial = false;  // the data mode: "partial" or "complete"
  friend bool operator==(const RecordingMetadata&, const RecordingMetadata&) = default;
};

// What the call media side says of a call it records.
struct RecordedStream {
  std::string stream_id;
  std::string label;
};

struct RecordedParticipant {
  std::string participant_id;
  std::string aor;
  std::optional<std::string> name;
  std::vector<RecordedStream> streams;
};

struct RecordingDescription {
  std::string session_id;
  std::vector<RecordedParticipant> participants;
  std::optional<std::string> sip_session_id;
  std::optional<std::string> group_id;
  std::optional<std::string> associate_time;
};

class RecordingMetadataError {
 public:
  enum class Kind : uint8_t {
    Malformed,
    Refused,
    TooLarge,
    NotUtf8,
    NotRecording,
    MissingAttribute,
    UnknownReference,
    IllegalValue,
    UnknownLabel,
    Multipart,
    MissingPart,
  };

  RecordingMetadataError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
  static RecordingMetadataError from(const xml::XmlError& error);
  static RecordingMetadataError multipart(const sip::MultipartError& error);

  Kind kind() const { return kind_; }
  // The carried text: what was malformed, refused or too large, the missing
  // attribute's name, what refers to nothing, the writer's refusal, the
  // multipart error's text or the missing part's media type.
  const std::string& detail() const { return detail_; }
  // "malformed recording metadata: ...", "too large: ...", "not UTF-8", ...
  std::string message() const;

  friend bool operator==(const RecordingMetadataError&, const RecordingMetadataError&) = default;

 private:
  Kind kind_;
  std::string detail_;
};

inline constexpr std::size_t kMaxRecordingMetadataBytes = 65536;
inline constexpr std::size_t kMaxRecordingMetadataTokens = 4096;  // the 4096th token refuses
inline constexpr std::size_t kMaxRecordingMetadataDepth = 16;
inline constexpr std::size_t kMaxRecordingMetadataItems = 512;
inline constexpr std::size_t kMaxRecordingMetadataText = 1024;
inline constexpr std::size_t kMaxStreamReferences = 512;

// One session, its recording association, and per participant its name, its
// streams, its session association and a stream association that sends its
// own streams and receives everyone else's.
RecordingMetadata build_recording_metadata(const RecordingDescription& description);

// Every reference names an entry of the model; a partial model is not checked.
std::expected<void, RecordingMetadataError> check_recording_references(const RecordingMetadata& metadata);

std::expected<std::string, RecordingMetadataError> write_recording_metadata(const RecordingMetadata& metadata);

std::expected<RecordingMetadata, RecordingMetadataError> read_recording_metadata(std::string_view body);

// A required attribute of a recording metadata element: absent gives
// MissingAttribute with its name.
std::expected<std::string, RecordingMetadataError> required_recording_attribute(std::string_view attributes,
                                                                                std::string_view name);

}  // namespace tavrin::ua
