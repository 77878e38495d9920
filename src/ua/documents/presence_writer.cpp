// The PIDF writer: one element per line, every text and attribute value
// through the PIDF escaper, checks made as the writing reaches them. The
// document's lines are indented by one space a level: the tuples, the
// document's notes and the person by one, what they hold by two.
#include <algorithm>

#include "ua/documents/presence.hpp"
#include "xml/writer.hpp"

namespace tavrin::ua {

namespace {

using Written = std::expected<void, PresenceDocumentError>;

std::unexpected<PresenceDocumentError> unwritable(std::string_view text) {
  return std::unexpected(PresenceDocumentError::unwritable(text));
}

constexpr std::string_view kNotAName = "an id that is not an XML name";
constexpr std::string_view kUsedTwice = "an id used twice";

// An ASCII letter or underscore, then ASCII letters, digits, `-`, `.`, `_`.
bool is_xml_name(std::string_view name) {
  if (name.empty()) return false;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(name.front()) && name.front() != '_') return false;
  return std::all_of(name.begin(), name.end(), [&](char c) {
    return letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
  });
}

Written text(std::string& out, std::string_view value) {
  if (auto escaped = xml::escape_pidf_text(out, value); !escaped) return unwritable(escaped.error().text);
  return {};
}

// Q for a priority in thousandths: 1, 0, or 0. and the digits without trailing zeros.
std::string qvalue_text(uint16_t thousandths) {
  if (thousandths == 1000) return "1";
  if (thousandths == 0) return "0";
  std::string digits = {static_cast<char>('0' + thousandths / 100), static_cast<char>('0' + thousandths / 10 % 10),
                        static_cast<char>('0' + thousandths % 10)};
  while (digits.back() == '0') digits.pop_back();
  return "0." + digits;
}

Written write_presence_notes(std::string& out, std::string_view indent, const std::vector<Note>& notes) {
  for (const auto& note : notes) {
    out.append(indent);
    out.append("<note");
    if (note.lang) {
      out.append(" xml:lang=\"");
      if (auto lang = text(out, *note.lang); !lang) return lang;
      out.append("\"");
    }
    out.append(">");
    if (auto body = text(out, note.text); !body) return body;
    out.append("</note>\n");
  }
  return {};
}

Written check_person_id(const Person& person, const std::vector<Tuple>& tuples) {
  if (!is_xml_name(person.id)) return unwritable(kNotAName);
  for (const auto& tuple : tuples) {
    if (tuple.id == person.id) return unwritable(kUsedTwice);
  }
  return {};
}

Written write_activity(std::string& out, const Activity& activity) {
  switch (activity.kind) {
    case Activity::Kind::Away: out.append("<rpid:away/>"); break;
    case Activity::Kind::Busy: out.append("<rpid:busy/>"); break;
    case Activity::Kind::OnThePhone: out.append("<rpid:on-the-phone/>"); break;
    case Activity::Kind::Meeting: out.append("<rpid:meeting/>"); break;
    case Activity::Kind::Vacation: out.append("<rpid:vacation/>"); break;
    case Activity::Kind::Unlisted:
      if (!is_xml_name(activity.text) || activity.text == "note" || activity.text == "other") {
        return unwritable("an activity name that is not an XML name");
      }
      out.append("<rpid:");
      out.append(activity.text);
      out.append("/>");
      break;
    case Activity::Kind::Other:
      out.append("<rpid:other>");
      if (auto other = text(out, activity.text); !other) return other;
      out.append("</rpid:other>");
      break;
  }
  return {};
}

Written write_person(std::string& out, const Person& person) {
  out.append(" <dm:person id=\"");
  if (auto id = text(out, person.id); !id) return id;
  out.append("\">\n");
  if (!person.activities.empty()) {
    out.append("  <rpid:activities>");
    for (const auto& activity : person.activities) {
      if (auto written = write_activity(out, activity); !written) return written;
    }
    out.append("</rpid:activities>\n");
  }
  out.append(" </dm:person>\n");
  return {};
}

Written write_tuple(std::string& out, const Tuple& tuple) {
  out.append(" <tuple id=\"");
  if (auto id = text(out, tuple.id); !id) return id;
  out.append("\">\n");
  if (!tuple.basic) return unwritable("a status with nothing in it");
  out.append(*tuple.basic == Basic::Open ? "  <status><basic>open</basic></status>\n"
                                         : "  <status><basic>closed</basic></status>\n");
  if (tuple.contact) {
    out.append("  <contact");
    if (tuple.contact->priority) {
      if (*tuple.contact->priority > 1000) return unwritable("a priority above 1");
      out.append(" priority=\"" + qvalue_text(*tuple.contact->priority) + "\"");
    }
    out.append(">");
    if (auto uri = text(out, tuple.contact->uri); !uri) return uri;
    out.append("</contact>\n");
  }
  if (auto notes = write_presence_notes(out, "  ", tuple.notes); !notes) return notes;
  if (tuple.timestamp) {
    out.append("  <timestamp>");
    if (auto timestamp = text(out, *tuple.timestamp); !timestamp) return timestamp;
    out.append("</timestamp>\n");
  }
  out.append(" </tuple>\n");
  return {};
}

Written write_document(std::string& out, const Presence& presence) {
  if (presence.entity.empty()) return unwritable("an empty entity");
  out.append("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  out.append("<presence xmlns=\"urn:ietf:params:xml:ns:pidf\"");
  if (presence.person) {
    out.append(" xmlns:dm=\"urn:ietf:params:xml:ns:pidf:data-model\"");
    out.append(" xmlns:rpid=\"urn:ietf:params:xml:ns:pidf:rpid\"");
  }
  out.append(" entity=\"");
  if (auto entity = text(out, presence.entity); !entity) return entity;
  out.append("\">\n");
  for (std::size_t i = 0; i < presence.tuples.size(); ++i) {
    const Tuple& tuple = presence.tuples[i];
    if (!is_xml_name(tuple.id)) return unwritable(kNotAName);
    for (std::size_t j = 0; j < i; ++j) {
      if (presence.tuples[j].id == tuple.id) return unwritable(kUsedTwice);
    }
    if (auto written = write_tuple(out, tuple); !written) return written;
  }
  if (auto notes = write_presence_notes(out, " ", presence.notes); !notes) return notes;
  if (presence.person) {
    if (auto checked = check_person_id(*presence.person, presence.tuples); !checked) return checked;
    if (auto written = write_person(out, *presence.person); !written) return written;
  }
  out.append("</presence>\n");
  return {};
}

}  // namespace

std::expected<std::string, PresenceDocumentError> write_pidf(const Presence& presence) {
  std::string out;
  if (auto written = write_document(out, presence); !written) return std::unexpected(written.error());
  // What our own reader would refuse (a note over its text limit, too many
  // tuples, a document over its size) is not written: the reader's limits are
  // the one definition of what a PIDF document may hold.
  if (auto read = read_pidf(out); !read) {
    return unwritable(read.error().kind == PresenceDocumentError::Kind::TooLarge ? "more than a reader takes"
                                                                          : "a document the reader refuses");
  }
  return out;
}

}  // namespace tavrin::ua
