// DialogHandle: the name of a dialog inside the library and towards the user
// agent: the slot index and generation of the dialog in the dialog table. A
// handle whose slot was freed or reused finds nothing.
#pragma once

#include <cstdint>
#include <string>

namespace tavrin::dialog {

struct DialogHandle {
  uint32_t index = 0;
  uint32_t generation = 0;

  // "dialog#3.1"
  std::string debug_text() const;

  friend constexpr bool operator==(const DialogHandle&, const DialogHandle&) = default;
};

}  // namespace tavrin::dialog
