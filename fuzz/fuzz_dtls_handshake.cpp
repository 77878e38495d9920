// Fuzz target for handshake fragment reading and reassembly. The input is a
// sequence of handshake records, each preceded by a two-byte length; their
// fragments go into one reassembler with small limits. Properties: fragments
// lie inside their record; the buffered bytes never pass the limit nor the
// pending messages the window; messages come out in consecutive message_seq
// order with the declared length; a refused fragment changes nothing; and
// every delivered body cut again and fed to a fresh reassembler comes back
// unchanged; and a body that parses as a message the library writes is
// written back byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "dtls/handshake_fragment.hpp"
#include "dtls/handshake_messages.hpp"
#include "dtls/reassembler.hpp"

using namespace tavrin;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr dtls::ReassemblyLimits kLimits{.max_message = 2048,
                                         .max_fragment_ranges = 8,
                                         .max_reassembly_bytes = 4096,
                                         .max_messages_ahead = 4};

void check_round_trip(const dtls::CompleteMessage& message) {
  const auto fragments = dtls::fragment_handshake_message(message.msg_type, message.message_seq, message.body, 100);
  check(fragments.has_value());
  dtls::HandshakeReassembler again(kLimits);
  again.reset(message.message_seq);
  for (const auto& bytes : *fragments) {
    dtls::HandshakeFragmentReader reader(bytes);
    const auto fragment = reader.next();
    check(fragment.has_value() && !reader.next().has_value());
    check(again.insert(*fragment).has_value());
  }
  const auto out = again.next_complete();
  check(out.has_value() && out->body == message.body && out->msg_type == message.msg_type);
}

// Parsing then writing gives the same bytes for every message with a writer.
void check_body_round_trip(const dtls::CompleteMessage& message) {
  const auto parsed = dtls::parse_handshake_body(message.msg_type, message.body);
  if (!parsed) return;
  util::Bytes written;
  const bool has_writer = std::visit(
      [&](const auto& value) {
        if constexpr (requires { value.write(written); }) {
          check(value.write(written).has_value());
          return true;
        } else {
          return false;
        }
      },
      *parsed);
  if (has_writer) check(written == message.body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dtls::HandshakeReassembler reassembler(kLimits);
  std::span<const uint8_t> input(data, size);
  while (input.size() >= 2) {
    const size_t length = std::min<size_t>(input.size() - 2, size_t{input[0]} << 8 | input[1]);
    const auto record = input.subspan(2, length);
    input = input.subspan(2 + length);
    dtls::HandshakeFragmentReader reader(record);
    while (auto fragment = reader.next()) {
      check(fragment->data.data() >= record.data() &&
            fragment->data.data() + fragment->data.size() <= record.data() + record.size());
      const size_t buffered = reassembler.buffered_bytes();
      const size_t pending = reassembler.pending_count();
      const auto outcome = reassembler.insert(*fragment);
      if (!outcome || *outcome == dtls::InsertOutcome::Old || *outcome == dtls::InsertOutcome::BeyondWindow) {
        check(reassembler.buffered_bytes() == buffered && reassembler.pending_count() == pending);
      }
      check(reassembler.buffered_bytes() <= kLimits.max_reassembly_bytes);
      check(reassembler.pending_count() <= kLimits.max_messages_ahead);
      while (true) {
        const uint16_t expected = reassembler.next_expected();
        auto message = reassembler.next_complete();
        if (!message) break;
        check(message->message_seq == expected && reassembler.next_expected() == expected + 1);
        check(message->body.size() <= kLimits.max_message);
        check_round_trip(*message);
        check_body_round_trip(*message);
      }
    }
  }
  return 0;
}
