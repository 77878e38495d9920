// What a refused packet leaves behind, and the AES-GCM open that decrypts in
// place. A forged SRTP or SRTCP packet (any single bit flipped) is refused
// with its bytes exactly as they came and the receive state as it was, under
// every suite, so that the genuine packet is still accepted afterwards. The
// in-place open is compared with the open it replaced (decrypt into scratch,
// copy over the message only once the tag has matched) on a table of lengths
// and on seeded random messages, genuine and tampered.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "crypto/aes_gcm.hpp"
#include "rtp/srtp/receive_state.hpp"
#include "rtp/srtp/srtp_context.hpp"
#include "support.hpp"
#include "support/seeded_draws.hpp"

namespace tavrin::srtp {
namespace {

using crypto::AesGcm;
using crypto::kGcmNonceSize;
using crypto::kGcmTagSize;
using sdp::CryptoSuite;
using test_support::SeededDraws;

using Bytes = std::vector<uint8_t>;

Bytes draw_bytes(SeededDraws& draws, size_t n) {
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(draws.next());
  return out;
}

// The open as it was before it decrypted in place: plaintext goes to scratch
// and over the message only when the tag matches; longer than max_open is
// refused.
bool reference_open(std::span<const uint8_t> key, size_t max_open, std::span<const uint8_t, kGcmNonceSize> nonce,
                    std::span<const std::span<const uint8_t>> aad, std::span<uint8_t> data,
                    std::span<const uint8_t, kGcmTagSize> tag) {
  if (data.size() > max_open) return false;
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
  Bytes scratch(data.size());
  Bytes expected(tag.begin(), tag.end());
  int written = 0;
  bool ok = EVP_DecryptInit_ex(context, cipher, nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, kGcmNonceSize, nullptr) == 1 &&
            EVP_DecryptInit_ex(context, nullptr, nullptr, key.data(), nonce.data()) == 1;
  for (const auto& part : aad) {
    if (ok && !part.empty()) {
      ok = EVP_DecryptUpdate(context, nullptr, &written, part.data(), static_cast<int>(part.size())) == 1;
    }
  }
  if (ok && !data.empty()) {
    ok = EVP_DecryptUpdate(context, scratch.data(), &written, data.data(), static_cast<int>(data.size())) == 1;
  }
  uint8_t end[16];
  ok = ok && EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, kGcmTagSize, expected.data()) == 1 &&
       EVP_DecryptFinal_ex(context, end, &written) == 1;
  EVP_CIPHER_CTX_free(context);
  if (ok && !data.empty()) std::memcpy(data.data(), scratch.data(), data.size());
  return ok;
}

// One sealed message and what a forger may change in it.
struct Message {
  Bytes nonce;
  std::vector<Bytes> aad;
  Bytes data;
  Bytes tag;
};

enum class Tamper { None, DataBit, TagBit, AadBit, NonceBit, OtherKey };

void flip_bit(Bytes& bytes, SeededDraws& draws) {
  if (bytes.empty()) return;
  bytes[draws.below(bytes.size())] ^= static_cast<uint8_t>(1u << draws.below(8));
}

// Opens `message` with `gcm` and with the reference model; both must agree on
// the answer and on every byte left in the message.
void expect_open_as_reference(AesGcm& gcm, std::span<const uint8_t> key, size_t max_open, const Message& message,
                              bool must_refuse) {
  std::vector<std::span<const uint8_t>> aad(message.aad.begin(), message.aad.end());
  const std::span<const uint8_t, kGcmNonceSize> nonce(message.nonce.data(), kGcmNonceSize);
  const std::span<const uint8_t, kGcmTagSize> tag(message.tag.data(), kGcmTagSize);
  Bytes ours = message.data;
  Bytes model = message.data;
  const bool opened = gcm.open(nonce, aad, ours, tag);
  const bool model_opened = reference_open(key, max_open, nonce, aad, model, tag);
  EXPECT_EQ(opened, model_opened);
  EXPECT_EQ(ours, model);
  if (must_refuse) {
    EXPECT_FALSE(opened);
    EXPECT_EQ(ours, message.data);
  }
}

TEST(InPlaceOpen, AgreesWithTheScratchOpenOnATableOfLengths) {
  constexpr size_t kMaxOpen = 2048;
  const Bytes key16(16, 0x31), key32(32, 0x47);
  for (const auto& key : {key16, key32}) {
    auto gcm = AesGcm::create(key, kMaxOpen);
    ASSERT_TRUE(gcm);
    // Lengths around blocks, libcrypto's wide strides and the limit.
    for (const size_t length : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{95}, size_t{96},
                                size_t{97}, size_t{160}, size_t{287}, size_t{288}, size_t{289}, size_t{1000},
                                kMaxOpen - 1, kMaxOpen, kMaxOpen + 1}) {
      for (const size_t aad_length : {size_t{0}, size_t{12}, size_t{33}}) {
        for (const Tamper tamper : {Tamper::None, Tamper::DataBit, Tamper::TagBit, Tamper::AadBit}) {
          SCOPED_TRACE(testing::Message() << "key " << key.size() << " length " << length << " aad " << aad_length
                                          << " tamper " << static_cast<int>(tamper));
          Message message{Bytes(kGcmNonceSize, 0x0c), {Bytes(aad_length, 0xad)}, Bytes(length), Bytes(kGcmTagSize)};
          for (size_t i = 0; i < length; ++i) message.data[i] = static_cast<uint8_t>(i * 7 + 1);
          const std::span<const uint8_t> aad[] = {message.aad[0]};
          ASSERT_TRUE(gcm->seal(std::span<const uint8_t, kGcmNonceSize>(message.nonce.data(), kGcmNonceSize), aad,
                                message.data, std::span<uint8_t, kGcmTagSize>(message.tag.data(), kGcmTagSize)));
          bool refuse = length > kMaxOpen;
          if (tamper == Tamper::DataBit && length > 0) {
            message.data[length / 2] ^= 0x10;
            refuse = true;
          } else if (tamper == Tamper::TagBit) {
            message.tag[15] ^= 0x01;
            refuse = true;
          } else if (tamper == Tamper::AadBit && aad_length > 0) {
            message.aad[0][0] ^= 0x80;
            refuse = true;
          }
          expect_open_as_reference(*gcm, key, kMaxOpen, message, refuse);
        }
      }
    }
  }
}

