// Handshake message bodies: parsing with every length checked, and writing.
#include "dtls/handshake_messages.hpp"

#include <algorithm>

#include "dtls/handshake_fragment.hpp"

namespace tavrin::dtls {
namespace {

using Result = std::expected<void, DtlsError>;
using Parsed = std::expected<HandshakeMessage, DtlsError>;

// Converts handshake message bodies, without their 12-byte header, between wire bytes and message
// structs. parse_handshake_body picks a parser by the type byte; the parser and its helpers share
// one reader that moves from front to back, and bytes left over at the end are an error. Many
// reads are dereferenced directly because a length check earlier in the same parser covers them,
// so the two must be changed together. The write methods append to the caller's buffer, and those
// with steps that can fail go through write_all.
std::unexpected<DtlsError> fail(DtlsError error) { return std::unexpected(error); }

// The result of the read is dereferenced unchecked, so the caller must first make sure that N
// bytes remain.
template <size_t N>
std::array<uint8_t, N> take_array(util::ByteReader& reader) {
  std::array<uint8_t, N> out{};
  const auto bytes = reader.bytes(N);
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// Copies the bytes, so a parsed message does not depend on the body buffer staying alive.
std::vector<uint8_t> to_vector(util::ByteView bytes) { return {bytes.begin(), bytes.end()}; }

// A u8 vector of at least one byte: Truncated when its length byte or its
// bytes are missing, BadLength when empty.
std::expected<std::vector<uint8_t>, DtlsError> read_nonempty_u8_vector(util::ByteReader& r) {
  const auto length = r.u8();
  if (!length) return fail(DtlsError::Truncated);
  if (*length == 0) return fail(DtlsError::BadLength);
  const auto bytes = r.bytes(*length);
  if (!bytes) return fail(DtlsError::Truncated);
  return to_vector(*bytes);
}

// Hash and signature algorithm bytes and the u16 signature vector that end a
// ServerKeyExchange or a CertificateVerify, then the end of the body.
Result read_signature_tail(util::ByteReader& r, uint8_t& hash, uint8_t& algorithm, std::vector<uint8_t>& signature) {
  // Two algorithm bytes and the u16 signature length make 4, which covers the three dereferenced
  // reads below. A signature length of zero is accepted.
  if (r.remaining() < 4) return fail(DtlsError::Truncated);
  hash = *r.u8();
  algorithm = *r.u8();
  const auto bytes = r.bytes(*r.u16());
  if (!bytes) return fail(DtlsError::Truncated);
  signature = to_vector(*bytes);
  if (!r.empty()) return fail(DtlsError::TrailingBytes);
  return {};
}

// A vector of non-empty vectors that ends the body, the outer and each inner
// length `width` bytes wide: Truncated when a length or its bytes are
// missing, TrailingBytes when the body goes on after the list, BadLength for
// an empty inner vector.
std::expected<std::vector<std::vector<uint8_t>>, DtlsError> read_vector_list(util::ByteReader& r, unsigned width) {
  // Width 3 reads a u24; any other width reads a u16, widened so that both give the same type.
  auto read_length = [&]() -> std::optional<uint32_t> {
    if (width == 3) return r.u24();
    const auto length = r.u16();
    return length ? std::optional<uint32_t>(*length) : std::nullopt;
  };
  const auto list_length = read_length();
  if (!list_length) return fail(DtlsError::Truncated);
  // The length must match the remaining bytes exactly. After these two checks the list is the
  // whole rest of the body, which is why the loop can run until the reader is empty. A list length
  // of zero gives an empty list.
  if (*list_length > r.remaining()) return fail(DtlsError::Truncated);
  if (*list_length < r.remaining()) return fail(DtlsError::TrailingBytes);
  std::vector<std::vector<uint8_t>> items;
  while (!r.empty()) {
    const auto length = read_length();
    if (!length) return fail(DtlsError::Truncated);
    if (*length == 0) return fail(DtlsError::BadLength);
    const auto bytes = r.bytes(*length);
    // An inner length can still run past the end: a list of 5 bytes at width 2 whose first item
    // claims 4 has just 3 left.
    if (!bytes) return fail(DtlsError::Truncated);
    items.push_back(to_vector(*bytes));
  }
  return items;
}

Result end_of_body(const util::ByteReader& reader) {
  if (!reader.empty()) return fail(DtlsError::TrailingBytes);
  return {};
}

// Runs the writers in order; on the first failure the buffer is cut back to
// where it was and that failure returned.
template <typename... Steps>
Result write_all(util::Bytes& out, Steps&&... steps) {
  const size_t start = out.size();
  // The fold below calls the steps from left to right and skips those after a failure. The zeros
  // give both branches of the conditional the same type.
  Result result;
  ((result ? (result = steps(), 0) : 0), ...);
  if (!result) out.resize(start);
  return result;
}

Parsed parse_client_hello(util::ByteReader& r) {
  // 35 is 2 version bytes, 32 random bytes and the session id length byte, the part read without
  // further checks.
  if (r.remaining() < 35) return fail(DtlsError::Truncated);
  ClientHello hello;
  hello.client_version = take_array<2>(r);
  hello.random = take_array<kRandomSize>(r);
  const uint8_t session_length = *r.u8();
  if (session_length > 32) return fail(DtlsError::BadLength);
  const auto session_id = r.bytes(session_length);
  // The test for an empty reader guarantees the cookie length byte, which is dereferenced just
  // below.
  if (!session_id || r.empty()) return fail(DtlsError::Truncated);
  hello.session_id = to_vector(*session_id);
  const uint8_t cookie_length = *r.u8();
  const auto cookie = r.bytes(cookie_length);
  if (!cookie) return fail(DtlsError::Truncated);
  hello.cookie = to_vector(*cookie);
  const auto suites_length = r.u16();
  if (!suites_length) return fail(DtlsError::Truncated);
  // The order of these checks decides which error is reported. Lengths 0, 1 and 0xFFFF are
  // BadLength even if bytes are missing. Another odd length, say 5, is Truncated with 3 bytes left
  // and BadLength with 5 or more.
  if (*suites_length < 2 || *suites_length == 0xFFFF) return fail(DtlsError::BadLength);
  if (*suites_length > r.remaining()) return fail(DtlsError::Truncated);
  if (*suites_length % 2 != 0) return fail(DtlsError::BadLength);
  // The length is even and within the remaining bytes here, so each u16 read has its two bytes.
  for (size_t i = 0; i < *suites_length / 2; ++i) hello.cipher_suites.push_back(*r.u16());
  const auto methods_length = r.u8();
  if (!methods_length) return fail(DtlsError::Truncated);
  if (*methods_length == 0) return fail(DtlsError::BadLength);
  const auto methods = r.bytes(*methods_length);
  if (!methods) return fail(DtlsError::Truncated);
  hello.compression_methods = to_vector(*methods);
  auto extensions = parse_extensions(r);
  if (!extensions) return fail(extensions.error());
  hello.extensions = std::move(*extensions);
  // Refuses whatever parse_extensions leaves unread.
  if (auto end = end_of_body(r); !end) return fail(end.error());
  return hello;
}

Parsed parse_server_hello(util::ByteReader& r) {
  // The same 35 fixed bytes as in a ClientHello: version, random and session id length.
  if (r.remaining() < 35) return fail(DtlsError::Truncated);
  ServerHello hello;
  hello.server_version = take_array<2>(r);
  hello.random = take_array<kRandomSize>(r);
  const uint8_t session_length = *r.u8();
  if (session_length > 32) return fail(DtlsError::BadLength);
  const auto session_id = r.bytes(session_length);
  // The 3 bytes are the one chosen cipher suite and the compression method, both dereferenced
  // below.
  if (!session_id || r.remaining() < 3) return fail(DtlsError::Truncated);
  hello.session_id = to_vector(*session_id);
  hello.cipher_suite = *r.u16();
  hello.compression_method = *r.u8();
  auto extensions = parse_extensions(r);
  if (!extensions) return fail(extensions.error());
  hello.extensions = std::move(*extensions);
  if (auto end = end_of_body(r); !end) return fail(end.error());
  return hello;
}

Parsed parse_hello_verify_request(util::ByteReader& r) {
  // Two version bytes and the cookie length byte. The cookie itself may be empty.
  if (r.remaining() < 3) return fail(DtlsError::Truncated);
  HelloVerifyRequest request;
  request.server_version = take_array<2>(r);
  const auto cookie = r.bytes(*r.u8());
  if (!cookie) return fail(DtlsError::Truncated);
  request.cookie = to_vector(*cookie);
  if (auto end = end_of_body(r); !end) return fail(end.error());
  return request;
}

Parsed parse_certificate(util::ByteReader& r) {
  // read_vector_list already insists that the list ends the body, so no separate end check is
  // needed. A body of three zero bytes gives a Certificate with no entries.
  auto certificates = read_vector_list(r, 3);
  if (!certificates) return fail(certificates.error());
  return Certificate{std::move(*certificates)};
}

Parsed parse_server_key_exchange(util::ByteReader& r) {
  const auto curve_type = r.u8();
  if (!curve_type) return fail(DtlsError::Truncated);
  // Judged before the rest is measured, so another curve type is IllegalValue even when the body
  // stops right after it.
  if (*curve_type != kCurveTypeNamedCurve) return fail(DtlsError::IllegalValue);
  // The u16 curve and the point length byte.
  if (r.remaining() < 3) return fail(DtlsError::Truncated);
  ServerKeyExchange message;
  message.named_curve = *r.u16();
  const uint8_t point_length = *r.u8();
  if (point_length == 0) return fail(DtlsError::BadLength);
  const auto point = r.bytes(point_length);
  if (!point) return fail(DtlsError::Truncated);
  message.point = to_vector(*point);
  // The signature tail also checks that the body ends here.
  if (auto tail = read_signature_tail(r, message.hash_algorithm, message.signature_algorithm, message.signature); !tail)
    return fail(tail.error());
  return message;
}

Parsed parse_certificate_request(util::ByteReader& r) {
  auto types = read_nonempty_u8_vector(r);
  if (!types) return fail(types.error());
  CertificateRequest message;
  message.certificate_types = std::move(*types);
  const auto algorithms_length = r.u16();
  if (!algorithms_length) return fail(DtlsError::Truncated);
  // Checked in the same order as the cipher suites of a ClientHello: too short, then missing
  // bytes, then odd. Without the last two, the loop could dereference a failed read or leave half
  // an entry behind.
  if (*algorithms_length < 2) return fail(DtlsError::BadLength);
  if (*algorithms_length > r.remaining()) return fail(DtlsError::Truncated);
  if (*algorithms_length % 2 != 0) return fail(DtlsError::BadLength);
  for (size_t i = 0; i < *algorithms_length / 2; ++i) message.signature_algorithms.push_back(*r.u16());
  // The authorities close the body, so their u16 list length must match what is left; two zero
  // bytes mean no authorities.
  auto authorities = read_vector_list(r, 2);
  if (!authorities) return fail(authorities.error());
  message.authorities = std::move(*authorities);
  return message;
}

Parsed parse_certificate_verify(util::ByteReader& r) {
  CertificateVerify message;
  if (auto tail = read_signature_tail(r, message.hash_algorithm, message.signature_algorithm, message.signature); !tail)
    return fail(tail.error());
  return message;
}

// The body is a single point of 1 to 255 bytes behind its length byte, with nothing after it.
Parsed parse_client_key_exchange(util::ByteReader& r) {
  auto point = read_nonempty_u8_vector(r);
  if (!point) return fail(point.error());
  if (auto end = end_of_body(r); !end) return fail(end.error());
  return ClientKeyExchange{std::move(*point)};
}

Parsed parse_finished(util::ByteReader& r) {
  // The verify data carries no length of its own, so the body must have exactly this size: shorter
  // is Truncated, longer is TrailingBytes.
  if (r.remaining() < kVerifyDataSize) return fail(DtlsError::Truncated);
  Finished message;
  message.verify_data = take_array<kVerifyDataSize>(r);
  if (auto end = end_of_body(r); !end) return fail(end.error());
  return message;
}

}  // namespace

// Expects a whole, reassembled body. The returned message holds its own copies of the bytes, and
// an error comes back without a partly filled message.
std::expected<HandshakeMessage, DtlsError> parse_handshake_body(uint8_t msg_type, std::span<const uint8_t> body) {
  util::ByteReader r(body);
  switch (static_cast<HandshakeType>(msg_type)) {
    case HandshakeType::HelloRequest:
    case HandshakeType::ServerHelloDone:
      // Both types have an empty body, so they share this check and the type byte then tells them
      // apart.
      if (!r.empty()) return fail(DtlsError::TrailingBytes);
      if (msg_type == 0) return HelloRequest{};
      return ServerHelloDone{};
    case HandshakeType::ClientHello:
      return parse_client_hello(r);
    case HandshakeType::ServerHello:
      return parse_server_hello(r);
    case HandshakeType::HelloVerifyRequest:
      return parse_hello_verify_request(r);
    case HandshakeType::Certificate:
      return parse_certificate(r);
    case HandshakeType::ServerKeyExchange:
      return parse_server_key_exchange(r);
    case HandshakeType::CertificateRequest:
      return parse_certificate_request(r);
    case HandshakeType::CertificateVerify:
      return parse_certificate_verify(r);
    case HandshakeType::ClientKeyExchange:
      return parse_client_key_exchange(r);
    case HandshakeType::Finished:
      return parse_finished(r);
  }
  // Reached when the type byte matches no case above.
  return fail(DtlsError::IllegalValue);
}

// Appends the fields in the order parse_client_hello reads them. The version and random go out
// before the first step that can fail, and write_all takes them back if a later step does.
std::expected<void, DtlsError> ClientHello::write(util::Bytes& out) const {
  return write_all(
      out,
      [&]() -> Result {
        out.insert(out.end(), client_version.begin(), client_version.end());
        out.insert(out.end(), random.begin(), random.end());
        // The limit of 32 is the one the parser sets for a session id.
        return write_u8_vector(out, session_id, 0, 32);
      },
      [&] { return write_u8_vector(out, cookie, 0, 255); }, [&] { return write_u16_list(out, cipher_suites); },
      [&] { return write_u8_vector(out, compression_methods, 1, 255); },
      [&] { return write_extensions(extensions, out); });
}

std::expected<void, DtlsError> ServerHello::write(util::Bytes& out) const {
  return write_all(
      out,
      [&]() -> Result {
        out.insert(out.end(), server_version.begin(), server_version.end());
        out.insert(out.end(), random.begin(), random.end());
        return write_u8_vector(out, session_id, 0, 32);
      },
      [&]() -> Result {
        // These are the three bytes that parse_server_hello requires after the session id.
        util::ByteWriter writer(out);
        writer.u16(cipher_suite);
        writer.u8(compression_method);
        return {};
      },
      [&] { return write_extensions(extensions, out); });
}

// Builds the bytes a ServerKeyExchange signature covers: both randoms, client first, then the
// curve type, curve and point. From the curve type on they must equal what the first step of write
// puts out, or the signature would not match the message sent. The buffer is local, so a failure
// needs no cutting back.
std::expected<util::Bytes, DtlsError> ServerKeyExchange::signed_params(const HelloRandom& client_random,
                                                                      const HelloRandom& server_random,
                                                                      uint16_t named_curve,
                                                                      std::span<const uint8_t> point) {
  util::Bytes out(client_random.begin(), client_random.end());
  out.insert(out.end(), server_random.begin(), server_random.end());
  out.push_back(kCurveTypeNamedCurve);
  util::ByteWriter(out).u16(named_curve);
  if (auto ok = write_u8_vector(out, point, 1, 255); !ok) return fail(ok.error());
  return out;
}

std::expected<void, DtlsError> ServerKeyExchange::write(util::Bytes& out) const {
  return write_all(
      out,
      [&]() -> Result {
        // The same parameter bytes in the same order as in signed_params.
        out.push_back(kCurveTypeNamedCurve);
        util::ByteWriter(out).u16(named_curve);
        return write_u8_vector(out, point, 1, 255);
      },
      [&]() -> Result {
        out.push_back(hash_algorithm);
        out.push_back(signature_algorithm);
        // A minimum of 0 lets an empty signature through, as read_signature_tail does.
        return write_u16_vector(out, signature, 0);
      });
}

std::expected<void, DtlsError> CertificateRequest::write(util::Bytes& out) const {
  return write_all(
      out, [&] { return write_u8_vector(out, certificate_types, 1, 255); },
      [&] { return write_u16_list(out, signature_algorithms); },
      [&]() -> Result {
        // The names are gathered in their own buffer because their total length has to be written
        // in front of them. Names of 5 and 7 bytes take 2 + 5 + 2 + 7 = 16, the value of the outer
        // length.
        util::Bytes names;
        for (const auto& name : authorities) {
          // The minimum of 1 matches the reader, which refuses an empty name.
          if (auto ok = write_u16_vector(names, name, 1); !ok) return ok;
        }
        return write_u16_vector(out, names, 0);
      });
}

std::expected<void, DtlsError> CertificateVerify::write(util::Bytes& out) const {
  // Mirrors read_signature_tail: two algorithm bytes, then the signature behind a u16 length.
  return write_all(out, [&]() -> Result {
    out.push_back(hash_algorithm);
    out.push_back(signature_algorithm);
    return write_u16_vector(out, signature, 0);
  });
}

// Appends the bytes without a length, as parse_finished expects them, and has no step that fails.
std::expected<void, DtlsError> Finished::write(util::Bytes& out) const {
  out.insert(out.end(), verify_data.begin(), verify_data.end());
  return {};
}

// Writes the certificate body that parse_certificate reads. The first pass checks every size and
// adds up the total before anything is appended, so a failure leaves `out` untouched without
// write_all.
std::expected<void, DtlsError> write_certificate_list(util::Bytes& out,
                                                      std::span<const std::vector<uint8_t>> certificates) {
  size_t total = 0;
  for (const auto& der : certificates) {
    if (der.empty() || der.size() > kMaxHandshakeLength) return fail(DtlsError::BadLength);
    // Each entry costs its 3 length bytes too: certificates of 500 and 700 bytes give 503 + 703 =
    // 1206.
    total += 3 + der.size();
    // Tested on each round, so the sum stays small enough for the u24 written below and cannot
    // wrap.
    if (total > kMaxHandshakeLength) return fail(DtlsError::BadLength);
  }
  util::ByteWriter writer(out);
  writer.u24(static_cast<uint32_t>(total));
  for (const auto& der : certificates) {
    writer.u24(static_cast<uint32_t>(der.size()));
    writer.bytes(der);
  }
  return {};
}

}  // namespace tavrin::dtls
