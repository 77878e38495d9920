// The streaming dialog-info reader and the busy lamp.
#include "ua/documents/dialog_info.hpp"

#include <array>
#include <utility>

#include "util/text.hpp"
#include "xml/attribute_scan.hpp"
#include "xml/attributes.hpp"
#include "xml/references.hpp"
#include "xml/text.hpp"
#include "xml/tokenizer_step.hpp"
#include "xml/values.hpp"

namespace tavrin::ua {

DialogInfoError DialogInfoError::from(const xml::XmlError& error) {
  return {static_cast<Kind>(error.kind), error.text};
}

namespace {

using xml::XmlError;

constexpr std::array<std::pair<std::string_view, DialogPhase>, 5> kPhaseWords{{
    {"trying", DialogPhase::Trying},
    {"proceeding", DialogPhase::Proceeding},
    {"early", DialogPhase::Early},
    {"confirmed", DialogPhase::Confirmed},
    {"terminated", DialogPhase::Terminated},
}};

constexpr std::array<std::pair<std::string_view, DialogEnded>, 7> kEndedWords{{
    {"cancelled", DialogEnded::Cancelled},
    {"rejected", DialogEnded::Rejected},
    {"replaced", DialogEnded::Replaced},
    {"local-bye", DialogEnded::LocalBye},
    {"remote-bye", DialogEnded::RemoteBye},
    {"error", DialogEnded::Error},
    {"timeout", DialogEnded::Timeout},
}};

template <typename Value, std::size_t N>
std::optional<Value> match_word(std::string_view text, const std::array<std::pair<std::string_view, Value>, N>& words) {
  for (const auto& [word, value] : words) {
    if (util::equals_ignore_case(text, word)) return value;
  }
  return std::nullopt;
}

// An unsigned 64-bit decimal number with an optional leading `+`.
std::optional<uint64_t> parse_u64_text(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  return util::parse_decimal_u64(text);
}

enum class ParticipantContext : uint8_t { None, Local, Remote };
enum class Capture : uint8_t { None, Phase, Duration, Identity };

using Read = std::expected<void, DialogInfoError>;

// Out of line and apart from the reading: a refusal ends the document.
[[gnu::noinline, gnu::cold]] Read fail(const XmlError& error) { return std::unexpected(DialogInfoError::from(error)); }

// An optional text made to hold `text` where it holds none or one of
// another length: out of line, as a held document's texts keep their
// lengths from one NOTIFY to the next.
[[gnu::noinline]] void assign_text_anew(std::optional<std::string>& out, std::string_view text) {
  if (out) {
    out->assign(text);
  } else {
    out.emplace(text);
  }
}

// An optional text set to `text`, over the storage it already holds.
[[gnu::always_inline]] inline void assign_text(std::optional<std::string>& out, std::string_view text) {
  if (out && out->size() == text.size()) [[likely]] {
    xml::overwrite_text(*out, text);
  } else {
    assign_text_anew(out, text);
  }
}

// XmlAttributes::view_into, and its view_utf8_into where `utf8`: without a
// call for a value written as its own decoded form or an absent one, which
// `plain` then tells (such a value is valid UTF-8 as it stands).
[[gnu::always_inline]] inline Read view_attribute(const xml::XmlAttributes& attributes, std::string_view wanted,
                                                  std::string& scratch, std::optional<std::string_view>& out,
                                                  bool& plain, bool utf8 = false) {
  plain = attributes.plain_view(wanted, out);
  if (plain) [[likely]] return {};
  auto read = utf8 ? attributes.view_utf8_into(wanted, scratch, out) : attributes.view_into(wanted, scratch, out);
  if (!read) return fail(read.error());
  return {};
}

// XmlAttributes::read_into, with the same shortcut.
[[gnu::always_inline]] inline Read read_attribute(const xml::XmlAttributes& attributes, std::string_view wanted,
                                                  std::optional<std::string>& out) {
  std::optional<std::string_view> value;
  if (attributes.plain_view(wanted, value)) [[likely]] {
    if (value) {
      assign_text(out, *value);
    } else {
      out.reset();
    }
    return {};
  }
  if (auto read = attributes.read_into(wanted, out); !read) return fail(read.error());
  return {};
}

// The participant fields a dialog record may keep from an earlier
// document until its own are read: one bit each.
enum ParticipantField : uint8_t {
  kLocalIdentity = 1u << 0,
  kLocalDisplay = 1u << 1,
  kLocalTarget = 1u << 2,
  kRemoteIdentity = 1u << 3,
  kRemoteDisplay = 1u << 4,
  kRemoteTarget = 1u << 5,
  kAllParticipantFields = 0x3F,
};

// Reads into a document held by the caller. Its texts and dialog records
// are written over rather than made anew: a record taken again for the
// next dialog keeps its participants' texts until that dialog's own are
// read, and whatever the dialog did not write is cleared when it ends.
class DialogInfoReader {
 public:
  explicit DialogInfoReader(DialogInfo& out) : info_(out) {}

