// The readers shared by the configuration records.
#include "ffi/config_common.hpp"

#include <algorithm>

#include "core/sip/header_kind.hpp"
#include "engine/engine_errors.hpp"
#include "ffi/error_status.hpp"
#include "ua/account.hpp"
#include "ua/agent_errors.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace tavrin::ffi {

namespace {

constexpr std::string_view kSuiteList =
    "AEAD_AES_256_GCM, AEAD_AES_128_GCM, AES_256_CM_HMAC_SHA1_80, AES_256_CM_HMAC_SHA1_32, AES_CM_128_HMAC_SHA1_80, "
    "AES_CM_128_HMAC_SHA1_32, F8_128_HMAC_SHA1_80";

// Calls `piece` with each comma-separated piece of `text`, trimmed, and its
// index, until it returns a refusal.
template <class Piece>
Outcome for_each_piece(std::string_view text, Piece piece) {
  size_t start = 0;
  for (size_t index = 0;; ++index) {
    size_t comma = text.find(',', start);
    std::string_view raw = comma == std::string_view::npos ? text.substr(start) : text.substr(start, comma - start);
    Outcome outcome = piece(util::trim_white_space(raw), index);
    if (!outcome) return outcome;
    if (comma == std::string_view::npos) return {};
    start = comma + 1;
  }
}

}  // namespace

std::unexpected<Refusal> invalid_argument(std::string text) {
  return refuse(TavrinStatus::InvalidArgument, std::move(text));
}

std::optional<sip::TransportProtocol> transport_from_number(uint32_t transport) {
  switch (transport) {
    case TAVRIN_TRANSPORT_UDP: return sip::TransportProtocol::Udp;
    case TAVRIN_TRANSPORT_TCP: return sip::TransportProtocol::Tcp;
    case TAVRIN_TRANSPORT_TLS: return sip::TransportProtocol::Tls;
    case TAVRIN_TRANSPORT_WS: return sip::TransportProtocol::Ws;
    case TAVRIN_TRANSPORT_WSS: return sip::TransportProtocol::Wss;
    default: return std::nullopt;
  }
}

uint32_t transport_number(sip::TransportProtocol protocol) { return static_cast<uint32_t>(protocol) + 1; }

Read<std::optional<engine::SrtpPolicy>> read_srtp(std::string_view name, uint32_t value) {
  using P = engine::SrtpPolicy;
  switch (value) {
    case TAVRIN_SRTP_UNSPECIFIED: return std::optional<P>{};
    case TAVRIN_SRTP_NOT_OFFERED: return P::NotOffered;
    case TAVRIN_SRTP_OFFERED: return P::Offered;
    case TAVRIN_SRTP_REQUIRED: return P::Required;
    case TAVRIN_SRTP_DTLS_OFFERED: return P::DtlsOffered;
    case TAVRIN_SRTP_DTLS_REQUIRED: return P::DtlsRequired;
    case TAVRIN_SRTP_DTLS_OR_SDES: return P::DtlsOrSdes;
    case TAVRIN_SRTP_BEST_EFFORT: return P::BestEffort;
    default:
      return invalid_argument(util::format(
          "{} is {}, and srtp is 0 to leave it unspecified, 1 for not offered, 2 for offered, 3 for required, 4 for "
          "DTLS-SRTP, 5 for DTLS-SRTP required, 6 for DTLS-SRTP falling back to SDES or 7 for SDES offered on RTP/AVP",
          {name, value}));
  }
}

Read<std::optional<engine::IceMode>> read_ice(std::string_view name, uint32_t value) {
  using M = engine::IceMode;
  switch (value) {
    case TAVRIN_ICE_UNSPECIFIED: return std::optional<M>{};
    case TAVRIN_ICE_OFF: return M::Off;
    case TAVRIN_ICE_OFFERED: return M::Offered;
    case TAVRIN_ICE_REQUIRED: return M::Required;
    case TAVRIN_ICE_LITE: return M::Lite;
    default:
      return invalid_argument(util::format(
          "{} is {}, and ice is 0 to leave it unspecified, 1 for off, 2 for offered, 3 for required or 4 for lite",
          {name, value}));
  }
}

