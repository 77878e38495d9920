// Fuzz target for the DTLS record layer. The input is one datagram: every
// record the splitter yields lies inside it, in order and without overlap,
// and its header writes back to the same 13 bytes. Each record is also opened
// under a fixed key: an open that succeeds gives at most 16384 bytes, and
// sealing them again with the same header fields and the record's explicit
// nonce (when it equals the header's epoch and number) gives the record back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dtls/record.hpp"

using namespace tavrin;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const uint8_t kKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const uint8_t kIv[4] = {0xA0, 0xA1, 0xA2, 0xA3};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto protection = dtls::DtlsRecordProtection::create(kKey, kIv);
  check(protection.has_value());
  dtls::DtlsRecordReader reader(std::span<const uint8_t>(data, size));
  const uint8_t* expected_start = data;
  while (auto record = reader.next()) {
    const uint8_t* header_start = record->fragment.data() - dtls::kRecordHeaderSize;
    check(header_start == expected_start);
    check(record->fragment.data() + record->fragment.size() <= data + size);
    check(record->fragment.size() == record->header.length && record->header.length <= dtls::kMaxRecordFragment);
    std::vector<uint8_t> header;
    check(dtls::dtls_record_header_write(record->header, header).has_value());
    check(header.size() == dtls::kRecordHeaderSize && std::memcmp(header.data(), header_start, header.size()) == 0);
    expected_start = record->fragment.data() + record->fragment.size();

    std::vector<uint8_t> plaintext = {0x42};
    const auto opened = dtls::dtls_open_record(*protection, record->header, record->fragment, plaintext);
    if (!opened) {
      check(plaintext.size() == 1 && plaintext[0] == 0x42);  // left as it was
      continue;
    }
    check(plaintext.size() - 1 <= dtls::kMaxRecordPlaintext);
    check(plaintext.size() - 1 + dtls::kRecordProtectionOverhead == record->fragment.size());
    if (std::memcmp(record->fragment.data(), header_start + 3, 8) != 0) continue;
    std::vector<uint8_t> resealed;
    const auto sealed = dtls::dtls_seal_record(*protection, record->header.content_type, record->header.version,
                                               record->header.epoch, record->header.sequence_number,
                                               std::span(plaintext).subspan(1), resealed);
    if (!sealed) continue;  // an empty record of a type that may not be empty
    check(resealed.size() == dtls::kRecordHeaderSize + record->fragment.size());
    check(std::memcmp(resealed.data(), header_start, resealed.size()) == 0);
  }
  return 0;
}
