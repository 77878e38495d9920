// ClientKey: the key a client transaction is found by (RFC 3261 section
// 17.1.3): the top Via's branch exactly as written and the method name.
// Responses build the same pair from their top Via and their CSeq method.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/sip/header_error.hpp"
#include "core/sip/raw_message.hpp"
#include "core/sip/via.hpp"

namespace tavrin::transaction {

// A Via branch as a view, with what keeps its bytes alive: the buffer of the
// message it was read from when it stands there as written (no copy), else a
// copy of its own (an unquoted value).
struct HeldBranch {
  std::string_view text;
  std::shared_ptr<const std::string> bytes;
};
HeldBranch hold_branch(const sip::RawMessage& message, const sip::MaybeOwned& branch);

struct ClientKey {
  // Views into `bytes`, which every copy of the key shares.
  std::string_view branch;
  std::string_view method;
  // Null for a key built from views the caller keeps alive.
  std::shared_ptr<const std::string> bytes = nullptr;

  // A request about to be sent. Errors: "not a request" for a response; the
  // Via's absence or parse error; "Via has no branch to match on".
  static std::expected<ClientKey, sip::HeaderError> for_request(const sip::RawMessage& request);
  // A request this end has just written, whose top Via it wrote with
  // Via::write() and `branch`: the key for_request() gives, taken from where
  // the branch stands instead of parsing the Via again. A top Via that is not
  // exactly such a text is parsed as for_request() parses it.
  static std::expected<ClientKey, sip::HeaderError> for_written(const sip::RawMessage& request,
                                                                std::string_view branch);

  // Equal branches and methods, wherever their bytes are held.
  friend bool operator==(const ClientKey& a, const ClientKey& b) {
    return a.branch == b.branch && a.method == b.method;
  }
};

// The hash of a client key from its branch and method, also read in place.
inline size_t client_key_hash(std::string_view branch, std::string_view method) {
  return std::hash<std::string_view>()(branch) * 31 + std::hash<std::string_view>()(method);
}

struct ClientKeyHash {
  size_t operator()(const ClientKey& key) const { return client_key_hash(key.branch, key.method); }
};

// The branch parameter of a Via as owned text; a Via without one is the
// malformed-field error "Via has no branch to match on".
std::expected<std::string, sip::HeaderError> matching_branch(const sip::Via& via);

// The first Via element of a message, parsed; "header field is absent" when there is none.
std::expected<sip::Via, sip::HeaderError> top_via(const sip::RawMessage& message);

}  // namespace tavrin::transaction
