// AccountLocation and its delays.
#include "ua/account_location.hpp"

#include <algorithm>

namespace tavrin::ua {

std::vector<util::SocketAddress> AccountLocation::located_targets() const {
  std::vector<util::SocketAddress> out = targets;
  if (cursor > 0 && cursor < out.size()) {
    std::rotate(out.begin(), out.begin() + static_cast<ptrdiff_t>(cursor), out.end());
  }
  return out;
}

bool AccountLocation::take_targets(std::vector<util::SocketAddress> list, const util::SocketAddress& current,
                                   bool current_known) {
  auto found = current_known ? std::find(list.begin(), list.end(), current) : list.end();
  bool changed = found == list.end();
  cursor = changed ? 0 : static_cast<uint64_t>(found - list.begin());
  targets = std::move(list);
  return changed;
}

std::optional<util::SocketAddress> AccountLocation::advance() {
  uint64_t next = cursor + 1;
  if (next >= targets.size()) {
    targets.clear();
    cursor = 0;
    return std::nullopt;
  }
  cursor = next;
  return targets[next];
}

uint32_t parse_hex_u32(std::string_view text) {
  uint32_t value = 0;
  for (size_t i = 0; i < text.size() && i < 8; ++i) {
    char c = text[i];
    uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    }
    value = value << 4 | digit;
  }
  return value;
}

util::Duration location_retry_delay(uint32_t failures, uint32_t draw) {
  uint64_t wait = std::min<uint64_t>(uint64_t{30} << std::min<uint32_t>(failures, 16), 1800);
  uint64_t half = wait / 2;
  uint64_t span = wait - half + 1;
  uint64_t r = draw >= span ? draw % span : draw;
  return util::Duration::from_secs(half + r);
}

util::Duration location_refresh_delay(util::Duration ttl) {
  return std::clamp(ttl, util::Duration::from_secs(60), util::Duration::from_secs(86400));
}

}  // namespace tavrin::ua
