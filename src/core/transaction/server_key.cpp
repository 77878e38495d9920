// Keys of server transactions.
#include "core/transaction/server_key.hpp"

#include "core/transaction/client_key.hpp"
#include "core/sip/name_addr.hpp"
#include "core/sip/sequence_values.hpp"
#include "util/text.hpp"

namespace tavrin::transaction {

namespace {

// Turns a received request into the key its server transaction is found by, and hashes that key.
// for_request looks at the top Via's branch and fills either the branch and sent-by or, through
// rfc2543_key, the older set of fields; those of the other form keep their defaults. keying_method
// gives an ACK the method INVITE so that its key can meet the INVITE's. Keys that compare equal
// must go on hashing alike when fields are added or changed.
constexpr std::string_view kMagicCookie = "z9hG4bK";

std::string sent_by_text(const sip::Via& via) {
  std::string text;
  if (via.host.kind == sip::HostKind::Name) {
    // The 6 extra bytes leave room for a colon and a five-digit port. Folding touches ASCII
    // letters only, whatever the locale.
    text.reserve(via.host.name.size() + 6);
    for (char c : via.host.name) text.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  } else {
    text = via.host.text();
  }
  // No default port is filled in: "Example.COM" with port 5060 gives "example.com:5060", without
  // one "example.com", and the two do not match.
  if (via.port) {
    text.push_back(':');
    util::append_decimal(text, uint64_t{*via.port});
  }
  return text;
}

bool is_ack(const sip::RawMessage& request) {
  auto method = request.request_method();
  return method && method->is(sip::Method::Ack);
}

std::optional<std::string> tag_of(const sip::NameAddr& address) {
  auto tag = address.tag();
  if (!tag) return std::nullopt;
  return std::string(tag->view());
}

// The RFC 2543 fields: CSeq number, From tag, To tag (not read for an ACK).
std::expected<void, sip::HeaderError> fill_rfc2543_fields(const sip::RawMessage& request, TransactionKey& key) {
  auto cseq = request.cseq();
  if (!cseq) return std::unexpected(cseq.error());
  key.cseq = cseq->number;
  auto from = request.from_header();
  if (!from) return std::unexpected(from.error());
  key.from_tag = tag_of(*from);
  // An ACK's To can carry a tag added by the answering side, which the INVITE that began the
  // exchange did not have.
  if (!is_ack(request)) {
    auto to = request.to_header();
    if (!to) return std::unexpected(to.error());
    key.to_tag = tag_of(*to);
  }
  return {};
}

}  // namespace

std::optional<std::string> rfc2543_to_tag(const sip::RawMessage& request) {
  auto to = request.to_header();
  if (!to) return std::nullopt;
  return tag_of(*to);
}

sip::Method keying_method(const sip::RawMessage& request) {
  // The ACK of a non-2xx response belongs to the INVITE's transaction, so it has to be looked up
  // under that method.
  if (auto method = request.request_method()) return is_ack(request) ? sip::Method(sip::Method::Invite) : *method;
  return sip::Method(sip::Method::Extension);
}

std::expected<TransactionKey, sip::HeaderError> TransactionKey::for_request(const sip::RawMessage& request,
                                                                           const sip::Method& method) {
  return for_request(request, method, transaction::top_via(request));
}

namespace {

// The RFC 2543 form of a request's key, for a top Via without a branch that
// starts with the magic cookie: rare, so kept out of the common path's way.
[[gnu::cold]] [[gnu::noinline]] std::expected<TransactionKey, sip::HeaderError> rfc2543_key(
    const sip::RawMessage& request, const sip::Method& method) {
  std::expected<TransactionKey, sip::HeaderError> result(std::in_place);
  TransactionKey& key = *result;
  key.method = std::string(method.text());
  key.form = TransactionKey::Form::Rfc2543;
  // These fields are read first, so a bad CSeq, From or To is reported ahead of "not a request"
  // and of a bad Call-ID.
  auto filled = fill_rfc2543_fields(request, key);
  if (!filled) return std::unexpected(filled.error());
  if (!request.is_request()) return std::unexpected(sip::HeaderError::malformed("not a request"));
  auto call_id = request.call_id();
  if (!call_id) return std::unexpected(call_id.error());
  key.call_id = std::string(*call_id);
  key.request_uri = std::string(request.request_uri_text());
  auto top = sip::first_header_value(request, sip::HeaderKind::Via);
  key.top_via = std::string(top.value_or(""));
  return result;
}

}  // namespace

std::expected<TransactionKey, sip::HeaderError> TransactionKey::for_request(
    const sip::RawMessage& request, const sip::Method& method, const std::expected<sip::Via, sip::HeaderError>& via) {
  if (!via) [[unlikely]]
    return std::unexpected(via.error());
  auto branch = via->branch();
  // The cookie is 7 bytes, so the branch needs at least 8: "z9hG4bKa" passes, while a bare
  // "z9hG4bK" takes the RFC 2543 form. The size test also lets a branch of another case, such as
  // "Z9HG4BK1", fall through to the prefix test, which refuses it.
  if (!branch || branch->view().size() < kMagicCookie.size() + 1 || !branch->view().starts_with(kMagicCookie))
      [[unlikely]]
    return rfc2543_key(request, method);
  // The key is made in the result, so that it is never moved on the way out.
  std::expected<TransactionKey, sip::HeaderError> result(std::in_place);
  TransactionKey& key = *result;
  key.method = std::string(method.text());
  key.form = Form::Rfc3261;
  HeldBranch held = hold_branch(request, *branch);
  // The view is good only while branch_bytes lives, so the two must be set together. Moving the
  // shared pointer leaves the string where it is and the view valid.
  key.branch = held.text;
  key.branch_bytes = std::move(held.bytes);
  key.sent_by = sent_by_text(*via);
  return result;
}

bool TransactionKey::same_but_method(const TransactionKey& other) const {
  // The form is compared first because the other form's fields hold defaults, which would match
  // between unrelated keys.
  if (form != other.form) return false;
  if (form == Form::Rfc3261) return branch == other.branch && sent_by == other.sent_by;
  return cseq == other.cseq && from_tag == other.from_tag && to_tag == other.to_tag &&
         request_uri == other.request_uri && call_id == other.call_id && top_via == other.top_via;
}

namespace {

// The old seed is shifted and added in, so the result depends on the order of the calls; each key
// must mix its fields in the same order.
void mix_into(size_t& seed, size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

}  // namespace

size_t hash_but_method(const TransactionKey& key) {
  std::hash<std::string_view> h;
  size_t seed = static_cast<size_t>(key.form);
  if (key.form == TransactionKey::Form::Rfc3261) {
    mix_into(seed, h(key.branch));
    mix_into(seed, h(key.sent_by));
  } else {
    // The tags and the Request-URI are left out. Keys differing only there share a hash and are
    // told apart by comparison, while equal keys still hash alike.
    mix_into(seed, key.cseq);
    mix_into(seed, h(key.call_id));
    mix_into(seed, h(key.top_via));
  }
  return seed;
}

ServerKeyHashes ServerKeyHashes::of(const TransactionKey& key) {
  ServerKeyHashes hashes;
  hashes.but_method = hash_but_method(key);
  hashes.key = std::hash<std::string_view>()(key.method);
  // The method's hash is the seed and the method-free hash is mixed in, so the fields are hashed
  // once for both indexes.
  mix_into(hashes.key, hashes.but_method);
  return hashes;
}

size_t TransactionKeyHash::operator()(const TransactionKey& key) const { return ServerKeyHashes::of(key).key; }

}  // namespace tavrin::transaction
