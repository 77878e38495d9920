// Tests of the message-summary reader: the RFC 3842 examples, line handling,
// counts and urgent counts, and each refusal at its limit.
#include "ua/documents/message_summary.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support.hpp"

namespace tavrin::ua {
namespace {

using Kind = MessageSummaryError::Kind;

MessageSummary read_ok(std::string_view body) {
  auto summary = read_message_summary(body);
  EXPECT_TRUE(summary) << (summary ? "" : summary.error().text);
  return summary ? std::move(*summary) : MessageSummary{};
}

TEST(MessageSummary, ReadsTheRfc3842Examples) {
  const MessageSummary plain = read_ok(read_data_file("summary_rfc3842.txt"));
  EXPECT_TRUE(plain.waiting);
  EXPECT_EQ(plain.account, "sip:alice@vmail.example.com");
  ASSERT_EQ(plain.classes.size(), 1u);
  EXPECT_EQ(plain.classes[0], (MessageClass{"Voice-Message", 2, 8, 0, 2}));
  ASSERT_NE(plain.voice_message(), nullptr);
  EXPECT_EQ(plain.voice_message()->old_count, 8u);

  // The message headers after the blank line are neither read nor refused.
  const MessageSummary headers = read_ok(read_data_file("summary_with_headers.txt"));
  ASSERT_EQ(headers.classes.size(), 1u);
  EXPECT_EQ(headers.classes[0], (MessageClass{"Voice-Message", 4, 8, 1, 2}));
}

TEST(MessageSummary, Lines) {
  const MessageSummary single = read_ok("Messages-Waiting: yes");
  EXPECT_TRUE(single.waiting);
  EXPECT_TRUE(single.classes.empty());
  EXPECT_EQ(single.account, std::nullopt);
  EXPECT_EQ(single.voice_message(), nullptr);

  EXPECT_FALSE(read_ok("messages-waiting:NO\n").waiting);
  const MessageSummary lf = read_ok("Messages-Waiting: yes\nVoice-Message: 1/2\nFax-Message: 3/4\n");
  const MessageSummary crlf = read_ok("Messages-Waiting: yes\r\nVoice-Message: 1/2\r\nFax-Message: 3/4\r\n");
  EXPECT_EQ(lf.classes, crlf.classes);
  ASSERT_EQ(lf.classes.size(), 2u);
  EXPECT_EQ(lf.classes[1], (MessageClass{"Fax-Message", 3, 4, 0, 0}));

  // Unicode white space is trimmed from names and values.
  const MessageSummary spaced =
      read_ok("\xE3\x80\x80Messages-Waiting\xC2\xA0:\tyes\xE2\x80\x83\n voice-message : 5/6 ( 1 / 2 ) \n"
              "Message-Account: sip:a@b\nMessage-Account: sip:c@d\nVOICE-MESSAGE: 7/8\n");
  EXPECT_TRUE(spaced.waiting);
  EXPECT_EQ(spaced.account, "sip:c@d");
  ASSERT_EQ(spaced.classes.size(), 2u);
  EXPECT_EQ(spaced.classes[0], (MessageClass{"voice-message", 5, 6, 1, 2}));
  ASSERT_NE(spaced.voice_message(), nullptr);
  EXPECT_EQ(spaced.voice_message()->new_count, 7u);  // the later one

  // A blank line made of white space ends the reading too.
  EXPECT_EQ(read_ok("Messages-Waiting: no\n \t\nnot a field\n").classes.size(), 0u);
}

TEST(MessageSummary, Counts) {
  EXPECT_EQ(read_message_counts("2/8").value(), (std::pair<uint32_t, uint32_t>{2, 8}));
  EXPECT_EQ(read_message_counts(" 0 / 00012 ").value(), (std::pair<uint32_t, uint32_t>{0, 12}));
  EXPECT_EQ(read_message_counts("99999999999/4294967296").value(),
            (std::pair<uint32_t, uint32_t>{4294967295u, 4294967295u}));
  EXPECT_EQ(read_message_counts("999999999999/0").value().first, 4294967295u);
  const MessageSummaryError not_count{Kind::Malformed, "not a message count"};
  for (const char* bad : {"1234567890123/0", "2/x", "-1/0", "/1", "1/", "+1/1", "1/2/3", "1 2/3"}) {
    EXPECT_EQ(read_message_counts(bad).error(), not_count) << bad;
  }
  EXPECT_EQ(read_message_counts("2").error(), (MessageSummaryError{Kind::Malformed, "counts need a slash"}));
}

TEST(MessageSummary, Refusals) {
  const std::string first = "Messages-Waiting: yes\n";
  std::string lines64 = first, lines65 = first;
  for (int i = 0; i < 64; ++i) lines64 += "C" + std::to_string(i) + ": 1/1\n";
  lines65 = lines64 + "\n";
  const std::string line512 = "X: 1/1" + std::string(506, ' ');
  const std::string line513 = line512 + " ";

  struct Case {
    const char* what;
    std::string body;
    std::optional<MessageSummaryError> error;
  };
  const Case cases[] = {
      {"16384 bytes", first + "\n" + std::string(16384 - first.size() - 1, 'x'), std::nullopt},
      {"16385 bytes", first + "\n" + std::string(16385 - first.size() - 1, 'x'),
       MessageSummaryError{Kind::TooLarge, "document"}},
      {"not UTF-8 after the blank line", first + "\n\xFF", MessageSummaryError{Kind::NotUtf8, {}}},
      {"empty body", "", MessageSummaryError{Kind::Malformed, "empty body"}},
      {"first line of 512", "Messages-Waiting: yes" + std::string(491, ' '), std::nullopt},
      {"first line of 513", "Messages-Waiting: yes" + std::string(492, ' '), MessageSummaryError{Kind::TooLarge, "line"}},
      {"first line without colon", "Messages-Waiting yes", MessageSummaryError{Kind::Malformed, "a line with no colon"}},
      {"first line without name", " : yes", MessageSummaryError{Kind::Malformed, "a line with no field name"}},
      {"first line of another field", "Voice-Message: 1/1",
       MessageSummaryError{Kind::Malformed, "the first line is not Messages-Waiting"}},
      {"status maybe", "Messages-Waiting: maybe", MessageSummaryError{Kind::Malformed, "msg-status is neither yes nor no"}},
      {"blank first line", "\nMessages-Waiting: yes", MessageSummaryError{Kind::Malformed, "a line with no colon"}},
      {"64 lines after the first", lines64, std::nullopt},
      {"65th line, blank", lines65, MessageSummaryError{Kind::TooLarge, "lines"}},
      {"class line of 512", first + line512, std::nullopt},
      {"class line of 513", first + line513, MessageSummaryError{Kind::TooLarge, "line"}},
      {"CR not counted in the line", first + line512 + "\r\n", std::nullopt},
      {"class line without colon", first + "Voice-Message 1/1", MessageSummaryError{Kind::Malformed, "a line with no colon"}},
      {"class line without name", first + "\t: 1/1", MessageSummaryError{Kind::Malformed, "a line with no field name"}},
      {"account of 256", first + "Message-Account: " + std::string(256, 'a'), std::nullopt},
      {"account of 257", first + "Message-Account: " + std::string(257, 'a'),
       MessageSummaryError{Kind::TooLarge, "Message-Account"}},
      {"class name of 64", first + std::string(64, 'c') + ": 1/1", std::nullopt},
      {"class name of 65", first + std::string(65, 'c') + ": 1/1",
       MessageSummaryError{Kind::TooLarge, "message-context-class"}},
      {"urgent never closes", first + "Voice-Message: 2/8 (0/2", MessageSummaryError{Kind::Malformed, "the urgent counts never close"}},
      {"empty urgent part", first + "Voice-Message: 2/8 (", MessageSummaryError{Kind::Malformed, "the urgent counts never close"}},
      {"text after the urgent counts", first + "Voice-Message: 2/8 (0/2) x",
       MessageSummaryError{Kind::Malformed, "the urgent counts never close"}},
      {"no slash", first + "Voice-Message: 2", MessageSummaryError{Kind::Malformed, "counts need a slash"}},
      {"letters", first + "Voice-Message: 2/x", MessageSummaryError{Kind::Malformed, "not a message count"}},
      {"negative", first + "Voice-Message: -1/0", MessageSummaryError{Kind::Malformed, "not a message count"}},
      {"bad urgent counts", first + "Voice-Message: 1/1 (a/1)", MessageSummaryError{Kind::Malformed, "not a message count"}},
      {"counts read before urgent counts", first + "Voice-Message: 2 (1/x)",
       MessageSummaryError{Kind::Malformed, "counts need a slash"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto read = read_message_summary(c.body);
    if (c.error) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), *c.error);
    } else {
      EXPECT_TRUE(read.has_value()) << read.error().text;
    }
  }
}

}  // namespace
}  // namespace tavrin::ua
