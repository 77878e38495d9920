// The index of pending server requests.
#include "core/endpoint/pending_requests.hpp"

#include <algorithm>

#include "core/sip/name_addr.hpp"
#include "core/sip/sequence_values.hpp"

namespace tavrin::endpoint {

namespace {

// RequestKeyParts::of written into `into`, false (leaving it as it was) on a refusal.
bool read_parts(const sip::RawMessage& message, RequestKeyParts& into) {
  // A received message noted its From as it was parsed: read it there.
  std::optional<std::expected<sip::NameAddr, sip::HeaderError>> read_from;
  // Without noted addresses the From is parsed here into read_from. The reference `from` then
  // points into that local, so read_from has to stay declared outside this choice and live as long
  // as `from` is used.
  const sip::NotedAddresses* noted = message.noted_addresses();
  const auto& from = noted != nullptr ? noted->from : read_from.emplace(message.from_header());
  if (!from) return false;
  auto tag = from->tag();
  if (!tag) return false;
  auto call_id = message.call_id();
  if (!call_id) return false;
  auto cseq = message.cseq();
  if (!cseq) return false;
  // The first write comes after the last refusal, which is what keeps `into` unchanged when any of
  // the three fields does not read.
  into.call_id = *call_id;
  into.from_tag = std::move(*tag);
  into.cseq = std::move(*cseq);
  return true;
}

}  // namespace

std::optional<RequestKeyParts> RequestKeyParts::of(const sip::RawMessage& message) {
  std::optional<RequestKeyParts> parts(std::in_place);
  if (!read_parts(message, *parts)) return std::nullopt;
  return parts;
}

// The parts borrow from the message, so each is copied into a string here and the key may outlive
// the message it was read from.
std::optional<RequestKey> RequestKey::from_message(const sip::RawMessage& message) {
  auto parts = RequestKeyParts::of(message);
  if (!parts) return std::nullopt;
  return RequestKey{std::string(parts->call_id), parts->from_tag.into_string(), parts->cseq.number,
                    std::string(parts->method())};
}

namespace {

// Both forms of the key are hashed here, so a RequestKey finds what was noted from
// RequestKeyParts. Multiplication binds before the XOR: each step multiplies the seed and then
// mixes in the next field. Different keys may still share a hash, so callers compare with same_key
// before they trust a match.
size_t hash_key(std::string_view call_id, std::string_view from_tag, uint32_t cseq, std::string_view method) {
  std::hash<std::string_view> h;
  size_t seed = h(call_id);
  seed = seed * 1099511628211ULL ^ h(from_tag);
  seed = seed * 1099511628211ULL ^ cseq;
  return seed * 1099511628211ULL ^ h(method);
}

// Both overloads must pass the same four fields in the same order, or find would probe for another
// hash than the one note stored.
size_t hash_of(const RequestKey& key) { return hash_key(key.call_id, key.from_tag, key.cseq, key.method); }
size_t hash_of(const RequestKeyParts& parts) {
  return hash_key(parts.call_id, parts.from_tag.view(), parts.cseq.number, parts.method());
}

bool same_key(const RequestKeyParts& a, const RequestKeyParts& b) {
  return a.cseq.number == b.cseq.number && a.call_id == b.call_id && a.from_tag.view() == b.from_tag.view() &&
         a.method() == b.method();
}
bool same_key(const RequestKeyParts& a, const RequestKey& b) {
  return a.cseq.number == b.cseq && a.call_id == b.call_id && a.from_tag.view() == b.from_tag && a.method() == b.method;
}

}  // namespace

// Probes from the home bucket, hash & mask, and wraps at the end: with 16 buckets a hash of 31
// starts at 15 and goes on at 0. The loop ends because at most half of the buckets are used, so an
// empty one is always met.
const PendingRequests::Bucket* PendingRequests::bucket_of(size_t hash) const {
  // With no buckets the mask would wrap to the largest size_t and the first access would be out of
  // range.
  if (buckets_.empty()) return nullptr;
  const size_t mask = buckets_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Bucket& bucket = buckets_[i];
    if (bucket.head == kNone) return nullptr;
    if (bucket.hash == hash) return &bucket;
  }
}

