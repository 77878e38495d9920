// Message-summary documents (application/simple-message-summary, RFC 3842):
// whether messages wait, the message account, and the new/old counts (with
// urgent counts) of each message context class. The body is text, read line
// by line up to the first blank line.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::ua {

struct MessageClass {
  std::string name;  // the field name as written, trimmed
  uint32_t new_count = 0;
  uint32_t old_count = 0;
  uint32_t urgent_new = 0;
  uint32_t urgent_old = 0;
  friend bool operator==(const MessageClass&, const MessageClass&) = default;
};

struct MessageSummary {
  bool waiting = false;
  std::optional<std::string> account;  // the last Message-Account line
  std::vector<MessageClass> classes;   // body order

  // The last class named "voice-message" (ASCII case ignored), or null.
  const MessageClass* voice_message() const;
};

struct MessageSummaryError {
  enum class Kind : uint8_t { Malformed, TooLarge, NotUtf8 };
  Kind kind;
  std::string_view text;  // a fixed phrase; empty for NotUtf8
  friend bool operator==(const MessageSummaryError&, const MessageSummaryError&) = default;
};

inline constexpr std::size_t kMaxMessageSummaryBytes = 16384;
inline constexpr std::size_t kMaxMessageSummaryLine = 512;
inline constexpr std::size_t kMaxMessageSummaryLines = 64;  // after the first
inline constexpr std::size_t kMaxMessageClassName = 64;
inline constexpr std::size_t kMaxMessageAccount = 256;

std::expected<MessageSummary, MessageSummaryError> read_message_summary(std::string_view body);

// "new/old": two counts of 1 to 12 digits, each limited to 4294967295.
std::expected<std::pair<uint32_t, uint32_t>, MessageSummaryError> read_message_counts(std::string_view text);

}  // namespace tavrin::ua
