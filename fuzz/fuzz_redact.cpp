// Fuzz target for redaction. Every form takes any bytes and gives a result:
// the pseudonymising forms give UTF-8 only, a redacted message reads again as
// a SIP message with a Content-Length that fits its body, and no output keeps
// a line that still carries a credential after its name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/sip/parser.hpp"
#include "diag/line_redaction.hpp"
#include "diag/message_redaction.hpp"
#include "diag/redactor.hpp"
#include "util/text.hpp"

namespace {

using namespace tavrin;

constexpr uint8_t kKey[32] = {'f', 'u', 'z', 'z'};

void check_utf8(std::string_view text) {
  if (!util::is_utf8(text)) std::abort();
}

// Whether some line of `text` names a credential header (Authorization, or a
// name holding token, auth, secret, key or password) and holds more than
// "REDACTED" after its colon. Both forms end a line at a CR or an LF, in the
// head and in the body alike; in the rewritten message the start line (whose
// method may hold such a word, "keyINVITE 1:x SIP/2.0") and a folded line of
// another header's value (one starting with a space or tab) are not header
// lines and are passed over.
bool authorization_survives(std::string_view text, bool rewritten) {
  size_t pos = 0;
  bool start_line = rewritten;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (start_line) {
      start_line = false;
      continue;
    }
    if (rewritten && !line.empty() && (line.front() == ' ' || line.front() == '\t')) continue;
    auto name = diag::secret_header_name(line);
    if (!name) continue;
    std::string_view rest = line.substr(line.find(':') + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest != "REDACTED") return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  diag::Redactor redactor(std::span<const uint8_t>(kKey, sizeof kKey));

  std::string free_text = redactor.redact(input);
  check_utf8(free_text);
  (void)diag::redact_secrets(input);
  (void)diag::redact_uri_passwords(input);
  check_utf8(diag::redact_addresses(input, redactor));
  (void)diag::redact_sdp_line(input);

  std::string secrets_only = diag::redact_message_secrets(input);
  if (authorization_survives(secrets_only, false)) std::abort();

  if (auto message = diag::redact_sip_message(input, redactor)) {
    check_utf8(*message);
    if (authorization_survives(*message, true)) std::abort();
    std::vector<sip::HeaderField> fields;
    sip::ParseLimits roomy{UINT32_MAX, UINT32_MAX, 128};
    auto again = sip::parse_message(*message, roomy, sip::LineEndings::Lenient, fields);
    if (!again) std::abort();
    if (again->body.end != message->size()) std::abort();
  }
  return 0;
}
