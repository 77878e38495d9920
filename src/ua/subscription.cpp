// The subscription records and their rules: the request's builders, the
// documents a record forgets, the end reason of a terminating NOTIFY, and
// the merge of dialog-info documents.
#include "ua/subscription.hpp"

#include <algorithm>
#include <array>

#include "ua/documents/message_summary.hpp"
#include "util/text.hpp"

namespace tavrin::ua {

SubscribeRequest SubscribeRequest::create(sip::SipUri target, std::string_view package) {
  SubscribeRequest request{.package = std::string(package),
                           .expires = kDefaultExpiry,
                           .headers = {},
                           .target = std::move(target),
                           .accept = std::nullopt,
                           .destination = std::nullopt};
  return request;
}

SubscribeRequest SubscribeRequest::with_accept(std::string_view value) && {
  accept = std::string(value);
  return std::move(*this);
}

void Subscription::clear_documents() {
  dialogs.clear();
  dialog_version.reset();
  message_summary.reset();
  presence.reset();
  conference = ConferenceInfo{};
}

SubscriptionEnd terminated_reason(std::optional<std::string_view> reason) {
  static constexpr std::array<std::pair<std::string_view, SubscriptionEnd>, 7> kReasons = {{
      {"deactivated", SubscriptionEnd::Deactivated},
      {"probation", SubscriptionEnd::Probation},
      {"rejected", SubscriptionEnd::Rejected},
      {"timeout", SubscriptionEnd::Timeout},
      {"giveup", SubscriptionEnd::GaveUp},
      {"noresource", SubscriptionEnd::NoResource},
      {"invariant", SubscriptionEnd::Invariant},
  }};
  if (!reason) return SubscriptionEnd::Unstated;
  for (const auto& [word, value] : kReasons) {
    if (util::equals_ignore_case(*reason, word)) return value;
  }
  return SubscriptionEnd::Unstated;
}

bool reason_ends_subscription(SubscriptionEnd reason) {
  return reason == SubscriptionEnd::Rejected || reason == SubscriptionEnd::NoResource ||
         reason == SubscriptionEnd::Invariant;
}

namespace {

// A dialog's record written over by another's, in one place out of line:
// the copy of every text is long, and a merge needs it only for a dialog
// that changed.
[[gnu::noinline]] void copy_dialog(WatchedDialog& to, const WatchedDialog& from) { to = from; }
[[gnu::noinline]] void append_dialog(std::vector<WatchedDialog>& dialogs, const WatchedDialog& dialog) {
  dialogs.push_back(dialog);
}
[[gnu::noinline]] void drop_dialogs_from(std::vector<WatchedDialog>& dialogs, size_t kept) {
  dialogs.erase(dialogs.begin() + static_cast<std::ptrdiff_t>(kept), dialogs.end());
}
bool is_terminated(const WatchedDialog& dialog) { return dialog.phase == DialogPhase::Terminated; }
[[gnu::noinline]] void drop_terminated(std::vector<WatchedDialog>& dialogs) { std::erase_if(dialogs, is_terminated); }

}  // namespace

DialogInfoMerge merge_dialog_info(std::vector<WatchedDialog>& dialogs, std::optional<uint32_t>& version,
                                  const DialogInfo& document) {
  if (version && document.version < *version) return {};
  bool in_sequence = !version || *version == UINT32_MAX || document.version <= *version + 1;
  version = document.version;
  // A full document starts the list anew. The first `kept` entries are the
  // new list; those past it are old entries whose storage a copy reuses
  // (the same dialogs come back in most full documents), dropped at the end.
  size_t kept = document.full ? 0 : dialogs.size();
  for (const WatchedDialog& dialog : document.dialogs) {
    const auto end = dialogs.begin() + static_cast<std::ptrdiff_t>(kept);
    auto held = std::find_if(dialogs.begin(), end, [&](const WatchedDialog& old) { return old.id == dialog.id; });
    if (held != end) {
      copy_dialog(*held, dialog);
    } else if (kept < kMaxSubscriptionDialogs) {
      // A dialog reported again unchanged is already in its slot: comparing
      // costs less than copying every text over itself.
      if (kept < dialogs.size()) {
        if (!(dialogs[kept] == dialog)) copy_dialog(dialogs[kept], dialog);
      } else {
        append_dialog(dialogs, dialog);
      }
      ++kept;
    }
  }
  // The moves of the records that leave stay out of line: most merges
  // drop none.
  if (kept != dialogs.size()) drop_dialogs_from(dialogs, kept);
  if (std::ranges::any_of(dialogs, is_terminated)) drop_terminated(dialogs);
  return {.taken = true, .missed = !document.full && !in_sequence};
}

}  // namespace tavrin::ua
