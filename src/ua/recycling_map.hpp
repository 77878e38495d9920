// RecyclingMap: a node-based map (std::unordered_map) that keeps the nodes
// of the entries it erased last, up to kSpares of them, and puts its next
// new entries in those nodes. Entries that come and go with every call (the
// call table's indexes) then cost the allocator nothing once the map has
// held its usual number of them. A reused node's value starts as new; a
// vector in it is cleared, so that it keeps its capacity too.
//
// Only the members below recycle; the others are the map's own. Entries,
// their order and every look-up are those of the plain map.
#pragma once

#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

namespace tavrin::ua {

template <class Map, size_t kSpares = 8>
class RecyclingMap : public Map {
 public:
  using typename Map::iterator;
  using typename Map::key_type;
  using typename Map::mapped_type;
  using typename Map::node_type;

  mapped_type& operator[](const key_type& key) {
    if (auto found = Map::find(key); found != Map::end()) return found->second;
    if (spares_.empty()) return Map::operator[](key);
    return reuse(key, [](mapped_type& value) { reset(value); })->second;
  }

  template <class Value>
  std::pair<iterator, bool> insert_or_assign(const key_type& key, Value&& value) {
    if (auto found = Map::find(key); found != Map::end()) {
      found->second = std::forward<Value>(value);
      return {found, false};
    }
    if (spares_.empty()) return Map::insert_or_assign(key, std::forward<Value>(value));
    return {reuse(key, [&](mapped_type& held) { held = std::forward<Value>(value); }), true};
  }

  template <class Value>
  std::pair<iterator, bool> try_emplace(const key_type& key, Value&& value) {
    if (auto found = Map::find(key); found != Map::end()) return {found, false};
    if (spares_.empty()) return Map::try_emplace(key, std::forward<Value>(value));
    return {reuse(key, [&](mapped_type& held) { held = std::forward<Value>(value); }), true};
  }

  // Erases the entry; the iterator after it.
  iterator erase(iterator position) {
    if (spares_.size() >= kSpares) return Map::erase(position);
    auto next = std::next(position);
    if (spares_.capacity() == 0) spares_.reserve(kSpares);
    spares_.push_back(Map::extract(position));
    return next;
  }
  size_t erase(const key_type& key) {
    auto found = Map::find(key);
    if (found == Map::end()) return 0;
    erase(found);
    return 1;
  }

  // The nodes kept for the next new entries.
  size_t spares() const { return spares_.size(); }

 private:
  static void reset(mapped_type& value) {
    if constexpr (requires { value.clear(); }) {
      value.clear();
    } else {
      value = mapped_type{};
    }
  }

  template <class Fill>
  iterator reuse(const key_type& key, Fill fill) {
    node_type node = std::move(spares_.back());
    spares_.pop_back();
    node.key() = key;
    fill(node.mapped());
    return Map::insert(std::move(node)).position;
  }

  std::vector<node_type> spares_;
};

}  // namespace tavrin::ua
