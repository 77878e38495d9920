// The index of pending server requests.
#include "core/endpoint/pending_requests.hpp"

#include <algorithm>

#include "core/sip/name_addr.hpp"
#include "core/sip/sequence_values.hpp"

namespace tavrin::endpoint {

std::optional<RequestKeyParts> RequestKeyParts::of(const sip::RawMessage& message) {
  // A received message noted its From as it was parsed: read it there.
  std::optional<std::expected<sip::NameAddr, sip::HeaderError>> read;
  const sip::NotedAddresses* noted = message.noted_addresses();
  const auto& from = noted != nullptr ? noted->from : read.emplace(message.from_header());
  if (!from) return std::nullopt;
  auto tag = from->tag();
  if (!tag) return std::nullopt;
  auto call_id = message.call_id();
  if (!call_id) return std::nullopt;
  auto cseq = message.cseq();
  if (!cseq) return std::nullopt;
  return RequestKeyParts{*call_id, std::move(*tag), std::move(*cseq)};
}

std::optional<RequestKey> RequestKey::from_message(const sip::RawMessage& message) {
  auto parts = RequestKeyParts::of(message);
  if (!parts) return std::nullopt;
  return RequestKey{std::string(parts->call_id), parts->from_tag.into_string(), parts->cseq.number,
                    std::string(parts->method())};
}

namespace {

size_t hash_key(std::string_view call_id, std::string_view from_tag, uint32_t cseq, std::string_view method) {
  std::hash<std::string_view> h;
  size_t seed = h(call_id);
  seed = seed * 1099511628211ULL ^ h(from_tag);
  seed = seed * 1099511628211ULL ^ cseq;
  return seed * 1099511628211ULL ^ h(method);
}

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

std::optional<size_t> PendingRequests::note(const sip::RawMessage& request) {
  auto parts = RequestKeyParts::of(request);
  if (!parts) return std::nullopt;
  const size_t hash = hash_of(*parts);
  std::vector<Entry>& bucket = index_[hash];
  const bool known = std::any_of(bucket.begin(), bucket.end(),
                                 [&](const Entry& entry) { return same_key(entry.parts, *parts); });
  if (!known) ++keys_;
  // The parts borrow the request's bytes, which the kept copy shares.
  bucket.push_back(Entry{request, std::move(*parts)});
  return hash;
}

void PendingRequests::forget(const sip::RawMessage& request) {
  auto parts = RequestKeyParts::of(request);
  if (!parts) return;
  auto found = index_.find(hash_of(*parts));
  if (found == index_.end()) return;
  std::vector<Entry>& bucket = found->second;
  const std::string_view uri_text = request.request_uri_text();
  auto entry = std::find_if(bucket.begin(), bucket.end(), [&](const Entry& entry) {
    return same_key(entry.parts, *parts) && entry.request.request_uri_text() == uri_text;
  });
  if (entry == bucket.end()) return;
  erase_entry(found, entry);
}

void PendingRequests::forget_noted(const sip::RawMessage& request, size_t hash) {
  auto found = index_.find(hash);
  if (found != index_.end()) {
    std::vector<Entry>& bucket = found->second;
    // The same buffer and the same span of it: the very message noted, whose
    // key and Request-URI are the entry's.
    const std::string_view bytes = request.bytes();
    auto entry = std::find_if(bucket.begin(), bucket.end(), [&](const Entry& entry) {
      const std::string_view noted = entry.request.bytes();
      return entry.request.shared_bytes() == request.shared_bytes() && noted.data() == bytes.data() &&
             noted.size() == bytes.size();
    });
    if (entry != bucket.end()) {
      erase_entry(found, entry);
      return;
    }
  }
  forget(request);
}

void PendingRequests::erase_entry(std::unordered_map<size_t, std::vector<Entry>>::iterator found,
                                  std::vector<Entry>::iterator entry) {
  std::vector<Entry>& bucket = found->second;
  // The erased entry's parts borrow its request's bytes: both leave together.
  Entry erased = std::move(*entry);
  bucket.erase(entry);
  const bool still_known = std::any_of(bucket.begin(), bucket.end(),
                                       [&](const Entry& other) { return same_key(other.parts, erased.parts); });
  if (!still_known) --keys_;
  if (bucket.empty()) index_.erase(found);
}

template <class Key>
std::vector<std::string_view> PendingRequests::uris_under(size_t hash, const Key& key) const {
  std::vector<std::string_view> uris;
  auto found = index_.find(hash);
  if (found == index_.end()) return uris;
  for (const Entry& entry : found->second) {
    if (same_key(entry.parts, key)) uris.push_back(entry.request.request_uri_text());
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
