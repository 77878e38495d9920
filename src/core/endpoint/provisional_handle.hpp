// ProvisionalHandle: the name of one reliable provisional response, sent or
// received: its dialog, the slot index and generation of its record, and its
// RSeq. A handle whose record was removed finds nothing.
#pragma once

#include <cstdint>
#include <string>

#include "core/dialog/dialog_handle.hpp"

namespace tavrin::endpoint {

struct ProvisionalHandle {
  dialog::DialogHandle dialog;
  uint32_t index = 0;
  uint32_t generation = 0;
  uint32_t rseq = 0;

  // "dialog#3.0 rseq 1234"
  std::string debug_text() const { return dialog.debug_text() + " rseq " + std::to_string(rseq); }

  friend constexpr bool operator==(const ProvisionalHandle&, const ProvisionalHandle&) = default;
};

}  // namespace tavrin::endpoint
