// Joined secrets and the digest algorithms' hashes as hexadecimal.
#include "core/auth/secret.hpp"

#include <array>

#include "crypto/hex.hpp"
#include "crypto/md5.hpp"
#include "crypto/sha256.hpp"
#include "crypto/sha512_256.hpp"

namespace tavrin::auth {

util::SecretBuffer join_secret(std::initializer_list<std::string_view> parts) {
  // The guard keeps the unsigned subtraction from wrapping on an empty list. Parts of 4, 3 and 5
  // bytes give 2 + 12 = 14. Knowing the total first lets the buffer be reserved before any secret
  // is copied in.
  size_t total = parts.size() == 0 ? 0 : parts.size() - 1;
  for (std::string_view part : parts) total += part.size();
  util::SecretBuffer joined;
  joined.reserve(total);
  bool first = true;
  for (std::string_view part : parts) {
    // The separator depends on position, not content, so an empty part keeps its place: "a", ""
    // and "b" give "a::b".
    if (!first) joined.append(std::string_view(":"));
    joined.append(part);
    first = false;
  }
  return joined;
}

util::SecretBuffer digest_hex(DigestAlgorithm algorithm, std::span<const uint8_t> data) {
  std::array<uint8_t, 32> digest{};
  // Only the MD5 case lowers this to 16; the session variants share their base hash, as the extra
  // session step belongs to digest_authorization.
  size_t size = 32;
  switch (algorithm) {
    case DigestAlgorithm::Md5:
    case DigestAlgorithm::Md5Sess: {
      crypto::Md5Digest md5 = crypto::md5(data);
      std::copy(md5.begin(), md5.end(), digest.begin());
      // This local is a second copy of the hash, so it is wiped separately from the shared array
      // below.
      util::wipe(md5.data(), md5.size());
      size = md5.size();
      break;
    }
    case DigestAlgorithm::Sha256:
    case DigestAlgorithm::Sha256Sess: digest = crypto::sha256(data); break;
    case DigestAlgorithm::Sha512_256:
    case DigestAlgorithm::Sha512_256Sess: digest = crypto::sha512_256(data); break;
  }
  // Each byte becomes two characters, so 16 bytes give 32 and 32 bytes give 64.
  util::SecretBuffer hex = util::SecretBuffer::zeroed(size * 2);
  crypto::write_lower_hex(std::span<const uint8_t>(digest.data(), size),
                          std::span<char>(reinterpret_cast<char*>(hex.data()), hex.size()));
  util::wipe(digest.data(), digest.size());
  return hex;
}

util::SecretBuffer digest_hex(DigestAlgorithm algorithm, std::string_view data) {
  return digest_hex(algorithm, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

}  // namespace tavrin::auth
