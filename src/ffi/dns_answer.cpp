// Reading a look-up answer from its text form.
#include "ffi/dns_answer.hpp"

#include "ffi/config_common.hpp"
#include "util/text.hpp"

namespace tavrin::ffi {

namespace {

std::vector<std::string_view> split_fields(std::string_view piece) {
  std::vector<std::string_view> fields;
  size_t at = 0;
  while (at < piece.size()) {
    while (at < piece.size() && is_field_separator(piece[at])) ++at;
    size_t start = at;
    while (at < piece.size() && !is_field_separator(piece[at])) ++at;
    if (at > start) fields.push_back(piece.substr(start, at - start));
  }
  return fields;
}

std::string_view unquoted(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

std::string no_field(size_t record, std::string_view field, size_t index) {
  return util::format("record {} of the answer has no {} a DNS record could carry at field {}",
                      {record, field, index});
}

Read<uint64_t> read_ttl(std::string_view text, size_t record) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return invalid_argument(no_field(record, "time-to-live", 0));
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return invalid_argument(no_field(record, "time-to-live", 0));
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return invalid_argument(no_field(record, "time-to-live", 0));
    value = value * 10 + digit;
  }
  return value;
}

size_t field_count(endpoint::DnsRecordType type) {
  switch (type) {
    case endpoint::DnsRecordType::Naptr: return 6;
    case endpoint::DnsRecordType::Srv: return 5;
    case endpoint::DnsRecordType::A:
    case endpoint::DnsRecordType::Aaaa: return 2;
  }
  return 0;
}

Read<endpoint::DnsRecord> read_record(endpoint::DnsRecordType type, std::span<const std::string_view> fields,
                                      size_t record) {
  using endpoint::DnsRecordType;
  switch (type) {
    case DnsRecordType::Naptr: {
      TAVRIN_TRY_READ(order, parse_dns_u16_field(fields, 1, "order", record));
      TAVRIN_TRY_READ(preference, parse_dns_u16_field(fields, 2, "preference", record));
      return endpoint::NaptrRecord{{}, *order, *preference, std::string(unquoted(fields[3])),
                                   std::string(unquoted(fields[4])), std::string(unquoted(fields[5]))};
    }
    case DnsRecordType::Srv: {
      TAVRIN_TRY_READ(priority, parse_dns_u16_field(fields, 1, "priority", record));
      TAVRIN_TRY_READ(weight, parse_dns_u16_field(fields, 2, "weight", record));
      TAVRIN_TRY_READ(port, parse_dns_u16_field(fields, 3, "port", record));
      return endpoint::SrvRecord{{}, std::string(fields[4]), *priority, *weight, *port};
    }
    case DnsRecordType::A:
    case DnsRecordType::Aaaa: {
      std::optional<IpAddress> address = IpAddress::parse(fields[1]);
      if (!address) return invalid_argument(no_field(record, "address", 1));
      const bool want_v4 = type == DnsRecordType::A;
      if (address->is_v4() != want_v4) {
        return invalid_argument(util::format("record {} of the answer names {}, and an {} lookup answers with an {} "
                                             "address",
                                             {record, fields[1], want_v4 ? "A" : "AAAA", want_v4 ? "IPv4" : "IPv6"}));
      }
      return endpoint::AddressRecord{{}, *address};
    }
  }
  return invalid_argument("no such record type");
}

void set_expiry(endpoint::DnsRecord& record, util::Instant expires) {
  std::visit([&](auto& typed) { typed.expires = expires; }, record);
}

}  // namespace

Read<endpoint::DnsRecordType> read_record_type(uint32_t record) {
  if (record < 1 || record > 4) {
    return invalid_argument(util::format(
        "record is {}, and a record type is 1 for NAPTR, 2 for SRV, 3 for A or 4 for AAAA", {record}));
  }
  return static_cast<endpoint::DnsRecordType>(record - 1);
}

Read<ReadAnswer> read_dns_answer(endpoint::DnsRecordType type, uint32_t answer,
                                 std::optional<std::string_view> records) {
  ReadAnswer out;
  out.type = type;
  if (answer == 2 || answer == 3) {
    if (records) {
      return invalid_argument(util::format("answer is {}, which carries no records, and records were given", {answer}));
    }
    out.answer = answer == 2 ? endpoint::DnsAnswer::not_found() : endpoint::DnsAnswer::failed();
    return out;
  }
  if (answer != 1) {
    return invalid_argument(util::format(
        "answer is {}, and an answer is 1 for records, 2 for nothing or 3 for a resolver that failed", {answer}));
  }
  out.answer = endpoint::DnsAnswer::of({});
  if (!records) return out;
  std::vector<std::string_view> pieces;
  for (size_t start = 0;;) {
    size_t comma = records->find(',', start);
    pieces.push_back(records->substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (pieces.size() > kMostAnswerRecords) {
    return invalid_argument(util::format("the answer has {} records, and one carries at most {}",
                                         {pieces.size(), kMostAnswerRecords}));
  }
  for (size_t number = 0; number < pieces.size(); ++number) {
    std::vector<std::string_view> fields = split_fields(pieces[number]);
    if (fields.size() != field_count(type)) {
      return invalid_argument(util::format("record {} of the answer is {}: {} fields, the time-to-live first, make "
                                           "one of the kind asked for",
                                           {number, pieces[number], field_count(type)}));
    }
    TAVRIN_TRY_READ(ttl, read_ttl(fields[0], number));
    TAVRIN_TRY_READ(record, read_record(type, fields, number));
    out.answer.records.push_back(*std::move(record));
    out.ttls.push_back(*ttl);
  }
  return out;
}

endpoint::DnsAnswer ReadAnswer::at(util::Instant now) const {
  endpoint::DnsAnswer out = answer;
  for (size_t i = 0; i < out.records.size(); ++i) {
    set_expiry(out.records[i], now.saturating_add(util::Duration::from_secs(ttls[i])));
  }
  return out;
}

}  // namespace tavrin::ffi
