// The Digest and Bearer challenge readers.
#include "core/auth/challenge.hpp"

#include "core/sip/lexical.hpp"
#include "core/sip/params.hpp"
#include "util/text.hpp"

namespace tavrin::auth {
namespace {

constexpr std::string_view kAlgorithmNames[] = {"MD5",         "MD5-sess",        "SHA-256", "SHA-256-sess",
                                                "SHA-512-256", "SHA-512-256-sess"};

SharedText share(std::string_view text) { return std::make_shared<const std::string>(text); }

// The unquoted value of a parameter, when present and UTF-8.
std::optional<std::string> utf8_param(std::string_view params, std::string_view name) {
  auto raw = auth_param(params, name);
  if (!raw) return std::nullopt;
  std::string value = sip::unquote(*raw).into_string();
  if (!util::is_utf8(value)) return std::nullopt;
  return value;
}

bool offers_auth(std::string_view raw) {
  std::string_view list = sip::trim(raw);
  if (list.size() > 1 && list.front() == '"' && list.back() == '"') list = list.substr(1, list.size() - 2);
  while (true) {
    size_t comma = list.find(',');
    if (util::equals_ignore_case(sip::trim(list.substr(0, comma)), "auth")) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

std::string_view digest_algorithm_name(DigestAlgorithm algorithm) {
  return kAlgorithmNames[static_cast<uint8_t>(algorithm)];
}

bool is_session_algorithm(DigestAlgorithm algorithm) { return (static_cast<uint8_t>(algorithm) & 1) != 0; }

std::optional<DigestChallenge> DigestChallenge::from_header(const AuthHeader& header, bool proxy) {
  if (!util::equals_ignore_case(header.scheme, "Digest")) return std::nullopt;
  DigestChallenge challenge;
  challenge.proxy = proxy;
  if (auto raw = auth_param(header.params, "algorithm")) {
    sip::MaybeOwned name = sip::unquote(*raw);
    bool known = false;
    for (uint8_t i = 0; i < std::size(kAlgorithmNames); ++i) {
      if (util::equals_ignore_case(name.view(), kAlgorithmNames[i])) {
        challenge.algorithm = static_cast<DigestAlgorithm>(i);
        known = true;
        break;
      }
    }
    if (!known) return std::nullopt;
  }
  if (auto raw = auth_param(header.params, "qop")) challenge.qop = offers_auth(*raw);
  if (challenge.algorithm != DigestAlgorithm::Md5 && !challenge.qop) return std::nullopt;
  auto realm = utf8_param(header.params, "realm");
  if (!realm) return std::nullopt;
  auto nonce = utf8_param(header.params, "nonce");
  if (!nonce) return std::nullopt;
  challenge.realm = share(*realm);
  challenge.nonce = share(*nonce);
  if (auto opaque = utf8_param(header.params, "opaque")) challenge.opaque = share(*opaque);
  if (auto raw = auth_param(header.params, "stale")) {
    challenge.stale = util::equals_ignore_case(sip::unquote(*raw).view(), "true");
  }
  return challenge;
}

BearerError BearerError::from_code(std::string_view code) {
  BearerError error;
  if (code == "invalid_request") {
    error.kind_ = InvalidRequest;
  } else if (code == "invalid_token") {
    error.kind_ = InvalidToken;
  } else if (code == "insufficient_scope") {
    error.kind_ = InsufficientScope;
  } else if (code == "invalid_scope") {
    error.kind_ = InvalidScope;
  } else {
    error.other_ = share(code);
  }
  return error;
}

std::string_view BearerError::code() const {
  switch (kind_) {
    case InvalidRequest: return "invalid_request";
    case InvalidToken: return "invalid_token";
    case InsufficientScope: return "insufficient_scope";
    case InvalidScope: return "invalid_scope";
    case Other: return other_ ? std::string_view(*other_) : std::string_view{};
  }
  return {};
}

std::optional<BearerChallenge> BearerChallenge::from_header(const AuthHeader& header, bool proxy) {
  if (!util::equals_ignore_case(header.scheme, "Bearer")) return std::nullopt;
  BearerChallenge challenge;
  challenge.proxy = proxy;
  if (auto server = utf8_param(header.params, "authz_server")) {
    if (server->size() >= 8 && util::equals_ignore_case(std::string_view(*server).substr(0, 8), "https://")) {
      challenge.authz_server = share(*server);
    }
  }
  challenge.realm = share(utf8_param(header.params, "realm").value_or(std::string{}));
  if (auto scope = utf8_param(header.params, "scope"); scope && !scope->empty()) challenge.scope = share(*scope);
  if (auto code = utf8_param(header.params, "error")) challenge.error = BearerError::from_code(*code);
  return challenge;
}

}  // namespace tavrin::auth
