// The multipart reader, the part look-up and the deterministic writer.
#include "core/sip/multipart.hpp"

#include "core/sip/params.hpp"
#include "core/sip/part_scan.hpp"
#include "util/split_mix64.hpp"
#include "util/text.hpp"

namespace tavrin::sip {

Multipart::Multipart() = default;
Multipart::~Multipart() = default;
Multipart::Multipart(Multipart&&) noexcept = default;
Multipart& Multipart::operator=(Multipart&&) noexcept = default;

std::string MultipartError::text() const {
  switch (kind_) {
    case NotMultipart: return "not a multipart media type";
    case NoBoundary: return "multipart media type without a boundary";
    case BadBoundary: return "boundary is not one RFC 2046 allows";
    case NoFirstBoundary: return "no delimiter opens the first part";
    case Unterminated: return "multipart body has no close delimiter";
    case NoParts: return "multipart body has no part";
    case BadPartHeader: return util::format("malformed part header: {}", {text_});
    case DuplicateHeader: return util::format("{} appears twice in one part", {text_});
    case TooManyHeaders: return util::format("more than {} fields in one part", {limit_});
    case TooManyParts: return util::format("more than {} parts", {limit_});
    case TooDeep: return util::format("multipart nested deeper than {}", {limit_});
    case TooLarge: return util::format("multipart body larger than {} bytes", {limit_});
    case IllegalValue: return util::format("illegal value: {}", {text_});
    case NoBoundaryAvailable: return "no boundary the parts do not contain";
  }
  return "multipart error";
}

namespace {

std::unexpected<MultipartError> fail(MultipartError::Kind kind) { return std::unexpected(MultipartError(kind)); }
std::unexpected<MultipartError> fail_text(MultipartError::Kind kind, const char* text) {
  return std::unexpected(MultipartError::with_text(kind, text));
}

bool is_bchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view(" '()+_,-./:=?").find(c) != std::string_view::npos;
}

bool is_allowed_boundary(std::string_view boundary) {
  if (boundary.empty() || boundary.size() > 70 || boundary.back() == ' ') return false;
  for (char c : boundary) {
    if (!is_bchar(c)) return false;
  }
  return true;
}

bool holds_whitespace(std::string_view text) { return text.find_first_of(" \t\r\n") != std::string_view::npos; }

// Reads the head's fields into the part.
std::expected<void, MultipartError> read_fields(const MultipartLimits& limits, BodyPart& part) {
  std::string_view rest = part.head;
  uint64_t count = 0;
  while (!rest.empty()) {
    auto field = split_part_field(rest);
    if (!field) return fail_text(MultipartError::BadPartHeader, field.error());
    rest = field->rest;
    if (++count > limits.max_fields) {
      return std::unexpected(MultipartError::with_limit(MultipartError::TooManyHeaders, limits.max_fields));
    }
    if (util::equals_ignore_case(field->name, "Content-Type")) {
      if (part.content_type) return fail_text(MultipartError::DuplicateHeader, "Content-Type");
      auto type = MediaType::parse(field->value);
      if (!type) return fail_text(MultipartError::BadPartHeader, "Content-Type");
      part.content_type = *type;
    } else if (util::equals_ignore_case(field->name, "Content-Disposition")) {
      if (part.disposition) return fail_text(MultipartError::DuplicateHeader, "Content-Disposition");
      auto split = split_params(field->value);
      if (split.value.empty() || holds_whitespace(split.value)) {
        return fail_text(MultipartError::BadPartHeader, "Content-Disposition");
      }
      part.disposition = ContentDisposition{split.value, split.params};
    } else if (util::equals_ignore_case(field->name, "Content-ID")) {
      if (part.content_id) return fail_text(MultipartError::DuplicateHeader, "Content-ID");
      std::string_view id = trim(field->value);
      if (id.empty() || id == "<>") return fail_text(MultipartError::BadPartHeader, "Content-ID");
      if (id.size() >= 2 && id.front() == '<' && id.back() == '>') id = id.substr(1, id.size() - 2);
      part.content_id = id;
    }
  }
  return {};
}

// Splits a part into its head and body.
void split_part(std::string_view bytes, BodyPart& part) {
  if (bytes.size() < 2) {
    part.head = bytes;
    part.body = bytes.substr(bytes.size());
  } else if (bytes.starts_with("\r\n")) {
    part.head = bytes.substr(0, 0);
    part.body = bytes.substr(2);
  } else if (size_t end = bytes.find("\r\n\r\n"); end != std::string_view::npos) {
    part.head = bytes.substr(0, end);
    part.body = bytes.substr(end + 4);
  } else {
    part.head = bytes;
    part.body = bytes.substr(bytes.size());
  }
}

// Where the first part starts, or the error of a body that has none.
std::expected<size_t, MultipartError> first_part_start(std::string_view body, std::string_view boundary,
                                                       std::string_view delimiter) {
  if (body.starts_with("--") && body.substr(2).starts_with(boundary)) {
    size_t at = 2 + boundary.size();
    bool closing = body.substr(at).starts_with("--");
    if (closing) at += 2;
    while (at < body.size() && (body[at] == ' ' || body[at] == '\t')) ++at;
    bool ends_in_crlf = body.substr(at).starts_with("\r\n");
    if (closing && (ends_in_crlf || at == body.size())) return fail(MultipartError::NoParts);
    if (!closing && ends_in_crlf) return at + 2;
  }
  auto opening = find_delimiter(body, 0, delimiter);
  if (!opening) return fail(MultipartError::NoFirstBoundary);
  if (opening->closing) return fail(MultipartError::NoParts);
  return opening->line_end + 2;
}

}  // namespace

