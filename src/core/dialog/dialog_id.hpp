// DialogId: the identity of a dialog (RFC 3261 section 12): the Call-ID
// compared byte for byte, and the local and remote tags compared with ASCII
// letters folded to lower case. An id with a remote tag never equals one
// without. Equal ids hash equally.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::sip {
class RawMessage;
}

namespace tavrin::dialog {

class DialogError;

using SharedText = std::shared_ptr<const std::string>;

inline SharedText share_text(std::string_view text) { return std::make_shared<const std::string>(text); }

// A dialog's identity as borrowed texts: what a look-up compares, read in
// place from a message or from a DialogId, with nothing copied.
struct DialogIdView {
  std::string_view call_id;
  std::string_view local_tag;
  std::optional<std::string_view> remote_tag;  // none: the other end sent none

  friend bool operator==(const DialogIdView& a, const DialogIdView& b);
};

struct DialogId {
  SharedText call_id;
  SharedText local_tag;
  SharedText remote_tag;  // null: the other end sent none

  DialogId() = default;
  DialogId(SharedText call, SharedText local, SharedText remote)
      : call_id(std::move(call)), local_tag(std::move(local)), remote_tag(std::move(remote)) {}
  static DialogId of(std::string_view call_id, std::string_view local_tag,
                     std::optional<std::string_view> remote_tag);
  // The dialog of a received request: local tag its To tag (required),
  // remote tag its From tag.
  static std::expected<DialogId, DialogError> from_request(const sip::RawMessage& request);
  // The dialog of a response to this end's request: local tag its From tag
  // (required), remote tag its To tag.
  static std::expected<DialogId, DialogError> from_response(const sip::RawMessage& response);

  std::string_view call_id_text() const { return call_id ? std::string_view(*call_id) : std::string_view(); }
  std::string_view local_tag_text() const { return local_tag ? std::string_view(*local_tag) : std::string_view(); }
  std::optional<std::string_view> remote_tag_text() const {
    if (!remote_tag) return std::nullopt;
    return std::string_view(*remote_tag);
  }

  DialogIdView view() const { return DialogIdView{call_id_text(), local_tag_text(), remote_tag_text()}; }

  friend bool operator==(const DialogId& a, const DialogId& b);
};

// Hash and equality over ids and their views alike, so that a table keyed by
// DialogId is searched with a view.
struct DialogIdHash {
  using is_transparent = void;
  size_t operator()(const DialogIdView& id) const;
  size_t operator()(const DialogId& id) const { return (*this)(id.view()); }
};

struct DialogIdEqual {
  using is_transparent = void;
  bool operator()(const DialogId& a, const DialogId& b) const { return a == b; }
  bool operator()(const DialogIdView& a, const DialogId& b) const { return a == b.view(); }
  bool operator()(const DialogId& a, const DialogIdView& b) const { return a.view() == b; }
};

}  // namespace tavrin::dialog