  Read read(std::string_view body) {
    if (body.size() > kMaxDialogInfoBytes) return std::unexpected(DialogInfoError::from(XmlError::too_large("document")));
    std::string_view cursor = body;
    std::size_t tokens = 0;
    for (;;) {
      // The tokenizer's step inline, so that each kind of token goes
      // straight to its handling. A tag's attributes are read in the pass
      // that finds its end, and looked up only for the elements that carry
      // wanted ones.
      auto step = xml::next_xml_token<true>(cursor, &attributes_, expected_);
      if (!step) return std::unexpected(DialogInfoError::from(step.error()));
      if (!*step) break;
      if (++tokens == kMaxDialogInfoTokens) {
        return std::unexpected(DialogInfoError::from(XmlError::too_large("element count")));
      }
      const xml::XmlToken& token = **step;
      Read handled;
      switch (token.kind) {
        case xml::XmlTokenKind::Start:
        case xml::XmlTokenKind::Empty: handled = start_element(token); break;
        case xml::XmlTokenKind::End: handled = end_tag(token); break;
        case xml::XmlTokenKind::Text: handled = text_run(token.raw, token.plain); break;
      }
      if (!handled) return std::unexpected(handled.error());
    }
    if (!rooted_) return std::unexpected(DialogInfoError{DialogInfoError::Kind::NotDialogInfo, {}});
    if (depth_ != 0) return std::unexpected(DialogInfoError::from(XmlError::malformed("an element never closed")));
    if (current_ != nullptr) settle_participants();
    // A held document with more records than this one drops the rest (out
    // of line: the same dialogs come back in most documents).
    if (used_ != info_.dialogs.size()) [[unlikely]] drop_unused_records();
    return {};
  }

 private:
  Read start_element(const xml::XmlToken& token) {
    if (depth_ >= kMaxDialogInfoDepth) return fail(XmlError::too_large("nesting"));
    capture_ = Capture::None;
    const std::string_view name = token.local;
    if (!rooted_) {
      if (!xml::is_word(name, "dialog-info")) return std::unexpected(DialogInfoError{DialogInfoError::Kind::NotDialogInfo, {}});
      if (auto root = read_dialog_info_root(attributes_); !root) return root;
    } else if (auto handled = handle_element(name, attributes_); !handled) {
      return handled;
    }
    if (token.kind == xml::XmlTokenKind::Empty) return finish_dialog_element(name);
    open_plain_[depth_] = token.plain_name;
    open_[depth_++] = name;
    expected_ = token.plain_name ? name : std::string_view();
    return {};
  }

