// SDES keys, crypto-line choice and answer, DTLS-SRTP profiles and local ICE
// credentials of a call.
#include "engine/sdp/call_keys.hpp"

#include <algorithm>
#include <array>

#include "engine/engine_errors.hpp"
#include "nat/ice_error.hpp"
#include "util/secret.hpp"
#include "util/text.hpp"

namespace tavrin::call_sdp {

namespace {

constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool starts_with_ignore_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && util::equals_ignore_case(text.substr(0, prefix.size()), prefix);
}

// 0 counter mode with HMAC-SHA1, 1 F8, 2 AEAD GCM.
int suite_family(CryptoSuite suite) {
  switch (suite) {
    case CryptoSuite::F8_128HmacSha1_80: return 1;
    case CryptoSuite::AeadAes128Gcm:
    case CryptoSuite::AeadAes256Gcm: return 2;
    default: return 0;
  }
}

bool refused_params(const sdp::SdesSessionParams& params) {
  return params.kdr.has_value() || params.unencrypted_srtp || params.unencrypted_srtcp || params.unauthenticated_srtp;
}

// The checks a crypto line passes before its suite is looked at: one key,
// an MKI SRTP takes, acceptable session parameters none of which are refused.
std::optional<sdp::CryptoKeys> runnable_line(const sdp::SdpAttribute& attribute) {
  if (attribute.name != "crypto" || !attribute.value) return std::nullopt;
  auto parsed = sdp::CryptoAttribute::parse(*attribute.value);
  if (!parsed || !session_params_acceptable(parsed->session_params)) return std::nullopt;
  auto keys = parsed->decode_keys();
  if (!keys || keys->keys.size() != 1) return std::nullopt;
  const auto& mki = keys->keys.front().mki;
  if (mki && !srtp::SrtpMki::create(mki->value, mki->length)) return std::nullopt;
  if (refused_params(keys->session_params)) return std::nullopt;
  return keys;
}

bool same_parameters(const sdp::CryptoKeys& a, const sdp::CryptoKeys& b) {
  if (a.suite != b.suite || !(a.session_params == b.session_params) || a.keys.size() != b.keys.size()) return false;
  for (size_t i = 0; i < a.keys.size(); ++i) {
    if (a.keys[i].mki != b.keys[i].mki || a.keys[i].lifetime != b.keys[i].lifetime) return false;
  }
  return true;
}

bool is_ice_char(char c) { return kBase64Alphabet.find(c) != std::string_view::npos; }

}  // namespace

sdp::KeySalt new_sdes_key(CryptoSuite suite, endpoint::SeededRng& rng) {
  const size_t key_length = sdp::master_key_length(suite);
  const size_t salt_length = sdp::master_salt_length(suite);
  endpoint::SeededRng::Block first = rng.next_block();
  sdp::KeySalt out;
  if (key_length == 32) {
    endpoint::SeededRng::Block second = rng.next_block();
    out = sdp::join_key_salt(std::span<const uint8_t>(first).first(key_length),
                             std::span<const uint8_t>(second).first(salt_length));
    util::wipe(second.data(), second.size());
  } else {
    out = sdp::join_key_salt(std::span<const uint8_t>(first).first(key_length),
                             std::span<const uint8_t>(first).subspan(key_length, salt_length));
  }
  util::wipe(first.data(), first.size());
  return out;
}

std::vector<sdp::CryptoAttribute> offer_crypto_lines(std::span<const SdesKeyEntry> keys) {
  std::vector<sdp::CryptoAttribute> out;
  out.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    out.push_back(
        sdp::CryptoAttribute::write(sdp::CryptoKeys(static_cast<uint32_t>(i + 1), keys[i].suite, keys[i].key.clone())));
  }
  return out;
}

bool session_params_acceptable(std::span<const std::string> params) {
  for (const std::string& param : params) {
    std::string_view text = param;
    if (text.empty()) return false;
    if (text.front() == '-') continue;
    if (util::equals_ignore_case(text, "UNENCRYPTED_SRTP") || util::equals_ignore_case(text, "UNENCRYPTED_SRTCP") ||
        util::equals_ignore_case(text, "UNAUTHENTICATED_SRTP") || starts_with_ignore_case(text, "KDR=") ||
        starts_with_ignore_case(text, "WSH=")) {
      continue;
    }
    return false;
  }
  return true;
}

std::optional<sdp::CryptoKeys> choose_crypto_line(std::span<const sdp::SdpAttribute> attributes,
                                                  const std::optional<std::vector<CryptoSuite>>& suites) {
  for (const sdp::SdpAttribute& attribute : attributes) {
    auto line = runnable_line(attribute);
    if (!line) continue;
    if (suites && std::find(suites->begin(), suites->end(), line->suite) == suites->end()) continue;
    return line;
  }
  return std::nullopt;
}

