// Shared helpers of the document tests: reading data files and readable
// output for the document errors.
#pragma once

#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

#include "ua/documents/dialog_info.hpp"
#include "ua/documents/message_summary.hpp"
#include "ua/documents/presence.hpp"

namespace tavrin::ua {

inline std::string read_data_file(const std::string& name) {
  std::ifstream file(std::string(TAVRIN_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

inline void PrintTo(const DialogInfoError& error, std::ostream* out) {
  *out << "kind " << static_cast<int>(error.kind) << " \"" << error.text << "\"";
}
inline void PrintTo(const PresenceDocumentError& error, std::ostream* out) { *out << error.message(); }
inline void PrintTo(const MessageSummaryError& error, std::ostream* out) {
  *out << "kind " << static_cast<int>(error.kind) << " \"" << error.text << "\"";
}

}  // namespace tavrin::ua