  Read handle_element(std::string_view name, const xml::XmlAttributes& attributes) {
    const bool in_participant = context_ != ParticipantContext::None;
    if (xml::is_word(name, "dialog")) {
      return read_dialog_element(attributes);
    }
    if (xml::is_word(name, "state")) {
      if (depth_ == 0 || !xml::is_word(open_[depth_ - 1], "dialog")) return {};
      capture_ = Capture::Phase;
      return read_dialog_state_attributes(attributes);
    }
    if (xml::is_word(name, "local")) {
      context_ = ParticipantContext::Local;
      return {};
    }
    if (xml::is_word(name, "remote")) {
      context_ = ParticipantContext::Remote;
      return {};
    }
    if (xml::is_word(name, "identity") && in_participant) {
      if (auto read = read_participant_attribute(attributes, "display", &Participant::display); !read) return read;
      capture_ = Capture::Identity;
      return {};
    }
    if (xml::is_word(name, "target") && in_participant) {
      return read_participant_attribute(attributes, "uri", &Participant::target);
    }
    if (xml::is_word(name, "duration")) capture_ = Capture::Duration;
    return {};
  }

  // An attribute of an identity or target element, into the current
  // participant's field (read and checked even when there is none).
  Read read_participant_attribute(const xml::XmlAttributes& attributes, std::string_view wanted,
                                  std::optional<std::string> Participant::*field) {
    Participant* participant = current_participant();
    std::optional<std::string>& out = participant != nullptr ? participant->*field : scratch_value_;
    if (auto read = read_attribute(attributes, wanted, out); !read) return read;
    if (participant != nullptr) written_ |= field_bit(field);
    return {};
  }

  // The bit of a participant field of the current participant.
  uint8_t field_bit(std::optional<std::string> Participant::*field) const {
    const bool remote = context_ == ParticipantContext::Remote;
    if (field == &Participant::identity) return remote ? kRemoteIdentity : kLocalIdentity;
    if (field == &Participant::display) return remote ? kRemoteDisplay : kLocalDisplay;
    return remote ? kRemoteTarget : kLocalTarget;
  }

  // Clears the current record's participant fields its dialog did not write.
  void settle_participants() {
    const uint8_t stale = static_cast<uint8_t>(~written_ & kAllParticipantFields);
    if (stale != 0) {
      const std::pair<ParticipantField, std::optional<std::string>*> fields[] = {
          {kLocalIdentity, &current_->local.identity},   {kLocalDisplay, &current_->local.display},
          {kLocalTarget, &current_->local.target},       {kRemoteIdentity, &current_->remote.identity},
          {kRemoteDisplay, &current_->remote.display},   {kRemoteTarget, &current_->remote.target}};
      for (const auto& [bit, field] : fields) {
        if ((stale & bit) != 0) field->reset();
      }
    }
    written_ = kAllParticipantFields;
  }

  Read end_tag(const xml::XmlToken& token) {
    if (depth_ == 0 || !xml::same_text(open_[depth_ - 1], token.local)) {
      return fail(XmlError::malformed("closing tag does not match"));
    }
    --depth_;
    expected_ = depth_ != 0 && open_plain_[depth_ - 1] ? open_[depth_ - 1] : std::string_view();
    return finish_dialog_element(token.local);
  }

  Read finish_dialog_element(std::string_view name) {
    if (xml::is_word(name, "local") || xml::is_word(name, "remote")) {
      context_ = ParticipantContext::None;
    } else if (current_ != nullptr && xml::is_word(name, "dialog")) {
      // The record already stands last in the list; one past the limit is
      // refused when it completes.
      if (used_ > kMaxWatchedDialogs) return fail(XmlError::too_large("dialog count"));
      settle_participants();
      current_ = nullptr;
    }
    capture_ = Capture::None;
    return {};
  }

