// Texts of BuildError.
#include "core/sip/build_error.hpp"

#include "core/sip/sip_error_debug.hpp"
#include "util/debug_writer.hpp"
#include "util/text.hpp"

namespace tavrin::sip {

std::string BuildError::text() const {
  switch (kind_) {
    case MissingField: return util::format("{} is required", {detail_});
    case IllegalValue: return util::format("illegal value: {}", {detail_});
    case OwnedField: return util::format("{} is written here and is not taken by name", {detail_});
    case NotWellFormed: return "the built message does not parse: " + framing_.text();
  }
  return "build error";
}

std::string BuildError::debug_text() const {
  switch (kind_) {
    case MissingField: return "MissingField(" + util::quoted(detail_) + ")";
    case IllegalValue: return "IllegalValue(" + util::quoted(detail_) + ")";
    case OwnedField: return "OwnedField(" + util::quoted(detail_) + ")";
    case NotWellFormed: {
      std::string out;
      util::debug_tuple(out, "NotWellFormed", framing_);
      return out;
    }
  }
  return "BuildError";
}

}  // namespace tavrin::sip
