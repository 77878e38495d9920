// QualityReportTable: the end-of-call quality reports (PUBLISHes of the
// vq-rtcpxr package) whose answer has not come yet, so that a challenge is
// answered once with the account's credentials and every report's outcome
// can be logged. It holds at most 32 reports, as many as the store of ended
// calls; filing one more lets the oldest go. It owns the records by number
// and every index over them: the client transaction each report hangs on
// and the reports marked as possibly holding a challenge or a resend waiting
// for a stream transport. Erasing a report drops every entry that names it.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/transaction/transaction_id.hpp"
#include "ua/challenge_marks.hpp"
#include "ua/owned_transactions.hpp"

namespace tavrin::ua {

using QualityReportId = uint32_t;

// One report sent and not finally answered.
struct QualityReportSend {
  uint32_t call = 0;
  uint32_t account = 0;
  // A resend with credentials went: a further challenge ends the report.
  bool answered_challenge = false;
  // The status of a 401 or 407 no resend answered yet.
  std::optional<uint16_t> challenge_status;
  // The challenged transaction whose resend waits for a stream transport.
  std::optional<transaction::TransactionId> resend_waiting;
};

class QualityReportTable {
 public:
  static constexpr size_t kCapacity = 32;

  // Files the report under the next free number, hanging on the
  // transaction. At capacity the oldest report goes first, with its
  // transactions, and is handed back.
  std::pair<QualityReportId, std::optional<QualityReportSend>> insert(QualityReportSend record,
                                                                      transaction::TransactionId transaction);
  QualityReportSend* find(QualityReportId id);
  const QualityReportSend* find(QualityReportId id) const;
  bool contains(QualityReportId id) const { return records_.contains(id); }
  size_t size() const { return records_.size(); }
  // Drops the report with its transactions and its mark.
  void erase(QualityReportId id);

  // The report now hangs on `fresh` instead of `old` (a resend with
  // credentials), and holds no challenge or waiting resend.
  void move(QualityReportId id, transaction::TransactionId old, transaction::TransactionId fresh);
  std::optional<QualityReportId> of_transaction(transaction::TransactionId transaction) const;

  // Keeps the status of a 401 or 407 and marks the report.
  void hold_challenge(QualityReportId id, uint16_t status);
  // Keeps the challenged transaction whose resend waits for a stream.
  void wait_for_stream(QualityReportId id, transaction::TransactionId challenged);
  // The marked reports that still hold a challenge or a waiting resend, in
  // ascending order; the others lose their mark.
  std::vector<QualityReportId> challenged();
  // Whether any record is marked (challenged() may still prune the marks).
  bool any_marked() const { return !marks_.empty(); }
  bool any_waiting() const {
    return marks_.any_waiting([this](uint32_t id) { return find(id); });
  }

  // Every transaction names a live report, the age list holds each report
  // once, and every report holding a challenge or a waiting resend is marked.
  std::expected<void, std::string> check() const;

 private:
  std::map<QualityReportId, QualityReportSend> records_;
  // Oldest first.
  std::deque<QualityReportId> order_;
  OwnedTransactions transactions_;
  ChallengeMarks marks_;
  QualityReportId next_ = 0;
};

}  // namespace tavrin::ua
