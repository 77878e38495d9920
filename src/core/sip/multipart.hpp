// Multipart bodies (RFC 2046), within fixed limits: the reader turns a body
// into a tree of parts, BodyPart::find looks for the first part of a media
// type anywhere in the tree, and write_multipart writes parts with a boundary
// derived from them that occurs in none of them. What the reader gives
// borrows the body it read (and the media type's text).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sip/lexical.hpp"
#include "core/sip/media_type.hpp"

namespace tavrin::sip {

struct MultipartLimits {
  uint64_t max_parts = 32;     // the limit TooManyParts reports
  uint64_t max_depth = 4;      // the outermost body is level 1
  uint64_t max_bytes = 65535;  // the largest body the default read accepts
  uint64_t max_fields = 16;    // fields in one part's head
  uint64_t parts_left = 32;    // counts down once per part, nested ones included
};

class MultipartError {
 public:
  enum Kind : uint8_t {
    NotMultipart,         // "not a multipart media type"
    NoBoundary,           // "multipart media type without a boundary"
    BadBoundary,          // "boundary is not one RFC 2046 allows"
    NoFirstBoundary,      // "no delimiter opens the first part"
    Unterminated,         // "multipart body has no close delimiter"
    NoParts,              // "multipart body has no part"
    BadPartHeader,        // "malformed part header: {}"
    DuplicateHeader,      // "{} appears twice in one part"
    TooManyHeaders,       // "more than {} fields in one part"
    TooManyParts,         // "more than {} parts"
    TooDeep,              // "multipart nested deeper than {}"
    TooLarge,             // "multipart body larger than {} bytes"
    IllegalValue,         // "illegal value: {}"
    NoBoundaryAvailable,  // "no boundary the parts do not contain"
  };

  constexpr MultipartError(Kind kind) : kind_(kind) {}
  // BadPartHeader, DuplicateHeader and IllegalValue carry a literal text.
  static constexpr MultipartError with_text(Kind kind, const char* text) {
    MultipartError error(kind);
    error.text_ = text;
    return error;
  }
  // TooManyHeaders, TooManyParts, TooDeep and TooLarge carry a limit.
  static constexpr MultipartError with_limit(Kind kind, uint64_t limit) {
    MultipartError error(kind);
    error.limit_ = limit;
    return error;
  }

  constexpr Kind kind() const { return kind_; }
  constexpr std::string_view detail() const { return text_; }
  constexpr uint64_t limit() const { return limit_; }
  std::string text() const;

  friend constexpr bool operator==(const MultipartError& a, const MultipartError& b) {
    return a.kind_ == b.kind_ && a.detail() == b.detail() && a.limit_ == b.limit_;
  }

 private:
  Kind kind_;
  const char* text_ = "";
  uint64_t limit_ = 0;
};

enum class MultipartKind : uint8_t { Mixed, Alternative, Other };

struct BodyPart;

struct Multipart {
  MultipartKind kind = MultipartKind::Other;
  std::string_view subtype;
  std::vector<BodyPart> parts;
  MaybeOwned boundary;

  Multipart();
  ~Multipart();
  Multipart(Multipart&&) noexcept;
  Multipart& operator=(Multipart&&) noexcept;
};

struct ContentDisposition {
  std::string_view type;
  std::string_view params;
};

struct BodyPart {
  std::optional<Multipart> nested;  // the part is itself multipart
  std::string_view head;            // the header block as written
  std::string_view body;
  std::optional<MediaType> content_type;
  std::optional<ContentDisposition> disposition;
  std::optional<std::string_view> content_id;  // without its angle brackets
  bool in_digest = false;  // the enclosing body is multipart/digest

  // The first part, depth first, whose type matches (a part without
  // Content-Type counts as text/plain, or message/rfc822 inside a digest).
  static const BodyPart* find(const Multipart& multipart, std::string_view type, std::string_view subtype);
};

// TooLarge (65535) for a body of 65536 bytes or more; else parse_multipart
// with the default limits at level 1.
std::expected<Multipart, MultipartError> parse_multipart_body(const MediaType& media_type, std::string_view body);
// Reads one level; `limits.parts_left` counts down across all levels.
std::expected<Multipart, MultipartError> parse_multipart(MultipartLimits& limits, const MediaType& media_type,
                                                         std::string_view body, uint64_t level);

struct OutgoingPart {
  std::string content_type;
  std::string body;
  std::optional<std::string> disposition;
  std::optional<std::string> content_id;  // without angle brackets
};

struct MultipartBody {
  std::string subtype;
  std::vector<OutgoingPart> parts;

  MultipartBody part(OutgoingPart added) &&;
};

struct WrittenMultipart {
  std::string content_type;  // "multipart/" subtype ";boundary=" boundary
  std::string boundary;
  std::string body;
};

// NoParts without parts; IllegalValue "subtype", "content type",
// "disposition" or "content ID"; NoBoundaryAvailable when all sixteen
// candidate boundaries occur in the parts.
std::expected<WrittenMultipart, MultipartError> write_multipart(const MultipartBody& body);

}  // namespace tavrin::sip
