// The caller identity views over hostile header values: every message of
// the caller presentation fuzz corpus gives its P-Asserted-Identity,
// Remote-Party-ID, Diversion, History-Info, Alert-Info and Identity lines to
// an INVITE from a trusted peer, handed to a stack that verifies callers
// (an Identity that reads waits for its certificate, which the test says it
// could not fetch). For each call shown, every kind's count agrees with the
// texts read index by index, the list kinds that read one record agree with
// each other, and each text is UTF-8 with its one terminating zero; nothing
// crashes. Runs about 1,500 INVITEs, 40 virtual seconds apart (so that each
// refused call's transaction is gone before the next comes).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "../stack/stack_fixture.hpp"
#include "tavrin.h"

namespace tavrin::test {
namespace {

constexpr const char* kPeer = "127.0.0.1:5090";

// A self-signed P-256 root (openssl, valid for a century): a trust anchor
// that makes the stack verify every call; nothing is signed under it.
constexpr const char* kAnchor =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBkzCCATmgAwIBAgIUBH2GG/jVuN/DKx0zAu4ZHpV8U+8wCgYIKoZIzj0EAwIw\n"
    "HjEcMBoGA1UEAwwTaWRlbnRpdHktaW5wdXQtcm9vdDAgFw0yNjEyMTkxODAxNDVa\n"
    "GA8yMTI2MTEyNTE4MDE0NVowHjEcMBoGA1UEAwwTaWRlbnRpdHktaW5wdXQtcm9v\n"
    "dDBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABKgmEB/PAehjinosrH/I/IB9TY3J\n"
    "ABPTpUwxXB8VldYN+A6VAr14TmH4o1Vl90e2qzyi5kGVCue4WDryDMFiS8OjUzBR\n"
    "MB0GA1UdDgQWBBQaAtrhre4u6hUWHMu3EuISKJCY1TAfBgNVHSMEGDAWgBQaAtrh\n"
    "re4u6hUWHMu3EuISKJCY1TAPBgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMCA0gA\n"
    "MEUCIA0sgOGdQJ9M55QgegzCEPPh3hsHo/wt5Tk0/rOfZhEXAiEAk/MbhL6ZTil9\n"
    "zWp8Oao6obWX4lQmiylJwBtajT+oTY4=\n"
    "-----END CERTIFICATE-----\n";

// Whether `bytes` is well-formed UTF-8 (shortest forms, no surrogates, at
// most U+10FFFF), checked here byte by byte.
bool well_formed_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<uint8_t>(bytes[i]);
    size_t more = 0;
    uint32_t low = 0;
    uint32_t point = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      more = 1, low = 0x80, point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      more = 2, low = 0x800, point = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      more = 3, low = 0x10000, point = lead & 0x07;
    } else {
      return false;
    }
    if (i + more >= bytes.size()) return false;
    for (size_t k = 1; k <= more; ++k) {
      const auto next = static_cast<uint8_t>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    if (point < low || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
    i += more + 1;
  }
  return true;
}

TEST(IdentityInputCheck, TheUtf8CheckOfThisTestBites) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {{"plain", true},         {"caf\xC3\xA9", true},    {"\xF0\x9F\x93\x9E", true},
                        {"\xC3", false},         {"\xC0\xAF", false},      {"\xED\xA0\x80", false},
                        {"\xF4\x90\x80\x80", false}, {"a\x80", false},     {"\xE2\x82", false}};
  for (const Case& c : cases) EXPECT_EQ(well_formed_utf8(c.bytes), c.valid) << c.bytes;
}

constexpr std::array<std::string_view, 6> kFields = {"P-Asserted-Identity", "Remote-Party-ID", "Diversion",
                                                     "History-Info",        "Alert-Info",      "Identity"};

