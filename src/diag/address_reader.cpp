// Reading address header elements for redaction.
#include "diag/address_reader.hpp"

#include "core/sip/lexical.hpp"
#include "core/sip/params.hpp"
#include "util/text.hpp"

namespace tavrin::diag {

namespace {

bool is_control(unsigned char b) {
  return b <= 0x08 || b == 0x0B || b == 0x0C || (b >= 0x0E && b <= 0x1F) || b == 0x7F;
}

// The position just after the closing quote of the quoted string at the start
// of `value`, or nothing when it is not a well-formed quoted string.
std::optional<size_t> quoted_string_end(std::string_view value) {
  size_t i = 1;
  while (i < value.size()) {
    auto b = static_cast<unsigned char>(value[i]);
    if (b == '\r' || b == '\n') {
      // A fold: an optional CR, an LF, then at least one space or tab.
      if (b == '\r') {
        if (i + 1 >= value.size() || value[i + 1] != '\n') return std::nullopt;
        ++i;
      }
      ++i;
      if (i >= value.size() || (value[i] != ' ' && value[i] != '\t')) return std::nullopt;
      while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
      continue;
    }
    if (b == '\t') {
      ++i;
      continue;
    }
    if (is_control(b)) return std::nullopt;
    if (b == '\\') {
      if (i + 1 >= value.size()) return std::nullopt;
      auto next = static_cast<unsigned char>(value[i + 1]);
      if (next == '\r' || next == '\n' || next >= 0x80) return std::nullopt;
      i += 2;
      continue;
    }
    if (b == '"') return i + 1;
    ++i;
  }
  return std::nullopt;
}

bool is_token_run(std::string_view display) {
  size_t i = 0;
  while (i < display.size()) {
    while (i < display.size() && sip::is_sip_whitespace(display[i])) ++i;
    size_t start = i;
    while (i < display.size() && !sip::is_sip_whitespace(display[i])) ++i;
    if (i > start && !util::is_token(display.substr(start, i - start))) return false;
  }
  return true;
}

}  // namespace

std::optional<AddressReading> read_address(std::string_view element) {
  sip::ValueAndParams split = sip::split_params(element);
  std::string_view value = split.value;
  if (value.empty()) return std::nullopt;

  AddressReading reading{std::nullopt, false, sip::SipUri::from_text(""), split.params};
  std::string_view bracketed;
  if (value.front() == '"') {
    auto end = quoted_string_end(value);
    if (!end) return std::nullopt;
    reading.display = value.substr(0, *end);
    bracketed = sip::trim(value.substr(*end));
    if (bracketed.empty() || bracketed.front() != '<') return std::nullopt;
  } else if (value.front() == '<') {
    bracketed = value;
  } else {
    size_t open = value.find('<', 1);
    if (open == std::string_view::npos) {
      if (value.find_first_of(",?") != std::string_view::npos) return std::nullopt;
    } else {
      std::string_view display = sip::trim(value.substr(0, open));
      if (!is_token_run(display)) return std::nullopt;
      reading.display = display;
      bracketed = value.substr(open);
    }
  }

  std::string_view addr_spec = value;
  if (!bracketed.empty()) {
    size_t close = bracketed.find('>', 1);
    if (close == std::string_view::npos) return std::nullopt;
    if (close != bracketed.size() - 1) return std::nullopt;
    addr_spec = bracketed.substr(1, close - 1);
    reading.bracketed = true;
  }
  if (addr_spec.empty()) return std::nullopt;
  for (char c : addr_spec) {
    if (sip::is_sip_whitespace(c)) return std::nullopt;
  }
  if (!util::is_utf8(addr_spec)) return std::nullopt;
  auto uri = sip::SipUri::parse(addr_spec);
  if (!uri) return std::nullopt;
  reading.uri = std::move(*uri);
  return reading;
}

}  // namespace tavrin::diag
