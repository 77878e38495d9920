// Source tracking, replay windows and the receiving transforms.
#include "rtp/srtp/receive_state.hpp"

#include <cstring>

#include "core/sdp/crypto.hpp"
#include "rtp/srtp/session_keys.hpp"
#include "rtp/srtp/transform_inputs.hpp"
#include "util/bytes.hpp"
#include "util/secret.hpp"

namespace tavrin::srtp {

namespace {

// Marks the whole window as seen. For a source resumed from the ring this refuses everything up to
// its old highest index, since which of those packets had come is no longer known.
constexpr WindowBits kAllSet = ~WindowBits{0};

SrtpError error(SrtpErrorKind kind) { return SrtpError{.kind = kind}; }

// Where a source's state lives: its slot, or a fresh source that takes a
// slot only once a packet of it is accepted. Nothing is written to a slot
// before then.
template <class Slot>
struct Found {
  Slot* slot = nullptr;  // its slot, or null
  Slot fresh;            // a new or resumed source when slot is null
  // Lets callers change either kind the same way. Changes to a fresh source are lost unless
  // store_source follows.
  Slot& source() { return slot != nullptr ? *slot : fresh; }
};

// The first slot with the SSRC, else a source resumed from the ring, else a
// new one. `resume` fills the fields a ring entry gives.
template <class Slot, class Resume>
Found<Slot> find_source(std::array<Slot, kSourceSlots>& slots, const RetiredSources& retired, uint32_t ssrc,
                        Resume resume) {
  Found<Slot> found;
  for (auto& slot : slots) {
    if (slot.used && slot.ssrc == ssrc) {
      found.slot = &slot;
      return found;
    }
  }
  found.fresh.used = true;
  found.fresh.ssrc = ssrc;
  // Without this a source that had lost its slot would come back with an empty window, and its old
  // packets would be accepted a second time.
  if (const RetiredSource* entry = retired.find(ssrc)) {
    found.fresh.window = ReplayWindow{.has_highest = true, .highest = entry->highest, .bits = kAllSet};
    resume(found.fresh, entry->highest);
  }
  return found;
}

// Stores an accepted source: in its own slot it only gets its stamp; a fresh
// one goes to the first empty slot, else to the least recently stored, whose
// SSRC then goes into the ring.
template <class Slot>
void store_source(std::array<Slot, kSourceSlots>& slots, uint64_t& stamp_counter, RetiredSources& retired,
                  Found<Slot>& found) {
  // The stamp orders sources by their last accepted packet. It stops at the top because a wrap
  // would make the newest look oldest.
  if (stamp_counter != UINT64_MAX) ++stamp_counter;
  if (found.slot != nullptr) {
    found.slot->stamp = stamp_counter;
    return;
  }
  found.fresh.stamp = stamp_counter;
  int target = -1;
  // An empty slot is taken before anything is evicted.
  for (size_t i = 0; i < slots.size() && target < 0; ++i) {
    if (!slots[i].used) target = static_cast<int>(i);
  }
  if (target < 0) {
    target = 0;
    for (size_t i = 1; i < slots.size(); ++i) {
      if (slots[i].stamp < slots[static_cast<size_t>(target)].stamp) target = static_cast<int>(i);
    }
    const Slot& evicted = slots[static_cast<size_t>(target)];
    // The highest index is what a later find_source resumes from, so it is saved before the slot
    // is overwritten.
    if (evicted.window.has_highest) retired.remember(evicted.ssrc, evicted.window.highest);
  }
  slots[static_cast<size_t>(target)] = found.fresh;
}

// Compares the MKI bytes at `at`; without an MKI agreed there is nothing to compare. The caller
// has checked that the packet is long enough.
bool mki_matches(const SrtpParams& params, const uint8_t* at) {
  if (!params.mki) return true;
  const auto expected = params.mki->bytes();
  return std::memcmp(at, expected.data(), expected.size()) == 0;
}

}  // namespace

// Bit n stands for the index n below the highest. With 1000 as the highest, 873 is 127 behind and
// its bit decides, while 872 is too old and refused outright. Anything above the highest is new.
bool ReplayWindow::refuses(uint64_t index) const {
  if (!has_highest || index > highest) return false;
  const uint64_t behind = highest - index;
  return behind > 127 || ((bits >> behind) & 1) != 0;
}

// Call it after refuses() has let the index through and the packet is authenticated; otherwise a
// forged index could push the window past real packets.
void ReplayWindow::record(uint64_t index) {
  if (!has_highest) {
    has_highest = true;
    highest = index;
    bits = 1;
  } else if (index > highest) {
    const uint64_t shift = index - highest;
    // Moving from 10 to 13 shifts by 3, so bit 3 now stands for 10 and bit 0 for 13. A jump of 128
    // or more empties the window, and shifting by the full width would be undefined.
    bits = shift >= 128 ? WindowBits{1} : (bits << shift) | 1;
    highest = index;
  } else {
    // The distance is at most 127 here, because refuses() turns away anything older.
    bits |= WindowBits{1} << (highest - index);
  }
}

const RetiredSource* RetiredSources::find(uint32_t ssrc) const {
  for (const auto& entry : entries) {
    if (entry.used && entry.ssrc == ssrc) return &entry;
  }
  return nullptr;
}

// A source already in the ring is updated where it stands, so find() doesn't meet two entries for
// one SSRC. A new one overwrites the entry at the cursor, the oldest once the ring is full.
void RetiredSources::remember(uint32_t ssrc, uint64_t highest) {
  for (auto& entry : entries) {
    if (entry.used && entry.ssrc == ssrc) {
      entry.highest = highest;
      return;
    }
  }
  entries[cursor] = RetiredSource{true, ssrc, highest};
  cursor = static_cast<uint8_t>((cursor + 1) % entries.size());
}

// Opens the packet in place and returns the length without MKI and tag. The checks run from cheap
// to costly, and the source, the keys and the counters change after the last of them, so a refused
// packet leaves them as they were.
std::expected<size_t, SrtpError> srtp_unprotect(SrtpReceiveState& state, std::span<uint8_t> packet) {
  SrtpContext& context = state.context_;
  if (!context.usable()) return std::unexpected(error(SrtpErrorKind::KeysUnusable));
  if (state.srtp_accepted_ >= context.packet_limit(Transform::Srtp)) {
    return std::unexpected(error(SrtpErrorKind::KeyExhausted));
  }
  const SrtpParams& params = context.params();
  const SuiteInfo info = suite_info(params.suite);
  const size_t mki = params.mki_length();
  // AEAD suites carry a tag in any case; the others just when RTP authentication is on.
  const size_t tag = info.aead ? info.srtp_tag : params.authenticate_rtp ? info.srtp_tag : 0;
  const size_t trailer = mki + tag;
  const size_t length = packet.size();
  if (length < trailer || length > kMaxSrtpPacketBytes) {
    return std::unexpected(SrtpError{.kind = SrtpErrorKind::BadLength, .length = length});
  }
  if (length == trailer) return std::unexpected(SrtpError{.kind = SrtpErrorKind::BadLength, .length = 0});
  // Header and payload without the trailer, so the header parse can't run into the MKI or tag.
  const size_t plain = length - trailer;
  const auto header = rtp_header_length(packet.first(plain));
  if (!header) return std::unexpected(error(SrtpErrorKind::Malformed));

  uint8_t* p = packet.data();
  const uint16_t sequence = util::load_be16(p + 2);
  const uint32_t ssrc = util::load_be32(p + 8);
  auto found = find_source(state.srtp_slots_, state.srtp_retired_, ssrc, [](SrtpSourceSlot& source, uint64_t highest) {
    source.roc = static_cast<uint32_t>(highest >> 16);
    source.highest_sequence = static_cast<uint16_t>(highest);
    source.has_sequence_reference = true;
  });
  SrtpSourceSlot& source = found.source();
  // A source's first packet is its own reference, which keeps the rollover counter as it is.
  const uint16_t s_l = source.has_sequence_reference ? source.highest_sequence : sequence;
  uint32_t v = source.roc;
  // Guesses the rollover counter from the shorter way round. From 65530 to 3 the sequence has
  // wrapped, so v is one more; from 5 to 65534 it is a late packet from before the wrap, so v is
  // one less.
  if (s_l < 32768) {
    if (sequence > s_l && sequence - s_l > 32768) v = source.roc - 1;
  } else if (s_l - 32768 > sequence) {
    v = source.roc + 1;
  }
  // The 48-bit packet index: v = 1 and sequence 3 give 65539.
  const uint64_t index = (uint64_t{v} << 16) | sequence;
  // Refuses a known index before any key is derived or cipher run.
  if (source.window.refuses(index)) return std::unexpected(error(SrtpErrorKind::Replayed));

  std::unique_ptr<SrtpSessionKeys> held;  // a derivation for a new r, until accepted
  SrtpSessionKeys* keys = context.keys_for(Transform::Srtp, index, &held);
  if (keys == nullptr) return std::unexpected(error(SrtpErrorKind::KeysUnusable));

  if (info.aead) {
    if (!mki_matches(params, p + length - mki)) return std::unexpected(error(SrtpErrorKind::UnknownMki));
    uint8_t nonce[crypto::kGcmNonceSize];
    srtp_aead_nonce(keys->salt, ssrc, v, sequence, nonce);
    const std::span<const uint8_t> aad[] = {packet.first(*header)};
    // With AEAD the tag comes right after the ciphertext and the MKI is last; in the other suites
    // the MKI comes before the tag.
    const size_t tag_at = length - mki - crypto::kGcmTagSize;
    if (!keys->cipher.gcm().open(nonce, aad, packet.subspan(*header, tag_at - *header),
                                 std::span<const uint8_t, crypto::kGcmTagSize>(p + tag_at, crypto::kGcmTagSize))) {
      return std::unexpected(error(SrtpErrorKind::AuthenticationFailed));
    }
  } else {
    const size_t mki_at = length - tag - mki;
    if (!mki_matches(params, p + mki_at)) return std::unexpected(error(SrtpErrorKind::UnknownMki));
    if (params.authenticate_rtp) {
      // Covers header and encrypted payload but not the MKI. v goes in too, so a wrong guess of
      // the rollover counter fails here.
      crypto::Sha1Digest digest = srtp_auth_tag(*keys->auth_key, packet.first(mki_at), v);
      // The tag on the wire is the front part of the digest, so just that many bytes are compared.
      const bool good = util::constant_time_equal(std::span<const uint8_t>(digest.data(), tag), packet.last(tag));
      util::wipe(digest.data(), digest.size());
      if (!good) return std::unexpected(error(SrtpErrorKind::AuthenticationFailed));
    }
    // Decryption comes after the tag check, so the payload is still ciphertext when a packet fails
    // it.
    if (params.encrypt_rtp &&
        !srtp_keystream(*keys, info.f8, p, ssrc, v, index, packet.subspan(*header, mki_at - *header))) {
      return std::unexpected(error(SrtpErrorKind::CipherFailure));
    }
  }

  // The packet is accepted from here on, so a key derived for it may now replace the one in use.
  context.install_held(Transform::Srtp, index, held);
  source.window.record(index);
  // A packet after the wrap moves the reference forward. Within the same cycle just a higher
  // sequence does, and a late one from the cycle before changes neither field.
  if (v == source.roc + 1) {
    source.roc = v;
    source.highest_sequence = sequence;
  } else if (v == source.roc) {
    if (!source.has_sequence_reference || sequence > source.highest_sequence) source.highest_sequence = sequence;
  }
  source.has_sequence_reference = true;
  // Comes after the updates above, since a fresh source is copied into its slot here.
  store_source(state.srtp_slots_, state.srtp_stamp_, state.srtp_retired_, found);
  ++state.srtp_accepted_;
  return plain;
}

// Opens SRTCP in the same order as srtp_unprotect, but the packet carries its index, so nothing
// has to be guessed from earlier packets.
std::expected<size_t, SrtpError> srtcp_unprotect(SrtpReceiveState& state, std::span<uint8_t> packet) {
  SrtpContext& context = state.context_;
  if (!context.usable()) return std::unexpected(error(SrtpErrorKind::KeysUnusable));
  if (state.srtcp_accepted_ >= context.packet_limit(Transform::Srtcp)) {
    return std::unexpected(error(SrtpErrorKind::KeyExhausted));
  }
  const SrtpParams& params = context.params();
  const SuiteInfo info = suite_info(params.suite);
  const size_t mki = params.mki_length();
  const size_t trailer = 4 + mki + info.srtcp_tag;
  const size_t length = packet.size();
  // The 8 bytes beyond the trailer are the fixed RTCP header and SSRC, which stay unencrypted.
  // With a 10-byte tag and no MKI the shortest packet is 22 bytes.
  if (length < trailer + 8 || length > kMaxSrtpPacketBytes) {
    return std::unexpected(SrtpError{.kind = SrtpErrorKind::BadLength, .length = length});
  }

  uint8_t* p = packet.data();
  // The index word follows the tag in AEAD suites and precedes MKI and tag in the others.
  const size_t word_at = info.aead ? length - mki - 4 : length - info.srtcp_tag - mki - 4;
  const uint32_t word = util::load_be32(p + word_at);
  // The top bit tells whether the packet is encrypted, the lower 31 are the index: 0x80000005 is
  // packet 5, encrypted.
  const uint32_t index = word & 0x7fffffffu;
  const bool encrypted = (word & 0x80000000u) != 0;
  const uint32_t ssrc = util::load_be32(p + 4);

  // A resumed source needs no more than its window, as there is no rollover counter to restore.
  auto found = find_source(state.srtcp_slots_, state.srtcp_retired_, ssrc, [](SrtcpSourceSlot&, uint64_t) {});
  if (found.source().window.refuses(index)) return std::unexpected(error(SrtpErrorKind::Replayed));
  if (!mki_matches(params, p + word_at + 4)) return std::unexpected(error(SrtpErrorKind::UnknownMki));

  std::unique_ptr<SrtpSessionKeys> held;  // a derivation for a new r, until accepted
  SrtpSessionKeys* keys = context.keys_for(Transform::Srtcp, index, &held);
  if (keys == nullptr) return std::unexpected(error(SrtpErrorKind::KeysUnusable));

  size_t plain;
  if (info.aead) {
    const size_t tag_at = word_at - crypto::kGcmTagSize;
    plain = tag_at;
    uint8_t nonce[crypto::kGcmNonceSize];
    srtcp_aead_nonce(keys->salt, ssrc, index, nonce);
    const auto word_bytes = packet.subspan(word_at, 4);
    const std::span<const uint8_t, crypto::kGcmTagSize> tag(p + tag_at, crypto::kGcmTagSize);
    bool ok;
    if (encrypted) {
      const std::span<const uint8_t> aad[] = {packet.first(8), word_bytes};
      ok = keys->cipher.gcm().open(nonce, aad, packet.subspan(8, tag_at - 8), tag);
    } else {
      // An unencrypted packet is authenticated as a whole with nothing to decrypt, so all of it
      // goes in as additional data.
      const std::span<const uint8_t> aad[] = {packet.first(tag_at), word_bytes};
      ok = keys->cipher.gcm().open(nonce, aad, {}, tag);
    }
    if (!ok) return std::unexpected(error(SrtpErrorKind::AuthenticationFailed));
  } else {
    plain = word_at;
    // The index word is under the tag as well, so neither the index nor the encryption bit can be
    // changed unnoticed.
    crypto::Sha1Digest digest = keys->auth_key->mac(packet.first(word_at + 4));
    const bool good =
        util::constant_time_equal(std::span<const uint8_t>(digest.data(), info.srtcp_tag), packet.last(info.srtcp_tag));
    util::wipe(digest.data(), digest.size());
    if (!good) return std::unexpected(error(SrtpErrorKind::AuthenticationFailed));
    if (encrypted && !srtcp_keystream(*keys, info.f8, word, p, ssrc, index, packet.subspan(8, word_at - 8))) {
      return std::unexpected(error(SrtpErrorKind::CipherFailure));
    }
  }
  // As in srtp_unprotect, key, window and slot change once the packet has been accepted, the
  // window before the slot.
  context.install_held(Transform::Srtcp, index, held);
  found.source().window.record(index);
  store_source(state.srtcp_slots_, state.srtcp_stamp_, state.srtcp_retired_, found);
  ++state.srtcp_accepted_;
  return plain;
}

}  // namespace tavrin::srtp
