// AES-GCM over libcrypto's AES-GCM entry points, opening in place.
#include "crypto/aes_gcm.hpp"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <cstring>
#include <string_view>

namespace tavrin::crypto {

struct GcmEntryPoints {
  void* provider_context = nullptr;
  OSSL_FUNC_cipher_newctx_fn* new_state = nullptr;
  OSSL_FUNC_cipher_freectx_fn* free_state = nullptr;
  OSSL_FUNC_cipher_encrypt_init_fn* encrypt_init = nullptr;
  OSSL_FUNC_cipher_decrypt_init_fn* decrypt_init = nullptr;
  OSSL_FUNC_cipher_update_fn* update = nullptr;
  OSSL_FUNC_cipher_final_fn* final = nullptr;
  OSSL_FUNC_cipher_get_ctx_params_fn* get_params = nullptr;
  OSSL_FUNC_cipher_set_ctx_params_fn* set_params = nullptr;

  bool complete() const {
    return new_state && free_state && encrypt_init && decrypt_init && update && final && get_params && set_params;
  }
};

void GcmStateFree::operator()(void* state) const {
  if (state != nullptr && entry_points != nullptr) entry_points->free_state(state);
}

namespace {

// Whether a provider's colon-separated list of names holds `name`.
bool names_hold(const char* names, std::string_view name) {
  std::string_view rest(names);
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string_view one = rest.substr(0, colon);
    if (one.size() == name.size() && OPENSSL_strncasecmp(one.data(), name.data(), name.size()) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

void take_entry_point(GcmEntryPoints& entry_points, const OSSL_DISPATCH& function) {
  switch (function.function_id) {
    case OSSL_FUNC_CIPHER_NEWCTX: entry_points.new_state = OSSL_FUNC_cipher_newctx(&function); break;
    case OSSL_FUNC_CIPHER_FREECTX: entry_points.free_state = OSSL_FUNC_cipher_freectx(&function); break;
    case OSSL_FUNC_CIPHER_ENCRYPT_INIT: entry_points.encrypt_init = OSSL_FUNC_cipher_encrypt_init(&function); break;
    case OSSL_FUNC_CIPHER_DECRYPT_INIT: entry_points.decrypt_init = OSSL_FUNC_cipher_decrypt_init(&function); break;
    case OSSL_FUNC_CIPHER_UPDATE: entry_points.update = OSSL_FUNC_cipher_update(&function); break;
    case OSSL_FUNC_CIPHER_FINAL: entry_points.final = OSSL_FUNC_cipher_final(&function); break;
    case OSSL_FUNC_CIPHER_GET_CTX_PARAMS: entry_points.get_params = OSSL_FUNC_cipher_get_ctx_params(&function); break;
    case OSSL_FUNC_CIPHER_SET_CTX_PARAMS: entry_points.set_params = OSSL_FUNC_cipher_set_ctx_params(&function); break;
    default: break;
  }
}

// The cipher fetched as EVP would fetch it for a name, and the entry points
// of that implementation taken from its provider. The cipher holds the
// provider, and so the entry points, until the process ends.
class FetchedGcm {
 public:
  explicit FetchedGcm(const char* name) : cipher_(EVP_CIPHER_fetch(nullptr, name, nullptr)) {
    if (cipher_ == nullptr) return;
    OSSL_PROVIDER* provider = const_cast<OSSL_PROVIDER*>(EVP_CIPHER_get0_provider(cipher_));
    if (provider == nullptr) return;
    int no_store = 0;
    const OSSL_ALGORITHM* algorithms = OSSL_PROVIDER_query_operation(provider, OSSL_OP_CIPHER, &no_store);
    for (const OSSL_ALGORITHM* algorithm = algorithms; algorithm != nullptr && algorithm->algorithm_names != nullptr;
         ++algorithm) {
      if (!names_hold(algorithm->algorithm_names, EVP_CIPHER_get0_name(cipher_))) continue;
      for (const OSSL_DISPATCH* function = algorithm->implementation; function->function_id != 0; ++function) {
        take_entry_point(entry_points_, *function);
      }
      break;
    }
    if (algorithms != nullptr) OSSL_PROVIDER_unquery_operation(provider, OSSL_OP_CIPHER, algorithms);
    entry_points_.provider_context = OSSL_PROVIDER_get0_provider_ctx(provider);
  }
  ~FetchedGcm() { EVP_CIPHER_free(cipher_); }
  FetchedGcm(const FetchedGcm&) = delete;
  FetchedGcm& operator=(const FetchedGcm&) = delete;

  // Null when the cipher or one of the entry points is missing.
  const GcmEntryPoints* entry_points() const { return entry_points_.complete() ? &entry_points_ : nullptr; }

 private:
  EVP_CIPHER* cipher_;
  GcmEntryPoints entry_points_;
};

const GcmEntryPoints* entry_points_for(size_t key_size) {
  static const FetchedGcm aes128("AES-128-GCM");
  static const FetchedGcm aes256("AES-256-GCM");
  return (key_size == 16 ? aes128 : aes256).entry_points();
}

}  // namespace

std::optional<AesGcm> AesGcm::create(std::span<const uint8_t> key, size_t max_open) {
  if (key.size() != 16 && key.size() != 32) return std::nullopt;
  const GcmEntryPoints* entry_points = entry_points_for(key.size());
  if (entry_points == nullptr) return std::nullopt;
  AesGcm gcm;
  gcm.entry_points_ = entry_points;
  gcm.state_ = std::unique_ptr<void, GcmStateFree>(entry_points->new_state(entry_points->provider_context),
                                                   GcmStateFree{entry_points});
  if (!gcm.state_ || entry_points->encrypt_init(gcm.state_.get(), key.data(), key.size(), nullptr, 0, nullptr) != 1) {
    return std::nullopt;
  }
  gcm.max_open_ = max_open;
  return gcm;
}

bool AesGcm::start(std::span<const uint8_t, kGcmNonceSize> nonce, std::span<const std::span<const uint8_t>> aad,
                   bool encrypt) {
  if (!state_) return false;
  void* state = state_.get();
  const auto init = encrypt ? entry_points_->encrypt_init : entry_points_->decrypt_init;
  if (init(state, nullptr, 0, nonce.data(), nonce.size(), nullptr) != 1) return false;
  for (const auto& part : aad) {
    if (part.empty()) continue;
    size_t absorbed = 0;
    if (entry_points_->update(state, nullptr, &absorbed, part.size(), part.data(), part.size()) != 1) return false;
  }
  return true;
}

bool AesGcm::transform(std::span<uint8_t> data) {
  if (data.empty()) return true;
  size_t written = 0;
  return entry_points_->update(state_.get(), data.data(), &written, data.size(), data.data(), data.size()) == 1 &&
         written == data.size();
}

bool AesGcm::seal(std::span<const uint8_t, kGcmNonceSize> nonce, std::span<const std::span<const uint8_t>> aad,
                  std::span<uint8_t> data, std::span<uint8_t, kGcmTagSize> tag) {
  if (!start(nonce, aad, true) || !transform(data)) return false;
  uint8_t end[16];
  size_t ended = 0;
  if (entry_points_->final(state_.get(), end, &ended, sizeof end) != 1) return false;
  OSSL_PARAM query[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag.data(), tag.size()),
                        OSSL_PARAM_construct_end()};
  return entry_points_->get_params(state_.get(), query) == 1;
}

bool AesGcm::reapply_keystream(std::span<const uint8_t, kGcmNonceSize> nonce, std::span<uint8_t> data) {
  if (data.empty()) return true;
  // Encrypting with the same nonce and no additional data XORs the same
  // counter blocks; the tag it would give is never finished.
  return start(nonce, {}, true) && transform(data);
}

bool AesGcm::open(std::span<const uint8_t, kGcmNonceSize> nonce, std::span<const std::span<const uint8_t>> aad,
                  std::span<uint8_t> data, std::span<const uint8_t, kGcmTagSize> tag) {
  if (data.size() > max_open_ || !start(nonce, aad, false)) return false;
  size_t written = 0;
  // libcrypto refuses a GCM update only before it writes; a short count
  // cannot happen for a stream mode but would still be undone below.
  if (!data.empty() &&
      entry_points_->update(state_.get(), data.data(), &written, data.size(), data.data(), data.size()) != 1) {
    return false;
  }
  uint8_t expected[kGcmTagSize];
  std::memcpy(expected, tag.data(), kGcmTagSize);
  OSSL_PARAM setting[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, expected, kGcmTagSize),
                          OSSL_PARAM_construct_end()};
  uint8_t end[16];
  size_t ended = 0;
  if (written == data.size() && entry_points_->set_params(state_.get(), setting) == 1 &&
      entry_points_->final(state_.get(), end, &ended, sizeof end) == 1) {
    return true;
  }
  reapply_keystream(nonce, data.first(written));
  return false;
}

}  // namespace tavrin::crypto
