// Building, checking, writing and reading recording metadata documents.
#include "ua/documents/recording_metadata.hpp"

#include <algorithm>
#include <array>

#include "util/text.hpp"
#include "util/unicode.hpp"
#include "xml/attributes.hpp"
#include "xml/references.hpp"
#include "xml/text.hpp"
#include "xml/tokenizer.hpp"
#include "xml/writer.hpp"

namespace tavrin::ua {

using Error = RecordingMetadataError;
using Kind = RecordingMetadataError::Kind;

RecordingMetadataError RecordingMetadataError::from(const xml::XmlError& error) {
  return {static_cast<Kind>(error.kind), std::string(error.text)};
}

RecordingMetadataError RecordingMetadataError::multipart(const sip::MultipartError& error) {
  return {Kind::Multipart, error.text()};
}

std::string RecordingMetadataError::message() const {
  switch (kind_) {
    case Kind::Malformed:
      return "malformed recording metadata: " + detail_;
    case Kind::Refused:
      return "refused: " + detail_;
    case Kind::TooLarge:
      return "too large: " + detail_;
    case Kind::NotUtf8:
      return "not UTF-8";
    case Kind::NotRecording:
      return "not a recording metadata document";
    case Kind::MissingAttribute:
      return "missing attribute " + detail_;
    case Kind::UnknownReference:
      return detail_ + " refers to nothing";
    case Kind::IllegalValue:
      return "illegal value: " + detail_;
    case Kind::UnknownLabel:
      return "a stream label is not in the SDP";
    case Kind::Multipart:
      return "multipart body: " + detail_;
    case Kind::MissingPart:
      return "no " + detail_ + " part";
  }
  return {};
}

RecordingMetadata build_recording_metadata(const RecordingDescription& description) {
  RecordingMetadata metadata;
  if (description.group_id) {
    metadata.groups.push_back({*description.group_id, description.associate_time, std::nullopt});
  }
  RecordingSession session;
  session.session_id = description.session_id;
  if (description.sip_session_id) session.sip_session_ids.push_back(*description.sip_session_id);
  session.group_ref = description.group_id;
  metadata.sessions.push_back(std::move(session));
  metadata.session_recording_assocs.push_back({description.session_id, description.associate_time, std::nullopt});
  for (const auto& participant : description.participants) {
    NameId name_id{participant.aor, {}};
    if (participant.name) name_id.names.push_back({*participant.name, std::nullopt});
    metadata.participants.push_back({participant.participant_id, {std::move(name_id)}});
    ParticipantStreamAssoc streams{participant.participant_id, {}, {}};
    for (const auto& stream : participant.streams) {
      metadata.streams.push_back({stream.stream_id, description.session_id, stream.label});
      streams.send.push_back(stream.stream_id);
    }
    metadata.participant_session_assocs.push_back(
        {participant.participant_id, description.session_id, description.associate_time, std::nullopt});
    for (const auto& other : description.participants) {
      if (other.participant_id == participant.participant_id) continue;
      for (const auto& stream : other.streams) streams.recv.push_back(stream.stream_id);
    }
    metadata.participant_stream_assocs.push_back(std::move(streams));
  }
  return metadata;
}

namespace {

template <typename Item, typename Key>
bool has_id(const std::vector<Item>& items, Key Item::*member, const std::string& id) {
  return std::any_of(items.begin(), items.end(), [&](const Item& item) { return item.*member == id; });
}

std::unexpected<Error> unknown(const char* what) { return std::unexpected(Error(Kind::UnknownReference, what)); }

}  // namespace

std::expected<void, RecordingMetadataError> check_recording_references(const RecordingMetadata& m) {
  if (m.partial) return {};
  for (const auto& session : m.sessions) {
    if (session.group_ref && !has_id(m.groups, &RecordingGroup::group_id, *session.group_ref)) {
      return unknown("group-ref");
    }
  }
  for (const auto& stream : m.streams) {
    if (!has_id(m.sessions, &RecordingSession::session_id, stream.session_id)) return unknown("stream session_id");
  }
  for (const auto& assoc : m.session_recording_assocs) {
    if (!has_id(m.sessions, &RecordingSession::session_id, assoc.session_id)) return unknown("sessionrecordingassoc");
  }
  for (const auto& assoc : m.participant_session_assocs) {
    if (!has_id(m.participants, &RecordingParticipant::participant_id, assoc.participant_id) ||
        !has_id(m.sessions, &RecordingSession::session_id, assoc.session_id)) {
      return unknown("participantsessionassoc");
    }
  }
  for (const auto& assoc : m.participant_stream_assocs) {
    if (!has_id(m.participants, &RecordingParticipant::participant_id, assoc.participant_id)) {
      return unknown("participantstreamassoc");
    }
    for (const auto* list : {&assoc.send, &assoc.recv}) {
      for (const auto& id : *list) {
        if (!has_id(m.streams, &RecordingStream::stream_id, id)) return unknown("participantstreamassoc stream");
      }
    }
  }
  return {};
}

namespace {

class MetadataWriter {
 public:
  std::string out;

