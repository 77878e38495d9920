// The keying material a call's descriptions carry and the checks on the far
// end's: SDES master keys and salts drawn for a suite, an offer's a=crypto
// lines, the choice of the far end's a=crypto line this end can run and its
// answer, the SRTP keys of an agreed line, the keys an offer or an answer
// carries and how an answered key compares with the previous one, the
// use_srtp profiles of a DTLS-SRTP call, secure m= protocols, fingerprints,
// and this end's ICE user fragment and password.
//
// Random material comes from the media generator passed in; key bytes live
// only in secret buffers (wiped when released), and every temporary that held
// them is wiped before it is dropped.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/endpoint/seeded_rng.hpp"
#include "core/sdp/crypto.hpp"
#include "core/sdp/model.hpp"
#include "engine/engine_error.hpp"
#include "engine/media_options.hpp"
#include "rtp/srtp/srtp_context.hpp"
#include "rtp/srtp/srtp_params.hpp"

namespace tavrin::call_sdp {

using engine::EngineError;
using sdp::CryptoSuite;

// One suite with a master key followed by its master salt.
struct SdesKeyEntry {
  CryptoSuite suite = CryptoSuite::AesCm128HmacSha1_80;
  sdp::KeySalt key;

  SdesKeyEntry clone() const { return SdesKeyEntry{suite, key.clone()}; }
};

// A fresh master key and salt for the suite: the key is the first key-length
// bytes of one 32-byte block; the salt follows the key in that block (bytes
// 17 onward) for the suites with a 16-byte key, and opens a second block for
// those with a 32-byte key.
sdp::KeySalt new_sdes_key(CryptoSuite suite, endpoint::SeededRng& rng);

// An offer's a=crypto values: tags 1, 2, ... in order, one inline key each,
// no lifetime, MKI or session parameters.
std::vector<sdp::CryptoAttribute> offer_crypto_lines(std::span<const SdesKeyEntry> keys);

// Whether a crypto line's session parameters are ones this end reads: none,
// or each non-empty and either an extension ('-' first), UNENCRYPTED_SRTP,
// UNENCRYPTED_SRTCP, UNAUTHENTICATED_SRTP, or KDR=... or WSH=... (case
// ignored). The flags themselves are refused by choose_crypto_line.
bool session_params_acceptable(std::span<const std::string> params);

// The first a=crypto (name exactly "crypto") this end can run: it parses, its
// session parameters are acceptable, it decodes to exactly one key, an MKI is
// one SRTP takes (1 to 16 bytes), none of KDR and the three unprotected flags
// is present, and with a suite list its suite is in it. The far end's order
// decides among usable lines.
std::optional<sdp::CryptoKeys> choose_crypto_line(std::span<const sdp::SdpAttribute> attributes,
                                                  const std::optional<std::vector<CryptoSuite>>& suites);
// Whether some a=crypto with that tag passes the checks above (any suite).
bool crypto_attribute_usable(std::span<const sdp::SdpAttribute> attributes, uint32_t tag);

// This end's a=crypto value answering the chosen line: its tag and suite with
// this end's key. None (and the key is wiped) when the key's lengths are not
// the suite's.
std::optional<util::WipedString> answer_crypto_attribute(const sdp::CryptoKeys& chosen, sdp::KeySalt key);

// The SRTP keys of one direction from an agreed line.
struct SrtpKeySet {
  srtp::SrtpMasterKey master;
  std::optional<srtp::SrtpMki> mki;
  std::optional<uint64_t> lifetime;
  CryptoSuite suite = CryptoSuite::AesCm128HmacSha1_80;
};
// The SRTP parameters of a key set: its suite, MKI and lifetime, with
// encryption and authentication on.
srtp::SrtpParams srtp_params(const SrtpKeySet& keys);
// UnusableKeying unless the line carries exactly one key, an MKI SRTP takes
// when it has one, and none of KDR and the three unprotected flags.
std::expected<SrtpKeySet, EngineError> sdes_keys(const sdp::CryptoKeys& line);

// Some '/'-separated part of the protocol is SAVP or SAVPF (case ignored).
bool is_secure_profile(std::string_view proto);

// The use_srtp profiles of the suites (the options' list, else AEAD_AES_256_GCM,
// AEAD_AES_128_GCM, AES_CM_128_HMAC_SHA1_80, AES_CM_128_HMAC_SHA1_32), in
// order, passing over suites without one; DtlsProfile when none is left.
std::expected<std::vector<uint16_t>, EngineError> dtls_srtp_profiles(
    const std::optional<std::vector<CryptoSuite>>& suites);

// This end's ICE credentials: one block, each byte mapped by its low six
// bits into the base64 alphabet; the fragment is the first 8 characters, the
// password the other 24. Ice when they fail the local credential check.
struct LocalIceCredentials {
  std::string ufrag;
  std::string password;
};
std::expected<LocalIceCredentials, EngineError> new_local_ice_credentials(endpoint::SeededRng& rng);
// A fragment of 4 to 32 and a password of 22 to 256 ICE characters
// (A-Z a-z 0-9 + /).
bool ice_credentials_local(std::string_view ufrag, std::string_view password);

// The keys an offer carries: one fresh key per suite of the options' order
// (else the build's), in that order.
std::vector<SdesKeyEntry> offer_sdes_keys(const engine::MediaOptions& options, endpoint::SeededRng& rng);

// This end's key for an answer: only when the policy offers SRTP, or the
// offer has a secure section with a port. Its suite is that of the line
// chosen from the offer's first section (suite 0 when none is, or there is no
// section); a previous key of that suite is kept, else a fresh one is drawn
// and the previous one wiped.
std::optional<SdesKeyEntry> answer_sdes_key(const engine::MediaOptions& options,
                                            std::span<const sdp::MediaDescription> offer_sections,
                                            std::optional<SdesKeyEntry> previous, endpoint::SeededRng& rng);

// How the far end's answered keys compare with the previous ones.
struct SdesKeyingUnchanged {};
struct SdesNewKeys {
  SrtpKeySet keys;
  // The master keys are the same as before (under changed parameters).
  bool same_keys = false;
};
struct SdesKeyingUpdate {
  std::optional<SdesNewKeys> new_keys;  // none: unchanged
};
// Unchanged when the keys and every parameter are the same; UnusableKeying
// when the same keys come under a suite of another family (counter mode,
// F8, GCM); otherwise the new line's keys (sdes_keys).
std::expected<SdesKeyingUpdate, EngineError> sdes_answer_keying(const sdp::CryptoKeys& previous,
                                                                const sdp::CryptoKeys& chosen);

// Whether the chosen line keeps the previous master keys (as many keys, each
// master key, its salt left aside, equal in constant time) under a suite of
// another family (counter mode, F8, GCM): a key that moves to another kind
// of cipher.
bool reuses_keys_across_families(const sdp::CryptoKeys& previous, const sdp::CryptoKeys& chosen);

// How one stream sent to a recording server is keyed: the sending SRTP
// context made from this end's own offered key of the tag the server's answer
// took, and that tag.
struct RecordingStreamKeys {
  srtp::SrtpContext context;
  uint32_t tag = 0;
};
// The server's answer must give the stream a section with a port on a secure
// profile; its a=crypto lines are tried in order, and the first that parses,
// carries a tag from 1 to the number of lines this end offered on the stream,
// names the suite of this end's offered line of that tag, and is usable
// (crypto_attribute_usable) keys the stream. None: the stream goes as plain
// RTP. `offered`: this end's offered lines, per stream.
std::optional<RecordingStreamKeys> recording_stream_keying(const sdp::SessionDescription& answer,
                                                           std::span<const std::vector<sdp::CryptoKeys>> offered,
                                                           size_t stream);

// The values of the attributes named exactly "fingerprint" that have one.
std::vector<std::string> fingerprint_values(std::span<const sdp::SdpAttribute> attributes);

}  // namespace tavrin::call_sdp