Read<std::vector<sdp::CryptoSuite>> parse_srtp_suites(std::string_view text) {
  std::vector<sdp::CryptoSuite> suites;
  Outcome read = for_each_piece(text, [&](std::string_view piece, size_t) -> Outcome {
    std::optional<sdp::CryptoSuite> found;
    for (uint8_t n = 0; n < 7; ++n) {
      auto suite = static_cast<sdp::CryptoSuite>(n);
      if (sdp::crypto_suite_name(suite) == piece) found = suite;
    }
    if (!found) {
      return invalid_argument(util::format(
          "srtp_suites names {}, which is not one of the seven SRTP suites this library runs: {}",
          {util::quoted(piece), kSuiteList}));
    }
    if (std::find(suites.begin(), suites.end(), *found) != suites.end()) {
      return invalid_argument(util::format("srtp_suites names {} twice", {piece}));
    }
    suites.push_back(*found);
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return suites;
}

Read<std::vector<SocketAddress>> parse_address_list(std::string_view name, const char* text, size_t length) {
  auto read = read_text_arg(name, text, length);
  if (!read) return std::unexpected(read.error());
  std::vector<SocketAddress> addresses;
  if (!*read) return addresses;
  Outcome parsed = for_each_piece(**read, [&](std::string_view piece, size_t index) -> Outcome {
    std::optional<SocketAddress> address = SocketAddress::parse(piece);
    if (!address) {
      return invalid_argument(
          util::format("{} entry {} is {}, which is not an address and a port; the list is host:port addresses "
                       "separated by commas, and resolving a name is the application's",
                       {name, index, util::quoted(piece)}));
    }
    addresses.push_back(*address);
    return {};
  });
  if (!parsed) return std::unexpected(parsed.error());
  return addresses;
}

Read<engine::CodecCatalogue> read_codec_catalogue(std::optional<std::string_view> codecs, uint32_t frame_ms) {
  uint32_t frame = frame_ms == 0 ? 20 : frame_ms;
  std::expected<engine::CodecCatalogue, engine::EngineError> catalogue;
  if (codecs) {
    auto names = read_codec_list(*codecs);
    if (!names) return std::unexpected(names.error());
    catalogue = engine::codec_catalogue_from_names(*names, frame);
  } else {
    catalogue = engine::CodecCatalogue::defaults();
    auto framed = catalogue->set_frame_ms(frame);
    if (!framed) catalogue = std::unexpected(framed.error());
  }
  if (!catalogue) return std::unexpected(engine_error_status(catalogue.error()));
  return *std::move(catalogue);
}

std::expected<ExtraHeader, std::string> check_extra_header(const tavrin_header_t& header, ua::HeaderFieldMode mode,
                                                           bool stack_user_agent) {
  auto name = read_text_arg("name", header.name, header.name_len);
  if (!name) return std::unexpected(std::move(name.error().text));
  if (!*name) return std::unexpected(std::string("name is required and was not given"));
  auto value = read_text_arg("value", header.value, header.value_len);
  if (!value) return std::unexpected(std::move(value.error().text));
  std::string_view text = value->value_or(std::string_view{});
  auto kind = ua::check_extra_header_field(mode, **name, text);
  if (!kind) return std::unexpected(kind.error().text());
  if (stack_user_agent && *kind == sip::HeaderKind(sip::HeaderKind::UserAgent)) {
    return std::unexpected(std::string(
        "User-Agent is written by the stack, from tavrin_stack_config_t::user_agent, and a second line of it is a "
        "message the two ends read differently"));
  }
  return ExtraHeader{std::string(kind->name()), std::string(text)};
}

Read<std::vector<ExtraHeader>> read_extra_headers(const tavrin_header_t* headers, size_t count, ua::HeaderFieldMode mode,
                                                  bool stack_user_agent) {
  if (count > kMostExtraHeaders) {
    return invalid_argument(util::format("headers_len is {}, and no message takes more than {} fields of an "
                                         "application's",
                                         {count, kMostExtraHeaders}));
  }
  std::vector<ExtraHeader> fields;
  if (headers == nullptr) {
    if (count != 0) return invalid_argument(util::format("headers is null and headers_len says {}", {count}));
    return fields;
  }
  fields.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    auto field = check_extra_header(headers[i], mode, stack_user_agent);
    if (!field) return invalid_argument(util::format("headers[{}]: {}", {i, field.error()}));
    fields.push_back(*std::move(field));
  }
  return fields;
}

Outcome check_transport_number(uint32_t transport, util::FunctionRef<bool(uint32_t)> bound) {
  if (transport == TAVRIN_TRANSPORT_MAIN || bound(transport)) return {};
  return invalid_argument(util::format("transport {} is not one this stack has; tavrin_stack_transport_bind is what "
                                       "adds one, and 0 is TAVRIN_TRANSPORT_MAIN, which every stack has from its "
                                       "creation",
                                       {transport}));
}

std::expected<sip::SipUri, std::string_view> parse_uri_text(std::string_view text, bool sip_only) {
  auto uri = sip::SipUri::parse(text);
  if (!uri) return std::unexpected(sip::uri_error_text(uri.error()));
  if (sip_only && !uri->is_sip()) return std::unexpected(sip::uri_error_text(sip::UriError::NotSipUri));
  return *std::move(uri);
}

Read<sip::SipUri> read_uri_arg(std::string_view name, std::string_view text, bool sip_only) {
  auto uri = parse_uri_text(text, sip_only);
  if (!uri) return invalid_argument(util::format("{} is {}, which is not a URI: {}", {name, util::quoted(text), uri.error()}));
  return *std::move(uri);
}

std::optional<std::string> keepalive_interval_fault(uint64_t interval_ms) {
  util::Duration interval = util::Duration::from_millis(interval_ms);
  if (interval >= ua::Account::kShortestKeepalive && interval <= ua::Account::kLongestKeepalive) return std::nullopt;
  return ua::agent_errors::invalid_keepalive(interval).sentence;
}

}  // namespace tavrin::ffi