  bool optional_text(size_t level, std::string_view name, const std::optional<std::string>& value) {
    return !value || ok(xml::write_text_element(out, level, name, {}, *value));
  }
  bool text(size_t level, std::string_view name, std::string_view value,
            std::initializer_list<xml::XmlAttribute> attributes = {}) {
    return ok(xml::write_text_element(out, level, name, std::span(attributes.begin(), attributes.size()), value));
  }
  bool open(size_t level, std::string_view name, std::initializer_list<xml::XmlAttribute> attributes) {
    return ok(xml::write_open_element(out, level, name, std::span(attributes.begin(), attributes.size())));
  }
  void close(size_t level, std::string_view name) { xml::write_close_element(out, level, name); }

  std::optional<xml::XmlRefusal> refusal;

 private:
  bool ok(const xml::XmlWritten& written) {
    if (!written) refusal = written.error();
    return written.has_value();
  }
};

bool write_times(MetadataWriter& w, const std::optional<std::string>& associate,
                 const std::optional<std::string>& disassociate) {
  return w.optional_text(2, "associate-time", associate) && w.optional_text(2, "disassociate-time", disassociate);
}

bool write_body(MetadataWriter& w, const RecordingMetadata& m) {
  if (!w.text(1, "datamode", m.partial ? "partial" : "complete")) return false;
  for (const auto& group : m.groups) {
    if (!w.open(1, "group", {{"group_id", group.group_id}})) return false;
    if (!write_times(w, group.associate_time, group.disassociate_time)) return false;
    w.close(1, "group");
  }
  for (const auto& session : m.sessions) {
    if (!w.open(1, "session", {{"session_id", session.session_id}})) return false;
    for (const auto& id : session.sip_session_ids) {
      if (!w.text(2, "sipSessionID", id)) return false;
    }
    if (!w.optional_text(2, "group-ref", session.group_ref) || !w.optional_text(2, "start-time", session.start_time) ||
        !w.optional_text(2, "end-time", session.end_time)) {
      return false;
    }
    w.close(1, "session");
  }
  for (const auto& participant : m.participants) {
    if (!w.open(1, "participant", {{"participant_id", participant.participant_id}})) return false;
    for (const auto& name_id : participant.name_ids) {
      if (!w.open(2, "nameID", {{"aor", name_id.aor}})) return false;
      for (const auto& name : name_id.names) {
        const bool written = name.lang ? w.text(3, "name", name.text, {{"xml:lang", *name.lang}})
                                       : w.text(3, "name", name.text);
        if (!written) return false;
      }
      w.close(2, "nameID");
    }
    w.close(1, "participant");
  }
  for (const auto& stream : m.streams) {
    if (!w.open(1, "stream", {{"stream_id", stream.stream_id}, {"session_id", stream.session_id}})) return false;
    if (!w.optional_text(2, "label", stream.label)) return false;
    w.close(1, "stream");
  }
  for (const auto& assoc : m.session_recording_assocs) {
    if (!w.open(1, "sessionrecordingassoc", {{"session_id", assoc.session_id}})) return false;
    if (!write_times(w, assoc.associate_time, assoc.disassociate_time)) return false;
    w.close(1, "sessionrecordingassoc");
  }
  for (const auto& assoc : m.participant_session_assocs) {
    if (!w.open(1, "participantsessionassoc",
                {{"participant_id", assoc.participant_id}, {"session_id", assoc.session_id}})) {
      return false;
    }
    if (!write_times(w, assoc.associate_time, assoc.disassociate_time)) return false;
    w.close(1, "participantsessionassoc");
  }
  for (const auto& assoc : m.participant_stream_assocs) {
    if (!w.open(1, "participantstreamassoc", {{"participant_id", assoc.participant_id}})) return false;
    for (const auto& id : assoc.send) {
      if (!w.text(2, "send", id)) return false;
    }
    for (const auto& id : assoc.recv) {
      if (!w.text(2, "recv", id)) return false;
    }
    w.close(1, "participantstreamassoc");
  }
  return true;
}

}  // namespace

std::expected<std::string, RecordingMetadataError> write_recording_metadata(const RecordingMetadata& metadata) {
  if (auto checked = check_recording_references(metadata); !checked) return std::unexpected(checked.error());
  MetadataWriter w;
  w.out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<recording xmlns=\"urn:ietf:params:xml:ns:recording:1\">\n";
  if (!write_body(w, metadata)) {
    return std::unexpected(Error(Kind::IllegalValue, std::string(w.refusal ? w.refusal->text : "")));
  }
  w.out += "</recording>\n";
  return std::move(w.out);
}

std::expected<std::string, RecordingMetadataError> required_recording_attribute(std::string_view attributes,
                                                                                std::string_view name) {
  auto value = xml::read_xml_attribute(attributes, name);
  if (!value) return std::unexpected(Error::from(value.error()));
  if (!*value) return std::unexpected(Error(Kind::MissingAttribute, std::string(name)));
  return std::move(**value);
}

namespace {

// Where the text of the element now open goes.
enum class Target : uint8_t {
  None,
  DataMode,
  GroupAssociate,
  GroupDisassociate,
  SipSessionId,
  GroupRef,
  StartTime,
  EndTime,
  Label,
  RecordingAssociate,
  RecordingDisassociate,
  ParticipantAssociate,
  ParticipantDisassociate,
  Send,
  Recv,
  Name,
};

class MetadataReader {
 public:
  std::expected<RecordingMetadata, Error> read(std::string_view body) {
    if (body.size() > kMaxRecordingMetadataBytes) return std::unexpected(Error(Kind::TooLarge, "document"));
    std::string_view cursor = body;
    size_t tokens = 0;
    while (true) {
      auto step = xml::xml_next_token(cursor);
      if (!step) return std::unexpected(Error::from(step.error()));
      if (!*step) break;
      if (++tokens == kMaxRecordingMetadataTokens) return std::unexpected(Error(Kind::TooLarge, "element count"));
      const xml::XmlToken& token = **step;
      std::expected<void, Error> done;
      switch (token.kind) {
        case xml::XmlTokenKind::Start:
        case xml::XmlTokenKind::Empty:
          done = start(token);
          if (done && token.kind == xml::XmlTokenKind::Empty) done = end();
          break;
        case xml::XmlTokenKind::End:
          if (open_.empty() || open_.back() != xml::local_name(token.name)) {
            return std::unexpected(Error(Kind::Malformed, "closing tag does not match"));
          }
          done = end();
          break;
        case xml::XmlTokenKind::Text:
          done = text(token.raw);
          break;
      }
      if (!done) return std::unexpected(done.error());
    }
    if (!root_read_) return std::unexpected(Error(Kind::NotRecording));
    if (!open_.empty()) return std::unexpected(Error(Kind::Malformed, "an element never closed"));
    return std::move(model_);
  }

