// Conference-info documents (application/conference-info+xml, RFC 4575): the
// reader, the picture of a conference a subscriber keeps, and the merge of
// full and partial notifications into it under the version rules, with
// limits that keep a merged picture bounded. A partial notification is
// merged into a copy, so one that breaks a limit leaves the picture as it was.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ua/conference_update.hpp"
#include "xml/error.hpp"
#include "xml/values.hpp"

namespace tavrin::sip {
class RawMessage;
}

namespace tavrin::ua {

inline constexpr std::size_t kMaxConferenceUriEntries = 32;
inline constexpr std::size_t kMaxAvailableMedia = 32;
inline constexpr std::size_t kMaxConferenceRoles = 32;
inline constexpr std::size_t kMaxUserEndpoints = 16;
inline constexpr std::size_t kMaxEndpointMedia = 16;
inline constexpr std::size_t kMaxConferenceUsers = 1024;
inline constexpr uint64_t kMaxConferenceWeight = 262144;

using OptionalText = std::optional<std::string>;

struct UriEntry {
  std::string uri;
  OptionalText display_text;
  OptionalText purpose;

  void merge(const UriEntry& update);
  uint64_t weight() const;
  friend bool operator==(const UriEntry&, const UriEntry&) = default;
};

struct AvailableMedia {
  std::string label;
  OptionalText display_text;
  OptionalText type;
  std::optional<xml::MediaStatus> status;

  void merge(const AvailableMedia& update);
  uint64_t weight() const;
  friend bool operator==(const AvailableMedia&, const AvailableMedia&) = default;
};

struct ConferenceDescription {
  OptionalText display_text;
  OptionalText subject;
  OptionalText free_text;
  OptionalText keywords;
  std::vector<UriEntry> conf_uris;
  std::vector<UriEntry> service_uris;
  std::optional<uint32_t> maximum_user_count;
  std::vector<AvailableMedia> available_media;
  xml::ElementState state = xml::ElementState::Full;

  void merge(const ConferenceDescription& update);
  uint64_t weight() const;
  friend bool operator==(const ConferenceDescription&, const ConferenceDescription&) = default;
};

struct HostInfo {
  OptionalText display_text;
  OptionalText web_page;
  std::vector<UriEntry> uris;
  xml::ElementState state = xml::ElementState::Full;

  void merge(const HostInfo& update);
  uint64_t weight() const;
  friend bool operator==(const HostInfo&, const HostInfo&) = default;
};

// The conference-state block: "not said" differs from false.
struct ConferenceState {
  std::optional<uint32_t> user_count;
  std::optional<bool> active;
  std::optional<bool> locked;
  xml::ElementState state = xml::ElementState::Full;
  friend bool operator==(const ConferenceState&, const ConferenceState&) = default;
};

// When, why and by whom an endpoint joined or left; `when` stays text.
struct ExecutionInfo {
  OptionalText when;
  OptionalText reason;
  OptionalText by;
  friend bool operator==(const ExecutionInfo&, const ExecutionInfo&) = default;
};

struct EndpointMedia {
  std::string id;
  OptionalText display_text;
  OptionalText type;
  OptionalText label;
  OptionalText src_id;
  std::optional<xml::MediaStatus> status;

  void merge(const EndpointMedia& update);
  uint64_t weight() const;
  friend bool operator==(const EndpointMedia&, const EndpointMedia&) = default;
};

struct ConferenceEndpoint {
  std::string entity;
  OptionalText display_text;
  std::optional<xml::EndpointStatus> status;
  std::optional<xml::JoiningMethod> joining_method;
  std::optional<ExecutionInfo> joining_info;
  std::optional<xml::DisconnectionMethod> disconnection_method;
  std::optional<ExecutionInfo> disconnection_info;
  std::vector<EndpointMedia> media;
  xml::ElementState state = xml::ElementState::Full;

  void merge(const ConferenceEndpoint& update);
  uint64_t weight() const;
  friend bool operator==(const ConferenceEndpoint&, const ConferenceEndpoint&) = default;
};

struct ConferenceUser {
  std::string entity;
  OptionalText display_text;
  std::vector<std::string> roles;
  std::vector<ConferenceEndpoint> endpoints;
  xml::ElementState state = xml::ElementState::Full;

  // The user as a document gives it, without its deleted endpoints.
  static ConferenceUser from_document(const ConferenceUser& user);
  void merge(const ConferenceUser& update);
  uint64_t weight() const;
  friend bool operator==(const ConferenceUser&, const ConferenceUser&) = default;
};

struct ConferenceUsers {
  std::vector<ConferenceUser> list;
  xml::ElementState state = xml::ElementState::Full;
};

// What one read document holds.
struct ConferenceDocument {
  std::string entity;
  uint32_t version = 0;
  xml::ElementState state = xml::ElementState::Full;
  std::optional<ConferenceDescription> description;
  std::optional<HostInfo> host_info;
  std::optional<ConferenceState> conference_state;
  std::optional<ConferenceUsers> users;
};

struct ConferenceInfoError {
  enum class Kind : uint8_t { Malformed, Refused, TooLarge, NotUtf8, NotConferenceInfo };
  Kind kind;
  std::string_view text;  // a fixed phrase; empty for NotUtf8 and NotConferenceInfo

  static ConferenceInfoError from(const xml::XmlError& error);
  friend bool operator==(const ConferenceInfoError&, const ConferenceInfoError&) = default;
};

// The picture of a conference one subscription holds.
struct ConferenceInfo {
  std::vector<ConferenceUser> users;  // in arrival order
  std::optional<ConferenceDescription> description;
  std::optional<HostInfo> host_info;
  std::optional<ConferenceState> conference_state;
  std::optional<uint32_t> version;
  OptionalText entity;
  bool out_of_sync = false;

  // Merges a document under the version rules; a refused partial document
  // leaves everything but the out-of-sync flag as it was.
  ConferenceUpdate apply_document(const ConferenceDocument& document);
  // The size estimate a merged picture must keep within kMaxConferenceWeight.
  uint64_t weight() const;
};

std::expected<ConferenceDocument, ConferenceInfoError> read_conference_info(std::string_view body);

// Merges the blocks of a document into a picture by their states.
void apply_conference_notify(ConferenceInfo& picture, const ConferenceDocument& document);

// The whole treatment of one NOTIFY of a conference subscription: nothing
// for a NOTIFY without a body, else the outcome of applying its document.
std::expected<std::optional<ConferenceUpdate>, ConferenceInfoError> handle_conference_notify(
    ConferenceInfo& picture, const sip::RawMessage& notify);

}  // namespace tavrin::ua
