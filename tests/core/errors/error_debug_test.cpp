// Debug texts of the core's error values: every variant of the framing, URI
// and SDP errors by its name and fields, and errors nested in errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/dialog/dialog_error.hpp"
#include "core/endpoint/send_error_debug.hpp"
#include "core/sdp/sdp_error_debug.hpp"
#include "core/sip/sip_error_debug.hpp"
#include "util/debug_writer.hpp"

namespace tavrin {
namespace {

using util::debug_text_of;

// One row of a table: the text a debug writer produced and the exact spelling expected of it. Both
// are finished strings, so a caller's whole table is written out before check compares the first
// row.
struct Case {
  std::string text;
  std::string expected;
};

// A mismatch is recorded with EXPECT, so the rows after it are still compared. The number in a
// failure is the row's position in the caller's braces, counted from 0, and it shifts when a row
// is inserted above.
void check(const std::vector<Case>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].text, cases[i].expected) << "case " << i;
}

TEST(CoreErrorDebug, FramingErrors) {
  using F = sip::FramingError;
  // The written names are not the factory names: malformed_start_line gives BadStartLine and
  // no_content_length gives MissingContentLength. Rows with two fields use two different numbers,
  // such as 100 and 60, so swapped fields would show.
  check({
      {debug_text_of(F::empty()), "Empty"},
      {debug_text_of(F::malformed_start_line(12)), "BadStartLine { at: 12 }"},
      {debug_text_of(F::malformed_header_line(40)), "BadHeaderLine { at: 40 }"},
      {debug_text_of(F::unterminated()), "UnterminatedHeaders"},
      {debug_text_of(F::body_truncated(100, 60)), "BodyTruncated { declared: 100, available: 60 }"},
      {debug_text_of(F::conflicting_length(5, 6)), "ConflictingContentLength { first: 5, second: 6 }"},
      {debug_text_of(F::value_too_long(30, 8192)), "HeaderValueTooLong { name_at: 30, limit: 8192 }"},
      {debug_text_of(F::too_many_headers(128)), "TooManyHeaders { limit: 128 }"},
      {debug_text_of(F::too_large(65535)), "MessageTooLarge { limit: 65535 }"},
      {debug_text_of(F::no_content_length()), "MissingContentLength"},
  });
}

TEST(CoreErrorDebug, UriErrorsInTheirOrder) {
  // The order here is the numeric order of the enumerators, so UnclosedIpv6 must have the value 4.
  // Inserting or moving an enumerator breaks the match from that point on.
  const std::vector<std::string> names = {"BadScheme", "NoHost", "BadHost", "BadPort", "UnclosedIpv6",
                                          "NotUtf8",   "NotSip", "TooLong", "IllegalByte"};
  // The loop is bounded by the list, not by the enum: an enumerator appended at the end goes
  // unchecked until its name is added here.
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(debug_text_of(static_cast<sip::UriError>(i)), names[i]);
  }
}

TEST(CoreErrorDebug, MultipartErrors) {
  using M = sip::MultipartError;
  // The payload decides the shape: a bare kind is only its name, a text follows in parentheses and
  // quotes, and a limit follows in braces.
  check({
      {debug_text_of(M(M::NotMultipart)), "NotMultipart"},
      {debug_text_of(M::with_text(M::DuplicateHeader, "Content-Type")), "DuplicateHeader(\"Content-Type\")"},
      {debug_text_of(M::with_limit(M::TooDeep, 4)), "TooDeep { limit: 4 }"},
      {debug_text_of(M(M::NoBoundaryAvailable)), "NoBoundaryAvailable"},
  });
}

TEST(CoreErrorDebug, SdpErrors) {
  using E = sdp::SdpError;
  // Argument order and written order differ: unknown_type takes the character first, but the text
  // puts the line first. That character is written in single quotes, while missing_line also takes
  // a character and its text shows a double-quoted string.
  check({
      {debug_text_of(E::not_utf8()), "NotUtf8"},
      {debug_text_of(E::empty()), "Empty"},
      {debug_text_of(E::not_type_value(3)), "BadLine { line: 3 }"},
      {debug_text_of(E::unknown_type('X', 4)), "UnknownType { line: 4, kind: 'X' }"},
      {debug_text_of(E::out_of_order('m', 2)), "OutOfOrder { line: 2, kind: 'm' }"},
      {debug_text_of(E::bad_version()), "UnsupportedVersion"},
      {debug_text_of(E::missing_line('s')), "Missing(\"s\")"},
      {debug_text_of(E::bad_number(9)), "BadNumber { line: 9 }"},
      {debug_text_of(E::missing_fields(5)), "Incomplete { line: 5 }"},
      {debug_text_of(E::stream_count_mismatch(2, 1)), "StreamCount { offered: 2, answered: 1 }"},
      {debug_text_of(E::no_offered_format(0)), "NoCommonFormat { stream: 0 }"},
      {debug_text_of(E::body_too_large(65536)), "BodyTooLarge { limit: 65536 }"},
      {debug_text_of(E::line_too_long(7, 4096)), "LineTooLong { line: 7, limit: 4096 }"},
      {debug_text_of(E::too_many_media(16)), "TooManyStreams { limit: 16 }"},
      {debug_text_of(E::too_many_attributes(256)), "TooManyAttributes { limit: 256 }"},
      {debug_text_of(E::too_many_section_attributes(64)), "TooManyAttributesInSection { limit: 64 }"},
      {debug_text_of(E::too_many_formats(32)), "TooManyFormats { limit: 32 }"},
      {debug_text_of(E::no_such_stream(3)), "NoSuchStream { stream: 3 }"},
      {debug_text_of(E::stream_count_differs(2, 3)), "StreamMismatch { local: 2, remote: 3 }"},
      {debug_text_of(E::no_connection_address(1)), "NoAddress { stream: 1 }"},
      {debug_text_of(E::no_codec(1)), "NoCodec { stream: 1 }"},
      {debug_text_of(E::unoffered_keys(1)), "CryptoNotOffered { stream: 1 }"},
      {debug_text_of(E::secured_without_keys(1)), "CryptoMissing { stream: 1 }"},
      {debug_text_of(E::key_reused(1)), "CryptoKeyReused { stream: 1 }"},
  });
}

TEST(CoreErrorDebug, NestedErrorsAreWrittenByTheirVariantNames) {
  // An inner error appears inside the outer parentheses exactly as it is written alone, with its
  // own fields, so changing an inner text changes these too. The first two rows go through the
  // debug_text member, the others through debug_text_of.
  check({
      {sip::BuildError::not_well_formed(sip::FramingError::too_large(100)).debug_text(),
       "NotWellFormed(MessageTooLarge { limit: 100 })"},
      {dialog::DialogError::uri(sip::UriError::UnclosedIpv6).debug_text(), "Uri(UnclosedIpv6)"},
      {debug_text_of(endpoint::SendError::not_keyable(sip::HeaderError::malformed("CSeq"))),
       "NotKeyable(Malformed(\"CSeq\"))"},
      {debug_text_of(endpoint::SendError::dialog(dialog::DialogError::NoSuchDialog)), "Dialog(NoSuchDialog)"},
      {debug_text_of(endpoint::SendError(endpoint::SendErrorKind::SipsNeedsTls)), "SipsNeedsTls"},
  });
}

}  // namespace
}  // namespace tavrin
