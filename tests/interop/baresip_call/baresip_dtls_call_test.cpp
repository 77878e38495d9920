// The tavrin_call example against baresip with DTLS-SRTP (baresip's account
// parameter mediaenc=dtls_srtp, RTCP on the RTP port at both ends): we call
// baresip and baresip calls us, directly and through kamailio, PCMU, each end
// sending its tone (ours 400 Hz, baresip's 1000 Hz) for 3 s, the caller's
// side hanging up. Checked, besides what every baresip call checks (our tone
// check, baresip's recording of what it decoded, tshark's two RTP streams
// with nothing lost): our end reports the stream secured and the far end's
// certificate checked; tshark on lo reads a DTLS handshake on the media
// ports (ClientHello from the side that took a=setup:active, ServerHello
// naming the SRTP profile of our result line), and after each side's first
// RTP packet nothing but RTP, RTCP, a repeat of that side's last handshake
// flight (the answer to a peer that sends its own again) and a closing DTLS
// alert, none of it the plain µ-law of either tone.
#include <gtest/gtest.h>

#include <sstream>

#include "baresip_call_run.hpp"
#include "srtp_capture_check.hpp"

namespace tavrin::test {
namespace {

// One datagram on a media port: what its first bytes say it is, as both ends
// tell DTLS from RTP and RTCP on one port (RFC 7983, RFC 5761), and tshark's
// reading of its DTLS records.
struct MediaDatagram {
  uint16_t from = 0, to = 0;
  std::string head;             // the payload's first bytes, in hex
  std::string content_types;    // DTLS records' content types ("22,22"), empty when not DTLS
  std::string handshake_types;  // their handshake messages' types ("2,11,12,14")
  std::string srtp_profile;     // the use_srtp extension's profile(s)
  bool dtls = false, rtp = false, rtcp = false;

