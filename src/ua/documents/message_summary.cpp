// The message-summary reader.
#include "ua/documents/message_summary.hpp"

#include <algorithm>

#include "util/text.hpp"
#include "util/unicode.hpp"

namespace tavrin::ua {

namespace {

std::unexpected<MessageSummaryError> malformed(std::string_view text) {
  return std::unexpected(MessageSummaryError{MessageSummaryError::Kind::Malformed, text});
}
std::unexpected<MessageSummaryError> too_large(std::string_view text) {
  return std::unexpected(MessageSummaryError{MessageSummaryError::Kind::TooLarge, text});
}

// Splits the body into lines at line feeds; a CR before the LF belongs to the
// break, a last line without LF counts, a final LF opens no further line.
class Lines {
 public:
  explicit Lines(std::string_view body) : rest_(body) {}

  std::optional<std::string_view> next() {
    if (rest_.empty()) return std::nullopt;
    const std::size_t feed = rest_.find('\n');
    std::string_view line = rest_.substr(0, feed);
    if (feed == std::string_view::npos) {
      rest_ = {};
    } else {
      rest_.remove_prefix(feed + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    return line;
  }

 private:
  std::string_view rest_;
};

struct Field {
  std::string_view name;
  std::string_view value;
};

std::expected<Field, MessageSummaryError> split_field(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return malformed("a line with no colon");
  const std::string_view name = util::trim_white_space(line.substr(0, colon));
  if (name.empty()) return malformed("a line with no field name");
  return Field{name, util::trim_white_space(line.substr(colon + 1))};
}

std::expected<uint32_t, MessageSummaryError> read_count(std::string_view text) {
  text = util::trim_white_space(text);
  if (text.empty() || text.size() > 12) return malformed("not a message count");
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return malformed("not a message count");
    value = value * 10 + static_cast<uint64_t>(c - '0');  // 12 digits fit
  }
  return static_cast<uint32_t>(std::min<uint64_t>(value, UINT32_MAX));
}

std::expected<MessageClass, MessageSummaryError> read_class(std::string_view name, std::string_view value) {
  if (name.size() > kMaxMessageClassName) return too_large("message-context-class");
  MessageClass message_class{std::string(name)};
  std::string_view counts = value;
  std::optional<std::string_view> urgent;
  if (const std::size_t open = value.find('('); open != std::string_view::npos) {
    std::string_view inside = util::trim_white_space(value.substr(open + 1));
    if (inside.empty() || !inside.ends_with(')')) return malformed("the urgent counts never close");
    inside.remove_suffix(1);
    urgent = util::trim_white_space(inside);
    counts = util::trim_white_space(value.substr(0, open));
  }
  auto plain = read_message_counts(counts);
  if (!plain) return std::unexpected(plain.error());
  message_class.new_count = plain->first;
  message_class.old_count = plain->second;
  if (urgent) {
    auto urgent_counts = read_message_counts(*urgent);
    if (!urgent_counts) return std::unexpected(urgent_counts.error());
    message_class.urgent_new = urgent_counts->first;
    message_class.urgent_old = urgent_counts->second;
  }
  return message_class;
}

}  // namespace

std::expected<std::pair<uint32_t, uint32_t>, MessageSummaryError> read_message_counts(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return malformed("counts need a slash");
  auto new_count = read_count(text.substr(0, slash));
  if (!new_count) return std::unexpected(new_count.error());
  auto old_count = read_count(text.substr(slash + 1));
  if (!old_count) return std::unexpected(old_count.error());
  return std::pair{*new_count, *old_count};
}

std::expected<MessageSummary, MessageSummaryError> read_message_summary(std::string_view body) {
  if (body.size() > kMaxMessageSummaryBytes) return too_large("document");
  if (!util::is_utf8(body)) return std::unexpected(MessageSummaryError{MessageSummaryError::Kind::NotUtf8, {}});
  Lines lines(body);
  const auto first = lines.next();
  if (!first) return malformed("empty body");
  if (first->size() > kMaxMessageSummaryLine) return too_large("line");
  auto status = split_field(*first);
  if (!status) return std::unexpected(status.error());
  if (!util::equals_ignore_case(status->name, "Messages-Waiting")) {
    return malformed("the first line is not Messages-Waiting");
  }
  MessageSummary summary;
  if (util::equals_ignore_case(status->value, "yes")) {
    summary.waiting = true;
  } else if (!util::equals_ignore_case(status->value, "no")) {
    return malformed("msg-status is neither yes nor no");
  }

  for (std::size_t number = 0;; ++number) {
    const auto line = lines.next();
    if (!line) break;
    if (number == kMaxMessageSummaryLines) return too_large("lines");
    if (util::trim_white_space(*line).empty()) break;
    if (line->size() > kMaxMessageSummaryLine) return too_large("line");
    auto field = split_field(*line);
    if (!field) return std::unexpected(field.error());
    if (util::equals_ignore_case(field->name, "Message-Account")) {
      if (field->value.size() > kMaxMessageAccount) return too_large("Message-Account");
      summary.account = std::string(field->value);
      continue;
    }
    auto message_class = read_class(field->name, field->value);
    if (!message_class) return std::unexpected(message_class.error());
    summary.classes.push_back(std::move(*message_class));
  }
  return summary;
}

const MessageClass* MessageSummary::voice_message() const {
  for (auto it = classes.rbegin(); it != classes.rend(); ++it) {
    if (util::equals_ignore_case(it->name, "voice-message")) return &*it;
  }
  return nullptr;
}

}  // namespace tavrin::ua
