// The tavrin_call example against baresip (Debian baresip-core), one table
// of calls: we call baresip or baresip calls us, directly or through
// kamailio (registrar and record-routing, authenticating proxy), with PCMU or
// Opus, plain or keyed by SDES (baresip's mediaenc=srtp-mand, RTP/SAVP, and
// its best-effort mediaenc=srtp, RTP/AVP with a=crypto). Each end sends its
// tone (ours 400 Hz, baresip's aufile 1000 Hz) for 2.5 s (6 s where the
// sender reports of both ends are read: baresip sends one every 5 s), one
// end hangs up. Checked: our result line (the tone check on what we played,
// the codec, the encryption, who ended the call, no error); baresip's
// recording of what it decoded, by the same tone check; tshark's reading of
// a capture on lo (two streams, one each way, nothing lost, no sequence
// errors, mean jitter under 10 ms; sender reports); on SDES calls, libsrtp2
// keyed from our a=crypto line reading our captured stream.
#include <gtest/gtest.h>

#include "baresip_call_run.hpp"
#include "srtp_capture_check.hpp"

namespace tavrin::test {
namespace {

// SDES: baresip offers AES_CM_128_HMAC_SHA1_80 alone; offered ours, it takes
// the first it knows, AEAD_AES_256_GCM.
const CallCase kCases[] = {
    {"WeCallPcmu", Caller::Us, Route::Direct, "pcmu", "none", "audio_codecs=pcmu", 8000, "g711U", "none", Ender::Us,
     6000, true},
    {"BaresipCallsPcmu", Caller::Baresip, Route::Direct, "pcmu", "none", "audio_codecs=pcmu", 8000, "g711U", "none",
     Ender::Baresip, 6000, true},
    {"WeCallPcmuBaresipHangsUp", Caller::Us, Route::Direct, "pcmu", "none", "audio_codecs=pcmu", 8000, "g711U",
     "none", Ender::Baresip, 2500, false},
    {"BaresipCallsPcmuWeHangUp", Caller::Baresip, Route::Direct, "pcmu", "none", "audio_codecs=pcmu", 8000, "g711U",
     "none", Ender::Us, 2500, false},
    {"WeCallOpus", Caller::Us, Route::Direct, "opus", "none", "audio_codecs=opus/48000/1", 48000, "opus", "none",
     Ender::Us, 2500, false},
    {"BaresipCallsOpus", Caller::Baresip, Route::Direct, "opus", "none", "audio_codecs=opus/48000/1", 48000, "opus",
     "none", Ender::Baresip, 2500, false},
    {"WeCallPcmuSdes", Caller::Us, Route::Direct, "pcmu", "sdes", "audio_codecs=pcmu;mediaenc=srtp-mand", 8000,
     "g711U", "AEAD_AES_256_GCM", Ender::Us, 2500, false},
    {"BaresipCallsPcmuSdes", Caller::Baresip, Route::Direct, "pcmu", "sdes", "audio_codecs=pcmu;mediaenc=srtp-mand",
     8000, "g711U", "AES_CM_128_HMAC_SHA1_80", Ender::Baresip, 2500, false},
    {"BaresipCallsPcmuBestEffortSdes", Caller::Baresip, Route::Direct, "pcmu", "sdes-optional",
     "audio_codecs=pcmu;mediaenc=srtp", 8000, "g711U", "AES_CM_128_HMAC_SHA1_80", Ender::Baresip, 2500, false},
    {"WeCallOpusSdes", Caller::Us, Route::Direct, "opus", "sdes", "audio_codecs=opus/48000/1;mediaenc=srtp-mand",
     48000, "opus", "AEAD_AES_256_GCM", Ender::Us, 2500, false},
    {"WeCallPcmuThroughKamailio", Caller::Us, Route::Kamailio, "pcmu", "none", "audio_codecs=pcmu", 8000, "g711U",
     "none", Ender::Us, 2500, false},
    {"BaresipCallsPcmuThroughKamailio", Caller::Baresip, Route::Kamailio, "pcmu", "none", "audio_codecs=pcmu", 8000,
     "g711U", "none", Ender::Baresip, 2500, false},
    {"WeCallOpusSdesThroughKamailio", Caller::Us, Route::Kamailio, "opus", "sdes",
     "audio_codecs=opus/48000/1;mediaenc=srtp-mand", 48000, "opus", "AEAD_AES_256_GCM", Ender::Us, 2500,
     false},
    {"BaresipCallsPcmuSdesThroughKamailio", Caller::Baresip, Route::Kamailio, "pcmu", "sdes",
     "audio_codecs=pcmu;mediaenc=srtp-mand", 8000, "g711U", "AES_CM_128_HMAC_SHA1_80", Ender::Us, 2500, false},
};

class BaresipCall : public testing::TestWithParam<CallCase> {};

TEST_P(BaresipCall, BothEndsHearEachOther) {
  const CallCase& c = GetParam();
  BaresipCallRun call;
  call.run(c);
  if (IsSkipped() || HasFatalFailure()) return;
  SCOPED_TRACE(call.us->command() + "\n" + call.us->output());
  const BaresipCallRun::Checked checked = call.check(c);
  if (HasFailure() && checked.result.empty()) return;
  CallResult result = checked.result;
  const RtpStreamRow& ours = checked.ours;
  const RtpStreamRow& theirs = checked.theirs;
  const uint16_t our_sip = call.our_sip;
  const PortRange our_rtp = call.our_rtp, bob_rtp = call.bob_rtp;
  const std::string& capture_file = call.capture->file();
  if (c.sender_reports) {
    const std::vector<SenderReport> reports = sender_reports(capture_file);
    const std::vector<SenderReport> our_reports = reports_from(reports, our_rtp);
    const std::vector<SenderReport> their_reports = reports_from(reports, bob_rtp);
    EXPECT_FALSE(their_reports.empty()) << "baresip's sender reports";
    ASSERT_FALSE(our_reports.empty()) << "our sender reports";
    const SenderReport& last = our_reports.back();
    EXPECT_EQ(last.sender_ssrc, ours.ssrc);
    ASSERT_EQ(last.reported_ssrcs.size(), 1u);
    EXPECT_EQ(last.reported_ssrcs[0], theirs.ssrc);
    EXPECT_EQ(last.fractions_lost.at(0), 0u);
    EXPECT_EQ(last.cumulative_lost.at(0), 0);
    // Within one report interval of what our statistics say: at most the
    // 5 s minimum randomised up by half and compensated, 5 * 1.5 / (e - 3/2)
    // = 6.16 s, 308 packets at 50 a second.
    const uint64_t sent = std::stoull(result["sent"]);
    EXPECT_LE(last.packet_count, sent);
    EXPECT_LE(sent - last.packet_count, 308u);
    std::printf("sender reports: ours %zu (last count %llu of %llu sent), baresip's %zu\n", our_reports.size(),
                static_cast<unsigned long long>(last.packet_count), static_cast<unsigned long long>(sent),
                their_reports.size());
  }
  if (std::string(c.encryption) == "none") return;
  // Our stream is SRTP: keyed from our own a=crypto line, libsrtp2 reads
  // every packet; the captured payloads are not the plain µ-law of our tone.
  const SdpMediaSeen* our_description = nullptr;
  const std::vector<SdpMediaSeen> media = sdp_media(capture_file);
  for (const SdpMediaSeen& seen : media) {
    if (seen.sip_source_port == our_sip) our_description = &seen;
  }
  ASSERT_NE(our_description, nullptr);
  const SdpMediaSeen::Crypto* key = nullptr;
  for (const SdpMediaSeen::Crypto& line : our_description->crypto) {
    if (line.suite == c.encryption) key = &line;
  }
  ASSERT_NE(key, nullptr) << our_description->media;
  const SrtpReading reading = read_srtp(udp_payloads(capture_file, port_of(ours.source), port_of(ours.destination)), key->suite,
                                        key->master);
  EXPECT_EQ(reading.packets, ours.packets);
  EXPECT_EQ(reading.decrypted, reading.packets);
  if (std::string(c.codec) == "pcmu") {
    EXPECT_LT(tone_share(reading.as_sent, kOurTone, 8000), 0.1) << "the captured payloads are not the plain tone";
    expect_tone(tone_heard(reading.as_decrypted, 8000, kOurTone, kBaresipTone), 8000, "our SRTP read by libsrtp2");
  }
  std::printf("libsrtp2 read %zu of %zu captured packets\n", reading.decrypted, reading.packets);
}

INSTANTIATE_TEST_SUITE_P(Table, BaresipCall, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<CallCase>& info) { return std::string(info.param.name); });

// baresip's best-effort SDES offer (RTP/AVP with a=crypto) to a phone that
// requires SRTP: refused with 488, and our end reports the refusal.
TEST(BaresipCall, BestEffortSdesOfferIsRefusedWhereSrtpIsRequired) {
  TAVRIN_REQUIRE_BARESIP();
  BaresipSettings settings;
  settings.account_parameters = "audio_codecs=pcmu;mediaenc=srtp";
  BaresipPeer bob(settings);
  ASSERT_TRUE(bob.ready()) << bob.error();
  CallProgram us(TAVRIN_CALL_PROGRAM, {"--answer", "--calls", "1", "--srtp", "sdes", "--tone", "400"});
  const std::optional<std::string> address = us.listening();
  ASSERT_TRUE(address) << us.output();
  const BaresipReply dialled = bob.command("dial", "sip:alice@" + *address, 1500);
  EXPECT_TRUE(dialled.ok) << dialled.text;
  EXPECT_NE(dialled.text.find("488"), std::string::npos) << dialled.text;
  ASSERT_TRUE(us.wait(5000)) << us.output();
  const std::vector<CallResult> results = us.results();
  ASSERT_EQ(results.size(), 1u) << us.output();
  CallResult result = results[0];
  EXPECT_EQ(result["encryption"], "none") << us.output();
  EXPECT_EQ(result["sent"], "0");
  EXPECT_NE(result["error"], "none");
  EXPECT_EQ(result["error"].find(' '), std::string::npos) << "one key=value field: " << us.output();
  EXPECT_EQ(result["error"], "answer_refused_by_security_policy") << us.output();
  EXPECT_TRUE(us.shows("status=488")) << us.output();
}

}  // namespace
}  // namespace tavrin::test