  // A run with no reference and only ASCII (`plain`, as the tokenizer's
  // search for its end found it) is its own decoded, valid UTF-8 text. The
  // decoder's size limit never refuses a run the tokenizer yields.
  Read text_run(std::string_view raw, bool plain) {
    if (capture_ == Capture::None) return {};
    static_assert(xml::kMaxTextRun <= xml::kMaxReferenceInput);
    std::string_view decoded = raw;
    if (!plain) {
      if (auto read = xml::decode_xml_references_view(raw, scratch_, decoded); !read) return fail(read.error());
    }
    const std::string_view text = xml::trim_ascii_space(decoded);
    switch (capture_) {
      case Capture::None: break;
      case Capture::Phase:
        if (current_) current_->phase = match_word(text, kPhaseWords).value_or(DialogPhase::Unknown);
        break;
      case Capture::Duration: {
        if (!plain && !util::is_utf8(text)) return fail(XmlError::not_utf8());
        const auto seconds = parse_u64_text(text);
        if (seconds && current_) current_->duration = util::Duration::from_secs(*seconds);
        break;
      }
      case Capture::Identity:
        if (!plain && !util::is_utf8(text)) return fail(XmlError::not_utf8());
        if (Participant* participant = current_participant()) {
          assign_text(participant->identity, text);
          written_ |= field_bit(&Participant::identity);
        }
        break;
    }
    return {};
  }

  Read read_dialog_info_root(const xml::XmlAttributes& attributes) {
    // The held document's texts and records stay for reuse; everything
    // else starts as in a new document.
    rooted_ = true;
    DialogInfo& info = info_;
    info.version = 0;
    info.full = true;
    used_ = 0;
    std::optional<std::string_view> value;
    bool plain = false;
    if (auto read = view_attribute(attributes, "version", scratch_, value, plain); !read) return read;
    if (value) {
      if (!plain && !util::is_utf8(*value)) return fail(XmlError::not_utf8());
      info.version = xml::parse_u32_text(*value).value_or(0);
    }
    if (auto read = view_attribute(attributes, "state", scratch_, value, plain); !read) return read;
    info.full = !(value && util::equals_ignore_case(*value, "partial"));
    if (auto entity = read_attribute(attributes, "entity", info.entity); !entity) return entity;
    return {};
  }

  Read read_dialog_element(const xml::XmlAttributes& attributes) {
    // A failure refuses the whole document, so the record is filled in place.
    std::optional<std::string_view> id;
    bool plain = false;
    if (auto read = view_attribute(attributes, "id", scratch_, id, plain, true); !read) return read;
    if (!id) return fail(XmlError::malformed("a dialog with no id"));
    // Made in its place at the end of the list; a dialog that starts inside
    // another takes the place of the unfinished one. A record left from the
    // held document serves again, its texts written over.
    if (current_ == nullptr && used_ < info_.dialogs.size()) [[likely]] {
      current_ = &info_.dialogs[used_++];
      reset_kept(*current_);
    } else {
      take_new_record();
    }
    WatchedDialog& dialog = *current_;
    xml::overwrite_text(dialog.id, *id);
    const std::pair<std::string_view, std::optional<std::string> WatchedDialog::*> optional_texts[] = {
        {"call-id", &WatchedDialog::call_id},
        {"local-tag", &WatchedDialog::local_tag},
        {"remote-tag", &WatchedDialog::remote_tag}};
    for (const auto& [name, field] : optional_texts) {
      if (auto read = read_attribute(attributes, name, dialog.*field); !read) return read;
    }
    std::optional<std::string_view> direction;
    if (auto read = view_attribute(attributes, "direction", scratch_, direction, plain); !read) return read;
    if (direction) {
      if (util::equals_ignore_case(*direction, "initiator")) dialog.direction = DialogDirection::Locally;
      if (util::equals_ignore_case(*direction, "recipient")) dialog.direction = DialogDirection::Remotely;
    }
    return {};
  }

  Read read_dialog_state_attributes(const xml::XmlAttributes& attributes) {
    // The event's word is taken before the code's value may reuse the
    // scratch text.
    std::optional<std::string_view> value;
    bool plain = false;
    if (auto read = view_attribute(attributes, "event", scratch_, value, plain); !read) return read;
    const std::optional<DialogEnded> ended = value ? match_word(*value, kEndedWords) : std::nullopt;
    if (auto read = view_attribute(attributes, "code", scratch_, value, plain); !read) return read;
    if (value && !plain && !util::is_utf8(*value)) return fail(XmlError::not_utf8());
    if (current_ == nullptr) return {};
    current_->ended = ended;
    current_->code.reset();
    if (value) {
      const auto code = xml::parse_u32_text(*value);
      if (code && *code >= 100 && *code <= 699) current_->code = static_cast<uint16_t>(*code);
    }
    return {};
  }

