// A randomized SRTP exchange with libsrtp2 for every suite both implement,
// with and without an MKI. Our sender and libsrtp2's protect the same RTP
// packets (random sizes of 12 to 1400 bytes, sequence gaps, a start just below
// the sequence wrap, an SSRC change made the way a real sender makes it: a new
// stream, and a re-key halfway through) and must write the same bytes. A
// channel then reorders them, repeats old ones, truncates copies and flips
// bits in copies, and every datagram goes to both receivers, ours and
// libsrtp2's. An oracle that knows each packet's true index and keys says
// what each receiver must accept: a genuine packet under the receiver's
// current keys whose index is neither accepted before nor 128 or more below
// the highest accepted of its SSRC. Both receivers must follow it exactly.
// The seed is printed; TAVRIN_TEST_SEED repeats a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "libsrtp2_peer.hpp"
#include "rtp/rtp_header.hpp"
#include "rtp/srtp/receive_state.hpp"
#include "rtp/srtp/srtp_context.hpp"
#include "support/seeded_draws.hpp"

namespace tavrin::srtp {
namespace {

using sdp::CryptoSuite;
using test_support::SeededDraws;

struct Case {
  CryptoSuite suite;
  bool mki;
};

std::vector<Case> cases() {
  std::vector<Case> all;
  for (auto suite : {CryptoSuite::AesCm128HmacSha1_80, CryptoSuite::AesCm128HmacSha1_32,
                     CryptoSuite::Aes256CmHmacSha1_80, CryptoSuite::Aes256CmHmacSha1_32,
                     CryptoSuite::AeadAes128Gcm, CryptoSuite::AeadAes256Gcm}) {
    for (bool mki : {false, true}) all.push_back({suite, mki});
  }
  return all;
}

std::string case_name(const testing::TestParamInfo<Case>& info) {
  return std::string(sdp::crypto_suite_name(info.param.suite)) + (info.param.mki ? "_mki" : "_nomki");
}

// The keys of one epoch: the second epoch has other keys and, with an MKI,
// another MKI.
SrtpParams params_of(const Case& c, int epoch) {
  SrtpParams params;
  params.suite = c.suite;
  if (c.mki) params.mki = SrtpMki::create(0xc0ffee01 + static_cast<uint32_t>(epoch), 4);
  return params;
}

// Random master key and salt, each side building its own SrtpMasterKey.
struct KeyBytes {
  std::vector<uint8_t> key, salt;
  SrtpMasterKey make() const { return SrtpMasterKey(key, salt); }
};

KeyBytes key_of(const Case& c, SeededDraws& draws) {
  const SuiteInfo info = suite_info(c.suite);
  KeyBytes bytes{std::vector<uint8_t>(info.master_key), std::vector<uint8_t>(info.salt)};
  for (auto& b : bytes.key) b = static_cast<uint8_t>(draws.next());
  for (auto& b : bytes.salt) b = static_cast<uint8_t>(draws.next());
  return bytes;
}

std::vector<uint8_t> random_rtp(SeededDraws& draws, uint16_t sequence, uint32_t ssrc) {
  const size_t csrc_count = draws.percent(20) ? draws.between(1, 2) : 0;
  const size_t header = 12 + 4 * csrc_count;
  std::vector<uint8_t> payload(draws.between(0, 1400 - header));
  for (auto& b : payload) b = static_cast<uint8_t>(draws.next());
  std::vector<uint32_t> csrcs(csrc_count);
  for (auto& v : csrcs) v = static_cast<uint32_t>(draws.next());
  const rtp::RtpHeader packet{.csrcs = rtp::CsrcList::from_values(csrcs),
                              .payload = payload,
                              .timestamp = static_cast<uint32_t>(draws.next()),
                              .ssrc = ssrc,
                              .sequence = sequence,
                              .payload_type = static_cast<uint8_t>(draws.below(128)),
                              .marker = draws.percent(10)};
  std::vector<uint8_t> out(packet.encoded_len());
  packet.write(out);
  return out;
}

struct Sent {
  std::vector<uint8_t> plain;
  std::vector<uint8_t> sealed;
  uint32_t ssrc = 0;
  uint64_t index = 0;  // roc * 65536 + sequence, as the sender counted it
  int epoch = 0;
};

struct Datagram {
  size_t sent = 0;  // into the sent list
  std::vector<uint8_t> bytes;
  bool genuine = true;  // the sealed bytes unchanged
  std::string what;
};

// What one receiver must accept.
class Oracle {
 public:
  bool accepts(const Sent& sent, const Datagram& datagram, int receiver_epoch) const {
    if (!datagram.genuine || sent.epoch != receiver_epoch) return false;
    const auto it = sources_.find(sent.ssrc);
    if (it == sources_.end()) return true;
    return !it->second.accepted.contains(sent.index) && sent.index + 128 > it->second.highest;
  }
  void accepted(const Sent& sent) {
    Source& source = sources_[sent.ssrc];
    source.accepted.insert(sent.index);
    source.highest = std::max(source.highest, sent.index);
  }

