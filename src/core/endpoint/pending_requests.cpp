// The index of pending server requests.
#include "core/endpoint/pending_requests.hpp"

#include <algorithm>

#include "core/sip/name_addr.hpp"
#include "core/sip/sequence_values.hpp"

namespace tavrin::endpoint {

std::optional<RequestKeyParts> RequestKeyParts::of(const sip::RawMessage& message) {
  auto from = message.from_header();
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

}  // namespace

size_t RequestKeyHash::operator()(const RequestKey& key) const {
  return hash_key(key.call_id, key.from_tag, key.cseq, key.method);
}

size_t RequestKeyHash::operator()(const RequestKeyParts& parts) const {
  return hash_key(parts.call_id, parts.from_tag.view(), parts.cseq.number, parts.method());
}

bool RequestKeyEqual::operator()(const RequestKeyParts& a, const RequestKey& b) const {
  return a.cseq.number == b.cseq && a.call_id == b.call_id && a.from_tag.view() == b.from_tag && a.method() == b.method;
}

void PendingRequests::note(const sip::RawMessage& request) {
  auto key = RequestKey::from_message(request);
  if (!key) return;
  index_[std::move(*key)].emplace_back(request.request_uri_text());
}

void PendingRequests::forget(const sip::RawMessage& request) {
  auto parts = RequestKeyParts::of(request);
  if (!parts) return;
  auto found = index_.find(*parts);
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

const std::vector<std::string>* PendingRequests::find_for(const sip::RawMessage& request) const {
  auto parts = RequestKeyParts::of(request);
  if (!parts) return nullptr;
  auto found = index_.find(*parts);
  return found == index_.end() ? nullptr : &found->second;
}

}  // namespace tavrin::endpoint