// The table goes from 0 to 16 buckets and then doubles, which keeps the size a power of two as the
// mask needs. Buckets hold indices into entries_, so chains survive the move, but references to
// buckets do not.
void PendingRequests::grow() {
  std::vector<Bucket> old = std::move(buckets_);
  buckets_.assign(old.empty() ? 16 : old.size() * 2, Bucket{});
  const size_t mask = buckets_.size() - 1;
  for (const Bucket& bucket : old) {
    if (bucket.head == kNone) continue;
    // Each hash has a single bucket in the old table, so the first empty place will do and no
    // hashes are compared.
    size_t i = bucket.hash & mask;
    while (buckets_[i].head != kNone) i = (i + 1) & mask;
    buckets_[i] = bucket;
  }
}

// A newly taken bucket comes back with its hash set but its head still kNone. The caller must link
// an entry at once, since until then probes see the bucket as empty although used_buckets_ counts
// it.
PendingRequests::Bucket& PendingRequests::bucket_for(size_t hash) {
  if (Bucket* found = bucket_of(hash)) return *found;
  // With 16 buckets the eighth is taken without growth (8 * 2 = 16), while the ninth gives 18 > 16
  // and doubles the table first. The home is worked out afterwards because growing changes the
  // mask.
  if ((used_buckets_ + 1) * 2 > buckets_.size()) grow();
  const size_t mask = buckets_.size() - 1;
  size_t i = hash & mask;
  while (buckets_[i].head != kNone) i = (i + 1) & mask;
  ++used_buckets_;
  buckets_[i].hash = hash;
  return buckets_[i];
}

void PendingRequests::release_bucket(Bucket& bucket) {
  // Backward-shift deletion: every bucket after the hole that its probe would
  // not reach from its home moves into the hole, so probes never stop early.
  const size_t mask = buckets_.size() - 1;
  size_t hole = static_cast<size_t>(&bucket - buckets_.data());
  buckets_[hole] = Bucket{};
  --used_buckets_;
  // An example with 16 buckets and the hole at 14: a bucket at 15 whose home is 14 moves into the
  // hole, which becomes 15. A bucket at 0 whose home is 0 then stays, as its probe never crosses
  // 15. The first empty bucket ends the run.
  for (size_t i = (hole + 1) & mask; buckets_[i].head != kNone; i = (i + 1) & mask) {
    const size_t home = buckets_[i].hash & mask;
    // The bucket stays when its home lies cyclically in (hole, i].
    const bool stays = hole <= i ? (hole < home && home <= i) : (hole < home || home <= i);
    if (stays) continue;
    buckets_[hole] = buckets_[i];
    buckets_[i] = Bucket{};
    hole = i;
  }
}

std::optional<size_t> PendingRequests::note(const sip::RawMessage& request) {
  // The key is read straight into the entry it is kept in; a free entry
  // (the last freed, or a new last one) is taken only once it has read.
  const bool appended = free_ == kNone;
  const uint32_t index = appended ? static_cast<uint32_t>(entries_.size()) : free_;
  if (appended) entries_.emplace_back();
  RequestKeyParts& parts = entries_[index].parts;
  if (!read_parts(request, parts)) [[unlikely]] {
    // free_ has not moved yet, so a reused entry is still the head of the free list and only its
    // parts need clearing, while an appended one is taken off again.
    if (appended) {
      entries_.pop_back();
    } else {
      parts = RequestKeyParts{};
    }
    return std::nullopt;
  }
  // Until it is linked below, the entry's next field is still the free-list link, so it has to be
  // read before it is overwritten.
  if (!appended) free_ = entries_[index].next;
  const size_t hash = hash_of(parts);
  Bucket& bucket = bucket_for(hash);
  // The new entry is not in the chain yet and cannot match itself. keys_ counts distinct keys, so
  // a second request under a known key leaves it unchanged.
  bool known = false;
  for (uint32_t i = bucket.head; i != kNone && !known; i = entries_[i].next) known = same_key(entries_[i].parts, parts);
  if (!known) ++keys_;
  // The parts borrow the request's bytes, which the kept copy shares.
  Entry& entry = entries_[index];
  entry.request.emplace(request);
  entry.next = kNone;
  // Appending at the tail keeps the chain in the order of noting, the order in which find returns
  // the texts.
  if (bucket.head == kNone) {
    bucket.head = index;
  } else {
    entries_[bucket.tail].next = index;
  }
  bucket.tail = index;
  return hash;
}