 private:
  std::expected<void, Error> start(const xml::XmlToken& token) {
    if (open_.size() == kMaxRecordingMetadataDepth) return std::unexpected(Error(Kind::TooLarge, "nesting"));
    if (open_.empty() && root_read_) return std::unexpected(Error(Kind::Malformed, "a second root element"));
    const std::string_view name = xml::local_name(token.name);
    open_.push_back(name);
    const size_t depth = open_.size();
    if (depth == 1) {
      root_read_ = true;
      if (name != "recording") return std::unexpected(Error(Kind::NotRecording));
      if (name.size() == token.name.size()) {
        auto xmlns = xml::find_xml_attribute(token.attributes, "xmlns");
        if (!xmlns) return std::unexpected(Error::from(xmlns.error()));
        if (*xmlns && **xmlns != "urn:ietf:params:xml:ns:recording:1") {
          return std::unexpected(Error(Kind::NotRecording));
        }
      }
      return {};
    }
    if (depth == 2) return start_item(name, token.attributes);
    if (depth == 3) return start_child(open_[1], name, token.attributes);
    if (depth == 4 && open_[1] == "participant" && open_[2] == "nameID" && name == "name") {
      auto lang = xml::read_xml_attribute(token.attributes, "lang");
      if (!lang) return std::unexpected(Error::from(lang.error()));
      if (auto counted = count_item(); !counted) return counted;
      if (!model_.participants.empty() && !model_.participants.back().name_ids.empty()) {
        model_.participants.back().name_ids.back().names.push_back({"", std::move(*lang)});
      }
      set_target(Target::Name);
    }
    return {};
  }

