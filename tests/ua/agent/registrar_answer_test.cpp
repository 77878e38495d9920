// The readers of a registrar's answer: refresh times, Retry-After, GRUU
// parameters, instance URN equality, privacy and the Contact of other
// requests, and the info a binding taught as its registration shares it.
#include <gtest/gtest.h>

#include "agent_fixture.hpp"
#include "ua/registrar_answer.hpp"

namespace tavrin::ua {
namespace {

using namespace tavrin::ua::test;
using util::Duration;

// The fields are full lines with their CRLF, or empty. The joined text is a temporary, so the
// message is parsed in the form that owns its text.
sip::RawMessage response_with(std::string_view fields) {
  return *sip::RawMessage::parse_owned("SIP/2.0 200 OK\r\n" + std::string(fields) + "Content-Length: 0\r\n\r\n");
}

TEST(RegistrarAnswer, RefreshTimes) {
  // Without a lead, 3600 and 600 give 85 percent, 3060 and 510, while 60 and 40 give half, 30 and
  // 20. A grant of 1 gives 1 although its half rounds down to 0. A lead counts when it asks for an
  // earlier refresh: 600 less 100 is 500, before 510, but 3600 less 31 is 3569, so 3060 stands.
  const struct {
    uint64_t granted;
    std::optional<uint64_t> lead;
    uint64_t refresh;
  } cases[] = {
      {3600, std::nullopt, 3060}, {600, std::nullopt, 510}, {60, std::nullopt, 30}, {40, std::nullopt, 20},
      {1, std::nullopt, 1},       {0, std::nullopt, 0},     {3600, 30, 3060},       {3600, 31, 3060},
      {600, 300, 300},            {600, 100, 500},          {UINT64_MAX, std::nullopt, UINT64_MAX / 2},  // G * 85 saturates, so G / 2 wins
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.granted);
    std::optional<Duration> lead;
    if (c.lead) lead = Duration::from_secs(*c.lead);
    EXPECT_EQ(refresh_in_seconds(c.granted, lead), c.refresh);
  }
}

TEST(RegistrarAnswer, RetryAfterIsItsLeadingDigits) {
  // The largest value read is 4294967295, the top of 32 bits; one more gives no value instead of
  // being cut down to the limit. Of two fields the first counts, and text without leading digits
  // gives none.
  const struct {
    const char* fields;
    std::optional<uint64_t> seconds;
  } cases[] = {
      {"Retry-After: 120 (in a meeting)\r\n", 120},
      {"Retry-After: 18000;duration=3600\r\n", 18000},
      {"Retry-After: soon\r\n", std::nullopt},
      {"Retry-After: 4294967295\r\n", 4294967295},
      {"Retry-After: 4294967296\r\n", std::nullopt},
      {"Retry-After: 7\r\nRetry-After: 9\r\n", 7},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    auto read = retry_after_seconds(response_with(c.fields));
    // This has to stop the test on a mismatch, since the value is dereferenced below whenever one
    // is expected.
    ASSERT_EQ(read.has_value(), c.seconds.has_value());
    if (c.seconds) {
      EXPECT_EQ(*read, Duration::from_secs(*c.seconds));
    }
  }
}

TEST(RegistrarAnswer, GruuParameters) {
  using K = GruuParam::Kind;
  // Makes the last case differ from an accepted one by the length of its user part alone.
  const std::string long_user(520, 'a');
  // Absent means the parameter is not there at all. Refused means it is there but cannot be used:
  // repeated, unquoted, without a value, without gr, with URI headers or angle brackets, of
  // another scheme, or too long. The gr parameter may stand with or without a value, and the
  // parameter name matches in any case.
  const struct {
    std::string params;
    K kind;
  } cases[] = {
      {";pub-gruu=\"sip:a@example.com;gr=urn:uuid:1\"", K::Found},
      {";PUB-GRUU=\"sip:a@example.com;gr\"", K::Found},
      {";expires=60", K::Absent},
      {";pub-gruu=\"sip:a@example.com;gr\";pub-gruu=\"sip:b@example.com;gr\"", K::Refused},
      {";pub-gruu=sip:a@example.com", K::Refused},
      {";pub-gruu", K::Refused},
      {";pub-gruu=\"sip:a@example.com\"", K::Refused},
      {";pub-gruu=\"sip:a@example.com;gr?Subject=x\"", K::Refused},
      {";pub-gruu=\"sip:a@example.com;gr<x>\"", K::Refused},
      {";pub-gruu=\"tel:+1555;gr\"", K::Refused},
      {";pub-gruu=\"sip:" + long_user + "@example.com;gr\"", K::Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    GruuParam read = read_gruu_param(c.params, "pub-gruu");
    EXPECT_EQ(read.kind, c.kind);
    EXPECT_EQ(read.uri.has_value(), c.kind == K::Found);
  }
}

TEST(RegistrarAnswer, InstanceUrnEquality) {
  // Enclosing angle brackets don't count. The urn prefix and the namespace after it compare in any
  // case, but what follows does so for uuid only: the gsma value differs when ABC becomes abc.
  // Text that is no URN has to match exactly.
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"<urn:uuid:F81D4FAE-7DEC>", "urn:uuid:f81d4fae-7dec", true},
      {"URN:UUID:abc", "urn:uuid:ABC", true},
      {"urn:gsma:imei:ABC", "urn:GSMA:imei:ABC", true},
      {"urn:gsma:imei:ABC", "urn:gsma:imei:abc", false},
      {"opaque", "OPAQUE", false},
      {"<x>", "x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(same_instance_urn(c.a, c.b), c.same);
  }
}

TEST(RegistrarAnswer, PrivacyNeverShowsThePublicGruu) {
  Account account = account_to();
  RegistrarInfo both;
  both.public_gruu = uri("sip:alice@example.com;gr=urn:uuid:1");
  both.temporary_gruu = uri("sip:tgruu.1@example.com;gr");
  RegistrarInfo public_only;
  public_only.public_gruu = both.public_gruu;
  EXPECT_EQ(contact_with_gruu(account, &both, false), "<sip:alice@example.com;gr=urn:uuid:1>");
  EXPECT_EQ(contact_with_gruu(account, &both, true), "<sip:tgruu.1@example.com;gr>");
  // With privacy asked and no temporary GRUU to give, the contact falls back to the plain local
  // address, although a public GRUU is known.
  EXPECT_EQ(contact_with_gruu(account, &public_only, true), "<sip:alice@192.0.2.10:5060>");
  EXPECT_EQ(contact_with_gruu(account, nullptr, false), "<sip:alice@192.0.2.10:5060>");

  // Empty pieces between semicolons are ignored and none asks for nothing, so " none ; ; header"
  // asks because of header alone. Field names and the word none match in any case.
  const struct {
    std::vector<std::pair<std::string, std::string>> headers;
    bool asks;
  } cases[] = {
      {{{"Privacy", "id"}}, true},
      {{{"privacy", " none ; ; header"}}, true},
      {{{"Privacy", "None"}}, false},
      {{{"Privacy", " ; "}}, false},
      {{{"Subject", "id"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(headers_ask_privacy(c.headers), c.asks) << c.headers[0].second;
}

// Each part of the info alone, and none: what is shared holds what was
// taught, and only an info that teaches nothing is one record for all.
TEST(RegistrarAnswer, SharedInfoKeepsWhatWasTaught) {
  const sip::SipUri gruu = *sip::SipUri::parse("sip:alice@example.com;gr=urn:uuid:f81d");
  const struct {
    const char* name;
    RegistrarInfo info;
    bool one_for_all;
  } cases[] = {
      {"nothing", RegistrarInfo{}, true},
      {"a route", RegistrarInfo{{"<sip:edge1.example.com;lr>"}, {}, std::nullopt, std::nullopt}, false},
      {"an associated URI", RegistrarInfo{{}, {gruu}, std::nullopt, std::nullopt}, false},
      {"a public GRUU", RegistrarInfo{{}, {}, gruu, std::nullopt}, false},
      {"a temporary GRUU", RegistrarInfo{{}, {}, std::nullopt, gruu}, false},
  };
  // An absent URI reads as "-", which no SIP URI has as its text, so a GRUU lost or added in
  // sharing shows up as a difference.
  auto text = [](const std::optional<sip::SipUri>& uri) { return uri ? std::string(uri->text()) : std::string("-"); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<const RegistrarInfo> first = share_registrar_info(c.info);
    std::shared_ptr<const RegistrarInfo> second = share_registrar_info(c.info);
    ASSERT_TRUE(first && second);
    // This compares the pointers, not the contents. Two calls with the same taught info give two
    // records, so equal contents are not merged; two calls with the empty info give the same one.
    EXPECT_EQ(first == second, c.one_for_all);
    EXPECT_EQ(first->service_route, c.info.service_route);
    // The sizes must agree before the loop, which indexes the shared list by the length of the
    // original.
    ASSERT_EQ(first->associated.size(), c.info.associated.size());
    for (size_t i = 0; i < c.info.associated.size(); ++i) {
      EXPECT_EQ(first->associated[i].text(), c.info.associated[i].text());
    }
    EXPECT_EQ(text(first->public_gruu), text(c.info.public_gruu));
    EXPECT_EQ(text(first->temporary_gruu), text(c.info.temporary_gruu));
  }
}

}  // namespace
}  // namespace tavrin::ua
