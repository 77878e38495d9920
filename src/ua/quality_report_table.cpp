// The quality reports waiting for their answer, and their indexes.
#include "ua/quality_report_table.hpp"

#include <algorithm>

namespace tavrin::ua {

using transaction::TransactionId;

std::pair<QualityReportId, std::optional<QualityReportSend>> QualityReportTable::insert(QualityReportSend record,
                                                                                        TransactionId transaction) {
  std::optional<QualityReportSend> dropped;
  if (records_.size() >= kCapacity) {
    const QualityReportId oldest = order_.front();
    dropped = std::move(records_.at(oldest));
    erase(oldest);
  }
  while (records_.contains(next_)) ++next_;
  const QualityReportId id = next_++;
  records_.emplace(id, std::move(record));
  order_.push_back(id);
  transactions_.add(transaction, id);
  return {id, std::move(dropped)};
}

QualityReportSend* QualityReportTable::find(QualityReportId id) {
  auto found = records_.find(id);
  return found == records_.end() ? nullptr : &found->second;
}

const QualityReportSend* QualityReportTable::find(QualityReportId id) const {
  auto found = records_.find(id);
  return found == records_.end() ? nullptr : &found->second;
}

void QualityReportTable::erase(QualityReportId id) {
  if (records_.erase(id) == 0) return;
  // At most kCapacity entries.
  order_.erase(std::find(order_.begin(), order_.end(), id));
  transactions_.remove_owner(id);
  marks_.unmark(id);
}

void QualityReportTable::move(QualityReportId id, TransactionId old, TransactionId fresh) {
  transactions_.remove(old);
  QualityReportSend* record = find(id);
  if (record == nullptr) return;
  transactions_.add(fresh, id);
  record->challenge_status.reset();
  record->resend_waiting.reset();
}

std::optional<QualityReportId> QualityReportTable::of_transaction(TransactionId transaction) const {
  return transactions_.owner_of(transaction);
}

void QualityReportTable::hold_challenge(QualityReportId id, uint16_t status) {
  QualityReportSend* record = find(id);
  if (record == nullptr) return;
  record->challenge_status = status;
  marks_.mark(id);
}

void QualityReportTable::wait_for_stream(QualityReportId id, TransactionId challenged) {
  QualityReportSend* record = find(id);
  if (record == nullptr) return;
  record->resend_waiting = challenged;
  marks_.mark(id);
}

std::vector<QualityReportId> QualityReportTable::challenged() {
  return marks_.still_challenged([this](uint32_t id) { return find(id); });
}

std::expected<void, std::string> QualityReportTable::check() const {
  auto fault = [](std::string text, QualityReportId id) {
    return std::unexpected("quality reports: " + std::move(text) + " (report " + std::to_string(id) + ")");
  };
  if (records_.size() > kCapacity) return std::unexpected(std::string("quality reports: over the capacity"));
  if (order_.size() != records_.size()) {
    return std::unexpected(std::string("quality reports: the age list and the records differ in size"));
  }
  for (QualityReportId id : order_) {
    if (!records_.contains(id)) return fault("the age list names no record", id);
    if (std::count(order_.begin(), order_.end(), id) != 1) return fault("the age list names a record twice", id);
  }
  for (const auto& [id, record] : records_) {
    if ((record.challenge_status || record.resend_waiting) && !marks_.contains(id)) {
      return fault("a challenged record is not marked", id);
    }
  }
  for (QualityReportId id : marks_.ids()) {
    if (!records_.contains(id)) return fault("a mark names no record", id);
  }
  if (auto owned = transactions_.check([&](uint32_t id) { return records_.contains(id); }); !owned) {
    return std::unexpected("quality reports: " + owned.error());
  }
  return {};
}

}  // namespace tavrin::ua