  std::expected<void, Error> start_item(std::string_view name, std::string_view attributes) {
    auto attribute = [&](std::string_view wanted) { return required_recording_attribute(attributes, wanted); };
    if (name == "datamode") {
      set_target(Target::DataMode);
      return {};
    }
    if (name == "group") {
      auto id = attribute("group_id");
      if (!id) return std::unexpected(id.error());
      model_.groups.push_back({std::move(*id), {}, {}});
    } else if (name == "session") {
      auto id = attribute("session_id");
      if (!id) return std::unexpected(id.error());
      model_.sessions.push_back({std::move(*id), {}, {}, {}, {}});
    } else if (name == "participant") {
      auto id = attribute("participant_id");
      if (!id) return std::unexpected(id.error());
      model_.participants.push_back({std::move(*id), {}});
    } else if (name == "stream") {
      auto id = attribute("stream_id");
      if (!id) return std::unexpected(id.error());
      auto session = attribute("session_id");
      if (!session) return std::unexpected(session.error());
      model_.streams.push_back({std::move(*id), std::move(*session), {}});
    } else if (name == "sessionrecordingassoc") {
      auto session = attribute("session_id");
      if (!session) return std::unexpected(session.error());
      model_.session_recording_assocs.push_back({std::move(*session), {}, {}});
    } else if (name == "participantsessionassoc") {
      auto participant = attribute("participant_id");
      if (!participant) return std::unexpected(participant.error());
      auto session = attribute("session_id");
      if (!session) return std::unexpected(session.error());
      model_.participant_session_assocs.push_back({std::move(*participant), std::move(*session), {}, {}});
    } else if (name == "participantstreamassoc") {
      auto participant = attribute("participant_id");
      if (!participant) return std::unexpected(participant.error());
      model_.participant_stream_assocs.push_back({std::move(*participant), {}, {}});
    } else {
      return {};
    }
    return count_item();
  }

  std::expected<void, Error> start_child(std::string_view parent, std::string_view name, std::string_view attributes) {
    struct Row {
      std::string_view parent;
      std::string_view name;
      Target target;
    };
    static constexpr std::array<Row, 13> kRows{{
        {"group", "associate-time", Target::GroupAssociate},
        {"group", "disassociate-time", Target::GroupDisassociate},
        {"session", "sipSessionID", Target::SipSessionId},
        {"session", "group-ref", Target::GroupRef},
        {"session", "start-time", Target::StartTime},
        {"session", "end-time", Target::EndTime},
        {"stream", "label", Target::Label},
        {"sessionrecordingassoc", "associate-time", Target::RecordingAssociate},
        {"sessionrecordingassoc", "disassociate-time", Target::RecordingDisassociate},
        {"participantsessionassoc", "associate-time", Target::ParticipantAssociate},
        {"participantsessionassoc", "disassociate-time", Target::ParticipantDisassociate},
        {"participantstreamassoc", "send", Target::Send},
        {"participantstreamassoc", "recv", Target::Recv},
    }};
    for (const auto& row : kRows) {
      if (row.parent == parent && row.name == name) {
        set_target(row.target);
        return {};
      }
    }
    if (parent == "participant" && name == "nameID") {
      auto aor = required_recording_attribute(attributes, "aor");
      if (!aor) return std::unexpected(aor.error());
      if (auto counted = count_item(); !counted) return counted;
      if (!model_.participants.empty()) model_.participants.back().name_ids.push_back({std::move(*aor), {}});
    }
    return {};
  }

