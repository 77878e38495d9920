// Digest responses.
#include "core/auth/digest_response.hpp"

#include "core/auth/secret.hpp"
#include "core/sip/lexical.hpp"

namespace tavrin::auth {

// Fills the text from the last place backwards, taking the low four bits each time: 26 (0x1a)
// gives "0000001a". Eight digits hold every 32-bit value, so nothing is cut off.
std::string nonce_count_text(uint32_t nc) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(8, '0');
  for (int i = 7; i >= 0; --i) {
    text[static_cast<size_t>(i)] = kDigits[nc & 0xF];
    nc >>= 4;
  }
  return text;
}

void push_quoted_param(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.push_back('=');
  sip::append_quoted(out, value);
}

std::optional<std::string> digest_authorization(const DigestChallenge& challenge, const Credentials& credentials,
                                                const sip::Method& method, std::string_view uri, uint32_t nc,
                                                std::string_view cnonce) {
  const util::SecretBuffer* password = credentials.password();
  if (password == nullptr) return std::nullopt;
  const DigestAlgorithm algorithm = challenge.algorithm;
  const std::string_view realm = *challenge.realm;
  const std::string_view nonce = *challenge.nonce;
  const std::string nc_text = nonce_count_text(nc);

  // HA1 hashes user:realm:password. It is as sensitive as the password for this realm, so both the
  // joined text and the hash stay in secret buffers.
  util::SecretBuffer ha1 = digest_hex(algorithm, join_secret({credentials.user(), realm, password->text()}).view());
  if (is_session_algorithm(algorithm)) {
    // A session algorithm hashes the first HA1, as hexadecimal text, again with the nonce and
    // client nonce. The new buffer is complete before the assignment replaces ha1, so the view
    // passed to join_secret stays valid while it is read.
    ha1 = digest_hex(algorithm, join_secret({ha1.text(), nonce, cnonce}).view());
  }
  // A2 is method:uri and holds nothing secret, so an ordinary string is enough.
  std::string a2;
  a2.reserve(method.text().size() + 1 + uri.size());
  a2.append(method.text()).append(":").append(uri);
  const util::SecretBuffer ha2 = digest_hex(algorithm, a2);
  // The server repeats this hash from the field's parameters, so nc_text and cnonce must be the
  // very texts written below. Without qop neither enters this hash.
  const util::SecretBuffer response =
      challenge.qop ? digest_hex(algorithm, join_secret({ha1.text(), nonce, nc_text, cnonce, "auth", ha2.text()}).view())
                    : digest_hex(algorithm, join_secret({ha1.text(), nonce, ha2.text()}).view());

  std::string value = "Digest ";
  push_quoted_param(value, "username", credentials.user());
  value.append(", ");
  push_quoted_param(value, "realm", realm);
  value.append(", ");
  push_quoted_param(value, "nonce", nonce);
  value.append(", ");
  push_quoted_param(value, "uri", uri);
  value.append(", ");
  push_quoted_param(value, "response", response.text());
  // The algorithm, qop and nc values are written as bare tokens, unlike the quoted parameters
  // around them.
  value.append(", algorithm=").append(digest_algorithm_name(algorithm));
  if (challenge.qop) {
    value.append(", qop=auth, nc=").append(nc_text).append(", ");
    push_quoted_param(value, "cnonce", cnonce);
  }
  // The opaque value goes back as received, and only if the challenge carried one.
  if (challenge.opaque) {
    value.append(", ");
    push_quoted_param(value, "opaque", *challenge.opaque);
  }
  return value;
}

}  // namespace tavrin::auth