  // The record of a dialog that starts inside an unfinished one (written
  // over as new), or one more record at the end of the list; out of line,
  // as the held records serve nearly every dialog.
  [[gnu::noinline, gnu::cold]] void take_new_record() {
    if (current_ != nullptr) {
      *current_ = WatchedDialog{};
    } else {
      current_ = &info_.dialogs.emplace_back();
      ++used_;
    }
    written_ = kAllParticipantFields;
  }

  [[gnu::noinline, gnu::cold]] void drop_unused_records() { info_.dialogs.resize(used_); }

  // A record taken again: every field as in a new one, but the texts that
  // are always written (the id and the dialog's own attributes) and the
  // participants' texts, which stay until the dialog ends.
  void reset_kept(WatchedDialog& dialog) {
    dialog.direction.reset();
    dialog.phase = DialogPhase::Unknown;
    dialog.ended.reset();
    dialog.code.reset();
    dialog.duration.reset();
    written_ = 0;
  }

  Participant* current_participant() {
    if (current_ == nullptr) return nullptr;
    switch (context_) {
      case ParticipantContext::Local: return &current_->local;
      case ParticipantContext::Remote: return &current_->remote;
      case ParticipantContext::None: break;
    }
    return nullptr;
  }

  // The attributes of the last start or empty-element tag.
  xml::XmlAttributes attributes_;
  // The names of the open elements, outermost first.
  std::array<std::string_view, kMaxDialogInfoDepth> open_;
  // Whether each open element's name was plain (XmlToken::plain_name).
  std::array<bool, kMaxDialogInfoDepth> open_plain_{};
  std::size_t depth_ = 0;
  // The innermost open element's name where it was plain (the likely end
  // tag's name), else empty: kept with the names as they open and close.
  std::string_view expected_;
  // Where an attribute read outside any participant goes.
  std::optional<std::string> scratch_value_;
  // Decoded texts that hold a reference.
  std::string scratch_;
  DialogInfo& info_;
  // Whether the root was read (info_ is then this document's).
  bool rooted_ = false;
  // The records of info_'s list that hold this document's dialogs.
  std::size_t used_ = 0;
  // The dialog being read: the last used of info_'s, until its element closes.
  WatchedDialog* current_ = nullptr;
  // The current record's participant fields written by its dialog.
  uint8_t written_ = kAllParticipantFields;
  ParticipantContext context_ = ParticipantContext::None;
  Capture capture_ = Capture::None;
};

int lamp_rank(DialogPhase phase) {
  switch (phase) {
    case DialogPhase::Confirmed: return 4;
    case DialogPhase::Early: return 3;
    case DialogPhase::Proceeding: return 2;
    case DialogPhase::Trying: return 1;
    case DialogPhase::Terminated:
    case DialogPhase::Unknown: break;
  }
  return 0;
}

}  // namespace

std::expected<DialogInfo, DialogInfoError> read_dialog_info(std::string_view body) {
  DialogInfo info;
  if (auto read = DialogInfoReader(info).read(body); !read) return std::unexpected(read.error());
  return info;
}

std::expected<void, DialogInfoError> read_dialog_info_into(std::string_view body, DialogInfo& out) {
  return DialogInfoReader(out).read(body);
}

std::optional<DialogPhase> DialogInfo::lamp() const { return busy_lamp(dialogs); }

std::optional<DialogPhase> busy_lamp(const std::vector<WatchedDialog>& dialogs) {
  if (dialogs.empty()) return std::nullopt;
  DialogPhase kept = dialogs.front().phase;
  for (const auto& dialog : dialogs) {
    if (lamp_rank(dialog.phase) >= lamp_rank(kept)) kept = dialog.phase;
  }
  if (lamp_rank(kept) == 0) return std::nullopt;
  return kept;
}

}  // namespace tavrin::ua
