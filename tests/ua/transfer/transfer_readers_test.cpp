// The wire texts of transfers and INFO digits read and written without an
// agent: Refer-To with its embedded Replaces, Referred-By and Refer-Sub of a
// REFER; the Refer-To of an attended transfer; sipfrag status lines; the two
// INFO digit bodies written byte for byte and read back, malformed ones included.
#include <gtest/gtest.h>

#include "core/sip/media_type.hpp"
#include "support/sip_text.hpp"
#include "ua/info_dtmf.hpp"
#include "ua/transfer.hpp"

namespace tavrin::ua {
namespace {

sip::RawMessage refer_with(const std::string& fields) {
  return test::parse_message(
      "REFER sip:bob@192.0.2.2 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bKr1\r\nMax-Forwards: 70\r\n"
      "From: <sip:alice@example.com>;tag=a\r\nTo: <sip:bob@example.com>;tag=b\r\nCall-ID: r1\r\n"
      "CSeq: 7 REFER\r\n" + fields + "Content-Length: 0\r\n\r\n");
}

TEST(TransferReaders, ReferTo) {
  const struct {
    const char* name;
    std::string fields;
    std::optional<std::string> uri;  // none: the REFER does not read
    std::optional<std::string> replaces;
    std::optional<std::string> referred_by;
    bool no_subscription;
  } cases[] = {
      {"Replaces decoded, URI without its headers",
       "Refer-To: <sip:192.0.2.7?Replaces=abc%3Bto-tag%3D1%3Bfrom-tag%3D2>\r\n", "sip:192.0.2.7",
       "abc;to-tag=1;from-tag=2", std::nullopt, false},
      {"a bare URI, Replaces named in capitals among other headers",
       "Refer-To: sip:carol@example.com?Subject=x&REPLACES=k%40h%3bto-tag%3d9\r\n", "sip:carol@example.com",
       "k@h;to-tag=9", std::nullopt, false},
      {"a lone percent sign stays", "Refer-To: <sip:c@example.com?Replaces=50%25%2>\r\n", "sip:c@example.com",
       "50%%2", std::nullopt, false},
      {"a display name and parameters outside the brackets",
       "Refer-To: \"Carol\" <sip:carol@example.com;transport=tcp>;method=INVITE\r\n",
       "sip:carol@example.com;transport=tcp", std::nullopt, std::nullopt, false},
      {"Referred-By read, Refer-Sub false in capitals",
       "Refer-To: <sip:carol@example.com>\r\nReferred-By: <sip:alice@example.com>\r\nRefer-Sub: FALSE;x=1\r\n",
       "sip:carol@example.com", std::nullopt, "<sip:alice@example.com>", true},
      {"two Referred-By values count as none, Refer-Sub true",
       "Refer-To: <sip:carol@example.com>\r\nReferred-By: <sip:a@x>, <sip:b@x>\r\nRefer-Sub: true\r\n",
       "sip:carol@example.com", std::nullopt, std::nullopt, false},
      {"two Refer-To values", "Refer-To: <sip:a@example.com>, <sip:b@example.com>\r\n", std::nullopt,
       std::nullopt, std::nullopt, false},
      {"two Refer-To fields", "Refer-To: <sip:a@example.com>\r\nRefer-To: <sip:b@example.com>\r\n", std::nullopt,
       std::nullopt, std::nullopt, false},
      {"no Refer-To", "", std::nullopt, std::nullopt, std::nullopt, false},
      {"Replaces decoding to a line feed", "Refer-To: <sip:c@example.com?Replaces=a%0Ab>\r\n", std::nullopt,
       std::nullopt, std::nullopt, false},
      {"Replaces decoding to DEL", "Refer-To: <sip:c@example.com?Replaces=a%7Fb>\r\n", std::nullopt, std::nullopt,
       std::nullopt, false},
      {"not a URI", "Refer-To: <not a uri>\r\n", std::nullopt, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ReferTo> read = parse_refer_to(refer_with(c.fields));
    ASSERT_EQ(read.has_value(), c.uri.has_value());
    if (!read) continue;
    EXPECT_EQ(read->uri.text(), *c.uri);
    EXPECT_EQ(read->replaces, c.replaces);
    EXPECT_EQ(read->referred_by, c.referred_by);
    EXPECT_EQ(read->no_subscription, c.no_subscription);
  }
}

TEST(TransferReaders, AttendedReferToEncodesTheDialogAndReadsBack) {
  auto target = sip::SipUri::parse("sip:bob@192.0.2.2:5060;transport=udp;method=INVITE?Subject=x");
  ASSERT_TRUE(target);
  std::string value = replacing_refer_to(*target, "abc", "7743", "6472");
  EXPECT_EQ(value, "<sip:bob@192.0.2.2:5060;transport=udp?Replaces=abc%3Bto-tag%3D7743%3Bfrom-tag%3D6472>");
  EXPECT_EQ(replacing_refer_to(*sip::SipUri::parse("sip:192.0.2.2"), "x@host", "1", "2"),
            "<sip:192.0.2.2?Replaces=x%40host%3Bto-tag%3D1%3Bfrom-tag%3D2>");
  EXPECT_EQ(percent_encode_unreserved("aZ09-._~ /%\xff"), "aZ09-._~%20%2F%25%FF");

  std::optional<ReferTo> back = parse_refer_to(refer_with("Refer-To: " + value + "\r\n"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->replaces, "abc;to-tag=7743;from-tag=6472");
  EXPECT_EQ(back->uri.text(), "sip:bob@192.0.2.2:5060;transport=udp");
}

TEST(TransferReaders, SipfragStatusLines) {
  EXPECT_EQ(sipfrag_status_line(100), "SIP/2.0 100 Trying\r\n");
  EXPECT_EQ(sipfrag_status_line(183), "SIP/2.0 183 Session Progress\r\n");
  EXPECT_EQ(sipfrag_status_line(408), "SIP/2.0 408 Request Timeout\r\n");
  EXPECT_EQ(sipfrag_status_line(299), "SIP/2.0 299 Unknown\r\n");

  const struct {
    const char* body;
    std::optional<uint16_t> status;
  } cases[] = {
      {"SIP/2.0 180 Ringing\r\n", 180},
      {"SIP/2.0 200 OK", 200},
      {"SIP/2.0 +486 Busy Here\r\nVia: x\r\n", 486},
      {"SIP/3 699 x", 699},
      {"SIP/2.0 99 Too Small\r\n", std::nullopt},
      {"SIP/2.0 700 Too Large\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\n", std::nullopt},
      {"SIP/ 200 OK\r\n", 200},
      {"SIP 200 OK\r\n", std::nullopt},
      {"SIP/2.0  200 OK\r\n", std::nullopt},
      {"SIP/2.0 2x0 OK\r\n", std::nullopt},
      {"SIP/2.0 99999999999999999999999 OK\r\n", std::nullopt},
      {"\r\nSIP/2.0 200 OK\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(read_sipfrag_status(c.body), c.status);
  }
}

TEST(InfoDigits, KeysAndBodiesWritten) {
  EXPECT_EQ(dtmf_key(U'5'), '5');
  EXPECT_EQ(dtmf_key(U'a'), 'A');
  EXPECT_EQ(dtmf_key(U'd'), 'D');
  EXPECT_EQ(dtmf_key(U'#'), '#');
  EXPECT_EQ(dtmf_key(U'e'), std::nullopt);
  EXPECT_EQ(dtmf_key(U'\0'), std::nullopt);
  EXPECT_EQ(dtmf_key(U'\u0131'), std::nullopt) << "a character above 255";

  DtmfInfoBody relay = dtmf_info_body(QueuedDigit{160, '5', DtmfBodyForm::Relay});
  EXPECT_EQ(relay.content_type, "application/dtmf-relay");
  EXPECT_EQ(relay.body, "Signal=5\r\nDuration=160\r\n");
  EXPECT_EQ(relay.body.size(), 24u);
  DtmfInfoBody plain = dtmf_info_body(QueuedDigit{100, '#', DtmfBodyForm::Plain});
  EXPECT_EQ(plain.content_type, "application/dtmf");
  EXPECT_EQ(plain.body, "#");

  EXPECT_TRUE(is_dtmf_info_type(*sip::MediaType::parse("Application/DTMF-Relay")));
  EXPECT_TRUE(is_dtmf_info_type(*sip::MediaType::parse("application/dtmf;x=1")));
  EXPECT_FALSE(is_dtmf_info_type(*sip::MediaType::parse("application/dtmf-info")));
  EXPECT_FALSE(is_dtmf_info_type(*sip::MediaType::parse("text/dtmf")));
}

TEST(InfoDigits, BodiesRead) {
  const std::string kRelay = "application/dtmf-relay";
  const struct {
    const char* name;
    std::optional<std::string> type;
    std::string body;
    std::optional<char> key;
    std::optional<uint32_t> duration;
    bool unreadable;
  } cases[] = {
      {"relay in lower case with blanks", kRelay, " signal = 5 \r\n duration = 160 \r\n", '5', 160, false},
      {"relay written by dtmf_info_body", kRelay, "Signal=#\r\nDuration=100\r\n", '#', 100, false},
      {"a folds to A, no Duration, last line without LF", kRelay, "Signal=a", 'A', std::nullopt, false},
      {"Duration 0 is given", kRelay, "Signal=1\nDuration=0\n", '1', 0, false},
      {"other names and lines without = ignored", kRelay, "x\r\nFoo=bar\r\nSignal=9\r\n\r\n", '9', std::nullopt,
       false},
      {"two Signal lines", kRelay, "Signal=1\r\nSignal=2\r\n", std::nullopt, std::nullopt, true},
      {"Signal of 16", kRelay, "Signal=16\r\n", std::nullopt, std::nullopt, true},
      {"Signal that is no key", kRelay, "Signal=e\r\n", std::nullopt, std::nullopt, true},
      {"no Signal", kRelay, "Duration=100\r\n", std::nullopt, std::nullopt, true},
      {"Duration 10001", kRelay, "Signal=1\r\nDuration=10001\r\n", std::nullopt, std::nullopt, true},
      {"Duration not a number", kRelay, "Signal=1\r\nDuration=1e3\r\n", std::nullopt, std::nullopt, true},
      {"two Durations", kRelay, "Signal=1\r\nDuration=1\r\nDuration=1\r\n", std::nullopt, std::nullopt, true},
      {"257 bytes", kRelay, "Signal=1\r\n" + std::string(247, ' '), std::nullopt, std::nullopt, true},
      {"256 bytes", kRelay, "Signal=1\r\n" + std::string(246, ' '), '1', std::nullopt, false},
      {"plain 7 in blanks", "application/dtmf", " 7 \r\n", '7', std::nullopt, false},
      {"plain b", "Application/DTMF", "b", 'B', std::nullopt, false},
      {"plain two characters", "application/dtmf", "12", std::nullopt, std::nullopt, true},
      {"plain empty", "application/dtmf", "", std::nullopt, std::nullopt, true},
      {"no DTMF type", "application/json", "{}", std::nullopt, std::nullopt, false},
      {"no Content-Type", std::nullopt, "Signal=1", std::nullopt, std::nullopt, false},
      {"a Content-Type that is no media type", "dtmf", "1", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> type;
    if (c.type) type = *c.type;
    DtmfInfoRead read = read_dtmf_info(type, c.body);
    ASSERT_EQ(read.digit.has_value(), c.key.has_value());
    EXPECT_EQ(read.unreadable, c.unreadable);
    if (!read.digit) continue;
    EXPECT_EQ(read.digit->key, *c.key);
    EXPECT_EQ(read.digit->duration_ms, c.duration);
  }
}

}  // namespace
}  // namespace tavrin::ua
