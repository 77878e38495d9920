// The index of pending server requests.
#include "core/endpoint/pending_requests.hpp"

#include <algorithm>

#include "core/sip/name_addr.hpp"
#include "core/sip/sequence_values.hpp"

namespace tavrin::endpoint {

std::optional<RequestKey> RequestKey::from_message(const sip::RawMessage& message) {
  auto from = message.from_header();
  if (!from) return std::nullopt;
  auto tag = from->tag();
  if (!tag) return std::nullopt;
  auto call_id = message.call_id();
  if (!call_id) return std::nullopt;
  auto cseq = message.cseq();
  if (!cseq) return std::nullopt;
  return RequestKey{std::string(*call_id), tag->into_string(), cseq->number, std::string(cseq->method.text())};
}

size_t RequestKeyHash::operator()(const RequestKey& key) const {
  std::hash<std::string_view> h;
  size_t seed = h(key.call_id);
  seed = seed * 1099511628211ULL ^ h(key.from_tag);
  seed = seed * 1099511628211ULL ^ key.cseq;
  return seed * 1099511628211ULL ^ h(key.method);
}

void PendingRequests::note(const sip::RawMessage& request) {
  auto key = RequestKey::from_message(request);
  if (!key) return;
  index_[std::move(*key)].emplace_back(request.request_uri_text());
}

void PendingRequests::forget(const sip::RawMessage& request) {
  auto key = RequestKey::from_message(request);
  if (!key) return;
  auto found = index_.find(*key);
  if (found == index_.end()) return;
  auto& uris = found->second;
  auto uri = std::find(uris.begin(), uris.end(), request.request_uri_text());
  if (uri != uris.end()) uris.erase(uri);
  if (uris.empty()) index_.erase(found);
}

const std::vector<std::string>* PendingRequests::find(const RequestKey& key) const {
  auto found = index_.find(key);
  return found == index_.end() ? nullptr : &found->second;
}

}  // namespace tavrin::endpoint
