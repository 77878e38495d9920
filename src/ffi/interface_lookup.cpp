// Look-ups over the generated interface description: C names by the
// snake-case rule, finding a record by its C name, counting versioned records.
#include "ffi/interface_description.hpp"
#include "util/text.hpp"

namespace tavrin::ffi {

namespace {
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
using util::is_ascii_digit;
}  // namespace

std::string c_record_name(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 8);
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (!is_upper(c)) {
      out.push_back(c);
      continue;
    }
    if (i > 0) {
      char before = name[i - 1];
      bool lower_after = i + 1 < name.size() && is_lower(name[i + 1]);
      if (is_lower(before) || is_ascii_digit(before) || (is_upper(before) && lower_after)) out.push_back('_');
    }
    out.push_back(static_cast<char>(c - 'A' + 'a'));
  }
  out += "_t";
  return out;
}

const RecordDescription* find_record(std::string_view c_name) {
  for (const RecordDescription& record : interface_records()) {
    if (c_record_name(record.name) == c_name) return &record;
  }
  return nullptr;
}

size_t versioned_record_count() {
  size_t count = 0;
  for (const RecordDescription& record : interface_records()) {
    if (!record.members.empty() && record.members.front().name == "size") ++count;
  }
  return count;
}

}  // namespace tavrin::ffi
