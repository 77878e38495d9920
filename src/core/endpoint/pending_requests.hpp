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
#include "core/sip/sequence_values.hpp"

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

// The same identity read in place from a message, for look-ups that copy
// nothing: the Call-ID borrows the message's bytes.
struct RequestKeyParts {
  std::string_view call_id;
  sip::MaybeOwned from_tag;
  sip::CSeq cseq;

  // What RequestKey::from_message needs, with the same refusals.
  static std::optional<RequestKeyParts> of(const sip::RawMessage& message);
  std::string_view method() const { return cseq.method.text(); }
};

// Hashes and compares a stored key and parts alike, so that the index is
// searched with parts.
struct RequestKeyHash {
  using is_transparent = void;
  size_t operator()(const RequestKey& key) const;
  size_t operator()(const RequestKeyParts& parts) const;
};

struct RequestKeyEqual {
  using is_transparent = void;
  bool operator()(const RequestKey& a, const RequestKey& b) const { return a == b; }
  bool operator()(const RequestKeyParts& a, const RequestKey& b) const;
  bool operator()(const RequestKey& a, const RequestKeyParts& b) const { return (*this)(b, a); }
};

class PendingRequests {
 public:
  // Adds the request's Request-URI text under its key (none: nothing).
  void note(const sip::RawMessage& request);
  // Removes one occurrence of the request's Request-URI text; an emptied key goes.
  void forget(const sip::RawMessage& request);
  // The Request-URI texts pending under a key, in the order they were added.
  const std::vector<std::string>* find(const RequestKey& key) const;
  // Those pending under the key of the request (none without a key).
  const std::vector<std::string>* find_for(const sip::RawMessage& request) const;
  size_t size() const { return index_.size(); }

 private:
  std::unordered_map<RequestKey, std::vector<std::string>, RequestKeyHash, RequestKeyEqual> index_;
};

}  // namespace tavrin::endpoint
