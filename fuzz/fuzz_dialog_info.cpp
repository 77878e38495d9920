// Fuzz target for the streaming dialog-info reader and the lamp it derives.
// The input is one or more documents separated by NUL bytes: the whole input
// goes to the reader, and each document in turn, in a NOTIFY, to a dialog
// subscription of a stack made through tavrin.h, whose views are read after
// each. Checks: every view answer passes the views' rules (statuses, the
// output size rule, the text length query, an index past the end refused);
// the watched dialogs stay within 512 and their ids are unique; the lamp is
// the most advanced of trying, proceeding, early and confirmed among the
// dialogs the views list; each document read into the one read before it
// gives what a fresh read gives (the same document, or the same error).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "subscription_views.hpp"
#include "ua/documents/dialog_info.hpp"

using namespace tavrin;
using fuzz::check;

namespace {

constexpr size_t kMaxWatched = 512;
// Dialogs read one by one; the ids of all of them are compared.
constexpr size_t kDialogsRead = 600;

void look(const fuzz::ViewedSubscription& held) {
  uint32_t state = 0xffffffff;
  check(tavrin_subscription_state(held.stack(), held.subscription(), &state) == TAVRIN_STATUS_OK);
  check(state <= TAVRIN_SUBSCRIPTION_STATE_ENDED);
  fuzz::LargerRecord<tavrin_conference_t> conference;
  check(tavrin_subscription_conference(held.stack(), held.subscription(), &conference.record) ==
        TAVRIN_STATUS_NOT_SUPPORTED);

  uint32_t lamp = 0xffffffff;
  size_t count = 0;
  const uint32_t status = tavrin_subscription_lamp(held.stack(), held.subscription(), &lamp);
  if (status != TAVRIN_STATUS_OK) {
    check(status == TAVRIN_STATUS_NOT_SUPPORTED);
    check(tavrin_subscription_dialog_count(held.stack(), held.subscription(), &count) == TAVRIN_STATUS_NOT_SUPPORTED);
    return;
  }
  check(tavrin_subscription_dialog_count(held.stack(), held.subscription(), &count) == TAVRIN_STATUS_OK);
  check(count <= kMaxWatched);
  uint32_t most_advanced = TAVRIN_DIALOG_PHASE_NONE;
  std::set<std::string> ids;
  std::string text;
  for (size_t i = 0; i < std::min(count, kDialogsRead); ++i) {
    fuzz::LargerRecord<tavrin_watched_dialog_t> dialog;
    check(tavrin_subscription_dialog_at(held.stack(), held.subscription(), i, &dialog.record) == TAVRIN_STATUS_OK);
    check(dialog.filled());
    const uint32_t phase = dialog.record.phase;
    check(phase <= TAVRIN_DIALOG_PHASE_OTHER && dialog.record.direction <= 2);
    if (phase >= TAVRIN_DIALOG_PHASE_TRYING && phase <= TAVRIN_DIALOG_PHASE_CONFIRMED) {
      most_advanced = std::max(most_advanced, phase);
    }
    std::string id;
    check(fuzz::read_text(tavrin_subscription_dialog_text, held, i, 1, id) == TAVRIN_STATUS_OK);
    check(ids.insert(id).second);
    for (uint32_t which = 2; which <= 8; ++which) {
      check(fuzz::read_text(tavrin_subscription_dialog_text, held, i, which, text) == TAVRIN_STATUS_OK);
    }
  }
  check(lamp == most_advanced);
  fuzz::LargerRecord<tavrin_watched_dialog_t> past;
  check(tavrin_subscription_dialog_at(held.stack(), held.subscription(), count, &past.record) ==
        TAVRIN_STATUS_INVALID_ARGUMENT);
  check(fuzz::read_text(tavrin_subscription_dialog_text, held, count, 1, text) == TAVRIN_STATUS_INVALID_ARGUMENT);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (const auto info = ua::read_dialog_info(input)) (void)info->lamp();

  fuzz::ViewedSubscription held("dialog");
  ua::DialogInfo reused;
  // At most four NOTIFYs: what follows the fourth NUL is the fourth's.
  size_t start = 0;
  for (int sent = 0; sent < 4 && start <= input.size(); ++sent) {
    const size_t end = sent == 3 ? std::string_view::npos : input.find('\0', start);
    const std::string_view document = input.substr(start, end == std::string_view::npos ? end : end - start);
    const auto fresh = ua::read_dialog_info(document);
    const auto into = ua::read_dialog_info_into(document, reused);
    check(into.has_value() == fresh.has_value());
    if (fresh) {
      check(reused.version == fresh->version && reused.full == fresh->full && reused.entity == fresh->entity &&
            reused.dialogs == fresh->dialogs);
    } else {
      check(into.error() == fresh.error());
    }
    held.notify("application/dialog-info+xml", document);
    look(held);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return 0;
}
