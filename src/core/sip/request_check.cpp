// The inbound request check: one walk over the fields reads every header a
// SIP core relies on; the first fault in a fixed order of headers is the
// result.
#include "core/sip/request_check.hpp"

#include <array>
#include <memory>
#include <type_traits>
#include <optional>

#include "core/sip/auth_check.hpp"
#include "core/sip/event_values.hpp"
#include "core/sip/media_type.hpp"
#include "core/sip/name_addr.hpp"
#include "core/sip/sequence_values.hpp"
#include "core/sip/sip_date.hpp"
#include "core/sip/uri.hpp"
#include "core/sip/via.hpp"

namespace tavrin::sip {
namespace {

// The checks in the order their faults rank: the result is the first fault of
// the lowest-ranked check that has one.
enum Check : uint8_t {
  kVia,
  kCallId,
  kCSeq,
  kFrom,
  kTo,
  kContact,
  kRoute,
  kRecordRoute,
  kWwwAuthenticate,
  kProxyAuthenticate,
  kAuthorization,
  kProxyAuthorization,
  kMaxForwards,
  kExpires,
  kContentLength,
  kContentType,
  kDate,
  kCheckCount,  // a field no check reads
};

// The header each check reads.
constexpr std::array<HeaderKind::Known, kCheckCount> kCheckKind = {
    HeaderKind::Via,           HeaderKind::CallId,        HeaderKind::CSeq,
    HeaderKind::From,          HeaderKind::To,            HeaderKind::Contact,
    HeaderKind::Route,         HeaderKind::RecordRoute,   HeaderKind::WwwAuthenticate,
    HeaderKind::ProxyAuthenticate, HeaderKind::Authorization, HeaderKind::ProxyAuthorization,
    HeaderKind::MaxForwards,   HeaderKind::Expires,       HeaderKind::ContentLength,
    HeaderKind::ContentType,   HeaderKind::Date,
};

constexpr std::array<Check, HeaderKind::kKnownCount + 1> make_check_of_kind() {
  std::array<Check, HeaderKind::kKnownCount + 1> checks{};
  checks.fill(kCheckCount);
  for (size_t i = 0; i < kCheckCount; ++i) checks[kCheckKind[i]] = static_cast<Check>(i);
  return checks;
}

constexpr std::array<Check, HeaderKind::kKnownCount + 1> kCheckOfKind = make_check_of_kind();

std::unexpected<RequestFault> fault(HeaderError error, Check check) {
  return std::unexpected(RequestFault{error, HeaderKind(kCheckKind[check]).name()});
}

// Room for one value that is written before it is read: a walk writes only
// the few entries its fields and faults reach, so the rest is never set.
template <typename T>
struct Unset {
  union {
    T value;
  };
  Unset() {}
  void set(const T& v) { std::construct_at(&value, v); }
};

// What one walk over the fields found: for each check, its first field's
// value, how many fields it has (counted up to two), and the first fault of
// the checks that read every element or field as it comes.
struct FieldWalk {
  // Each check's first field value, set when its count turns from zero.
  std::array<Unset<std::string_view>, kCheckCount> first;
  std::array<uint8_t, kCheckCount> count{};
  // Each check's first fault, set when its bit in `faulted` is.
  std::array<Unset<HeaderError>, kCheckCount> first_fault;
  uint32_t faulted = 0;
  size_t contact_elements = 0;
  bool contact_wildcard = false;
  // The first Via element's reading when the caller has it; taken once.
  const std::expected<Via, HeaderError>* top_via = nullptr;

  static_assert(kCheckCount <= 32, "every check has a bit in faulted");
  static_assert(std::is_trivially_copyable_v<HeaderError> && std::is_trivially_destructible_v<HeaderError>);

  bool has_fault(Check check) const { return (faulted >> check & 1) != 0; }
  void note(Check check, HeaderError error) {
    if (has_fault(check)) return;
    first_fault[check].set(error);
    faulted |= uint32_t{1} << check;
  }

  void read_elements(Check check, std::string_view value) {
    CommaSplitter elements(value);
    while (auto element = elements.split_next()) {
      if (check == kContact) {
        ++contact_elements;
        if (*element == "*") {
          contact_wildcard = true;
          continue;
        }
      }
      if (has_fault(check)) continue;
      if (check == kVia) {
        if (top_via != nullptr) {
          if (!*top_via) note(check, top_via->error());
          top_via = nullptr;
        } else if (auto via = parse_via(*element); !via) {
          note(check, via.error());
        }
      } else if (check == kContact) {
        if (auto address = parse_name_addr(*element); !address) note(check, address.error());
      } else if (auto entry = parse_route_entry(*element); !entry) {
        note(check, entry.error());
      }
    }
  }

  void read_field(Check check, std::string_view value) {
    if (count[check] == 0) first[check].set(value);
    if (count[check] < 2) ++count[check];
    switch (check) {
      case kVia:
      case kContact:
      case kRoute:
      case kRecordRoute: read_elements(check, value); break;
      case kWwwAuthenticate:
      case kProxyAuthenticate:
        if (has_fault(check)) break;
        if (auto checked = check_auth_header(value); !checked) note(check, checked.error());
        break;
      case kAuthorization:
      case kProxyAuthorization:
        if (has_fault(check)) break;
        if (auto checked = check_credentials_header(value); !checked) note(check, checked.error());
        break;
      default: break;
    }
  }

