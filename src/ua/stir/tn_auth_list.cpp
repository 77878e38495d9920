// The TNAuthList reader over the caller-identity DER reader, and coverage.
#include "ua/stir/tn_auth_list.hpp"

#include <algorithm>

#include "ua/stir/canonical.hpp"
#include "ua/stir/der.hpp"
#include "util/text.hpp"

namespace tavrin::stir {

namespace {

constexpr uint8_t kIa5String = 0x16;

// The text of an element that must be exactly one IA5String: ASCII only.
std::optional<std::string> single_ia5(std::span<const uint8_t> content) {
  auto text = der_expect_exact(content, kIa5String);
  if (!text) return std::nullopt;
  if (std::any_of(text->begin(), text->end(), [](uint8_t b) { return b >= 0x80; })) return std::nullopt;
  return std::string(text->begin(), text->end());
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), util::is_ascii_digit);
}

uint64_t power_of_ten(size_t digits) {
  uint64_t value = 1;
  for (size_t i = 0; i < digits; ++i) value *= 10;
  return value;
}

uint64_t digits_value(std::string_view text) {
  uint64_t value = 0;
  for (char c : text) value = value * 10 + static_cast<uint64_t>(c - '0');
  return value;
}

std::optional<TnRange> read_range(std::span<const uint8_t> content) {
  auto sequence = der_expect_exact(content, der_tag::kSequence);
  if (!sequence) return std::nullopt;
  auto start = der_expect(*sequence, kIa5String);
  if (!start) return std::nullopt;
  auto start_text = single_ia5(start->whole);
  auto count_element = der_expect(start->rest, der_tag::kInteger);
  if (!start_text || !count_element) return std::nullopt;
  if (count_element->content.size() > 8) return std::nullopt;
  auto count = der_small_uint(count_element->content);
  if (!count) return std::nullopt;
  // Later elements (the ASN.1 extension marker) must be well formed and are skipped.
  for (std::span<const uint8_t> rest = count_element->rest; !rest.empty();) {
    auto element = der_read(rest);
    if (!element) return std::nullopt;
    rest = element->rest;
  }
  TnRange range{*std::move(start_text), *count};
  if (range.start.empty() || range.start.size() > 15 || !all_digits(range.start) || range.count < 2) {
    return std::nullopt;
  }
  uint64_t start_value = digits_value(range.start);
  uint64_t limit = power_of_ten(range.start.size());
  if (range.count >= limit - start_value) return std::nullopt;
  return range;
}

}  // namespace

std::optional<TnAuthList> TnAuthList::parse(std::span<const uint8_t> value) {
  auto list = der_expect_exact(value, der_tag::kSequence);
  if (!list) return std::nullopt;
  TnAuthList out;
  for (std::span<const uint8_t> rest = *list; !rest.empty();) {
    auto element = der_read(rest);
    if (!element) return std::nullopt;
    rest = element->rest;
    switch (element->tag) {
      case 0xA0: {
        auto code = single_ia5(element->content);
        if (!code || code->empty() ||
            std::any_of(code->begin(), code->end(), [](char c) { return c < 0x21 || c > 0x7E; })) {
          return std::nullopt;
        }
        out.entries.emplace_back(TnSpc{*std::move(code)});
        break;
      }
      case 0xA1: {
        auto range = read_range(element->content);
        if (!range) return std::nullopt;
        out.entries.emplace_back(*std::move(range));
        break;
      }
      case 0xA2: {
        auto number = single_ia5(element->content);
        if (!number || !check_tn_chars(*number)) return std::nullopt;
        out.entries.emplace_back(TnOne{*std::move(number)});
        break;
      }
      default:
        return std::nullopt;
    }
  }
  if (out.entries.empty()) return std::nullopt;
  return out;
}

bool TnAuthList::covers(std::string_view orig, bool accept_service_provider_codes) const {
  for (const TnEntry& entry : entries) {
    if (const auto* one = std::get_if<TnOne>(&entry); one != nullptr && one->number == orig) return true;
  }
  if (all_digits(orig) && orig.size() <= 15) {
    uint64_t value = digits_value(orig);
    for (const TnEntry& entry : entries) {
      const auto* range = std::get_if<TnRange>(&entry);
      if (range == nullptr || range->start.size() != orig.size()) continue;
      uint64_t start = digits_value(range->start);
      if (start <= value && value - start < range->count) return true;
    }
  }
  if (accept_service_provider_codes) {
    return std::any_of(entries.begin(), entries.end(), [](const TnEntry& e) { return std::holds_alternative<TnSpc>(e); });
  }
  return false;
}

}  // namespace tavrin::stir