bool crypto_attribute_usable(std::span<const sdp::SdpAttribute> attributes, uint32_t tag) {
  return std::any_of(attributes.begin(), attributes.end(), [tag](const sdp::SdpAttribute& attribute) {
    auto line = runnable_line(attribute);
    return line && line->tag == tag;
  });
}

std::optional<util::WipedString> answer_crypto_attribute(const sdp::CryptoKeys& chosen, sdp::KeySalt key) {
  if (key.key_len != sdp::master_key_length(chosen.suite) ||
      key.bytes.size() != key.key_len + sdp::master_salt_length(chosen.suite)) {
    return std::nullopt;  // the key's buffer is wiped as it goes
  }
  sdp::CryptoKeys line(chosen.tag, chosen.suite, std::move(key));
  return sdp::CryptoAttribute::write(line).to_text();
}

std::expected<SrtpKeySet, EngineError> sdes_keys(const sdp::CryptoKeys& line) {
  if (line.keys.size() != 1 || refused_params(line.session_params)) {
    return std::unexpected(engine::engine_errors::unusable_keying());
  }
  const sdp::SdesKey& key = line.keys.front();
  SrtpKeySet out;
  if (key.mki) {
    out.mki = srtp::SrtpMki::create(key.mki->value, key.mki->length);
    if (!out.mki) return std::unexpected(engine::engine_errors::unusable_keying());
  }
  const size_t key_length = sdp::master_key_length(line.suite);
  if (key.key.bytes.size() < key_length) return std::unexpected(engine::engine_errors::unusable_keying());
  std::span<const uint8_t> bytes = key.key.bytes.view();
  out.master = srtp::SrtpMasterKey(bytes.first(key_length), bytes.subspan(key_length));
  out.lifetime = key.lifetime;
  out.suite = line.suite;
  return out;
}

srtp::SrtpParams srtp_params(const SrtpKeySet& keys) {
  srtp::SrtpParams params;
  params.mki = keys.mki;
  params.lifetime = keys.lifetime;
  params.suite = keys.suite;
  return params;
}

bool is_secure_profile(std::string_view proto) {
  while (true) {
    size_t slash = proto.find('/');
    std::string_view part = proto.substr(0, slash);
    if (util::equals_ignore_case(part, "SAVP") || util::equals_ignore_case(part, "SAVPF")) return true;
    if (slash == std::string_view::npos) return false;
    proto.remove_prefix(slash + 1);
  }
}

std::expected<std::vector<uint16_t>, EngineError> dtls_srtp_profiles(
    const std::optional<std::vector<CryptoSuite>>& suites) {
  static constexpr std::array<CryptoSuite, 4> kDefault = {CryptoSuite::AeadAes256Gcm, CryptoSuite::AeadAes128Gcm,
                                                          CryptoSuite::AesCm128HmacSha1_80,
                                                          CryptoSuite::AesCm128HmacSha1_32};
  std::span<const CryptoSuite> list = suites ? std::span<const CryptoSuite>(*suites) : std::span(kDefault);
  std::vector<uint16_t> out;
  for (CryptoSuite suite : list) {
    switch (suite) {
      case CryptoSuite::AesCm128HmacSha1_80: out.push_back(0x0001); break;
      case CryptoSuite::AesCm128HmacSha1_32: out.push_back(0x0002); break;
      case CryptoSuite::AeadAes128Gcm: out.push_back(0x0007); break;
      case CryptoSuite::AeadAes256Gcm: out.push_back(0x0008); break;
      default: break;
    }
  }
  if (out.empty()) return std::unexpected(engine::engine_errors::dtls_profile());
  return out;
}

bool ice_credentials_local(std::string_view ufrag, std::string_view password) {
  return ufrag.size() >= 4 && ufrag.size() <= 32 && password.size() >= 22 && password.size() <= 256 &&
         std::all_of(ufrag.begin(), ufrag.end(), is_ice_char) &&
         std::all_of(password.begin(), password.end(), is_ice_char);
}

std::expected<LocalIceCredentials, EngineError> new_local_ice_credentials(endpoint::SeededRng& rng) {
  endpoint::SeededRng::Block block = rng.next_block();
  std::string characters;
  characters.reserve(block.size());
  for (uint8_t byte : block) characters += kBase64Alphabet[byte & 0x3F];
  util::wipe(block.data(), block.size());
  LocalIceCredentials out{characters.substr(0, 8), characters.substr(8)};
  if (!ice_credentials_local(out.ufrag, out.password)) {
    return std::unexpected(engine::engine_errors::ice(nat::IceError::InvalidCredentials));
  }
  return out;
}