TEST(InPlaceOpen, AgreesWithTheScratchOpenOnSeededMessages) {
  SeededDraws draws(SeededDraws::announce_seed(0x9c3a51));
  constexpr size_t kMaxOpen = 1500;
  // Few keys, reused: a refusal must leave the key ready for the next seal
  // and open.
  std::vector<Bytes> keys;
  std::vector<AesGcm> ciphers;
  for (const size_t size : {16, 16, 32, 32}) {
    keys.push_back(draw_bytes(draws, size));
    auto gcm = AesGcm::create(keys.back(), kMaxOpen);
    ASSERT_TRUE(gcm);
    ciphers.push_back(std::move(*gcm));
  }
  for (int round = 0; round < 3000; ++round) {
    SCOPED_TRACE(round);
    const size_t which = draws.below(keys.size());
    Message message;
    message.nonce = draw_bytes(draws, kGcmNonceSize);
    for (uint64_t parts = draws.below(4); parts > 0; --parts) message.aad.push_back(draw_bytes(draws, draws.below(40)));
    message.data = draw_bytes(draws, draws.percent(5) ? draws.between(kMaxOpen - 2, kMaxOpen + 2) : draws.below(1200));
    message.tag.assign(kGcmTagSize, 0);
    std::vector<std::span<const uint8_t>> aad(message.aad.begin(), message.aad.end());
    const Bytes plain = message.data;
    ASSERT_TRUE(ciphers[which].seal(std::span<const uint8_t, kGcmNonceSize>(message.nonce.data(), kGcmNonceSize), aad,
                                    message.data, std::span<uint8_t, kGcmTagSize>(message.tag.data(), kGcmTagSize)));
    const auto tamper = static_cast<Tamper>(draws.below(6));
    bool refuse = message.data.size() > kMaxOpen;
    size_t opener = which;
    switch (tamper) {
      case Tamper::None: break;
      case Tamper::DataBit:
        flip_bit(message.data, draws);
        refuse = refuse || !message.data.empty();
        break;
      case Tamper::TagBit:
        flip_bit(message.tag, draws);
        refuse = true;
        break;
      case Tamper::AadBit:
        for (auto& part : message.aad) {
          if (!part.empty()) {
            flip_bit(part, draws);
            refuse = true;
            break;
          }
        }
        break;
      case Tamper::NonceBit:
        flip_bit(message.nonce, draws);
        refuse = true;
        break;
      case Tamper::OtherKey:
        opener = which ^ 1;  // the other key of the same size
        refuse = true;
        break;
    }
    expect_open_as_reference(ciphers[opener], keys[opener], kMaxOpen, message, refuse);
    if (tamper == Tamper::None && message.data.size() <= kMaxOpen) {
      Bytes opened = message.data;
      ASSERT_TRUE(ciphers[which].open(std::span<const uint8_t, kGcmNonceSize>(message.nonce.data(), kGcmNonceSize),
                                      aad, opened, std::span<const uint8_t, kGcmTagSize>(message.tag.data(), kGcmTagSize)));
      EXPECT_EQ(opened, plain);
    }
  }
}

// Everything a refusal must leave as it was.
struct ReceiveSnapshot {
  std::array<SrtpSourceSlot, kSourceSlots> srtp;
  std::array<SrtcpSourceSlot, kSourceSlots> srtcp;
  uint64_t srtp_accepted;
  uint64_t srtcp_accepted;
  explicit ReceiveSnapshot(const SrtpReceiveState& state)
      : srtp(state.srtp_slots()),
        srtcp(state.srtcp_slots()),
        srtp_accepted(state.srtp_accepted()),
        srtcp_accepted(state.srtcp_accepted()) {}
  bool operator==(const ReceiveSnapshot&) const = default;
};