  std::expected<void, Error> count_item() {
    if (++items_ > kMaxRecordingMetadataItems) return std::unexpected(Error(Kind::TooLarge, "item count"));
    return {};
  }

  void set_target(Target target) {
    target_ = target;
    target_depth_ = open_.size();
    collected_.clear();
  }

  std::expected<void, Error> text(std::string_view raw) {
    if (target_ == Target::None || target_depth_ != open_.size()) return {};
    auto decoded = xml::decode_xml_references(raw);
    if (!decoded) return std::unexpected(Error::from(decoded.error()));
    if (!util::is_utf8(*decoded)) return std::unexpected(Error(Kind::NotUtf8));
    if (decoded->size() > kMaxRecordingMetadataText - collected_.size()) {
      return std::unexpected(Error(Kind::TooLarge, "text"));
    }
    collected_ += *decoded;
    return {};
  }

  std::expected<void, Error> end() {
    std::expected<void, Error> result;
    if (target_ != Target::None && target_depth_ == open_.size()) {
      result = commit(std::string(util::trim_white_space(collected_)));
      target_ = Target::None;
      collected_.clear();
    }
    open_.pop_back();
    return result;
  }

  template <typename Item>
  static Item* last(std::vector<Item>& items) {
    return items.empty() ? nullptr : &items.back();
  }

  std::expected<void, Error> commit(std::string text) {
    auto& m = model_;
    switch (target_) {
      case Target::None:
        break;
      case Target::DataMode:
        if (util::equals_ignore_case(text, "partial")) {
          m.partial = true;
        } else if (util::equals_ignore_case(text, "complete")) {
          m.partial = false;
        } else {
          return std::unexpected(Error(Kind::Malformed, "datamode"));
        }
        break;
      case Target::GroupAssociate:
        if (auto* g = last(m.groups)) g->associate_time = std::move(text);
        break;
      case Target::GroupDisassociate:
        if (auto* g = last(m.groups)) g->disassociate_time = std::move(text);
        break;
      case Target::SipSessionId:
        if (auto* s = last(m.sessions)) s->sip_session_ids.push_back(std::move(text));
        break;
      case Target::GroupRef:
        if (auto* s = last(m.sessions)) s->group_ref = std::move(text);
        break;
      case Target::StartTime:
        if (auto* s = last(m.sessions)) s->start_time = std::move(text);
        break;
      case Target::EndTime:
        if (auto* s = last(m.sessions)) s->end_time = std::move(text);
        break;
      case Target::Label:
        if (auto* s = last(m.streams)) s->label = std::move(text);
        break;
      case Target::RecordingAssociate:
        if (auto* a = last(m.session_recording_assocs)) a->associate_time = std::move(text);
        break;
      case Target::RecordingDisassociate:
        if (auto* a = last(m.session_recording_assocs)) a->disassociate_time = std::move(text);
        break;
      case Target::ParticipantAssociate:
        if (auto* a = last(m.participant_session_assocs)) a->associate_time = std::move(text);
        break;
      case Target::ParticipantDisassociate:
        if (auto* a = last(m.participant_session_assocs)) a->disassociate_time = std::move(text);
        break;
      case Target::Send:
      case Target::Recv:
        if (auto* a = last(m.participant_stream_assocs)) {
          if (a->send.size() + a->recv.size() >= kMaxStreamReferences) {
            return std::unexpected(Error(Kind::TooLarge, "stream references"));
          }
          (target_ == Target::Send ? a->send : a->recv).push_back(std::move(text));
        }
        break;
      case Target::Name:
        if (auto* p = last(m.participants)) {
          if (auto* n = last(p->name_ids)) {
            if (auto* name = last(n->names)) name->text = std::move(text);
          }
        }
        break;
    }
    return {};
  }

  RecordingMetadata model_;
  std::vector<std::string_view> open_;
  bool root_read_ = false;
  size_t items_ = 0;
  Target target_ = Target::None;
  size_t target_depth_ = 0;
  std::string collected_;
};

}  // namespace

std::expected<RecordingMetadata, RecordingMetadataError> read_recording_metadata(std::string_view body) {
  return MetadataReader().read(body);
}

}  // namespace tavrin::ua
