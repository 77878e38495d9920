// The PIDF reader over the element tree, and the document's accessors.
#include <array>
#include <utility>

#include "ua/documents/presence.hpp"
#include "util/text.hpp"
#include "xml/attributes.hpp"
#include "xml/document.hpp"
#include "xml/text.hpp"
#include "xml/values.hpp"

namespace tavrin::ua {

namespace {

using xml::XmlElement;
using xml::XmlError;
using Children = std::vector<XmlElement>;

template <typename T>
using Read = std::expected<T, PresenceDocumentError>;

std::unexpected<PresenceDocumentError> fail(const XmlError& error) {
  return std::unexpected(PresenceDocumentError::from(error));
}

// An element's text, ASCII white space trimmed, checked as UTF-8.
Read<std::string> element_text(const XmlElement& element) {
  const std::string_view text = xml::trim_ascii_space(element.text);
  if (!util::is_utf8(text)) return fail(XmlError::not_utf8());
  return std::string(text);
}

Read<std::vector<Note>> read_presence_notes(const Children& elements) {
  std::vector<Note> notes;
  for (const auto& element : elements) {
    if (element.name != "note") continue;
    if (notes.size() >= kMaxPresenceNotes) return std::unexpected(PresenceDocumentError::too_large("notes"));
    auto text = element_text(element);
    if (!text) return std::unexpected(text.error());
    auto lang = xml::read_xml_attribute(element.attributes, "lang");
    if (!lang) return fail(lang.error());
    notes.emplace_back(std::move(*text), std::move(*lang));
  }
  return notes;
}

constexpr std::array<std::pair<std::string_view, Activity::Kind>, 5> kActivityNames{{
    {"away", Activity::Kind::Away},
    {"busy", Activity::Kind::Busy},
    {"on-the-phone", Activity::Kind::OnThePhone},
    {"meeting", Activity::Kind::Meeting},
    {"vacation", Activity::Kind::Vacation},
}};

Read<std::optional<Person>> read_person(const XmlElement& element) {
  auto id = xml::read_xml_attribute(element.attributes, "id");
  if (!id) return fail(id.error());
  if (!*id) return std::optional<Person>();
  Person person{std::move(**id), {}};
  const XmlElement* activities = xml::find_xml_child(element.children, "activities");
  if (activities == nullptr) return std::optional<Person>(std::move(person));
  for (const auto& child : activities->children) {
    if (child.name == "note") continue;
    if (person.activities.size() >= kMaxPresenceActivities) {
      return std::unexpected(PresenceDocumentError::too_large("activities"));
    }
    Activity activity{Activity::Kind::Unlisted, {}};
    bool listed = false;
    for (const auto& [name, kind] : kActivityNames) {
      if (child.name == name) {
        activity.kind = kind;
        listed = true;
      }
    }
    if (!listed && child.name == "other") {
      auto text = element_text(child);
      if (!text) return std::unexpected(text.error());
      activity = Activity{Activity::Kind::Other, std::move(*text)};
    } else if (!listed) {
      if (!util::is_utf8(child.name)) return fail(XmlError::not_utf8());
      activity.text = std::string(child.name);
    }
    person.activities.push_back(std::move(activity));
  }
  return std::optional<Person>(std::move(person));
}

Read<Tuple> read_tuple(const XmlElement& element) {
  Tuple tuple;
  auto id = xml::read_xml_attribute(element.attributes, "id");
  if (!id) return fail(id.error());
  if (!*id) return std::unexpected(PresenceDocumentError::malformed("a tuple with no id"));
  tuple.id = std::move(**id);

  const XmlElement* status = xml::find_xml_child(element.children, "status");
  if (status == nullptr) return std::unexpected(PresenceDocumentError::malformed("a tuple with no status"));
  auto basic = xml::xml_child_text(status->children, "basic");
  if (!basic) return fail(basic.error());
  if (*basic) {
    if (**basic == "open") {
      tuple.basic = Basic::Open;
    } else if (**basic == "closed") {
      tuple.basic = Basic::Closed;
    } else {
      return std::unexpected(PresenceDocumentError::malformed("basic is neither open nor closed"));
    }
  }

  if (const XmlElement* contact = xml::find_xml_child(element.children, "contact")) {
    auto uri = element_text(*contact);
    if (!uri) return std::unexpected(uri.error());
    tuple.contact = Contact{std::move(*uri), std::nullopt};
    auto priority = xml::read_xml_attribute(contact->attributes, "priority");
    if (!priority) return fail(priority.error());
    if (*priority) {
      auto q = xml::read_qvalue(std::move(**priority));
      if (!q) return fail(q.error());
      tuple.contact->priority = *q;
    }
  }

  auto notes = read_presence_notes(element.children);
  if (!notes) return std::unexpected(notes.error());
  tuple.notes = std::move(*notes);
  auto timestamp = xml::xml_child_text(element.children, "timestamp");
  if (!timestamp) return fail(timestamp.error());
  tuple.timestamp = std::move(*timestamp);
  return tuple;
}

}  // namespace

PresenceDocumentError PresenceDocumentError::from(const xml::XmlError& error) {
  return {static_cast<Kind>(error.kind), error.text};
}

std::string PresenceDocumentError::message() const {
  switch (kind) {
    case Kind::Malformed: return "malformed presence document: " + std::string(text);
    case Kind::Refused: return "refused: " + std::string(text);
    case Kind::TooLarge: return "too large: " + std::string(text);
    case Kind::NotUtf8: return "not UTF-8";
    case Kind::NotPresence: return "not a presence document";
    case Kind::Unwritable: return "cannot be written: " + std::string(text);
  }
  return {};
}

const std::vector<Activity>& Presence::activities() const {
  static const std::vector<Activity> kNone;
  return person ? person->activities : kNone;
}

bool Presence::any_tuple_open() const {
  for (const auto& tuple : tuples) {
    if (tuple.basic == Basic::Open) return true;
  }
  return false;
}

std::expected<Presence, PresenceDocumentError> read_pidf(std::string_view body) {
  auto root = xml::read_xml_document(body, xml::kPidfLimits);
  if (!root) return fail(root.error());
  if (root->name != "presence") return std::unexpected(PresenceDocumentError{PresenceDocumentError::Kind::NotPresence, {}});
  auto entity = xml::read_xml_attribute(root->attributes, "entity");
  if (!entity) return fail(entity.error());
  if (!*entity) return std::unexpected(PresenceDocumentError::malformed("no entity"));

  Presence presence(std::move(**entity));
  for (const auto& child : root->children) {
    if (child.name != "tuple") continue;
    if (presence.tuples.size() >= kMaxPresenceTuples) return std::unexpected(PresenceDocumentError::too_large("tuples"));
    auto tuple = read_tuple(child);
    if (!tuple) return std::unexpected(tuple.error());
    presence.tuples.push_back(std::move(*tuple));
  }
  auto notes = read_presence_notes(root->children);
  if (!notes) return std::unexpected(notes.error());
  presence.notes = std::move(*notes);
  if (const XmlElement* person = xml::find_xml_child(root->children, "person")) {
    auto read = read_person(*person);
    if (!read) return std::unexpected(read.error());
    presence.person = std::move(*read);
  }
  return presence;
}

}  // namespace tavrin::ua
