// PendingRequests: for every open server transaction, the identity of its
// request (Call-ID, From tag, CSeq number and method) with the request's
// Request-URI, both read in place from the request kept whole, so that a request without a To tag that arrives again along
// another path (a merged request, RFC 3261 section 8.2.2.2) can be told
// apart from a new one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

class PendingRequests {
 public:
  // Adds the request's Request-URI under its key and answers the key's
  // hash, which forget_noted takes back (none without a key: nothing is
  // added).
  std::optional<size_t> note(const sip::RawMessage& request);
  // Removes one occurrence of the request's Request-URI; an emptied key goes.
  void forget(const sip::RawMessage& request);
  // forget for a request whose note answered `hash`: the request noted as
  // this message (or a copy sharing its bytes) is found in that bucket by its
  // bytes, without reading the key again; any other request goes through
  // forget.
  void forget_noted(const sip::RawMessage& request, size_t hash);
  // The Request-URI texts pending under a key, in the order they were added
  // (empty when none is). The views borrow the pending requests' bytes: they
  // are valid until the index next changes.
  std::vector<std::string_view> find(const RequestKey& key) const;
  // Those pending under the key of the request (none without a key).
  std::vector<std::string_view> find_for(const sip::RawMessage& request) const;
  // How many keys have pending requests.
  size_t size() const { return keys_; }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  // One pending request: a copy of the message (which shares its bytes), its
  // key read in place from them, and the next entry noted under the same
  // hash (kNone at the end of the chain; the next free entry while unused).
  struct Entry {
    std::optional<sip::RawMessage> request;
    RequestKeyParts parts;
    uint32_t next = kNone;
  };
  // A hash's chain of entries in the order they were noted; an unused bucket
  // has head kNone.
  struct Bucket {
    size_t hash = 0;
    uint32_t head = kNone;
    uint32_t tail = kNone;
  };

  // The bucket holding `hash`, or null.
  const Bucket* bucket_of(size_t hash) const;
  Bucket* bucket_of(size_t hash) {
    return const_cast<Bucket*>(static_cast<const PendingRequests*>(this)->bucket_of(hash));
  }
  // The bucket for `hash`, taken when the hash has none (the table grows
  // first when it would be more than half full).
  Bucket& bucket_for(size_t hash);
  // Frees a bucket whose chain emptied, moving back the buckets probed past it.
  void release_bucket(Bucket& bucket);
  void grow();
  // Unlinks the entry at `index` (after `previous`, kNone when it is the
  // head) from its bucket's chain, keeping the key count and freeing an
  // emptied bucket.
  void erase_entry(Bucket& bucket, uint32_t previous, uint32_t index);
  template <class Key>
  std::vector<std::string_view> uris_under(size_t hash, const Key& key) const;

  // The entries, used and free, by index; freed ones are chained from
  // free_ and reused before the store grows, so that noting and forgetting
  // a request allocates nothing once the store has room for the requests
  // pending at once.
  std::vector<Entry> entries_;
  uint32_t free_ = kNone;
  // Open addressing over the hashes with linear probing: a power-of-two
  // count of buckets, at most half of them used.
  std::vector<Bucket> buckets_;
  size_t used_buckets_ = 0;
  size_t keys_ = 0;
};

}  // namespace tavrin::endpoint
