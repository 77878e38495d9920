// Whole messages from the fuzz seed corpus read the way a received message is
// read: a REGISTER, an INVITE with SDP, a 200 OK and a torture message with
// folding, compact forms, odd spacing and an IPv6 Via.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/sip/raw_message.hpp"
#include "core/sip/uri.hpp"
#include "core/sip/via.hpp"

namespace tavrin::sip {
namespace {

std::string corpus_file(const char* name) {
  std::ifstream in(std::string(TAVRIN_SOURCE_DIR) + "/fuzz/corpus/fuzz_sip_message/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<Via> vias_of(const RawMessage& message) {
  std::vector<Via> vias;
  HeaderElements elements(message, HeaderKind::Via);
  while (auto element = elements.next()) {
    auto via = parse_via(*element);
    EXPECT_TRUE(via) << *element << ": " << via.error().text();
    if (via) vias.push_back(*via);
  }
  return vias;
}

TEST(CorpusMessages, RealWorldMessagesParseUnderBothRules) {
  std::vector<HeaderField> fields;
  for (const char* name : {"register.sip", "invite_sdp.sip", "ok_200.sip", "torture_wide_range.sip"}) {
    SCOPED_TRACE(name);
    auto bytes = std::make_shared<const std::string>(corpus_file(name));
    auto lenient = RawMessage::parse(bytes, ParseLimits::defaults(), LineEndings::Lenient, fields);
    ASSERT_TRUE(lenient) << lenient.error().text();
    auto strict = RawMessage::parse(bytes, ParseLimits::defaults(), LineEndings::Strict, fields);
    ASSERT_TRUE(strict) << strict.error().text();
    EXPECT_EQ(lenient->headers().size(), strict->headers().size());
    EXPECT_FALSE(vias_of(*lenient).empty());
  }
}

TEST(CorpusMessages, InviteWithSdpBody) {
  std::vector<HeaderField> fields;
  auto message = RawMessage::parse_default(corpus_file("invite_sdp.sip"), fields);
  ASSERT_TRUE(message);
  EXPECT_TRUE(message->body().starts_with("v=0\r\n"));
  EXPECT_TRUE(message->body().ends_with("a=sendrecv\r\n"));
  EXPECT_EQ(first_header_value(*message, HeaderKind::ContentType), "application/sdp");
  auto from = split_params(*first_header_value(*message, HeaderKind::From));
  EXPECT_EQ(from.value, "\"Alice, A.\" <sip:alice@atlanta.example.com>");
  EXPECT_EQ(find_param(from.params, "tag")->view(), "9fxced76sl");
  std::vector<std::string_view> supported;
  HeaderElements elements(*message, HeaderKind::Supported);
  while (auto element = elements.next()) supported.push_back(*element);
  EXPECT_EQ(supported, (std::vector<std::string_view>{"replaces", "timer", "100rel"}));
}

TEST(CorpusMessages, ResponseWithThreeVias) {
  std::vector<HeaderField> fields;
  auto message = RawMessage::parse_default(corpus_file("ok_200.sip"), fields);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->status()->value, 200);
  EXPECT_EQ(message->reason(), "OK");
  auto vias = vias_of(*message);
  ASSERT_EQ(vias.size(), 3u);
  EXPECT_EQ(vias[0].host.text(), "server10.biloxi.example.com");
  EXPECT_EQ(vias[2].branch()->view(), "z9hG4bKnashds8");
  EXPECT_EQ(find_param(vias[2].params(), "received")->view(), "192.0.2.1");
  std::vector<std::string_view> routes;
  HeaderElements elements(*message, HeaderKind::RecordRoute);
  while (auto element = elements.next()) routes.push_back(*element);
  EXPECT_EQ(routes.size(), 2u);
}

TEST(CorpusMessages, TortureMessage) {
  std::vector<HeaderField> fields;
  auto message = RawMessage::parse_default(corpus_file("torture_wide_range.sip"), fields);
  ASSERT_TRUE(message) << message.error().text();
  auto uri = SipUri::parse(message->request_uri_text());
  ASSERT_TRUE(uri);
  EXPECT_TRUE(uri->has_param("unknownparam"));
  EXPECT_EQ(message->body().size(), 150u);

  auto to = message->header_by_name("To");
  ASSERT_TRUE(to);
  EXPECT_EQ(find_param(split_params(*to).params, "tag")->view(), "1918181833n");
  auto from = message->header_by_name("f");
  ASSERT_TRUE(from);
  EXPECT_EQ(find_param(split_params(*from).params, "TAG")->view(), "98asjd8");
  EXPECT_EQ(unfold(*message->header_by_name("CSeq")).view(), "0009 INVITE");
  EXPECT_EQ(message->header_by_name("Subject"), "");
  EXPECT_EQ(message->header_by_name("Max-Forwards"), "0068");
  EXPECT_EQ(message->header_by_name("newfangledheader"),
            "newfangled value\r\n continued newfangled value");

  auto vias = vias_of(*message);
  ASSERT_EQ(vias.size(), 3u);
  EXPECT_EQ(vias[0].transport, "UDP");
  EXPECT_EQ(vias[0].host.text(), "192.0.2.2");
  EXPECT_EQ(vias[1].transport, "TCP");
  EXPECT_EQ(vias[1].host.text(), "spindle.example.com");
  EXPECT_EQ(vias[1].branch()->view(), "z9hG4bK9ikj8");
  EXPECT_EQ(vias[2].host.text(), "[2001:db8::9:1]");
  EXPECT_EQ(vias[2].port, 5060);
  EXPECT_EQ(vias[2].rport()->kind, Rport::Requested);

  std::vector<std::string_view> odd;
  HeaderElements elements(*message, HeaderKind::other("UnknownHeaderWithUnusualValue"));
  while (auto element = elements.next()) odd.push_back(*element);
  EXPECT_EQ(odd, (std::vector<std::string_view>{";;", "", ";;", ";"}));
}

}  // namespace
}  // namespace tavrin::sip
