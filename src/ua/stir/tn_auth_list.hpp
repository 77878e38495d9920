// TNAuthList (RFC 8226 section 9): the telephone numbers a certificate has
// authority over, as service provider codes, number ranges and single
// numbers; read from the certificate extension's value and asked whether it
// covers a calling number.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavrin::stir {

// 1.3.6.1.5.5.7.1.26, the TNAuthList extension.
inline constexpr uint8_t kTnAuthListOid[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x01, 0x1A};

struct TnSpc {
  std::string code;  // 1 or more bytes of 0x21-0x7E
};
struct TnRange {
  std::string start;  // 1 to 15 decimal digits
  uint64_t count = 0;  // at least 2; start + count stays below 10^digits
};
struct TnOne {
  std::string number;  // 1 to 15 of 0-9, '#', '*'
};
using TnEntry = std::variant<TnSpc, TnRange, TnOne>;

struct TnAuthList {
  std::vector<TnEntry> entries;  // never empty

  // The DER value of the extension; nothing for any deviation (strict
  // headers, unknown tags, an empty list, one bad entry).
  static std::optional<TnAuthList> parse(std::span<const uint8_t> value);
  // A single number equal to `orig`; else a range of the same number of
  // digits holding it; else, when codes count, any service provider code.
  bool covers(std::string_view orig, bool accept_service_provider_codes) const;
};

}  // namespace tavrin::stir
