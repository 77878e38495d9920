// The glare retry wait of a session change answered 491.
#include "ua/glare_delay.hpp"

#include "ua/account_location.hpp"

namespace tavrin::ua {

util::Duration glare_retry_delay(std::string_view tag, bool placed_here) {
  const uint64_t n = parse_hex_u32(tag);
  if (placed_here) return util::Duration::from_millis(2100 + 10 * (n % 191));
  return util::Duration::from_millis(10 * (n % 201));
}

}  // namespace tavrin::ua
