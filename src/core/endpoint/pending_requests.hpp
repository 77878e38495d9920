// PendingRequests: for every open server transaction, the identity of its
// request (Call-ID, From tag, CSeq number and method) with the request's
// Request-URI, so that a request without a To tag that arrives again along
// another path (a merged request, RFC 3261 section 8.2.2.2) can be told
// apart from a new one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/sip/raw_message.hpp"

namespace tavrin::endpoint {

struct RequestKey {
  std::string call_id;
  std::string from_tag;
  uint32_t cseq = 0;
  std::string method;

  // Needs a From with a tag, one Call-ID (trimmed) and one CSeq that parses;
  // nothing otherwise.
  static std::optional<RequestKey> from_message(const sip::RawMessage& message);

  friend bool operator==(const RequestKey&, const RequestKey&) = default;
};

struct RequestKeyHash {
  size_t operator()(const RequestKey& key) const;
};

class PendingRequests {
 public:
  // Adds the request's Request-URI text under its key (none: nothing).
  void note(const sip::RawMessage& request);
  // Removes one occurrence of the request's Request-URI text; an emptied key goes.
  void forget(const sip::RawMessage& request);
  // The Request-URI texts pending under a key, in the order they were added.
  const std::vector<std::string>* find(const RequestKey& key) const;
  size_t size() const { return index_.size(); }

 private:
  std::unordered_map<RequestKey, std::vector<std::string>, RequestKeyHash> index_;
};

}  // namespace tavrin::endpoint
