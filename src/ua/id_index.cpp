// Records by id under text keys.
#include "ua/id_index.hpp"

#include <algorithm>

namespace tavrin::ua {

void IdIndex::file(uint32_t id, std::vector<std::string> keys) {
  remove(id);
  std::vector<std::string>& filed = keys_[id];
  for (std::string& key : keys) {
    if (std::find(filed.begin(), filed.end(), key) != filed.end()) continue;
    by_key_[key].push_back(id);
    filed.push_back(std::move(key));
  }
}

void IdIndex::remove(uint32_t id) {
  auto held = keys_.find(id);
  if (held == keys_.end()) return;
  for (const std::string& key : held->second) {
    auto bucket = by_key_.find(key);
    if (bucket == by_key_.end()) continue;
    std::erase(bucket->second, id);
    if (bucket->second.empty()) by_key_.erase(bucket);
  }
  keys_.erase(held);
}

std::vector<uint32_t> IdIndex::ids(const std::vector<std::string>& keys) const {
  std::vector<uint32_t> out;
  for (const std::string& key : keys) {
    auto bucket = by_key_.find(key);
    if (bucket != by_key_.end()) out.insert(out.end(), bucket->second.begin(), bucket->second.end());
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace tavrin::ua