 private:
  struct Source {
    std::set<uint64_t> accepted;
    uint64_t highest = 0;
  };
  std::map<uint32_t, Source> sources_;
};

class Libsrtp2RandomExchange : public testing::TestWithParam<Case> {};

TEST_P(Libsrtp2RandomExchange, BothReceiversFollowTheOracle) {
  const Case c = GetParam();
  const uint64_t seed = SeededDraws::announce_seed(0x5125 + static_cast<uint64_t>(c.suite) * 2 + c.mki);
  SCOPED_TRACE("seed " + std::to_string(seed) + " (TAVRIN_TEST_SEED repeats it)");
  SeededDraws draws(seed);

  int epoch = 0;
  SrtpParams params = params_of(c, epoch);
  KeyBytes key = key_of(c, draws);
  SrtpContext our_sender(params, key.make());
  peer::LibSrtp their_sender(params, key.make(), /*inbound=*/false);
  SrtpReceiveState our_receiver(params, key.make());
  peer::LibSrtp their_receiver(params, key.make(), /*inbound=*/true);
  Oracle our_oracle, their_oracle;

  constexpr size_t kPackets = 1000;
  const size_t ssrc_change_at = draws.between(kPackets / 4, kPackets / 2);
  const size_t rekey_at = draws.between(kPackets / 2 + 50, 3 * kPackets / 4);
  uint32_t ssrc = static_cast<uint32_t>(draws.next());
  uint16_t sequence = static_cast<uint16_t>(65535 - draws.below(40));
  uint32_t roc = 0;

  std::vector<Sent> sent;
  std::multimap<size_t, Datagram> channel;  // by delivery step, in insertion order
  size_t accepted = 0, refused = 0;

  auto deliver = [&](const Datagram& datagram) {
    const Sent& original = sent[datagram.sent];
    const bool ours_must = our_oracle.accepts(original, datagram, epoch);
    const bool theirs_must = their_oracle.accepts(original, datagram, epoch);
    ASSERT_EQ(ours_must, theirs_must);

    std::vector<uint8_t> mine = datagram.bytes;
    const auto opened = srtp_unprotect(our_receiver, mine);
    ASSERT_EQ(opened.has_value(), ours_must)
        << "ours, " << datagram.what << " of packet " << datagram.sent << " (ssrc " << original.ssrc << " index "
        << original.index << " epoch " << original.epoch << "), error "
        << (opened ? -1 : static_cast<int>(opened.error().kind));
    if (opened) {
      ASSERT_EQ(std::vector<uint8_t>(mine.begin(), mine.begin() + static_cast<long>(*opened)), original.plain);
      our_oracle.accepted(original);
    } else if (opened.error().kind == SrtpErrorKind::AuthenticationFailed) {
      ASSERT_EQ(mine, datagram.bytes) << "a packet refused by its tag keeps its bytes";
    }

    std::vector<uint8_t> theirs(datagram.bytes);
    theirs.resize(theirs.size() + SRTP_MAX_TRAILER_LEN + 16);
    size_t length = datagram.bytes.size();
    const auto status = their_receiver.unprotect(theirs, length);
    ASSERT_EQ(status == srtp_err_status_ok, theirs_must)
        << "libsrtp2, " << datagram.what << " of packet " << datagram.sent << " (index " << original.index
        << "), status " << static_cast<int>(status);
    if (status == srtp_err_status_ok) {
      ASSERT_EQ(std::vector<uint8_t>(theirs.begin(), theirs.begin() + static_cast<long>(length)), original.plain);
      their_oracle.accepted(original);
      ++accepted;
    } else {
      ++refused;
    }
  };
  auto deliver_due = [&](size_t step) {
    while (!channel.empty() && channel.begin()->first <= step) {
      const Datagram datagram = std::move(channel.begin()->second);
      channel.erase(channel.begin());
      deliver(datagram);
      if (testing::Test::HasFatalFailure()) return;
    }
  };

  bool first_of_stream = true;
  for (size_t step = 0; step < kPackets; ++step) {
    if (step == ssrc_change_at) {
      // A new stream, as a sender makes one: a new SSRC, a new context.
      ssrc = static_cast<uint32_t>(draws.next());
      sequence = static_cast<uint16_t>(draws.next());
      roc = 0;
      our_sender = SrtpContext(params, key.make());
      first_of_stream = true;
    }
    if (step == rekey_at) {
      // Everything in flight arrives first; then all four sides change keys.
      deliver_due(SIZE_MAX);
      if (HasFatalFailure()) return;
      ++epoch;
      params = params_of(c, epoch);
      key = key_of(c, draws);
      our_sender.replace_keys(params, key.make());
      their_sender.rekey(params, key.make());
      our_receiver.context().replace_keys(params, key.make());
      their_receiver.rekey(params, key.make());
    }
    if (!first_of_stream) {
      const uint16_t gap = draws.percent(6) ? static_cast<uint16_t>(draws.between(2, 60)) : 1;
      if (static_cast<uint32_t>(sequence) + gap > 65535) ++roc;
      sequence = static_cast<uint16_t>(sequence + gap);
    }

    Sent packet;
    packet.plain = random_rtp(draws, sequence, ssrc);
    packet.ssrc = ssrc;
    packet.index = (static_cast<uint64_t>(roc) << 16) | sequence;
    packet.epoch = epoch;
    std::vector<uint8_t> buffer(packet.plain.size() + SRTP_MAX_TRAILER_LEN + 16);
    std::copy(packet.plain.begin(), packet.plain.end(), buffer.begin());
    const auto sealed = srtp_protect(our_sender, buffer, packet.plain.size());
    ASSERT_TRUE(sealed) << "step " << step << " error " << static_cast<int>(sealed.error().kind);
    ASSERT_EQ(our_sender.roc(), roc);
    packet.sealed.assign(buffer.begin(), buffer.begin() + static_cast<long>(*sealed));
    std::vector<uint8_t> theirs(buffer.size());
    std::copy(packet.plain.begin(), packet.plain.end(), theirs.begin());
    size_t their_length = packet.plain.size();
    ASSERT_EQ(their_sender.protect(theirs, their_length), srtp_err_status_ok) << "step " << step;
    theirs.resize(their_length);
    ASSERT_EQ(packet.sealed, theirs) << "both senders write the same SRTP packet, step " << step;
    sent.push_back(std::move(packet));
    const size_t id = sent.size() - 1;
    const auto& bytes = sent.back().sealed;

    // The genuine packet: mostly soon, sometimes well behind others; the
    // first of a stream at once, so each receiver learns its rollover counter
    // from it.
    size_t delay = 0;
    if (!first_of_stream) {
      const uint64_t roll = draws.below(100);
      delay = roll < 80 ? draws.below(3) : roll < 96 ? draws.between(3, 40) : draws.between(41, 200);
    }
    channel.emplace(step + delay, Datagram{id, bytes, true, "packet"});
    first_of_stream = false;
    const size_t later = step + 1;
    if (draws.percent(4)) {  // a repeat of a recent packet, maybe of the old stream or keys
      const size_t old = id - std::min<size_t>(id, draws.below(300));
      channel.emplace(later + draws.below(150), Datagram{old, sent[old].sealed, true, "repeat"});
    }
    if (draws.percent(3)) {  // a truncated copy
      std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(draws.below(bytes.size())));
      channel.emplace(later + draws.below(5), Datagram{id, std::move(cut), false, "truncation"});
    }
    if (draws.percent(4)) {  // a copy with one bit flipped anywhere
      std::vector<uint8_t> forged = bytes;
      const size_t bit = draws.below(forged.size() * 8);
      forged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      channel.emplace(later + draws.below(5), Datagram{id, std::move(forged), false, "bit flip " + std::to_string(bit)});
    }
    deliver_due(step);
    if (HasFatalFailure()) return;
  }
  deliver_due(SIZE_MAX);
  if (HasFatalFailure()) return;
  // The run must have exercised both outcomes in quantity.
  EXPECT_GT(accepted, kPackets * 8 / 10);
  EXPECT_GT(refused, kPackets / 10);
}

INSTANTIATE_TEST_SUITE_P(Suites, Libsrtp2RandomExchange, testing::ValuesIn(cases()), case_name);

}  // namespace
}  // namespace tavrin::srtp
