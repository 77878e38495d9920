// Presence documents (application/pidf+xml, RFC 3863) with the data-model
// person (RFC 4479) and its RPID activities (RFC 4480): the in-memory
// document, its reader over the XML tree, and its hand-written writer.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xml/error.hpp"

namespace tavrin::ua {

enum class Basic : uint8_t { Open, Closed };

struct Contact {
  std::string uri;
  std::optional<uint16_t> priority;  // q-value in thousandths, 0 to 1000
  friend bool operator==(const Contact&, const Contact&) = default;
};

struct Note {
  std::string text;
  std::optional<std::string> lang;  // the note's xml:lang

  Note() = default;
  explicit Note(std::string note_text) : text(std::move(note_text)) {}
  Note(std::string note_text, std::optional<std::string> note_lang)
      : text(std::move(note_text)), lang(std::move(note_lang)) {}
  friend bool operator==(const Note&, const Note&) = default;
};

struct Tuple {
  std::string id;
  std::optional<Basic> basic;
  std::optional<Contact> contact;
  std::vector<Note> notes;
  std::optional<std::string> timestamp;  // trimmed, never interpreted

  Tuple() = default;
  // A tuple with that basic status, no contact, no notes and no timestamp.
  Tuple(std::string tuple_id, Basic status) : id(std::move(tuple_id)), basic(status) {}
  friend bool operator==(const Tuple&, const Tuple&) = default;
};

struct Activity {
  enum class Kind : uint8_t { Away, Busy, OnThePhone, Meeting, Vacation, Unlisted, Other };
  Kind kind;
  // Unlisted: the element's local name. Other: the free text. Empty otherwise.
  std::string text;
  friend bool operator==(const Activity&, const Activity&) = default;
};

struct Person {
  std::string id;
  std::vector<Activity> activities;
  friend bool operator==(const Person&, const Person&) = default;
};

struct Presence {
  std::string entity;
  std::vector<Tuple> tuples;
  std::vector<Note> notes;
  std::optional<Person> person;

  Presence() = default;
  // A document of that presentity with no tuples, no notes and no person.
  explicit Presence(std::string presentity) : entity(std::move(presentity)) {}

  // The person's activities, or an empty list when there is no person.
  const std::vector<Activity>& activities() const;
  // Whether at least one tuple's basic status is Open.
  bool any_tuple_open() const;

  friend bool operator==(const Presence&, const Presence&) = default;
};

struct PresenceDocumentError {
  enum class Kind : uint8_t { Malformed, Refused, TooLarge, NotUtf8, NotPresence, Unwritable };
  Kind kind;
  std::string_view text;  // a fixed phrase; empty for NotUtf8 and NotPresence

  static PresenceDocumentError from(const xml::XmlError& error);
  static PresenceDocumentError malformed(std::string_view t) { return {Kind::Malformed, t}; }
  static PresenceDocumentError too_large(std::string_view t) { return {Kind::TooLarge, t}; }
  static PresenceDocumentError unwritable(std::string_view t) { return {Kind::Unwritable, t}; }

  // "malformed presence document: ...", "refused: ...", "too large: ...",
  // "not UTF-8", "not a presence document", "cannot be written: ...".
  std::string message() const;
  friend bool operator==(const PresenceDocumentError&, const PresenceDocumentError&) = default;
};

inline constexpr std::size_t kMaxPresenceTuples = 64;
inline constexpr std::size_t kMaxPresenceNotes = 16;  // in each list
inline constexpr std::size_t kMaxPresenceActivities = 16;

std::expected<Presence, PresenceDocumentError> read_pidf(std::string_view body);

// The document as bytes, or Unwritable with the reason.
std::expected<std::string, PresenceDocumentError> write_pidf(const Presence& presence);

}  // namespace tavrin::ua
