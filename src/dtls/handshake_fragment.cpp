// Handshake headers, fragment reading and cutting, transcript.
#include "dtls/handshake_fragment.hpp"

#include <algorithm>

namespace tavrin::dtls {
namespace {

// Cuts handshake messages into fragments, reads fragments out of a record and hashes whole
// messages for the transcript. Cutting and hashing both build their headers with
// write_handshake_header, and both check the body size first so that this write cannot fail. The
// reader walks a record from front to back and leaves joining the fragments to its caller. The
// transcript keeps one running SHA-256 state, so the order in which messages are added changes the
// hash.
uint32_t read_u24(std::span<const uint8_t> bytes) {
  return uint32_t{bytes[0]} << 16 | uint32_t{bytes[1]} << 8 | bytes[2];
}

void append_u24(std::vector<uint8_t>& out, uint32_t value) {
  out.push_back(static_cast<uint8_t>(value >> 16));
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

// Keeps header and data together within 16384 bytes, however large the budget is.
constexpr size_t kMaxFragmentData = 16384 - kHandshakeHeaderSize;

}  // namespace

std::expected<void, DtlsError> write_handshake_header(const HandshakeFragment& fragment, std::vector<uint8_t>& out) {
  // All three fields are checked before the first byte is appended, so a failure leaves `out` as
  // it was.
  if (fragment.length > kMaxHandshakeLength || fragment.fragment_offset > kMaxHandshakeLength ||
      fragment.fragment_length > kMaxHandshakeLength)
    return std::unexpected(DtlsError::TooLarge);
  out.push_back(fragment.msg_type);
  append_u24(out, fragment.length);
  out.push_back(static_cast<uint8_t>(fragment.message_seq >> 8));
  out.push_back(static_cast<uint8_t>(fragment.message_seq));
  append_u24(out, fragment.fragment_offset);
  append_u24(out, fragment.fragment_length);
  return {};
}

std::optional<HandshakeFragment> HandshakeFragmentReader::next() {
  if (rest_.size() < kHandshakeHeaderSize) return std::nullopt;
  HandshakeFragment fragment;
  fragment.msg_type = rest_[0];
  fragment.length = read_u24(rest_.subspan(1, 3));
  fragment.message_seq = static_cast<uint16_t>(rest_[4] << 8 | rest_[5]);
  fragment.fragment_offset = read_u24(rest_.subspan(6, 3));
  fragment.fragment_length = read_u24(rest_.subspan(9, 3));
  // 24-bit fields: the sum cannot overflow 32 bits.
  if (fragment.length < fragment.fragment_offset + fragment.fragment_length ||
      (fragment.fragment_length == 0 && fragment.length != 0) ||
      fragment.fragment_length > rest_.size() - kHandshakeHeaderSize) {
    // Dropping the rest makes later calls return nothing too, since the next header cannot be
    // located after a bad length.
    rest_ = {};
    return std::nullopt;
  }
  // This is a view into the record, not a copy, so the record's bytes must outlive the fragment.
  fragment.data = rest_.subspan(kHandshakeHeaderSize, fragment.fragment_length);
  rest_ = rest_.subspan(kHandshakeHeaderSize + fragment.fragment_length);
  return fragment;
}

std::expected<std::vector<std::vector<uint8_t>>, DtlsError> fragment_handshake_message(uint8_t msg_type,
                                                                                      uint16_t message_seq,
                                                                                      std::span<const uint8_t> body,
                                                                                      size_t budget) {
  if (body.size() > kMaxHandshakeLength) return std::unexpected(DtlsError::TooLarge);
  if (budget <= kHandshakeHeaderSize) return std::unexpected(DtlsError::DatagramTooSmall);
  // The budget check above leaves room for at least one data byte, without which the loop would
  // not advance.
  const size_t per_fragment = std::min(budget - kHandshakeHeaderSize, kMaxFragmentData);
  std::vector<std::vector<uint8_t>> fragments;
  size_t offset = 0;
  // The body is tested after the first pass so that an empty message still yields one fragment, a
  // bare header. With a budget of 62 a body of 120 bytes is cut into 50, 50 and 20, at offsets 0,
  // 50 and 100.
  do {
    const size_t take = std::min(per_fragment, body.size() - offset);
    HandshakeFragment header{msg_type, static_cast<uint32_t>(body.size()), message_seq, static_cast<uint32_t>(offset),
                             static_cast<uint32_t>(take), {}};
    std::vector<uint8_t> fragment;
    fragment.reserve(kHandshakeHeaderSize + take);
    (void)write_handshake_header(header, fragment);  // every field is below 2^24
    fragment.insert(fragment.end(), body.begin() + static_cast<ptrdiff_t>(offset),
                    body.begin() + static_cast<ptrdiff_t>(offset + take));
    fragments.push_back(std::move(fragment));
    offset += take;
  } while (offset < body.size());
  return fragments;
}

std::expected<void, DtlsError> HandshakeTranscript::add_message(uint8_t msg_type, uint16_t message_seq,
                                                                std::span<const uint8_t> body) {
  if (body.size() > kMaxHandshakeLength) return std::unexpected(DtlsError::TooLarge);
  const auto length = static_cast<uint32_t>(body.size());
  // Offset 0 and a fragment length equal to the full length describe the message as one piece, so
  // the hash does not depend on how it was cut.
  std::vector<uint8_t> header;
  header.reserve(kHandshakeHeaderSize);
  (void)write_handshake_header({msg_type, length, message_seq, 0, length, {}}, header);
  state_.update(header);
  state_.update(body);
  return {};
}

crypto::Sha256Digest HandshakeTranscript::current() const {
  // Finishing a copy leaves state_ open for the messages that follow.
  crypto::Sha256State copy = state_;
  return copy.finish();
}

}  // namespace tavrin::dtls