void PendingRequests::forget(const sip::RawMessage& request) {
  auto parts = RequestKeyParts::of(request);
  if (!parts) return;
  Bucket* bucket = bucket_of(hash_of(*parts));
  if (bucket == nullptr) return;
  const std::string_view uri_text = request.request_uri_text();
  uint32_t previous = kNone;
  // The chain may mix keys with equal hashes, so both key and Request-URI are compared. When the
  // same request was noted twice, the oldest entry goes and the other stays.
  for (uint32_t i = bucket->head; i != kNone; previous = i, i = entries_[i].next) {
    const Entry& entry = entries_[i];
    if (same_key(entry.parts, *parts) && entry.request->request_uri_text() == uri_text) {
      erase_entry(*bucket, previous, i);
      return;
    }
  }
}

void PendingRequests::forget_noted(const sip::RawMessage& request, size_t hash) {
  if (Bucket* bucket = bucket_of(hash)) {
    // The same buffer and the same span of it: the very message noted, whose
    // key and Request-URI are the entry's.
    const std::string_view bytes = request.bytes();
    uint32_t previous = kNone;
    for (uint32_t i = bucket->head; i != kNone; previous = i, i = entries_[i].next) {
      // A chained entry always holds a request: note fills it before linking, and erase_entry
      // unlinks it before the reset.
      const sip::RawMessage& noted = *entries_[i].request;
      if (noted.shared_bytes() == request.shared_bytes() && noted.bytes().data() == bytes.data() &&
          noted.bytes().size() == bytes.size()) {
        erase_entry(*bucket, previous, i);
        return;
      }
    }
  }
  // Reached when the hash has no bucket or no entry there has the very same bytes, for instance
  // for an equal request held in another buffer.
  forget(request);
}

void PendingRequests::erase_entry(Bucket& bucket, uint32_t previous, uint32_t index) {
  Entry& erased = entries_[index];
  const uint32_t next = erased.next;
  if (previous == kNone) {
    bucket.head = next;
  } else {
    entries_[previous].next = next;
  }
  // When the only entry goes, head has just become kNone and tail follows it, because previous is
  // kNone as well.
  if (bucket.tail == index) bucket.tail = previous;
  // The scan runs after the unlinking, so the entry cannot find itself, and before its parts are
  // cleared, because it still compares with them.
  bool still_known = false;
  for (uint32_t i = bucket.head; i != kNone && !still_known; i = entries_[i].next) {
    still_known = same_key(entries_[i].parts, erased.parts);
  }
  if (!still_known) --keys_;
  // The parts borrow the request's bytes: both leave together.
  erased.parts = RequestKeyParts{};
  erased.request.reset();
  erased.next = free_;
  free_ = index;
  // This has to come last: the backward shift may move another hash's chain into this place, after
  // which `bucket` no longer names the one emptied here.
  if (bucket.head == kNone) release_bucket(bucket);
}

template <class Key>
std::vector<std::string_view> PendingRequests::uris_under(size_t hash, const Key& key) const {
  std::vector<std::string_view> uris;
  const Bucket* bucket = bucket_of(hash);
  if (bucket == nullptr) return uris;
  // Entries of other keys with the same hash are passed over. The texts are views into the kept
  // requests, not into the caller's key.
  for (uint32_t i = bucket->head; i != kNone; i = entries_[i].next) {
    const Entry& entry = entries_[i];
    if (same_key(entry.parts, key)) uris.push_back(entry.request->request_uri_text());
  }
  return uris;
}

std::vector<std::string_view> PendingRequests::find(const RequestKey& key) const {
  return uris_under(hash_of(key), key);
}

std::vector<std::string_view> PendingRequests::find_for(const sip::RawMessage& request) const {
  auto parts = RequestKeyParts::of(request);
  if (!parts) return {};
  return uris_under(hash_of(*parts), *parts);
}

}  // namespace tavrin::endpoint
