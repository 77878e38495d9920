// Reason phrases of stateless answers.
#include "core/endpoint/stateless_reason.hpp"

#include "util/text.hpp"

namespace tavrin::endpoint {

namespace {

// The name of the header line starting at `offset`, as written, or "Header".
std::string header_name_at(std::string_view bytes, uint32_t offset) {
  if (offset < bytes.size()) {
    std::string_view line = bytes.substr(offset);
    size_t colon = line.find_first_of(":\r\n");
    if (colon != std::string_view::npos && line[colon] == ':') {
      std::string_view name = line.substr(0, colon);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
      if (!name.empty() && name.size() <= 64 && util::is_token(name) && util::is_utf8(name)) return std::string(name);
    }
  }
  return "Header";
}

}  // namespace

StatelessReason stateless_reason(const sip::FramingError& error, std::string_view bytes) {
  using sip::FramingError;
  switch (error.kind) {
    case FramingError::Empty: return {400, "Empty Message"};
    case FramingError::MalformedStartLine: return {400, "Malformed Request Line"};
    case FramingError::MalformedHeaderLine: return {400, "Malformed Header Line"};
    case FramingError::Unterminated: return {400, "Headers Not Terminated"};
    case FramingError::BodyTruncated: return {400, "Content-Length Exceeds Message"};
    case FramingError::ConflictingLength: return {400, "Conflicting Content-Length"};
    case FramingError::ValueTooLong:
      return {400, util::format("{} Too Long (limit {} bytes)", {header_name_at(bytes, error.first), error.second})};
    case FramingError::TooManyHeaders:
      return {400, util::format("Too Many Header Fields (limit {})", {error.first})};
    case FramingError::TooLarge:
      return {513, util::format("Message Too Large (limit {} bytes)", {error.first})};
    case FramingError::NoContentLength: return {400, "Missing Content-Length"};
  }
  return {400, "Bad Request"};
}

}  // namespace tavrin::endpoint
