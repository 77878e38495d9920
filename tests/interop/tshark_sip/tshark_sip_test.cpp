// tshark decodes what the serialiser writes: requests and responses built
// from the builders and drafts (and one compacted message) are written into
// a pcap by hand, as UDP datagrams to and from port 5060, and tshark must
// read every one as SIP without a malformed-packet, error or warning note and
// give back the same Call-ID, CSeq and From tag. Two broken messages after
// them show that the check for notes fires.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/peer_programs.hpp"
#include "support/peers.hpp"
#include "support/pcap_file.hpp"
#include "support/run_directory.hpp"
#include "core/sip/builders.hpp"
#include "core/sip/name_addr.hpp"
#include "core/sip/sequence_values.hpp"
#include "core/sip/serialiser.hpp"

namespace tavrin::sip {
namespace {


// SIP that tshark 4.0 flags: a header line without a colon (an error note)
// and a Content-Length that is no number (a warning).
constexpr std::array<std::string_view, 2> kBrokenControls = {
    "INVITE sip:bob@example.com SIP/2.0\r\nVia SIP/2.0/UDP h\r\nCSeq: 1 INVITE\r\n\r\n",
    "INVITE sip:bob@example.com SIP/2.0\r\nCSeq: 1 INVITE\r\nContent-Length: -3\r\n\r\n",
};

// What the command wrote, empty when it failed.
std::string run(const std::string& command) { return test::command_output(command).value_or(""); }

SharedBytes shared(std::string_view text) { return std::make_shared<const std::string>(text); }

// The messages: an INVITE with SDP, its 180 and 200, a REGISTER, a BYE in
// the dialog, a stateless 400 and the INVITE compacted.
std::vector<RawMessage> messages() {
  std::vector<RawMessage> out;
  auto invite_record = OutgoingRequest(Method::Invite, *SipUri::parse("sip:bob@192.0.2.2"), 0,
                                       *util::SocketAddress::parse("192.0.2.2:5060"))
                           .with_to("\"Bob\" <sip:bob@example.com>")
                           .with_from("\"Alice\" <sip:alice@example.com>")
                           .with_contact("<sip:alice@192.0.2.1:5060>")
                           .header(HeaderKind::Supported, "100rel, timer")
                           .header(HeaderKind::Allow, "INVITE, ACK, BYE, CANCEL, OPTIONS")
                           .header(HeaderKind::UserAgent, "tavrin")
                           .with_body("application/sdp", shared("v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\n"
                                                                "c=IN IP4 192.0.2.1\r\nt=0 0\r\n"
                                                                "m=audio 4000 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\n"));
  RequestDraft invite;
  invite.method = Method::Invite;
  invite.request_uri = invite_record.request_uri.text();
  invite.message.push_text(HeaderKind::Via, "SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKinvite1;rport");
  invite.message.push(HeaderKind::From, HeaderValue::of_tagged(*invite_record.from, "alicetag"));
  invite.message.push_text(HeaderKind::To, *invite_record.to);
  invite.message.push_text(HeaderKind::CallId, "call-one@192.0.2.1");
  invite.message.push(HeaderKind::CSeq, HeaderValue::of_cseq(101, Method::Invite));
  EXPECT_TRUE(append_request_fields(invite_record, invite.message));
  auto invite_message = write_request(std::move(invite));
  EXPECT_TRUE(invite_message);
  out.push_back(*invite_message);

  ResponseBuilder ringing;
  ringing.status = 180;
  out.push_back(*write_builder_response(ringing, *invite_message, "bobtag"));
  ResponseBuilder ok;
  ok.status = 200;
  ok = std::move(ok).with_contact("<sip:bob@192.0.2.2:5060>").with_body("application/sdp", shared("v=0\r\n"));
  out.push_back(*write_builder_response(ok, *invite_message, "bobtag"));

  auto register_record = OutgoingRequest(Method::Register, *SipUri::parse("sip:example.com"), 0,
                                         *util::SocketAddress::parse("192.0.2.2:5060"))
                             .with_to("<sip:alice@example.com>")
                             .with_from("<sip:alice@example.com>")
                             .with_contact("<sip:alice@192.0.2.1:5060>;expires=3600")
                             .header(HeaderKind::Expires, "3600");
  RequestDraft registration;
  registration.method = Method::Register;
  registration.request_uri = register_record.request_uri.text();
  registration.message.push_text(HeaderKind::Via, "SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKreg1");
  registration.message.push(HeaderKind::From, HeaderValue::of_tagged(*register_record.from, "regtag"));
  registration.message.push_text(HeaderKind::To, *register_record.to);
  registration.message.push_text(HeaderKind::CallId, "register-one");
  registration.message.push(HeaderKind::CSeq, HeaderValue::of_cseq(1, Method::Register));
  EXPECT_TRUE(append_request_fields(register_record, registration.message));
  out.push_back(*write_request(std::move(registration)));

  DialogRequest bye_record(Method::Bye);
  std::string to_value = write_addr_with_tag("sip:bob@example.com", "bobtag");
  RequestDraft bye;
  bye.method = Method::Bye;
  bye.request_uri = "sip:bob@192.0.2.2:5060";
  bye.message.push_text(HeaderKind::Via, "SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKbye1");
  bye.message.push(HeaderKind::From, HeaderValue::of_tagged("<sip:alice@example.com>", "alicetag"));
  bye.message.push_text(HeaderKind::To, to_value);
  bye.message.push_text(HeaderKind::CallId, "call-one@192.0.2.1");
  bye.message.push(HeaderKind::CSeq, HeaderValue::of_cseq(102, Method::Bye));
  EXPECT_TRUE(append_request_fields(bye_record, bye.message));
  out.push_back(*write_request(std::move(bye)));

  out.push_back(*write_response(response_from_request(*invite_message, 400)));
  out.push_back(*invite_message->replace_headers({}));
  return out;
}

TEST(TsharkSip, DecodesWhatWeWrite) {
  TAVRIN_REQUIRE_PROGRAM("tshark", "tshark");
  test::RunDirectory directory("tavrin-tshark");
  ASSERT_TRUE(directory.made());
  std::vector<RawMessage> written = messages();
  auto pcap = directory.path() / "sip.pcap";
  {
    rtp::test::PcapFile file(pcap.string());
    for (const RawMessage& message : written) {
      std::string_view bytes = message.bytes();
      file.add_udp({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, 5060, 5060);
    }
    // Controls after them: broken SIP that tshark does flag, so the check for
    // notes below is shown to fire.
    for (std::string_view broken : kBrokenControls) {
      file.add_udp({reinterpret_cast<const uint8_t*>(broken.data()), broken.size()}, 5060, 5060);
    }
    ASSERT_TRUE(file.ok());
  }
  std::string prefix = "HOME=" + directory.path().string() + " tshark -n -r " + pcap.string();
  std::string fields = run(prefix +
                           " -T fields -E separator=/t -e frame.number -e sip.Call-ID -e sip.CSeq -e sip.from.tag"
                           " -e sip.Status-Code -e sip.Method 2>/dev/null");
  std::vector<std::string> rows = test::lines_of(fields);
  ASSERT_EQ(rows.size(), written.size() + kBrokenControls.size()) << fields;
  for (size_t i = 0; i < written.size(); ++i) {
    const RawMessage& message = written[i];
    std::string expected = std::to_string(i + 1) + "\t" + std::string(*message.call_id()) + "\t";
    auto cseq = message.cseq();
    expected += std::to_string(cseq->number) + " " + std::string(cseq->method.text()) + "\t";
    expected += std::string(message.from_header()->tag()->view()) + "\t";
    if (message.is_response()) {
      expected += std::to_string(message.status()->value) + "\t";
    } else {
      expected += "\t" + std::string(message.method_text());
    }
    EXPECT_EQ(rows[i], expected) << message.bytes();
  }
  // Only the controls draw a malformed-packet, error or warning note.
  std::string notes = run(prefix + " -Y '_ws.malformed || _ws.expert.severity >= \"warning\"'" +
                          " -T fields -e frame.number 2>/dev/null");
  std::string controls;
  for (size_t i = 0; i < kBrokenControls.size(); ++i) controls += std::to_string(written.size() + i + 1) + "\n";
  EXPECT_EQ(notes, controls) << "tshark found fault with the frames listed (the last " << kBrokenControls.size()
                             << " are the broken controls)";
}

}  // namespace
}  // namespace tavrin::sip
