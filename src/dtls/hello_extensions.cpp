// Hello extensions: the typed forms, the block reader and writer, the
// client's offer, the body vectors and the stateless cookie.
#include "dtls/hello_extensions.hpp"

#include <algorithm>

#include "crypto/hmac.hpp"
#include "dtls/handshake_messages.hpp"
#include "util/secret.hpp"

namespace tavrin::dtls {
namespace {

using Result = std::expected<void, DtlsError>;

std::unexpected<DtlsError> fail(DtlsError error) { return std::unexpected(error); }

// These are the types that have a typed alternative in HelloExtension. The list must stay in step
// with the cases of parse_extension_body and with extension_type, because ExtensionList::push uses
// it to refuse a raw form of a type that has a typed one.
bool is_known_type(uint16_t type) {
  return type == kExtSupportedGroups || type == kExtEcPointFormats || type == kExtSignatureAlgorithms ||
         type == kExtUseSrtp || type == kExtExtendedMasterSecret || type == kExtRenegotiationInfo;
}

// A u16 vector of 16-bit values inside an extension body: under 2 bytes
// Truncated, a length below 2 BadLength, past the body Truncated, odd BadLength.
std::expected<std::vector<uint16_t>, DtlsError> read_u16_values(util::ByteReader& body) {
  // Bytes after the vector stay in the reader, because use_srtp has another field behind its list.
  // The body 00 04 00 17 00 18 gives the two values 23 and 24.
  const auto length = body.u16();
  if (!length) return fail(DtlsError::Truncated);
  if (*length < 2) return fail(DtlsError::BadLength);
  if (*length > body.remaining()) return fail(DtlsError::Truncated);
  if (*length % 2 != 0) return fail(DtlsError::BadLength);
  std::vector<uint16_t> values;
  values.reserve(*length / 2);
  // The length is even and within the remaining bytes by now, so no read in this loop can come
  // back empty.
  for (size_t i = 0; i < *length / 2; ++i) values.push_back(*body.u16());
  return values;
}

// Called once the last field of an extension body is read, so that a body longer than its fields
// is refused instead of being cut short silently.
Result must_end(const util::ByteReader& body) {
  if (!body.empty()) return fail(DtlsError::TrailingBytes);
  return {};
}

// Sees the bytes of one extension body only, already cut out by parse_extensions, so a wrong inner
// length cannot reach into the next extension. The vectors in the result are copies and do not
// depend on the input buffer.
std::expected<HelloExtension, DtlsError> parse_extension_body(uint16_t type, util::ByteView bytes) {
  util::ByteReader body(bytes);
  switch (type) {
    case kExtSupportedGroups:
    // Both types have the same wire form, one u16 vector, and differ only in the alternative that
    // is returned.
    case kExtSignatureAlgorithms: {
      auto values = read_u16_values(body);
      if (!values) return fail(values.error());
      if (auto end = must_end(body); !end) return fail(end.error());
      if (type == kExtSupportedGroups) return SupportedGroups{std::move(*values)};
      return SignatureAlgorithms{std::move(*values)};
    }
    case kExtEcPointFormats: {
      const auto length = body.u8();
      if (!length) return fail(DtlsError::Truncated);
      // At least one format is required, the same lower bound that ExtensionBodyWriter uses when
      // writing.
      if (*length == 0) return fail(DtlsError::BadLength);
      const auto formats = body.bytes(*length);
      if (!formats) return fail(DtlsError::Truncated);
      if (auto end = must_end(body); !end) return fail(end.error());
      return EcPointFormats{{formats->begin(), formats->end()}};
    }
    // The profile list is followed by an MKI with a one-byte length, which may be zero but must be
    // there: 00 02 00 07 00 is profile 0x0007 with an empty MKI, while 00 02 00 07 alone is
    // Truncated.
    case kExtUseSrtp: {
      auto profiles = read_u16_values(body);
      if (!profiles) return fail(profiles.error());
      const auto mki_length = body.u8();
      if (!mki_length) return fail(DtlsError::Truncated);
      const auto mki = body.bytes(*mki_length);
      if (!mki) return fail(DtlsError::Truncated);
      if (auto end = must_end(body); !end) return fail(end.error());
      return UseSrtp{std::move(*profiles), {mki->begin(), mki->end()}};
    }
    // The extension is a bare flag, so a body of any size is reported as BadLength, not as
    // TrailingBytes.
    case kExtExtendedMasterSecret:
      if (!body.empty()) return fail(DtlsError::BadLength);
      return ExtendedMasterSecret{};
    // The single byte 00 is a valid body with an empty value; a body with no byte at all is
    // Truncated.
    case kExtRenegotiationInfo: {
      const auto length = body.u8();
      if (!length) return fail(DtlsError::Truncated);
      const auto value = body.bytes(*length);
      if (!value) return fail(DtlsError::Truncated);
      if (auto end = must_end(body); !end) return fail(end.error());
      return RenegotiationInfo{{value->begin(), value->end()}};
    }
    // An unknown type is kept byte for byte and cannot fail here, so its meaning is left to
    // whoever looks it up.
    default:
      return OtherExtension{type, {bytes.begin(), bytes.end()}};
  }
}

// Appends the body alone; the type and length in front of it belong to write_extensions. A failed
// call may leave part of a body in the buffer, for instance the profiles of a UseSrtp whose MKI is
// over 255 bytes, and write_extensions then cuts the buffer back.
struct ExtensionBodyWriter {
  util::Bytes& out;
  Result operator()(const SupportedGroups& e) const { return write_u16_list(out, e.groups); }
  Result operator()(const EcPointFormats& e) const { return write_u8_vector(out, e.formats, 1, 255); }
  Result operator()(const SignatureAlgorithms& e) const { return write_u16_list(out, e.algorithms); }
  Result operator()(const UseSrtp& e) const {
    if (auto ok = write_u16_list(out, e.profiles); !ok) return ok;
    return write_u8_vector(out, e.mki, 0, 255);
  }
  Result operator()(const ExtendedMasterSecret&) const { return {}; }
  Result operator()(const RenegotiationInfo& e) const { return write_u8_vector(out, e.renegotiated_connection, 0, 255); }
  // No length check here: write_extensions measures each body after it is written.
  Result operator()(const OtherExtension& e) const {
    out.insert(out.end(), e.body.begin(), e.body.end());
    return {};
  }
};

// Searches by alternative, not by type number, which is enough because a list never holds a known
// type in raw form. The pointer goes into the list's own storage, so it must not be used after the
// list is changed or destroyed.
template <typename T>
const T* find_first(const ExtensionList& list) {
  for (const auto& extension : list.items()) {
    if (const T* found = std::get_if<T>(&extension)) return found;
  }
  return nullptr;
}

}  // namespace

// Typed alternatives carry no number of their own, so it comes from the overload chosen here. An
// alternative added to HelloExtension without an overload does not compile.
uint16_t extension_type(const HelloExtension& extension) {
  struct Visitor {
    uint16_t operator()(const SupportedGroups&) const { return kExtSupportedGroups; }
    uint16_t operator()(const EcPointFormats&) const { return kExtEcPointFormats; }
    uint16_t operator()(const SignatureAlgorithms&) const { return kExtSignatureAlgorithms; }
    uint16_t operator()(const UseSrtp&) const { return kExtUseSrtp; }
    uint16_t operator()(const ExtendedMasterSecret&) const { return kExtExtendedMasterSecret; }
    uint16_t operator()(const RenegotiationInfo&) const { return kExtRenegotiationInfo; }
    uint16_t operator()(const OtherExtension& e) const { return e.type; }
  };
  return std::visit(Visitor{}, extension);
}

std::expected<void, DtlsError> ExtensionList::push(HelloExtension extension) {
  const uint16_t type = extension_type(extension);
  // A raw entry of a known type would be found by find_type but missed by the typed find
  // functions, so the two lookups would disagree.
  if (std::holds_alternative<OtherExtension>(extension) && is_known_type(type)) return fail(DtlsError::IllegalValue);
  if (find_type(type) != nullptr) return fail(DtlsError::DuplicateExtension);
  items_.push_back(std::move(extension));
  return {};
}

const HelloExtension* ExtensionList::find_type(uint16_t type) const {
  for (const auto& extension : items_) {
    if (extension_type(extension) == type) return &extension;
  }
  return nullptr;
}

const SupportedGroups* find_supported_groups(const ExtensionList& list) { return find_first<SupportedGroups>(list); }
const EcPointFormats* find_ec_point_formats(const ExtensionList& list) { return find_first<EcPointFormats>(list); }
const SignatureAlgorithms* find_signature_algorithms(const ExtensionList& list) {
  return find_first<SignatureAlgorithms>(list);
}
const UseSrtp* find_use_srtp(const ExtensionList& list) { return find_first<UseSrtp>(list); }
const RenegotiationInfo* find_renegotiation_info(const ExtensionList& list) {
  return find_first<RenegotiationInfo>(list);
}

std::expected<std::optional<ExtensionList>, DtlsError> parse_extensions(util::ByteReader& reader) {
  // No bytes at all and a block of length zero are different results: the first gives no list, the
  // second (00 00) an empty one. write_extensions keeps that difference when it writes them back.
  if (reader.empty()) return std::optional<ExtensionList>();
  const auto length = reader.u16();
  if (!length) return fail(DtlsError::Truncated);
  const auto block_bytes = reader.bytes(*length);
  if (!block_bytes) return fail(DtlsError::Truncated);
  util::ByteReader block(*block_bytes);
  ExtensionList list;
  std::vector<uint16_t> types;
  while (!block.empty()) {
    // With four bytes present, the reads of type and length below cannot fail, so they are
    // dereferenced unchecked.
    if (block.remaining() < 4) return fail(DtlsError::Truncated);
    const uint16_t type = *block.u16();
    const uint16_t body_length = *block.u16();
    const auto body = block.bytes(body_length);
    if (!body) return fail(DtlsError::Truncated);
    auto extension = parse_extension_body(type, *body);
    if (!extension) return fail(extension.error());
    types.push_back(type);
    // Goes around push, which would search the whole list for each entry; a block can hold up to
    // 16383 empty extensions. The rules of push still hold: parse_extension_body gives no raw form
    // for a known type, and duplicates are caught after the loop.
    list.items_.push_back(std::move(*extension));
  }
  // Sorting brings equal types together, so 10, 13, 10 becomes 10, 10, 13 and the neighbours
  // match. Only the separate type list is sorted; the extensions keep their wire order. Since this
  // runs last, a malformed body is reported before a duplicate.
  std::sort(types.begin(), types.end());
  if (std::adjacent_find(types.begin(), types.end()) != types.end()) return fail(DtlsError::DuplicateExtension);
  return std::optional<ExtensionList>(std::move(list));
}

std::expected<void, DtlsError> write_extensions(const std::optional<ExtensionList>& list, util::Bytes& out) {
  if (!list) return {};
  // Marks where the block begins, both to fill in its length at the end and to restore the buffer
  // on failure.
  const size_t start = out.size();
  util::ByteWriter writer(out);
  writer.u16(0);
  for (const auto& extension : list->items()) {
    writer.u16(extension_type(extension));
    const size_t length_at = out.size();
    // A placeholder, since the body length is known only after the body is written. With an empty
    // buffer and a lone ExtendedMasterSecret, length_at is 4 and the size afterwards 6, so the
    // body length is 6 - 4 - 2 = 0 and the block length 6 - 0 - 2 = 4.
    writer.u16(0);
    auto written = std::visit(ExtensionBodyWriter{out}, extension);
    const size_t body_length = out.size() - length_at - 2;
    // The size is checked before the cast below, which would otherwise drop the high bits. The
    // resize also removes the extensions already written.
    if (!written || body_length > 0xFFFF) {
      out.resize(start);
      return fail(DtlsError::BadLength);
    }
    writer.patch_u16(length_at, static_cast<uint16_t>(body_length));
  }
  const size_t block_length = out.size() - start - 2;
  // Bodies that fit one by one can still be too long together: two of 40000 bytes make a block of
  // 80008.
  if (block_length > 0xFFFF) {
    out.resize(start);
    return fail(DtlsError::BadLength);
  }
  writer.patch_u16(start, static_cast<uint16_t>(block_length));
  return {};
}

// The push results are dropped because six different typed alternatives can break neither rule of
// the list. An empty profile span is accepted here but makes write_extensions fail later with
// BadLength, as a u16 list needs at least one value.
ExtensionList hello_extensions(std::span<const uint16_t> srtp_profiles) {
  ExtensionList list;
  (void)list.push(SupportedGroups{{kGroupSecp256r1}});
  (void)list.push(EcPointFormats{{kPointFormatUncompressed}});
  (void)list.push(SignatureAlgorithms{{kEcdsaSecp256r1Sha256, kRsaPkcs1Sha256}});
  (void)list.push(UseSrtp{{srtp_profiles.begin(), srtp_profiles.end()}, {}});
  (void)list.push(ExtendedMasterSecret{});
  (void)list.push(RenegotiationInfo{});
  return list;
}

std::expected<void, DtlsError> write_u8_vector(util::Bytes& out, std::span<const uint8_t> bytes, size_t min,
                                               size_t max) {
  // The 0xFF bound holds even if the caller passes a larger max, because the length has to fit its
  // single byte. Checking before the first append is what leaves the buffer untouched on failure.
  if (bytes.size() < min || bytes.size() > max || bytes.size() > 0xFF) return fail(DtlsError::BadLength);
  out.push_back(static_cast<uint8_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
  return {};
}

std::expected<void, DtlsError> write_u16_vector(util::Bytes& out, std::span<const uint8_t> bytes, size_t min) {
  if (bytes.size() < min || bytes.size() > 0xFFFF) return fail(DtlsError::BadLength);
  util::ByteWriter(out).u16(static_cast<uint16_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
  return {};
}

std::expected<void, DtlsError> write_u16_list(util::Bytes& out, std::span<const uint16_t> values) {
  // 32767 values take 65534 bytes, the most that fits; 32768 would take 65536, which wraps to 0 in
  // the u16 length.
  if (values.empty() || values.size() > 32767) return fail(DtlsError::BadLength);
  util::ByteWriter writer(out);
  writer.u16(static_cast<uint16_t>(values.size() * 2));
  for (uint16_t value : values) writer.u16(value);
  return {};
}

std::optional<crypto::Sha256Digest> hello_cookie(std::span<const uint8_t, kCookieSecretSize> secret,
                                                 const ClientHello& hello) {
  // Issuing and checking a cookie both build this input, so a change to its layout makes cookies
  // already sent stop matching.
  util::Bytes input = {0, 0};
  input.insert(input.end(), hello.client_version.begin(), hello.client_version.end());
  input.insert(input.end(), hello.random.begin(), hello.random.end());
  // The length prefixes mark where each field ends, so moving bytes from one field to the next
  // changes the input. A failed write may leave input half built, which does no harm as it is
  // local.
  if (!write_u8_vector(input, hello.session_id, 0, 32) || !write_u16_list(input, hello.cipher_suites) ||
      !write_u8_vector(input, hello.compression_methods, 1, 255)) {
    return std::nullopt;
  }
  return crypto::hmac_sha256(secret, input);
}

// Nothing is stored per client: the cookie is computed again from the fields the ClientHello
// repeats. A hello that hello_cookie cannot write does not match.
bool hello_cookie_matches(std::span<const uint8_t, kCookieSecretSize> secret, const ClientHello& hello) {
  if (hello.cookie.size() != kCookieSize) return false;
  const auto expected = hello_cookie(secret, hello);
  return expected && util::constant_time_equal(*expected, hello.cookie);
}

}  // namespace tavrin::dtls
