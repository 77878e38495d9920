// Accept, Replaces and the Contact of a call of no account.
#include "ua/incoming_call.hpp"

#include <limits>

#include "core/sip/lexical.hpp"
#include "core/sip/multipart.hpp"
#include "core/sip/params.hpp"
#include "ua/documents/recording_metadata.hpp"
#include "util/text.hpp"

namespace tavrin::ua {

namespace {

// One media range of an Accept field as far as application/sdp is concerned.
struct SdpRange {
  int specificity = 0;  // 2 application/sdp, 1 application/*, 0 */*
  uint32_t parameters = 0;
  bool acceptable = true;
};

std::optional<SdpRange> sdp_range(std::string_view element) {
  sip::ValueAndParams split = sip::split_params(element);
  size_t slash = split.value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view type = sip::trim(split.value.substr(0, slash));
  std::string_view subtype = sip::trim(split.value.substr(slash + 1));
  SdpRange range;
  if (util::equals_ignore_case(type, "application") && util::equals_ignore_case(subtype, "sdp")) {
    range.specificity = 2;
  } else if (util::equals_ignore_case(type, "application") && subtype == "*") {
    range.specificity = 1;
  } else if (type == "*" && subtype == "*") {
    range.specificity = 0;
  } else {
    return std::nullopt;
  }
  std::string_view params = split.params;
  while (auto param = sip::next_param(params)) {
    if (!util::equals_ignore_case(param->name, "q")) {
      if (range.parameters < std::numeric_limits<uint32_t>::max()) ++range.parameters;
      continue;
    }
    // "0", or "0." followed only by zeros, refuses the type.
    if (param->value && !param->value->empty()) {
      std::string_view q = *param->value;
      bool zero = q == "0" || (q.starts_with("0.") && q.find_first_not_of('0', 2) == std::string_view::npos);
      range.acceptable = !zero;
    }
    break;
  }
  return range;
}

}  // namespace

bool accepts_sdp(const sip::RawMessage& request) {
  if (request.count_headers(sip::HeaderKind::Accept) == 0) return true;
  std::optional<SdpRange> best;
  sip::HeaderElements elements(request, sip::HeaderKind::Accept);
  while (auto element = elements.next_trimmed()) {
    std::optional<SdpRange> range = sdp_range(*element);
    if (!range) continue;
    if (!best || range->specificity > best->specificity ||
        (range->specificity == best->specificity && range->parameters > best->parameters)) {
      best = range;
    } else if (range->specificity == best->specificity && range->parameters == best->parameters) {
      best->acceptable = best->acceptable || range->acceptable;
    }
  }
  return best && best->acceptable;
}

std::expected<std::optional<ReplacesTarget>, uint16_t> read_replaces(const sip::RawMessage& request) {
  size_t count = 0;
  std::optional<std::string_view> first;
  sip::HeaderElements elements(request, sip::HeaderKind::Replaces);
  while (auto element = elements.next_trimmed()) {
    if (++count > 1) return std::unexpected(uint16_t{400});
    first = element;
  }
  if (!first) return std::nullopt;
  sip::ValueAndParams split = sip::split_params(*first);
  auto to_tag = sip::find_param(split.params, "to-tag");
  auto from_tag = sip::find_param(split.params, "from-tag");
  if (!to_tag || !from_tag) return std::unexpected(uint16_t{400});
  return ReplacesTarget{std::string(split.value), std::string(to_tag->view()), std::string(from_tag->view()),
                        sip::has_param(split.params, "early-only")};
}

std::optional<std::string_view> recording_offer_sdp(const sip::RawMessage& request) {
  auto type = request.content_type();
  if (!type) return std::nullopt;
  auto body = sip::parse_multipart_body(*type, request.body());
  if (!body) return std::nullopt;
  const sip::BodyPart* sdp = nullptr;
  const sip::BodyPart* disposed = nullptr;
  const sip::BodyPart* xml = nullptr;
  const sip::BodyPart* plain = nullptr;
  for (const sip::BodyPart& part : body->parts) {
    auto is = [&](std::string_view subtype) {
      return part.content_type && part.content_type->matches("application", subtype);
    };
    if (!sdp && is("sdp")) sdp = &part;
    if (!disposed && part.disposition && util::equals_ignore_case(part.disposition->type, "recording-session")) {
      disposed = &part;
    }
    if (!xml && is("rs-metadata+xml")) xml = &part;
    if (!plain && is("rs-metadata")) plain = &part;
  }
  const sip::BodyPart* metadata = disposed ? disposed : xml ? xml : plain;
  if (!sdp || !metadata || !read_recording_metadata(metadata->body)) return std::nullopt;
  return sdp->body;
}

std::string own_address_contact(const util::SocketAddress& address, sip::TransportProtocol protocol) {
  // Written into one string of room enough for the longest form.
  const std::string host = address.ip.to_string();
  std::string out;
  out.reserve(host.size() + 32);
  out += "<sip:";
  if (address.ip.is_v6()) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  util::append_decimal(out, uint64_t{address.port});
  if (protocol != sip::TransportProtocol::Udp) {
    out += ";transport=";
    out += util::to_ascii_lower(sip::transport_name(protocol));
  }
  out += '>';
  return out;
}

}  // namespace tavrin::ua
