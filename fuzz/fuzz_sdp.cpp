// Fuzz target for the session-description parser. A description that parses
// must be written with CR LF as its only line breaks and read back, to an
// equal model unless a value held a lone CR (which the writer leaves out);
// the offer/answer operations must run over it without fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/sdp/answer.hpp"
#include "core/sdp/answered_media.hpp"
#include "core/sdp/parser.hpp"
#include "core/sdp/writer.hpp"

using namespace tavrin::sdp;

namespace {
// Every CR is followed by LF and every LF preceded by CR.
bool only_crlf_breaks(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) return false;
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
  }
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = sdp_parse_default(text);
  if (!parsed) {
    (void)parsed.error().fmt();
    return 0;
  }
  std::string written = parsed->to_string();
  if (!only_crlf_breaks(written)) std::abort();
  // A CR that does not end its line stays in a parsed value.
  bool inner_cr = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] != '\n') inner_cr = true;
  }
  // Written lines end with CR LF, so the text may outgrow the body limit.
  SdpLimits roomy;
  roomy.max_body = static_cast<uint32_t>(written.size());
  auto again = sdp_parse(written, roomy);
  if (!again || (!inner_cr && !(*again == *parsed))) std::abort();

  const SessionDescription& d = *parsed;
  for (size_t n = 0; n <= d.media.size(); ++n) {
    auto media = read_answered_media(d, d, n);
    if (media) continue;
    (void)media.error().fmt();
  }
  std::vector<std::optional<AnswerStream>> streams;
  for (size_t n = 0; n < d.media.size(); ++n) {
    if (n % 2 == 1) {
      streams.emplace_back();
      continue;
    }
    AnswerStream s(static_cast<uint16_t>(4000 + n), d.media[n], d.media[n].formats);
    s.direction = d.media[n].direction(d);
    streams.push_back(std::move(s));
  }
  auto answer = build_sdp_answer(d, d.origin, d.connection.value_or(SdpConnection{"IN", "IP4", "192.0.2.1"}), streams);
  if (answer) {
    std::string answer_text = answer->to_string();
    if (!only_crlf_breaks(answer_text)) std::abort();
    SdpLimits limits;
    limits.max_body = static_cast<uint32_t>(answer_text.size());
    limits.max_attributes = UINT16_MAX;
    limits.max_section_attributes = UINT16_MAX;
    auto answer_again = sdp_parse(answer_text, limits);
    if (!answer_again || (!inner_cr && !(*answer_again == *answer))) std::abort();
    for (size_t n = 0; n < d.media.size(); ++n) (void)read_answered_media(d, *answer, n);
  }
  return 0;
}