  // The value of a header that must appear exactly once.
  std::expected<std::string_view, HeaderError> single(Check check) const {
    if (count[check] == 0) return std::unexpected(HeaderError(HeaderError::Missing));
    if (count[check] > 1) return std::unexpected(HeaderError(HeaderError::UnexpectedRepeat));
    return first[check].value;
  }
};

std::expected<void, RequestFault> check_request_uri(const RawMessage& message) {
  auto uri = message.request_uri();
  if (!uri) return {};
  if (!*uri) return std::unexpected(RequestFault{HeaderError::malformed("URI"), "Request-URI"});
  const SipUriView& view = **uri;
  if (view.sip && !view.sip->headers.empty()) {
    return std::unexpected(RequestFault{HeaderError::malformed("a Request-URI carries no headers"), "Request-URI"});
  }
  return {};
}

// A single header read by its value parser.
template <typename Parser>
std::expected<void, RequestFault> check_single(const FieldWalk& walk, Check check, Parser parser) {
  auto value = walk.single(check);
  if (!value) return fault(value.error(), check);
  if (auto parsed = parser(*value); !parsed) return fault(parsed.error(), check);
  return {};
}

// A header checked only when present.
template <typename Parser>
std::expected<void, RequestFault> check_present(const FieldWalk& walk, Check check, Parser parser) {
  if (walk.count[check] == 0) return {};
  return check_single(walk, check, parser);
}

// The CSeq: the reading a received message noted as it was parsed, else the
// field read now.
std::expected<void, RequestFault> check_cseq(const RawMessage& message, const FieldWalk& walk) {
  std::expected<CSeq, HeaderError> read_now{std::unexpected(HeaderError(HeaderError::Missing))};
  const NotedAddresses* noted = message.noted_addresses();
  if (noted == nullptr) {
    auto value = walk.single(kCSeq);
    if (!value) return fault(value.error(), kCSeq);
    read_now = parse_cseq(*value);
  }
  const std::expected<CSeq, HeaderError>& cseq = noted != nullptr ? noted->cseq : read_now;
  if (!cseq) return fault(cseq.error(), kCSeq);
  if (message.is_request() && !(cseq->method == *message.request_method())) {
    return fault(HeaderError::malformed("CSeq names a different method than the start line"), kCSeq);
  }
  return {};
}

// From or To: the reading a received message noted as it was parsed, else
// the field read now.
std::expected<void, RequestFault> check_address(const RawMessage& message, const FieldWalk& walk, Check check) {
  if (const NotedAddresses* noted = message.noted_addresses()) {
    const auto& read = check == kFrom ? noted->from : noted->to;
    if (!read) return fault(read.error(), check);
    return {};
  }
  return check_single(walk, check, parse_tagged_name_addr);
}

std::expected<void, RequestFault> check_contacts(const FieldWalk& walk) {
  if (walk.contact_wildcard) {
    if (walk.contact_elements >= 2) return fault(HeaderError::malformed(RawMessage::kContactWildcardAlone), kContact);
    return {};
  }
  if (walk.has_fault(kContact)) return fault(walk.first_fault[kContact].value, kContact);
  return {};
}

// The check, with the top Via's reading when the caller has it.
std::expected<void, RequestFault> validate_walk(const RawMessage& message,
                                                const std::expected<Via, HeaderError>* top_via) {
  if (auto ok = check_request_uri(message); !ok) return ok;

  FieldWalk walk;
  walk.top_via = top_via;
  const std::span<const HeaderField> fields = message.headers();
  for (size_t i = 0; i < fields.size(); ++i) {
    Check check = kCheckOfKind[message.header_kind_at(i)];
    if (check != kCheckCount) walk.read_field(check, message.value_of(fields[i]));
  }

  if (walk.has_fault(kVia)) return fault(walk.first_fault[kVia].value, kVia);
  if (walk.count[kVia] == 0) return fault(HeaderError::Missing, kVia);
  if (auto call_id = walk.single(kCallId); !call_id) return fault(call_id.error(), kCallId);
  if (auto ok = check_cseq(message, walk); !ok) return ok;
  if (auto ok = check_address(message, walk, kFrom); !ok) return ok;
  if (auto ok = check_address(message, walk, kTo); !ok) return ok;
  if (auto ok = check_contacts(walk); !ok) return ok;
  for (Check check : {kRoute, kRecordRoute, kWwwAuthenticate, kProxyAuthenticate, kAuthorization, kProxyAuthorization}) {
    if (walk.has_fault(check)) return fault(walk.first_fault[check].value, check);
  }
  if (auto ok = check_present(walk, kMaxForwards, parse_decimal_value); !ok) return ok;
  if (auto ok = check_present(walk, kExpires, parse_decimal_value); !ok) return ok;
  if (auto ok = check_present(walk, kContentLength, parse_decimal_value); !ok) return ok;
  if (auto ok = check_present(walk, kContentType, MediaType::parse); !ok) return ok;
  return check_present(walk, kDate, parse_http_date);
}

}  // namespace

std::expected<void, RequestFault> validate_request_headers(const RawMessage& message) {
  return validate_walk(message, nullptr);
}

std::expected<void, RequestFault> validate_request_headers(const RawMessage& message,
                                                           const std::expected<Via, HeaderError>& top_via) {
  return validate_walk(message, &top_via);
}

}  // namespace tavrin::sip
