// Reads the calling thread's last-error text through the C interface.
#pragma once

#include <string>

#include "tavrin.h"

inline std::string last_error_text() {
  size_t needed = 0;
  tavrin_last_error_message(nullptr, 0, &needed);
  std::string text(needed, '\0');
  if (tavrin_last_error_message(text.data(), text.size(), &needed) != TAVRIN_STATUS_OK) return "<unreadable>";
  text.resize(needed - 1);
  return text;
}