std::expected<Multipart, MultipartError> parse_multipart(MultipartLimits& limits, const MediaType& media_type,
                                                         std::string_view body, uint64_t level) {
  if (level > limits.max_depth) return std::unexpected(MultipartError::with_limit(MultipartError::TooDeep, limits.max_depth));
  if (!util::equals_ignore_case(media_type.type, "multipart")) return fail(MultipartError::NotMultipart);
  Multipart result;
  result.subtype = media_type.subtype;
  if (util::equals_ignore_case(media_type.subtype, "mixed")) {
    result.kind = MultipartKind::Mixed;
  } else if (util::equals_ignore_case(media_type.subtype, "alternative")) {
    result.kind = MultipartKind::Alternative;
  }
  bool digest = util::equals_ignore_case(media_type.subtype, "digest");

  std::string_view params = media_type.params();
  std::optional<Param> boundary_param;
  while (auto param = next_param(params)) {
    if (util::equals_ignore_case(param->name, "boundary")) {
      boundary_param = param;
      break;
    }
  }
  if (!boundary_param) return fail(MultipartError::NoBoundary);
  result.boundary = boundary_param->value ? unquote(*boundary_param->value) : MaybeOwned(std::string_view{});
  std::string_view boundary = result.boundary.view();
  if (!is_allowed_boundary(boundary)) return fail(MultipartError::BadBoundary);

  std::string delimiter = "\r\n--";
  delimiter += boundary;
  auto start = first_part_start(body, boundary, delimiter);
  if (!start) return std::unexpected(start.error());
  size_t offset = *start;
  for (;;) {
    auto next = find_delimiter(body, offset, delimiter);
    if (!next) return fail(MultipartError::Unterminated);
    if (limits.parts_left == 0) {
      return std::unexpected(MultipartError::with_limit(MultipartError::TooManyParts, limits.max_parts));
    }
    --limits.parts_left;
    BodyPart part;
    part.in_digest = digest;
    split_part(body.substr(offset, next->position - offset), part);
    if (auto read = read_fields(limits, part); !read) return std::unexpected(read.error());
    if (part.content_type && util::equals_ignore_case(part.content_type->type, "multipart")) {
      auto nested = parse_multipart(limits, *part.content_type, part.body, level + 1);
      if (!nested) return std::unexpected(nested.error());
      part.nested = std::move(*nested);
    }
    result.parts.push_back(std::move(part));
    if (next->closing) break;
    offset = next->line_end + 2;
  }
  return result;
}

std::expected<Multipart, MultipartError> parse_multipart_body(const MediaType& media_type, std::string_view body) {
  MultipartLimits limits;
  if (body.size() > limits.max_bytes) {
    return std::unexpected(MultipartError::with_limit(MultipartError::TooLarge, limits.max_bytes));
  }
  return parse_multipart(limits, media_type, body, 1);
}

const BodyPart* BodyPart::find(const Multipart& multipart, std::string_view type, std::string_view subtype) {
  for (const BodyPart& part : multipart.parts) {
    bool matches = false;
    if (part.content_type) {
      matches = part.content_type->matches(type, subtype);
    } else if (part.in_digest) {
      matches = util::equals_ignore_case(type, "message") && util::equals_ignore_case(subtype, "rfc822");
    } else {
      matches = util::equals_ignore_case(type, "text") && util::equals_ignore_case(subtype, "plain");
    }
    if (matches) return &part;
    if (part.nested) {
      if (const BodyPart* found = find(*part.nested, type, subtype)) return found;
    }
  }
  return nullptr;
}