bool names_field(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = line.substr(0, colon);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  return std::any_of(kFields.begin(), kFields.end(), [&](std::string_view field) {
    return field.size() == name.size() && std::equal(field.begin(), field.end(), name.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
  });
}

// The lines of a corpus message that name one of the six fields, each
// ended with CRLF.
std::string identity_lines(const std::string& message) {
  std::string out;
  size_t at = 0;
  while (at < message.size()) {
    size_t end = message.find('\n', at);
    if (end == std::string::npos) end = message.size();
    std::string_view line(message.data() + at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (names_field(line)) out.append(line).append("\r\n");
    at = end + 1;
  }
  return out;
}

std::string invite(size_t n, const std::string& fields) {
  const std::string id = "replay-" + std::to_string(n);
  return "INVITE sip:alice@127.0.0.1:5070 SIP/2.0\r\nVia: SIP/2.0/UDP " + std::string(kPeer) + ";branch=z9hG4bK-" +
         id + "\r\nMax-Forwards: 70\r\nFrom: <sip:+15551234567@example.com>;tag=r1\r\n" +
         "To: <sip:alice@sip.test>\r\nCall-ID: " + id + "\r\nCSeq: 1 INVITE\r\nContact: <sip:carol@" + kPeer +
         ">\r\n" + fields + "Content-Length: 0\r\n\r\n";
}

class IdentityInput : public StackFixture {};

TEST_F(IdentityInput, CorpusHeaderValuesGiveCountsAndTextsThatAgree) {
  tavrin_account_config_t c = account_config();
  c.trusted_peers = "127.0.0.1";
  c.trusted_peers_len = std::strlen(c.trusted_peers);
  c.stir_verification = TAVRIN_STIR_VERIFICATION_REPORT;
  tavrin_handle_t account = TAVRIN_HANDLE_NONE;
  ASSERT_EQ(tavrin_account_add(stack_, &c, &account), TAVRIN_STATUS_OK) << last_error();
  tavrin_stir_config_t stir{};
  stir.size = sizeof stir;
  stir.anchors = reinterpret_cast<const uint8_t*>(kAnchor);
  stir.anchors_len = std::strlen(kAnchor);
  stir.unix_seconds = 1'800'000'000;
  ASSERT_EQ(tavrin_stack_stir(stack_, &stir, 0), TAVRIN_STATUS_OK) << last_error();

  std::vector<std::filesystem::path> inputs;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(TAVRIN_SOURCE_DIR) / "fuzz/corpus/fuzz_caller_presentation")) {
    inputs.push_back(entry.path());
  }
  std::sort(inputs.begin(), inputs.end());
  ASSERT_GE(inputs.size(), 1000u);

  size_t with_fields = 0, unreadable = 0, shown = 0, not_shown = 0, waited = 0, texts_read = 0;
  std::array<size_t, 16> kinds_seen{};  // calls with at least one text of each kind
  uint64_t now = 1000;
  for (size_t n = 0; n < inputs.size(); ++n, now += 40000) {
    SCOPED_TRACE(inputs[n].filename().string());
    std::ifstream file(inputs[n], std::ios::binary);
    const std::string message((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::string fields = identity_lines(message);
    if (!fields.empty()) ++with_fields;

    events.clear();
    const uint32_t received = receive(invite(n, fields), now, kPeer);
    if (received != TAVRIN_STATUS_OK) {
      // A field line that breaks the message's framing.
      ASSERT_EQ(received, TAVRIN_STATUS_INVALID_ARGUMENT) << last_error();
      ASSERT_EQ(last_error().rfind("malformed message: ", 0), 0u) << last_error();
      ++unreadable;
      continue;
    }
    ASSERT_EQ(poll(now), TAVRIN_STATUS_OK) << last_error();
    for (const DeliveredEvent& event : std::vector<DeliveredEvent>(events)) {
      if (event.kind != TAVRIN_EVENT_KIND_CALLER_VERIFICATION ||
          event.payload.verification.stage != TAVRIN_VERIFICATION_STAGE_CERTIFICATE_WANTED) {
        continue;
      }
      ++waited;
      ASSERT_EQ(tavrin_call_stir_certificate(stack_, event.call, nullptr, 0, now), TAVRIN_STATUS_OK) << last_error();
      ASSERT_EQ(poll(now), TAVRIN_STATUS_OK) << last_error();
    }
    auto calls = events_of(TAVRIN_EVENT_KIND_INCOMING_CALL);
    if (calls.empty()) {
      ++not_shown;
      continue;
    }
    ASSERT_EQ(calls.size(), 1u);
    ++shown;
    const tavrin_handle_t call = calls[0]->call;

    std::array<uint64_t, 16> counts{};
    for (uint32_t kind = TAVRIN_IDENTITY_TEXT_ASSERTED_URI; kind <= TAVRIN_IDENTITY_TEXT_VERIFICATION_DETAIL; ++kind) {
      SCOPED_TRACE(kind);
      uint64_t& count = counts[kind];
      ASSERT_EQ(tavrin_call_identity_count(stack_, call, kind, &count), TAVRIN_STATUS_OK) << last_error();
      if (kind >= TAVRIN_IDENTITY_TEXT_VERIFICATION_ORIG) {
        ASSERT_LE(count, 1u);
      } else {
        ASSERT_LE(count, fields.size()) << "more texts than bytes of field lines";
      }
      if (count > 0) ++kinds_seen[kind];
      for (uint64_t i = 0; i < count; ++i) {
        size_t needed = 0;
        ASSERT_EQ(tavrin_call_identity_text(stack_, call, i, kind, nullptr, 0, &needed),
                  TAVRIN_STATUS_BUFFER_TOO_SMALL);
        ASSERT_GE(needed, 1u);
        std::vector<char> buffer(needed + 1, '\x7F');
        size_t written = 0;
        ASSERT_EQ(tavrin_call_identity_text(stack_, call, i, kind, buffer.data(), buffer.size(), &written),
                  TAVRIN_STATUS_OK)
            << last_error();
        ASSERT_EQ(written, needed);
        const std::string_view text(buffer.data(), needed - 1);
        EXPECT_EQ(buffer[needed - 1], '\0');
        EXPECT_EQ(buffer[needed], '\x7F') << "written past the text";
        EXPECT_EQ(text.find('\0'), std::string_view::npos) << "a zero inside the text";
        EXPECT_TRUE(well_formed_utf8(text)) << text;
        ++texts_read;
      }
      size_t ignored = 0;
      char byte = 0;
      EXPECT_EQ(tavrin_call_identity_text(stack_, call, count, kind, &byte, 1, &ignored),
                TAVRIN_STATUS_INVALID_ARGUMENT);
    }
    // Kinds that read one list of the record count alike.
    EXPECT_EQ(counts[TAVRIN_IDENTITY_TEXT_ASSERTED_URI], counts[TAVRIN_IDENTITY_TEXT_ASSERTED_DISPLAY]);
    EXPECT_EQ(counts[TAVRIN_IDENTITY_TEXT_REMOTE_PARTY_URI], counts[TAVRIN_IDENTITY_TEXT_REMOTE_PARTY_DISPLAY]);
    EXPECT_EQ(counts[TAVRIN_IDENTITY_TEXT_DIVERSION_URI], counts[TAVRIN_IDENTITY_TEXT_DIVERSION_DISPLAY]);
    EXPECT_EQ(counts[TAVRIN_IDENTITY_TEXT_DIVERSION_URI], counts[TAVRIN_IDENTITY_TEXT_DIVERSION_REASON]);
    EXPECT_EQ(counts[TAVRIN_IDENTITY_TEXT_HISTORY_URI], counts[TAVRIN_IDENTITY_TEXT_HISTORY_INDEX]);

    ASSERT_EQ(tavrin_call_reject(stack_, call, 486, now), TAVRIN_STATUS_OK) << last_error();
    drain_transmits();
  }
  ASSERT_EQ(poll(now), TAVRIN_STATUS_OK);
  std::cout << "inputs " << inputs.size() << ", with identity fields " << with_fields << ", unreadable " << unreadable << ", shown " << shown
            << ", not shown " << not_shown << ", waited for a certificate " << waited << ", texts read "
            << texts_read << "\n";
  EXPECT_EQ(unreadable + shown + not_shown, inputs.size());
  // Nearly every input makes a call (on the corpus of 1,543: one message is
  // unreadable, 1,542 calls are shown), and each list kind is met often.
  EXPECT_GE(shown, inputs.size() * 9 / 10);
  EXPECT_LE(unreadable, inputs.size() / 100);
  for (uint32_t kind = TAVRIN_IDENTITY_TEXT_ASSERTED_URI; kind <= TAVRIN_IDENTITY_TEXT_ALERT_NAME; ++kind) {
    EXPECT_GE(kinds_seen[kind], 50u) << "kind " << kind;
  }
  // Every call was verified under the anchor, and no verdict held.
  EXPECT_EQ(kinds_seen[TAVRIN_IDENTITY_TEXT_VERIFICATION_DETAIL], shown);
  EXPECT_EQ(kinds_seen[TAVRIN_IDENTITY_TEXT_VERIFICATION_ORIG], 0u);
}

}  // namespace
}  // namespace tavrin::test
