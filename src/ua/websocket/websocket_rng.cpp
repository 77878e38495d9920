#include "ua/websocket/websocket_rng.hpp"

#include "crypto/sha1.hpp"

namespace tavrin::ua {

std::array<uint8_t, 20> next_random_block(WebSocketRng& rng) {
  crypto::Sha1State state;
  state.update(std::string_view(rng.seed));
  std::array<uint8_t, 8> counter{};
  for (int i = 0; i < 8; ++i) counter[i] = static_cast<uint8_t>(rng.counter >> (56 - 8 * i));
  state.update(counter);
  ++rng.counter;
  return state.finish();
}

std::string random_token12(WebSocketRng& rng) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  const auto block = next_random_block(rng);
  std::string token;
  token.reserve(20);
  for (int i = 0; i < 12; ++i) token.push_back(kAlphabet[block[i] % kAlphabet.size()]);
  token += ".invalid";
  return token;
}

std::array<uint8_t, 4> next_masking_key(WebSocketRng& rng) {
  const auto block = next_random_block(rng);
  return {block[0], block[1], block[2], block[3]};
}

}  // namespace tavrin::ua
