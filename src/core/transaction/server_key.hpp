// TransactionKey: the key a received request finds its server transaction by
// (RFC 3261 section 17.2.3). A top-Via branch that begins with the magic
// cookie "z9hG4bK" (case-sensitive) and has at least one byte more gives the
// RFC 3261 form (branch, sent-by, method); anything else the RFC 2543 form
// (CSeq number, From tag, To tag, Request-URI, Call-ID, top Via, method).
// Keys compare byte for byte; the only folding is the lower-casing of a
// sent-by host name when the key is built.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/sip/header_error.hpp"
#include "core/sip/method.hpp"
#include "core/sip/raw_message.hpp"

namespace tavrin::sip {
struct Via;
}

namespace tavrin::transaction {

struct TransactionKey {
  enum class Form : uint8_t { Rfc3261 = 0, Rfc2543 = 1 };
  Form form = Form::Rfc3261;
  // RFC 3261 form. The branch is a view into branch_bytes, which every copy
  // of the key shares (the request's own buffer, as a rule).
  std::string_view branch;
  std::shared_ptr<const std::string> branch_bytes = nullptr;
  std::string sent_by;
  // RFC 2543 form.
  uint32_t cseq = 0;
  std::optional<std::string> from_tag;
  std::optional<std::string> to_tag;
  std::string request_uri;
  std::string call_id;
  std::string top_via;
  // Both forms.
  std::string method;

  // The key of a received request, with the method the caller passes (the
  // INVITE of an ACK or a CANCEL). An ACK's To tag is left out of the RFC
  // 2543 form. Errors: the Via's, the CSeq's, the From's and To's, the
  // Call-ID's, and "not a request".
  static std::expected<TransactionKey, sip::HeaderError> for_request(const sip::RawMessage& request,
                                                                     const sip::Method& method);
  // for_request() with the request's top Via element read already (top_via
  // of the request, or its error).
  static std::expected<TransactionKey, sip::HeaderError> for_request(
      const sip::RawMessage& request, const sip::Method& method,
      const std::expected<sip::Via, sip::HeaderError>& top_via);

  // Equal in every field but the method.
  bool same_but_method(const TransactionKey& other) const;

  // Equal in every field, wherever the branch's bytes are held.
  friend bool operator==(const TransactionKey& a, const TransactionKey& b) {
    return a.form == b.form && a.branch == b.branch && a.sent_by == b.sent_by && a.cseq == b.cseq &&
           a.from_tag == b.from_tag && a.to_tag == b.to_tag && a.request_uri == b.request_uri &&
           a.call_id == b.call_id && a.top_via == b.top_via && a.method == b.method;
  }
};

// A received request's key, or why it has none: worked out once as the
// request arrives and handed to the look-up and to the transaction it starts.
using KeyOrError = std::expected<TransactionKey, sip::HeaderError>;

struct TransactionKeyHash {
  size_t operator()(const TransactionKey& key) const;
};

// The two hashes a server transaction's key is indexed under, worked out
// together: `key` equals TransactionKeyHash of the key, `but_method`
// hash_but_method of it.
struct ServerKeyHashes {
  size_t key = 0;
  size_t but_method = 0;
  static ServerKeyHashes of(const TransactionKey& key);
};

// A hash of every field same_but_method compares: keys that differ only in
// their method hash alike.
size_t hash_but_method(const TransactionKey& key);

// The method a received request is keyed with: INVITE for an ACK, the
// request's own method otherwise (an unreadable method is an extension with
// empty text).
sip::Method keying_method(const sip::RawMessage& request);

// The To tag of a request, when its To reads and carries one.
std::optional<std::string> rfc2543_to_tag(const sip::RawMessage& request);

}  // namespace tavrin::transaction
