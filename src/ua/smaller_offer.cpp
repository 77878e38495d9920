#include "ua/smaller_offer.hpp"

#include <vector>

namespace tavrin::ua {

namespace {

constexpr std::string_view kCrypto = "a=crypto:";
constexpr std::string_view kPreferred = " AES_CM_128_HMAC_SHA1_80 ";

// The lines of one section, with the index of the crypto line it keeps.
void keep_in_section(const std::vector<std::string_view>& section, std::string& out, bool& removed) {
  std::vector<size_t> crypto;
  for (size_t i = 0; i < section.size(); ++i) {
    if (section[i].starts_with(kCrypto)) crypto.push_back(i);
  }
  std::optional<size_t> kept;
  if (crypto.size() >= 2) {
    kept = crypto.front();
    for (size_t i : crypto) {
      if (section[i].find(kPreferred) != std::string_view::npos) {
        kept = i;
        break;
      }
    }
  }
  for (size_t i = 0; i < section.size(); ++i) {
    if (kept && i != *kept && section[i].starts_with(kCrypto)) {
      removed = true;
      continue;
    }
    out += section[i];
  }
}

}  // namespace

std::optional<std::string> keep_one_crypto_line(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  bool removed = false;
  std::vector<std::string_view> section;
  while (!body.empty()) {
    size_t end = body.find('\n');
    end = end == std::string_view::npos ? body.size() : end + 1;
    std::string_view line = body.substr(0, end);
    body.remove_prefix(end);
    if (line.starts_with("m=")) {
      keep_in_section(section, out, removed);
      section.clear();
    }
    section.push_back(line);
  }
  keep_in_section(section, out, removed);
  if (!removed) return std::nullopt;
  return out;
}

}  // namespace tavrin::ua
