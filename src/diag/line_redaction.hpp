// The line rules that make a text fit to leave the library. Free text (log
// lines, the state text, a peer's address in a trace line) goes through one of
// two forms: Redactor::redact (redactor.hpp), which removes credentials and
// keys and replaces URI user parts, telephone numbers and IP addresses with
// keyed pseudonyms and substitutes, or redact_secrets, which removes only
// credentials and keys. Removed text is written "REDACTED".
//
// A line is what ends after a line feed, the line feed included (the last may
// end without one). A line holds a secret from the colon of an Authorization
// or Proxy-Authorization header, or from the end of the first of the markers
// "digest ", "inline:", "k=clear:", "k=base64:", "k=uri:", "a=key-mgmt:" and
// "a=ice-pwd:" (ASCII case ignored), to its line ending; the folded
// continuation lines after such a line are dropped with it.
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
  // "\r\n", "\n", "\r" or empty, from the end of the line.
  std::string_view line_ending;
};

LineSecret find_line_secret(std::string_view line);

// Free text, secrets only: names and addresses stay readable.
std::string redact_secrets(std::string_view text);

// Every password of a sip: or sips: URI in the text becomes "REDACTED"; the
// user name stays. Bytes that are not UTF-8 are copied unchanged.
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
// byte), with every byte below 0x21 and 0x7F removed, name an Authorization or
// Proxy-Authorization header; gives those bytes trimmed of white space.
std::optional<std::string_view> authorization_line_name(std::string_view line);

}  // namespace tavrin::diag
