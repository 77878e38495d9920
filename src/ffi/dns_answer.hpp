// The application's answer to a look-up the stack asked for, read from the
// interface's text form: a record type (1 NAPTR, 2 SRV, 3 A, 4 AAAA), an
// answer kind (1 records, 2 nothing, 3 the resolver failed) and up to 64
// comma-separated records of whitespace-separated fields, the time-to-live
// first. A malformed record refuses the whole answer.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/endpoint/locator.hpp"
#include "ffi/arguments.hpp"
#include "util/time.hpp"

namespace tavrin::ffi {

inline constexpr size_t kMostAnswerRecords = 64;

struct ReadAnswer {
  endpoint::DnsRecordType type = endpoint::DnsRecordType::A;
  endpoint::DnsAnswer answer;
  // The time-to-live of each record, in seconds, in record order.
  std::vector<uint64_t> ttls;

  // The answer with each record's expiry `now` plus its time-to-live.
  endpoint::DnsAnswer at(util::Instant now) const;
};

Read<endpoint::DnsRecordType> read_record_type(uint32_t record);

// `records` is absent (nullopt) when its length was zero.
Read<ReadAnswer> read_dns_answer(endpoint::DnsRecordType type, uint32_t answer,
                                 std::optional<std::string_view> records);

}  // namespace tavrin::ffi
