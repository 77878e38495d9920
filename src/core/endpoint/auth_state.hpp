// AuthState: the endpoint's challenged requests waiting for the user agent
// to answer or decline them, and how many answered challenges led to each
// client transaction's request (a chain of resends answers at most three).
// Both lists hold at most 32 entries, oldest first, one per transaction.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "core/auth/challenge.hpp"
#include "core/auth/challenge_cache.hpp"
#include "core/dialog/dialog_handle.hpp"
#include "core/endpoint/request_target.hpp"
#include "core/sip/raw_message.hpp"
#include "core/transaction/transaction_id.hpp"

namespace tavrin::endpoint {

// One challenged realm: the proxy flag (Proxy-Authenticate) and the realm text.
struct ChallengedRealm {
  bool proxy = false;
  auth::SharedText realm;
};

struct PendingChallenge {
  // The target's records not declined when the challenge came: Digest first, then Bearer.
  std::vector<ChallengedRealm> realms;
  RequestTarget target;
  sip::RawMessage request;  // as it was sent
  std::optional<dialog::DialogHandle> dialog;
  uint8_t answers = 0;  // answered challenges that led to this request
};

// What the user agent learns before it answers: the distinct realms in order
// of first appearance, where the request went, whether a proxy challenged.
struct ChallengeInfo {
  std::vector<auth::SharedText> realms;
  util::SocketAddress destination;
  bool proxy = false;
};

// A challenged request written again with credentials, not yet sent: the
// new request and where it goes, and what its sending settles (the nonce
// counts to advance under the To URI, the new transaction's answer count).
// `challenge` is the pending challenge, to put back when the request has to
// wait (for a stream transport, or below the limit of calls held at once).
struct CredentialResend {
  sip::RawMessage request;
  RequestTarget target;
  std::optional<dialog::DialogHandle> dialog;
  std::vector<auth::DigestAnswer> answers;
  std::string to_uri;
  uint8_t answers_after = 1;  // the new transaction's answer count
  PendingChallenge challenge;
};

class AuthState {
 public:
  static constexpr size_t kMaxEntries = 32;
  static constexpr uint8_t kMaxAnswers = 3;

  // Replaces any entry of the transaction; the oldest goes when 32 are held.
  void insert(transaction::TransactionId transaction, PendingChallenge challenge);
  // Takes the transaction's entry out.
  std::optional<PendingChallenge> get(transaction::TransactionId transaction);
  // The entry, left in place.
  const PendingChallenge* peek(transaction::TransactionId transaction) const;
  bool remove(transaction::TransactionId transaction);

  void note_answer_count(transaction::TransactionId transaction, uint8_t count);
  // Takes the transaction's count out; 0 without one.
  uint8_t take_answer_count(transaction::TransactionId transaction);
  // A transaction that leaves the endpoint takes its count with it.
  void forget_transaction(transaction::TransactionId transaction);

  size_t pending_count() const { return pending_.size(); }
  size_t answer_count_entries() const { return counts_.size(); }

 private:
  std::deque<std::pair<transaction::TransactionId, PendingChallenge>> pending_;
  std::deque<std::pair<transaction::TransactionId, uint8_t>> counts_;
};

}  // namespace tavrin::endpoint
