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
  // One pending request: a copy of the message (which shares its bytes) and
  // its key read in place from them.
  struct Entry {
    sip::RawMessage request;
    RequestKeyParts parts;
  };
  template <class Key>
  std::vector<std::string_view> uris_under(size_t hash, const Key& key) const;
  // Erases one entry of a bucket, keeping the key count and dropping an
  // emptied bucket.
  void erase_entry(std::unordered_map<size_t, std::vector<Entry>>::iterator bucket,
                   std::vector<Entry>::iterator entry);

  // The hash of a key -> the requests whose keys have it, in the order they
  // were noted. Nothing is copied out of a request: a request costs the
  // bucket's entry, and a new key its bucket.
  std::unordered_map<size_t, std::vector<Entry>> index_;
  size_t keys_ = 0;
};

}  // namespace tavrin::endpoint