  std::string describe() const {
    return std::to_string(from) + "->" + std::to_string(to) + " " + head + " records [" + content_types + "]";
  }
};

// Every UDP datagram of the capture between two media port ranges, in order.
// Heuristic dissectors go first: a port tshark knows for another protocol
// (27960 is Quake III's) would otherwise take the DTLS records.
std::vector<MediaDatagram> media_datagrams(const std::string& capture, PortRange a, PortRange b) {
  const std::string command = "tshark -n -r '" + capture +
                              "' -o udp.try_heuristic_first:TRUE -T fields -e udp.srcport -e udp.dstport "
                              "-e dtls.record.content_type -e dtls.handshake.type "
                              "-e dtls.use_srtp.protection_profile -e udp.payload udp 2>/dev/null";
  std::vector<MediaDatagram> out;
  for (const std::vector<std::string>& c : tab_rows(run_command(command).output, 6)) {
    if (c[0].empty() || c[1].empty()) continue;
    MediaDatagram d;
    d.from = static_cast<uint16_t>(std::stoul(c[0]));
    d.to = static_cast<uint16_t>(std::stoul(c[1]));
    if (!((a.holds(d.from) && b.holds(d.to)) || (b.holds(d.from) && a.holds(d.to)))) continue;
    d.content_types = c[2];
    d.handshake_types = c[3];
    d.srtp_profile = c[4];
    d.head = c[5].substr(0, 16);
    if (c[5].size() >= 4) {
      const unsigned first = static_cast<unsigned>(std::stoul(c[5].substr(0, 2), nullptr, 16));
      const unsigned second = static_cast<unsigned>(std::stoul(c[5].substr(2, 2), nullptr, 16));
      d.dtls = first >= 20 && first <= 63;
      const bool rtp_or_rtcp = first >= 128 && first <= 191;
      d.rtcp = rtp_or_rtcp && second >= 192 && second <= 223;
      d.rtp = rtp_or_rtcp && !d.rtcp;
    }
    out.push_back(d);
  }
  return out;
}

bool lists(const std::string& types, const std::string& type) {
  std::stringstream text(types);
  for (std::string cell; std::getline(text, cell, ',');) {
    if (cell == type) return true;
  }
  return false;
}

// The SRTP suite a DTLS-SRTP profile number names (RFC 5764, RFC 7714).
std::string suite_of_profile(const std::string& profile) {
  const unsigned long number = profile.empty() ? 0 : std::stoul(profile, nullptr, 0);
  switch (number) {
    case 1: return "AES_CM_128_HMAC_SHA1_80";
    case 2: return "AES_CM_128_HMAC_SHA1_32";
    case 7: return "AEAD_AES_128_GCM";
    case 8: return "AEAD_AES_256_GCM";
    default: return "profile " + profile;
  }
}

// The payloads of a direction's PCMU packets (first byte 0x80-0xbf, payload
// type 0) read as µ-law, whatever protects them.
std::vector<int16_t> payloads_as_ulaw(const std::vector<std::vector<uint8_t>>& packets) {
  std::vector<int16_t> out;
  for (const std::vector<uint8_t>& packet : packets) {
    if (packet.size() < 12 || (packet[0] & 0xc0) != 0x80 || (packet[1] & 0x7f) != 0) continue;
    for (size_t i = rtp_payload_offset(packet); i < packet.size(); ++i) out.push_back(ulaw_decode(packet[i]));
  }
  return out;
}

struct DtlsCase {
  CallCase call;
  Caller dtls_client;  // the side that answered or was answered a=setup:active
};

void PrintTo(const DtlsCase& c, std::ostream* out) { *out << c.call.name; }

constexpr const char* kAccount = "audio_codecs=pcmu;mediaenc=dtls_srtp";

const DtlsCase kDtlsCases[] = {
    {{"WeCall", Caller::Us, Route::Direct, "pcmu", "dtls", kAccount, 8000, "g711U", "AEAD_AES_256_GCM",
      Ender::Us, 3000, false},
     Caller::Baresip},
    {{"BaresipCalls", Caller::Baresip, Route::Direct, "pcmu", "dtls", kAccount, 8000, "g711U",
      "AES_CM_128_HMAC_SHA1_80", Ender::Baresip, 3000, false},
     Caller::Us},
    {{"WeCallThroughKamailio", Caller::Us, Route::Kamailio, "pcmu", "dtls", kAccount, 8000, "g711U",
      "AEAD_AES_256_GCM", Ender::Us, 3000, false},
     Caller::Baresip},
    {{"BaresipCallsThroughKamailio", Caller::Baresip, Route::Kamailio, "pcmu", "dtls", kAccount, 8000, "g711U",
      "AES_CM_128_HMAC_SHA1_80", Ender::Baresip, 3000, false},
     Caller::Us},
};

class BaresipDtlsCall : public testing::TestWithParam<DtlsCase> {};

TEST_P(BaresipDtlsCall, KeysByHandshakeAndSendsOnlySrtp) {
  const DtlsCase& dtls = GetParam();
  const CallCase& c = dtls.call;
  BaresipCallRun call;
  call.run(c);
  if (IsSkipped() || HasFatalFailure()) return;
  SCOPED_TRACE(call.us->command() + "\n" + call.us->output());
  const BaresipCallRun::Checked checked = call.check(c);
  if (checked.result.empty()) return;
  EXPECT_TRUE(call.us->shows("event media secured call=1 encryption=" + std::string(c.encryption) +
                             " authenticated=1"));

  // tshark: the handshake on the media ports, then only SRTP and SRTCP.
  const std::vector<MediaDatagram> datagrams = media_datagrams(call.capture->file(), call.our_rtp, call.bob_rtp);
  size_t client_hellos = 0, server_hellos = 0, handshake_records = 0, alerts = 0, repeated_flights = 0;
  size_t rtcp_from_us = 0, rtcp_from_bob = 0;
  std::string profile, our_last_flight, bob_last_flight, after_media, other;
  bool media_from_us = false, media_from_bob = false;
  for (const MediaDatagram& d : datagrams) {
    const bool from_us = call.our_rtp.holds(d.from);
    bool& media_seen = from_us ? media_from_us : media_from_bob;
    std::string& last_flight = from_us ? our_last_flight : bob_last_flight;
    if (d.rtp || d.rtcp) {
      media_seen = true;
      if (d.rtcp) ++(from_us ? rtcp_from_us : rtcp_from_bob);
      continue;
    }
    if (!d.dtls || d.content_types.empty()) {
      other += "\n  " + d.describe();
      continue;
    }
    const bool alert_only = d.content_types == "21";
    if (alert_only) {
      ++alerts;
    } else if (!media_seen) {
      ++handshake_records;
      last_flight = d.content_types;
    } else if (d.content_types == last_flight) {
      // A side whose peer sends its last flight again answers with its own.
      ++repeated_flights;
    } else {
      after_media += "\n  " + d.describe();
    }
    if (lists(d.handshake_types, "1")) {
      ++client_hellos;
      EXPECT_EQ(from_us, dtls.dtls_client == Caller::Us) << "the ClientHello comes from the active side";
    }
    if (lists(d.handshake_types, "2")) {
      ++server_hellos;
      profile = d.srtp_profile;
    }
  }
  EXPECT_GE(client_hellos, 1u);
  EXPECT_GE(server_hellos, 1u);
  EXPECT_EQ(suite_of_profile(profile), c.encryption) << "the profile of the ServerHello";
  EXPECT_EQ(after_media, "") << "handshake records after that side's first RTP packet";
  EXPECT_EQ(other, "") << "datagrams on the media ports neither DTLS, RTP nor RTCP";
  EXPECT_TRUE(media_from_us && media_from_bob);
  std::printf("media ports: %zu datagrams; DTLS: %zu ClientHello, %zu ServerHello (profile %s), %zu handshake "
              "datagrams, %zu last flights repeated, %zu alerts; SRTCP %zu from us, %zu from baresip\n",
              datagrams.size(), client_hellos, server_hellos, profile.c_str(), handshake_records, repeated_flights,
              alerts, rtcp_from_us, rtcp_from_bob);

  // Neither direction carries the plain µ-law of its tone.
  const std::vector<int16_t> ours = payloads_as_ulaw(
      udp_payloads(call.capture->file(), port_of(checked.ours.source), port_of(checked.ours.destination)));
  const std::vector<int16_t> theirs = payloads_as_ulaw(
      udp_payloads(call.capture->file(), port_of(checked.theirs.source), port_of(checked.theirs.destination)));
  EXPECT_GE(ours.size(), 8000u);
  EXPECT_GE(theirs.size(), 8000u);
  const double our_share = tone_share(ours, kOurTone, 8000), their_share = tone_share(theirs, kBaresipTone, 8000);
  EXPECT_LT(our_share, 0.1) << "our captured payloads are not the plain 400 Hz tone";
  EXPECT_LT(their_share, 0.1) << "baresip's captured payloads are not the plain 1000 Hz tone";
  std::printf("captured payloads read as plain u-law: 400 Hz share %.4f (ours), 1000 Hz share %.4f (baresip's)\n",
              our_share, their_share);
}

INSTANTIATE_TEST_SUITE_P(Table, BaresipDtlsCall, testing::ValuesIn(kDtlsCases),
                         [](const testing::TestParamInfo<DtlsCase>& info) { return std::string(info.param.call.name); });

}  // namespace
}  // namespace tavrin::test
