// Fuzz target for multipart bodies. The first line of the input is the
// Content-Type value, the rest the body. Reads the body, looks parts up, and
// writes the parts it read again: when the writer accepts them (and none is
// itself multipart), the written body must read back into the same parts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/sip/multipart.hpp"

namespace {

using namespace tavrin::sip;

void write_again(const Multipart& multipart) {
  MultipartBody again{std::string(multipart.subtype), {}};
  for (const BodyPart& part : multipart.parts) {
    if (!part.content_type || part.nested) return;
    OutgoingPart outgoing{std::string(part.content_type->text), std::string(part.body), std::nullopt, std::nullopt};
    if (part.disposition) outgoing.disposition = std::string(part.disposition->type);
    if (part.content_id) outgoing.content_id = std::string(*part.content_id);
    again.parts.push_back(std::move(outgoing));
  }
  auto written = write_multipart(again);
  if (!written) return;
  auto type = MediaType::parse(written->content_type);
  if (!type) std::abort();
  for (const OutgoingPart& part : again.parts) {
    auto inner = MediaType::parse(part.content_type);
    if (!inner || inner->matches("multipart", inner->subtype)) return;
  }
  auto read = parse_multipart_body(*type, written->body);
  if (!read && written->body.size() <= 65535) std::abort();
  if (!read) return;
  if (read->parts.size() != again.parts.size()) std::abort();
  for (size_t i = 0; i < again.parts.size(); ++i) {
    if (read->parts[i].body != again.parts[i].body) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t line_end = input.find('\n');
  if (line_end == std::string_view::npos) return 0;
  auto type = MediaType::parse(input.substr(0, line_end));
  if (!type) return 0;
  auto multipart = parse_multipart_body(*type, input.substr(line_end + 1));
  if (!multipart) {
    (void)multipart.error().text();
    return 0;
  }
  (void)BodyPart::find(*multipart, "application", "sdp");
  (void)BodyPart::find(*multipart, "message", "rfc822");
  write_again(*multipart);
  return 0;
}