// An RTP packet with a drawn payload size, CSRC count and, sometimes, a
// header extension; the buffer has room for any trailer.
test::Packet drawn_rtp_packet(SeededDraws& draws, uint16_t sequence) {
  const size_t csrcs = draws.below(3);
  const size_t extension_words = draws.percent(30) ? draws.between(0, 3) : SIZE_MAX;
  const size_t header = 12 + 4 * csrcs + (extension_words == SIZE_MAX ? 0 : 4 + 4 * extension_words);
  const size_t payload = draws.percent(10) ? draws.below(4) : draws.between(4, 1200);
  test::Packet packet;
  packet.size = header + payload;
  packet.bytes = draw_bytes(draws, packet.size + 64);
  packet.bytes[0] = static_cast<uint8_t>(0x80 | csrcs | (extension_words == SIZE_MAX ? 0 : 0x10));
  packet.bytes[2] = static_cast<uint8_t>(sequence >> 8);
  packet.bytes[3] = static_cast<uint8_t>(sequence);
  const uint8_t ssrc[] = {0x11, 0x22, 0x33, 0x44};
  std::memcpy(packet.bytes.data() + 8, ssrc, 4);
  if (extension_words != SIZE_MAX) {
    const size_t at = 12 + 4 * csrcs;
    packet.bytes[at + 2] = 0;
    packet.bytes[at + 3] = static_cast<uint8_t>(extension_words);
  }
  return packet;
}

// Flips one drawn bit of a protected packet, tries it, and checks that it is
// refused with its bytes and the receive state unchanged.
template <class Unprotect>
void expect_forgery_refused(SrtpReceiveState& receiver, const Bytes& sealed, SeededDraws& draws,
                            Unprotect unprotect) {
  Bytes forged = sealed;
  const size_t at = draws.below(forged.size());
  forged[at] ^= static_cast<uint8_t>(1u << draws.below(8));
  const Bytes before = forged;
  const ReceiveSnapshot state_before(receiver);
  auto refused = unprotect(receiver, std::span<uint8_t>(forged));
  EXPECT_FALSE(refused.has_value()) << "bit flipped in byte " << at;
  EXPECT_EQ(forged, before) << "bit flipped in byte " << at;
  EXPECT_TRUE(ReceiveSnapshot(receiver) == state_before) << "bit flipped in byte " << at;
}

TEST(Refusal, ForgedPacketsKeepTheirBytesAndTheReceiveState) {
  SeededDraws draws(SeededDraws::announce_seed(0x5e7f02));
  for (const auto suite : test::kAllSuites) {
    for (const bool with_mki : {false, true}) {
      SCOPED_TRACE(testing::Message() << "suite " << static_cast<int>(suite) << " mki " << with_mki);
      SrtpParams p = test::params(suite);
      if (with_mki) p.mki = SrtpMki::create(0x7e5a, 2);
      SrtpContext sender(p, test::master_key(suite));
      SrtpReceiveState receiver(p, test::master_key(suite));
      uint16_t sequence = static_cast<uint16_t>(draws.next());
      for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        sequence = static_cast<uint16_t>(sequence + draws.between(1, 3));
        auto packet = drawn_rtp_packet(draws, sequence);
        const Bytes plain = packet.copy();
        const auto sealed_length = srtp_protect(sender, packet.buffer(), packet.size);
        ASSERT_TRUE(sealed_length);
        const Bytes sealed(packet.bytes.begin(), packet.bytes.begin() + static_cast<long>(*sealed_length));
        for (int forgery = 0; forgery < 3; ++forgery) expect_forgery_refused(receiver, sealed, draws, srtp_unprotect);
        // The genuine packet is still new to the window and opens.
        Bytes genuine = sealed;
        const auto opened = srtp_unprotect(receiver, genuine);
        ASSERT_TRUE(opened);
        EXPECT_EQ(Bytes(genuine.begin(), genuine.begin() + static_cast<long>(*opened)), plain);
        // Its replay, forged or not, is refused and keeps its bytes too.
        expect_forgery_refused(receiver, sealed, draws, srtp_unprotect);

        auto report = test::rtcp_packet(0x11223344, 4 * draws.between(0, 60));
        const Bytes report_plain = report.copy();
        const auto report_length = srtcp_protect(sender, report.buffer(), report.size);
        ASSERT_TRUE(report_length);
        const Bytes report_sealed(report.bytes.begin(), report.bytes.begin() + static_cast<long>(*report_length));
        for (int forgery = 0; forgery < 3; ++forgery) {
          expect_forgery_refused(receiver, report_sealed, draws, srtcp_unprotect);
        }
        Bytes report_genuine = report_sealed;
        const auto report_opened = srtcp_unprotect(receiver, report_genuine);
        ASSERT_TRUE(report_opened);
        EXPECT_EQ(Bytes(report_genuine.begin(), report_genuine.begin() + static_cast<long>(*report_opened)),
                  report_plain);
      }
      EXPECT_EQ(receiver.srtp_accepted(), 60u);
      EXPECT_EQ(receiver.srtcp_accepted(), 60u);
    }
  }
}

}  // namespace
}  // namespace tavrin::srtp
