// A parsed message notes each field's kind once, beside its field list, and
// its look-ups by kind read those notes. This test keeps the look-ups written
// the plain way (derive every field's kind from its name, keep the fields
// whose kind equals the wanted one) and compares both on the RFC 4475
// torture messages, the fuzz corpus of whole messages and seeded mutations of
// them (names in other letter cases, compact forms, repeated, dropped and
// unknown fields): the same values in the same order, the same counts, the
// same Missing and UnexpectedRepeat verdicts, on the message and on a
// detached copy of it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sip/raw_message.hpp"
#include "support/seeded_draws.hpp"
#include "stored_messages.hpp"

namespace tavrin::sip {
namespace {

using test::stored_messages;

using test_support::SeededDraws;

namespace reference {

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// The known kind of a token name by a walk over the whole table.
HeaderKind::Known kind_of(std::string_view name) {
  for (unsigned known = 0; known < HeaderKind::kKnownCount; ++known) {
    const HeaderKind kind(static_cast<HeaderKind::Known>(known));
    const bool same = name.size() == 1 ? kind.compact_form() == fold(name[0]) : header_name_equals(kind.name(), name);
    if (same) return kind.known();
  }
  return HeaderKind::Other;
}

std::vector<std::string_view> values_of(const RawMessage& message, const HeaderKind& wanted) {
  std::vector<std::string_view> values;
  for (const HeaderField& field : message.headers()) {
    auto kind = header_kind_from_name(message.name_of(field));
    if (kind && *kind == wanted) values.push_back(message.value_of(field));
  }
  return values;
}

std::expected<std::string_view, HeaderError> single_header(const RawMessage& message, HeaderKind::Known kind) {
  auto values = values_of(message, kind);
  if (values.empty()) return std::unexpected(HeaderError(HeaderError::Missing));
  if (values.size() > 1) return std::unexpected(HeaderError(HeaderError::UnexpectedRepeat));
  return values.front();
}

}  // namespace reference

std::vector<std::string_view> walk(FindHeaders fields) {
  std::vector<std::string_view> values;
  while (auto match = fields.next()) values.push_back(match->value);
  return values;
}

// Every look-up by kind against the reference, for every known kind and for
// every name the message holds (as an Other kind when the table lacks it).
void compare_look_ups(const RawMessage& message) {
  const auto fields = message.headers();
  for (size_t i = 0; i < fields.size(); ++i) {
    ASSERT_EQ(message.header_kind_at(i), reference::kind_of(message.name_of(fields[i]))) << "field " << i;
  }
  std::vector<HeaderKind> kinds;
  for (unsigned known = 0; known < HeaderKind::kKnownCount; ++known) {
    kinds.push_back(HeaderKind(static_cast<HeaderKind::Known>(known)));
  }
  for (const HeaderField& field : fields) {
    if (auto kind = header_kind_from_name(message.name_of(field))) kinds.push_back(*kind);
  }
  kinds.push_back(HeaderKind::other("X-Absent-Everywhere"));
  for (const HeaderKind& kind : kinds) {
    SCOPED_TRACE(std::string(kind.name()));
    const auto expected = reference::values_of(message, kind);
    EXPECT_EQ(walk(find_headers(message, kind)), expected);
    EXPECT_EQ(message.count_headers(kind), expected.size());
    EXPECT_EQ(first_header_value(message, kind),
              expected.empty() ? std::nullopt : std::optional<std::string_view>(expected.front()));
    EXPECT_EQ(message.header(kind), first_header_value(message, kind));
    EXPECT_EQ(message.headers_by_name(kind.name()), expected);
    if (!kind.is_other()) {
      EXPECT_EQ(message.single_header(kind.known()), reference::single_header(message, kind.known()));
    }
  }
}

// One header line of `text` rewritten: its name in another letter case, its
// compact form, an unknown name, or the line repeated or dropped.
std::string mutate(const std::string& text, SeededDraws& draws) {
  std::vector<size_t> starts;
  const size_t head_end = text.find("\r\n\r\n");
  for (size_t at = text.find("\r\n"); at != std::string::npos && at < head_end; at = text.find("\r\n", at + 2)) {
    starts.push_back(at + 2);
  }
  if (head_end == std::string::npos || starts.empty()) return text;
  const size_t start = starts[draws.below(starts.size())];
  const size_t end = text.find("\r\n", start);
  const size_t colon = text.find(':', start);
  std::string line = text.substr(start, end - start + 2);
  std::string out = text;
  switch (draws.below(6)) {
    case 0:
      for (size_t i = start; i < colon && i < end; ++i) {
        const bool letter = (out[i] | 0x20) >= 'a' && (out[i] | 0x20) <= 'z';
        if (letter && draws.percent(50)) out[i] = static_cast<char>(out[i] ^ 0x20);
      }
      break;
    case 1: {
      static constexpr std::string_view kCompact = "abcefiklmorsuvtxyjd";
      if (colon < end) out.replace(start, colon - start, 1, kCompact[draws.below(kCompact.size())]);
      break;
    }
    case 2:
      if (colon < end) out.replace(start, colon - start, "X-Unknown-" + std::to_string(draws.below(3)));
      break;
    case 3: out.insert(start, line); break;
    case 4: out.erase(start, line.size()); break;
    default: {
      // A known name in a random letter case.
      static constexpr std::string_view kNames[] = {"Via", "From", "To", "Call-ID", "CSeq", "Contact", "Route",
                                                    "Content-Length", "Expires", "Max-Forwards", "t", "f", "v"};
      std::string name(kNames[draws.below(std::size(kNames))]);
      for (char& c : name) {
        if (draws.percent(50) && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      }
      if (colon < end) out.replace(start, colon - start, name);
      break;
    }
  }
  return out;
}

TEST(FieldIndexReference, KindOfANameMatchesTheWholeTable) {
  const uint64_t seed = SeededDraws::announce_seed(7);
  SCOPED_TRACE(seed);
  SeededDraws draws(seed);
  static constexpr std::string_view kTokenBytes = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.!%*_+`'~";
  std::vector<std::string> names;
  for (unsigned known = 0; known < HeaderKind::kKnownCount; ++known) {
    const HeaderKind kind(static_cast<HeaderKind::Known>(known));
    names.emplace_back(kind.name());
    if (auto compact = kind.compact_form()) names.emplace_back(1, *compact);
  }
  for (int round = 0; round < 20000; ++round) {
    std::string name;
    if (draws.percent(60)) {
      // A table name in random letter case, perhaps one byte longer, shorter or changed.
      name = names[draws.below(names.size())];
      for (char& c : name) {
        if (draws.percent(50) && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      }
      const char extra = kTokenBytes[draws.below(kTokenBytes.size())];
      switch (draws.below(4)) {
        case 0: name.push_back(extra); break;
        case 1: name.pop_back(); break;
        case 2: name[draws.below(name.size())] = extra; break;
        default: break;
      }
    } else {
      for (uint64_t length = draws.between(1, 24); length > 0; --length) {
        name.push_back(kTokenBytes[draws.below(kTokenBytes.size())]);
      }
    }
    if (name.empty()) continue;
    ASSERT_EQ(known_kind_of_token(name), reference::kind_of(name)) << name;
    // The same name inside a line, with bytes of any value after it that the
    // look-up may load but must not count.
    std::string line = std::string(draws.below(3), 'x') + name;
    const size_t start = line.size() - name.size();
    for (uint64_t length = draws.below(20); length > 0; --length) line.push_back(static_cast<char>(draws.below(256)));
    ASSERT_EQ(known_kind_of_token_within(line, start, name.size()), reference::kind_of(name)) << name;
  }
}

TEST(FieldIndexReference, LookUpsByKindMatchThePlainWalk) {
  std::vector<HeaderField> fields;
  size_t compared = 0;
  for (const std::string& text : stored_messages()) {
    auto message = RawMessage::parse_default(text, fields);
    if (!message) continue;
    SCOPED_TRACE(text.substr(0, 80));
    compare_look_ups(*message);
    compare_look_ups(message->detach());
    ++compared;
  }
  EXPECT_GT(compared, 300u);
}

TEST(FieldIndexReference, SeededMutationsMatchThePlainWalk) {
  const uint64_t seed = SeededDraws::announce_seed(19);
  SCOPED_TRACE(seed);
  SeededDraws draws(seed);
  const std::vector<std::string> stored = stored_messages();
  std::vector<HeaderField> fields;
  size_t compared = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text = stored[draws.below(stored.size())];
    for (uint64_t steps = draws.between(1, 4); steps > 0; --steps) text = mutate(text, draws);
    auto message = RawMessage::parse_default(text, fields);
    if (!message) continue;
    SCOPED_TRACE(text);
    compare_look_ups(*message);
    ++compared;
    if (HasFailure()) break;
  }
  EXPECT_GT(compared, 1000u);
}

}  // namespace
}  // namespace tavrin::sip