MultipartBody MultipartBody::part(OutgoingPart added) && {
  parts.push_back(std::move(added));
  return std::move(*this);
}

namespace {

constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

void fnv(uint64_t& hash, std::string_view bytes) {
  for (char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= kFnvPrime;
  }
}

void fnv_separator(uint64_t& hash) {
  hash ^= 0xFF;
  hash *= kFnvPrime;
}

std::string candidate_boundary(uint64_t hash, uint64_t attempt) {
  uint64_t x = util::split_mix64_mix(hash ^ (attempt * 0x9e3779b97f4a7c15ULL));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "tavrin-";
  for (int shift = 60; shift >= 0; shift -= 4) out.push_back(kHex[(x >> shift) & 0xF]);
  return out;
}

bool occurs_in_parts(const std::vector<OutgoingPart>& parts, std::string_view candidate) {
  for (const OutgoingPart& part : parts) {
    if (part.content_type.find(candidate) != std::string::npos) return true;
    if (part.disposition && part.disposition->find(candidate) != std::string::npos) return true;
    if (part.content_id && part.content_id->find(candidate) != std::string::npos) return true;
    if (part.body.find(candidate) != std::string::npos) return true;
  }
  return false;
}

bool is_subtype_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.' || c == '_';
}

std::expected<void, MultipartError> check_part(const OutgoingPart& part) {
  if (part.content_type.find_first_of("\r\n") != std::string::npos || !MediaType::parse(part.content_type)) {
    return fail_text(MultipartError::IllegalValue, "content type");
  }
  if (part.disposition) {
    auto type = split_params(*part.disposition).value;
    if (part.disposition->find_first_of("\r\n") != std::string::npos || type.empty() || holds_whitespace(type)) {
      return fail_text(MultipartError::IllegalValue, "disposition");
    }
  }
  if (part.content_id) {
    if (part.content_id->empty()) return fail_text(MultipartError::IllegalValue, "content ID");
    for (char c : *part.content_id) {
      auto byte = static_cast<unsigned char>(c);
      if (byte < 33 || byte > 126 || c == '<' || c == '>') return fail_text(MultipartError::IllegalValue, "content ID");
    }
  }
  return {};
}

}  // namespace

std::expected<WrittenMultipart, MultipartError> write_multipart(const MultipartBody& body) {
  if (body.parts.empty()) return fail(MultipartError::NoParts);
  if (body.subtype.empty()) return fail_text(MultipartError::IllegalValue, "subtype");
  for (char c : body.subtype) {
    if (!is_subtype_char(c)) return fail_text(MultipartError::IllegalValue, "subtype");
  }
  for (const OutgoingPart& part : body.parts) {
    if (auto checked = check_part(part); !checked) return std::unexpected(checked.error());
  }

  uint64_t hash = kFnvOffset;
  for (const OutgoingPart& part : body.parts) {
    fnv(hash, part.content_type);
    fnv_separator(hash);
    if (part.disposition) fnv(hash, *part.disposition);
    fnv_separator(hash);
    if (part.content_id) fnv(hash, *part.content_id);
    fnv_separator(hash);
    fnv(hash, part.body);
    fnv_separator(hash);
  }
  std::string boundary;
  for (uint64_t attempt = 0; attempt < 16 && boundary.empty(); ++attempt) {
    std::string candidate = candidate_boundary(hash, attempt);
    if (!occurs_in_parts(body.parts, candidate)) boundary = std::move(candidate);
  }
  if (boundary.empty()) return fail(MultipartError::NoBoundaryAvailable);

  WrittenMultipart written;
  size_t size = 0;
  for (const OutgoingPart& part : body.parts) size += part.body.size() + part.content_type.size() + 128;
  written.body.reserve(size);
  for (const OutgoingPart& part : body.parts) {
    written.body += "--" + boundary + "\r\n";
    written.body += "Content-Type: " + part.content_type + "\r\n";
    if (part.disposition) written.body += "Content-Disposition: " + *part.disposition + "\r\n";
    if (part.content_id) written.body += "Content-ID: <" + *part.content_id + ">\r\n";
    written.body += "\r\n";
    written.body += part.body;
    written.body += "\r\n";
  }
  written.body += "--" + boundary + "--\r\n";
  written.content_type = "multipart/" + body.subtype + ";boundary=" + boundary;
  written.boundary = std::move(boundary);
  return written;
}

}  // namespace tavrin::sip
