// The line rules that make a text fit to leave the library. Free text (log
// lines, the state text, a peer's address in a trace line) goes through one of
// two forms: Redactor::redact (redactor.hpp), which removes credentials and
// keys and replaces URI user parts, telephone numbers and IP addresses with
// keyed pseudonyms and substitutes, or redact_secrets, which removes only
// credentials and keys. Removed text is written "REDACTED".
//
// A line is what ends after a line feed, the line feed included (the last may
// end without one). A line holds a secret from the colon of an Authorization
// or Proxy-Authorization header, or of a header whose name holds "token",
// "auth", "secret", "key" or "password" (secret_header_name), or from the end
// of the first of the markers "digest ", "bearer ", "inline:", "k=clear:",
// "k=base64:", "k=uri:", "a=key-mgmt:" and "a=ice-pwd:" (ASCII case ignored),
// to its line ending; the folded continuation lines after such a line are
// dropped with it. The password in the user information of a URI of any
// scheme ("sip:alice:pw@host", "https://user:pw@host/") is removed too.
//
// The building blocks serve whole-message redaction too: find_line_secret,
// redact_uri_passwords, redact_addresses and redact_sdp_line. None fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrin::diag {

class Redactor;

// A line split at its secret.
struct LineSecret {
  // The text before the secret, or the whole line when there is none.
  std::string_view prefix;
  bool secret = false;
  // The secret starts at a header's colon (written back as ": REDACTED").
  bool header = false;
  // "\r\n", "\n", "\r" or empty, from the end of the line.
  std::string_view line_ending;
};

LineSecret find_line_secret(std::string_view line);

// Free text, secrets only: names and addresses stay readable.
std::string redact_secrets(std::string_view text);

// Every password in the user information of a URI (any scheme: "sip:u:pw@h",
// "SIPS:u:pw@h", "https://u:pw@h/") becomes "REDACTED"; the user name stays.
// Bytes that are not UTF-8 are copied unchanged.
std::string redact_uri_passwords(std::string_view text);
void append_redacted_uri_passwords(std::string_view text, std::string& out);

// Every IPv4 and IPv6 address in the text becomes its substitute, in dotted
// decimal or the text form of RFC 5952. Bad UTF-8 is written as U+FFFD.
std::string redact_addresses(std::string_view text, Redactor& redactor);
void append_redacted_addresses(std::string_view text, Redactor& redactor, std::string& out);

// One SDP line with its key removed (a=crypto, k=, a=key-mgmt, a=ice-pwd), or
// nothing when the line holds no key. Leading white space and the trailing
// CR and LF bytes stay around the content.
std::optional<std::string> redact_sdp_line(std::string_view line);

// Whether the bytes before the line's first colon (the colon not its first
// byte), with every byte below 0x21 and 0x7F removed, name a header that
// carries a credential: Authorization, Proxy-Authorization, or any token name
// holding "token", "auth", "secret", "key" or "password" (ASCII case ignored;
// X-Auth-Token, X-Original-Authorization, Client-Secret, API-Key). Gives
// those bytes trimmed of white space.
std::optional<std::string_view> secret_header_name(std::string_view line);
// Whether a header name (as written) is one secret_header_name takes.
bool is_secret_header_name(std::string_view name);

// One line of a message or body (its content, then its ending) with its
// secrets removed: a credential header's value, an SDP key, a marked secret
// and URI passwords. True when the line held a credential or marked secret,
// whose folded continuation lines are then to be left out.
bool append_line_without_secrets(std::string_view content, std::string_view ending, std::string& out);

}  // namespace tavrin::diag
