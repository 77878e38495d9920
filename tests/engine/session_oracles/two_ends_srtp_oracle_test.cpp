// libsrtp2 reads the SRTP one engine sends to another over an SDES-keyed call
// (both ends' media started from the descriptions the call SDP writers made),
// keyed only from the a=crypto line in the sending end's description text.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/sdp/crypto.hpp"
#include "engine/two_ends_fixture.hpp"
#include "interop/libsrtp2/libsrtp2_peer.hpp"
#include "rtp/rtp_header.hpp"

namespace tavrin::engine {
namespace {

using namespace two_ends;

// The keys of the "a=crypto:<tag> ..." line of a description's text (the
// first such line without a tag).
std::optional<sdp::CryptoKeys> crypto_line(std::string_view text, std::optional<uint32_t> tag) {
  const std::string prefix = "a=crypto:" + (tag ? std::to_string(*tag) + " " : std::string());
  const size_t at = text.find(prefix);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t end = text.find("\r\n", at);
  const auto attribute = sdp::CryptoAttribute::parse(text.substr(at + 9, end - at - 9));
  return attribute ? attribute->decode_keys() : std::nullopt;
}

// A libsrtp2 session that reads what the key sends.
std::unique_ptr<srtp::peer::LibSrtp> reader_of(const sdp::CryptoKeys& keys) {
  srtp::SrtpParams params;
  params.suite = keys.suite;
  const sdp::KeySalt& key = keys.keys.at(0).key;
  return std::make_unique<srtp::peer::LibSrtp>(params, srtp::SrtpMasterKey(key.key(), key.salt()), /*inbound=*/true);
}

TEST(EngineTwoEndsAudio, Libsrtp2ReadsTheSdesStreamWithTheKeyOfTheCryptoLine) {
  TwoEnds ends;
  const MediaOptions sdes = catalogue_of({media::CodecKind::Pcmu}, SrtpPolicy::Offered);
  ends.connect(sdes, sdes, at_ms(0));
  auto a = call_session(ends.a, kCallA);
  ASSERT_TRUE(a);
  // The answer names the tag of the offer's line it took.
  const std::string answer = ends.b.call(kCallB)->local_description->to_string();
  const auto answered = crypto_line(answer, std::nullopt);
  ASSERT_TRUE(answered) << answer;
  const std::string offer = ends.a.call(kCallA)->local_description->to_string();
  const auto offered = crypto_line(offer, answered->tag);
  ASSERT_TRUE(offered) << offer;
  auto theirs = reader_of(*offered);
  // The control: the answering end's key does not open what A sends.
  auto wrong = reader_of(*answered);

  const std::vector<int16_t> audio = tone(8000, 1000, 8000, 8000);
  size_t opened = 0;
  for (size_t k = 0; k < 50; ++k) {
    auto sent = a->capture(std::span(audio).subspan(160 * k, 160), at_ms(20 * (k + 1)));
    ASSERT_TRUE(sent && *sent) << "frame " << k;
    std::vector<uint8_t> buffer((*sent)->payload.begin(), (*sent)->payload.end());
    buffer.resize(buffer.size() + 64);
    size_t length = (*sent)->payload.size();
    if (k == 0) {
      std::vector<uint8_t> copy = buffer;
      size_t copy_length = length;
      EXPECT_EQ(wrong->unprotect(copy, copy_length), srtp_err_status_auth_fail);
    }
    ASSERT_EQ(theirs->unprotect(buffer, length), srtp_err_status_ok) << "frame " << k;
    const auto header = rtp::RtpHeader::parse(std::span(buffer).first(length));
    ASSERT_TRUE(header);
    EXPECT_EQ(header->payload_type, 0);
    EXPECT_EQ(header->payload.size(), 160u);
    ++opened;
  }
  EXPECT_EQ(opened, 50u);
}

}  // namespace
}  // namespace tavrin::engine