std::vector<SdesKeyEntry> offer_sdes_keys(const engine::MediaOptions& options, endpoint::SeededRng& rng) {
  std::vector<SdesKeyEntry> out;
  for (CryptoSuite suite : engine::srtp_suite_order_or_default(options)) {
    out.push_back(SdesKeyEntry{suite, new_sdes_key(suite, rng)});
  }
  return out;
}

std::optional<SdesKeyEntry> answer_sdes_key(const engine::MediaOptions& options,
                                            std::span<const sdp::MediaDescription> offer_sections,
                                            std::optional<SdesKeyEntry> previous, endpoint::SeededRng& rng) {
  bool secure_offer = std::any_of(offer_sections.begin(), offer_sections.end(), [](const sdp::MediaDescription& m) {
    return m.port != 0 && is_secure_profile(m.proto);
  });
  if (options.srtp == engine::SrtpPolicy::NotOffered && !secure_offer) return std::nullopt;
  CryptoSuite suite = CryptoSuite::AesCm128HmacSha1_80;
  if (!offer_sections.empty()) {
    if (auto chosen = choose_crypto_line(offer_sections.front().attributes, options.suite_order)) {
      suite = chosen->suite;
    }
  }
  if (previous && previous->suite == suite) return previous;
  return SdesKeyEntry{suite, new_sdes_key(suite, rng)};
}

std::expected<SdesKeyingUpdate, EngineError> sdes_answer_keying(const sdp::CryptoKeys& previous,
                                                                const sdp::CryptoKeys& chosen) {
  bool same_keys = previous.keys.size() == chosen.keys.size();
  for (size_t i = 0; same_keys && i < chosen.keys.size(); ++i) {
    same_keys = previous.keys[i].key.ct_eq(chosen.keys[i].key);
  }
  if (same_keys) {
    if (suite_family(previous.suite) != suite_family(chosen.suite)) {
      return std::unexpected(engine::engine_errors::unusable_keying());
    }
    if (same_parameters(previous, chosen)) return SdesKeyingUpdate{};
  }
  auto keys = sdes_keys(chosen);
  if (!keys) return std::unexpected(keys.error());
  return SdesKeyingUpdate{SdesNewKeys{std::move(*keys), same_keys}};
}

bool reuses_keys_across_families(const sdp::CryptoKeys& previous, const sdp::CryptoKeys& chosen) {
  if (suite_family(previous.suite) == suite_family(chosen.suite)) return false;
  if (previous.keys.size() != chosen.keys.size()) return false;
  bool same = true;
  for (size_t i = 0; i < chosen.keys.size(); ++i) {
    same &= util::constant_time_equal(previous.keys[i].key.key(), chosen.keys[i].key.key());
  }
  return same;
}

std::vector<std::string> fingerprint_values(std::span<const sdp::SdpAttribute> attributes) {
  std::vector<std::string> out;
  for (const sdp::SdpAttribute& attribute : attributes) {
    if (attribute.name == "fingerprint" && attribute.value) out.emplace_back(*attribute.value);
  }
  return out;
}

std::optional<RecordingStreamKeys> recording_stream_keying(const sdp::SessionDescription& answer,
                                                           std::span<const std::vector<sdp::CryptoKeys>> offered,
                                                           size_t stream) {
  if (stream >= answer.media.size() || stream >= offered.size()) return std::nullopt;
  const sdp::MediaDescription& section = answer.media[stream];
  if (section.port == 0 || !is_secure_profile(section.proto)) return std::nullopt;
  const std::vector<sdp::CryptoKeys>& ours = offered[stream];
  for (const sdp::SdpAttribute& attribute : section.attributes) {
    if (attribute.name != "crypto" || !attribute.value) continue;
    auto parsed = sdp::CryptoAttribute::parse(*attribute.value);
    if (!parsed || parsed->tag == 0 || parsed->tag > ours.size()) continue;
    const uint32_t tag = parsed->tag;
    const auto line = std::find_if(ours.begin(), ours.end(), [tag](const sdp::CryptoKeys& k) { return k.tag == tag; });
    if (line == ours.end() || sdp::crypto_suite_from_name(parsed->suite) != line->suite) continue;
    if (!crypto_attribute_usable(section.attributes, tag)) continue;
    auto keys = sdes_keys(*line);
    if (!keys) continue;
    srtp::SrtpParams params = srtp_params(*keys);
    return RecordingStreamKeys{srtp::SrtpContext(params, std::move(keys->master)), tag};
  }
  return std::nullopt;
}

}  // namespace tavrin::call_sdp
