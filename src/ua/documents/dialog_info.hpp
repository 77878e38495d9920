// Dialog-info documents (application/dialog-info+xml, RFC 4235): the record a
// dialog subscription holds, its streaming reader, and the busy lamp shown
// from it. The reader drives the XML tokenizer itself and keeps only the
// dialogs, their phases, end reasons, codes, durations and participants.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/time.hpp"
#include "xml/error.hpp"

namespace tavrin::ua {

enum class DialogPhase : uint8_t { Trying, Proceeding, Early, Confirmed, Terminated, Unknown };

enum class DialogDirection : uint8_t {
  Locally,   // "initiator": the watched party started the dialog
  Remotely,  // "recipient"
};

enum class DialogEnded : uint8_t { Cancelled, Rejected, Replaced, LocalBye, RemoteBye, Error, Timeout };

struct Participant {
  std::optional<std::string> identity;  // the "identity" element's text
  std::optional<std::string> display;   // its "display" attribute
  std::optional<std::string> target;    // the "target" element's "uri" attribute
  friend bool operator==(const Participant&, const Participant&) = default;
};

struct WatchedDialog {
  std::string id;
  std::optional<std::string> call_id;
  std::optional<std::string> local_tag;
  std::optional<std::string> remote_tag;
  std::optional<DialogDirection> direction;
  DialogPhase phase = DialogPhase::Unknown;
  std::optional<DialogEnded> ended;
  std::optional<uint16_t> code;             // a SIP status from 100 to 699
  std::optional<util::Duration> duration;  // whole seconds
  Participant local;
  Participant remote;
  friend bool operator==(const WatchedDialog&, const WatchedDialog&) = default;
};

struct DialogInfo {
  uint32_t version = 0;  // 0 when absent or not a number
  bool full = true;      // false only for state "partial"
  std::optional<std::string> entity;
  std::vector<WatchedDialog> dialogs;  // document order, at most kMaxWatchedDialogs

  // The busy lamp: the highest-ranked phase among the dialogs (Confirmed over
  // Early over Proceeding over Trying), or nothing when no dialog is in one.
  std::optional<DialogPhase> lamp() const;
};

// The same lamp over the dialogs a subscription holds.
std::optional<DialogPhase> busy_lamp(const std::vector<WatchedDialog>& dialogs);

struct DialogInfoError {
  enum class Kind : uint8_t { Malformed, Refused, TooLarge, NotUtf8, NotDialogInfo };
  Kind kind;
  std::string_view text;  // the reader's phrase; empty for NotUtf8 and NotDialogInfo

  static DialogInfoError from(const xml::XmlError& error);
  friend bool operator==(const DialogInfoError&, const DialogInfoError&) = default;
};

inline constexpr std::size_t kMaxDialogInfoBytes = 65536;
inline constexpr std::size_t kMaxDialogInfoTokens = 8192;  // the 8192nd token refuses
inline constexpr std::size_t kMaxDialogInfoDepth = 8;
inline constexpr std::size_t kMaxWatchedDialogs = 512;

std::expected<DialogInfo, DialogInfoError> read_dialog_info(std::string_view body);

// read_dialog_info into a document held from before, whose texts and dialog
// records are written over so that their storage serves again: on success
// `out` equals what read_dialog_info gives; after an error it is
// unspecified (still a valid document to read into again).
std::expected<void, DialogInfoError> read_dialog_info_into(std::string_view body, DialogInfo& out);

}  // namespace tavrin::ua
