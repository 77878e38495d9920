// Fuzz target for the STUN codec. A message that parses has every seen
// attribute inside its bytes; rewriting its seen attributes (integrity and
// fingerprint left out) with the writer, then sealing it, gives a message
// that parses exactly, carries the same attributes and verifies.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "nat/stun_message.hpp"
#include "nat/stun_writer.hpp"

using namespace tavrin;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  const auto parsed = nat::StunMessage::parse(input);
  if (!parsed) return 0;
  const std::vector<uint8_t> key{1, 2, 3, 4};
  (void)parsed->verify_message_integrity(key);
  (void)parsed->verify_message_integrity_sha256(key);
  (void)parsed->verify_fingerprint();
  (void)parsed->unknown_comprehension_required();
  (void)parsed->error_code();
  (void)parsed->xor_addresses(nat::stun_attr::XorRelayedAddress);

  nat::StunWriter writer(parsed->stun_class(), parsed->method(), parsed->transaction_id());
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> kept;
  bool ok = true;
  parsed->for_each_seen([&](const nat::StunMessage::Attribute& a) {
    check(a.value.data() >= data && a.value.data() + a.value.size() <= data + size);
    if (a.type == nat::stun_attr::MessageIntegrity || a.type == nat::stun_attr::MessageIntegritySha256 ||
        a.type == nat::stun_attr::Fingerprint) {
      return true;
    }
    ok = ok && writer.add_attribute(a.type, a.value).has_value();
    kept.emplace_back(a.type, std::vector<uint8_t>(a.value.begin(), a.value.end()));
    return true;
  });
  check(ok);
  // A message near the size limit has no room left for the two attributes.
  if (!writer.add_message_integrity(key) || !writer.add_fingerprint()) return 0;
  const auto bytes = std::move(writer).take();
  const auto again = nat::StunMessage::parse_exact(bytes);
  check(again.has_value());
  check(again->verify_message_integrity(key) == nat::IntegrityCheck::Valid);
  check(again->verify_fingerprint() == nat::IntegrityCheck::Valid);
  size_t index = 0;
  again->for_each_seen([&](const nat::StunMessage::Attribute& a) {
    if (index < kept.size()) {
      check(a.type == kept[index].first);
      check(std::equal(a.value.begin(), a.value.end(), kept[index].second.begin(), kept[index].second.end()));
    }
    ++index;
    return true;
  });
  check(index == kept.size() + 2);
  return 0;
}
