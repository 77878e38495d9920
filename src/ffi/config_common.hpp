// Readers shared by the stack, account and call configurations: the
// transport number, the SRTP policy and ICE mode numbers, SRTP suite lists,
// lists of socket addresses, codec lists with the frame length, the extra
// header fields an application adds to an INVITE or a REGISTER, and the range
// of a registrar keep-alive. Each gives its value or a refusal (status and
// sentence); none keeps state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sdp/crypto.hpp"
#include "core/sip/transport.hpp"
#include "core/sip/uri.hpp"
#include "engine/media_options.hpp"
#include "ffi/arguments.hpp"
#include "tavrin.h"
#include "ua/header_field_check.hpp"
#include "util/function_ref.hpp"

// Inside a reader returning Read<T> or Outcome: binds `var` to the value of
// a Read<...> expression, or returns its refusal.
#define TAVRIN_TRY_READ(var, expr)                        \
  auto var = (expr);                                      \
  if (!var) return std::unexpected(std::move(var.error()))

// The same for an Outcome expression.
#define TAVRIN_TRY(expr)                                              \
  do {                                                                \
    ::tavrin::ffi::Outcome tried_ = (expr);                           \
    if (!tried_) return std::unexpected(std::move(tried_.error()));   \
  } while (false)

namespace tavrin::ffi {

// TAVRIN_TRANSPORT_UDP to _WSS as the protocol; none for any other number.
std::optional<sip::TransportProtocol> transport_from_number(uint32_t transport);
// The interface number of a protocol (1 to 5).
uint32_t transport_number(sip::TransportProtocol protocol);

// A TavrinSrtp: 0 none (leave it to what is in force), 1 to 7 the policy;
// above 7 refused naming `name`. The three DTLS-SRTP policies are refused
// with status 11 until DTLS-SRTP keying of calls is built.
Read<std::optional<engine::SrtpPolicy>> read_srtp(std::string_view name, uint32_t value);
// A TavrinIce: 0 none, 1 to 4 the mode; above 4 refused naming `name`.
Read<std::optional<engine::IceMode>> read_ice(std::string_view name, uint32_t value);

// The suites of a comma-separated list, each trimmed and named exactly as
// RFC 4568 and RFC 7714 write it, in the order given; an unknown or empty
// piece and a repeated suite are refused.
Read<std::vector<sdp::CryptoSuite>> parse_srtp_suites(std::string_view text);

// A comma-separated list of "host:port" addresses read from a text argument;
// empty when not given. Refuses the first piece that is no socket address.
Read<std::vector<SocketAddress>> parse_address_list(std::string_view name, const char* text, size_t length);

// The codecs of a list (read by read_codec_list) with a frame length (0 for
// the default 20 ms); with no list the build's default order. An unknown name
// is refused with status 11, a frame length no codec of the list cuts with 1.
Read<engine::CodecCatalogue> read_codec_catalogue(std::optional<std::string_view> codecs, uint32_t frame_ms);

// One header field an application adds: its canonical name (or the name as
// written for a field the library does not know) and its value.
struct ExtraHeader {
  std::string name;
  std::string value;
  friend bool operator==(const ExtraHeader&, const ExtraHeader&) = default;
};

// The application's fields in order, at most 64; each refusal of an element
// reads "headers[i]: ...". With `stack_user_agent` a User-Agent field is
// refused too.
Read<std::vector<ExtraHeader>> read_extra_headers(const tavrin_header_t* headers, size_t count, ua::HeaderFieldMode mode,
                                                  bool stack_user_agent);

// One element's check: the sentence of a refusal (without "headers[i]: ").
std::expected<ExtraHeader, std::string> check_extra_header(const tavrin_header_t& header, ua::HeaderFieldMode mode,
                                                           bool stack_user_agent);

inline constexpr size_t kMostExtraHeaders = 64;

// The range of a registrar keep-alive interval, the agent's: 1 s to 120 s.
// Outside it, the sentence the agent refuses it with; the stack and account
// readers prefix it with the member's name.
std::optional<std::string> keepalive_interval_fault(uint64_t interval_ms);

// A transport number an account or a call names: 0 (TAVRIN_TRANSPORT_MAIN)
// or one `bound` says the stack has.
Outcome check_transport_number(uint32_t transport, util::FunctionRef<bool(uint32_t)> bound);

// A URI from a text, or why it is none (the URI reader's sentence). With
// `sip_only` a URI of another scheme than sip: or sips: is refused too.
std::expected<sip::SipUri, std::string_view> parse_uri_text(std::string_view text, bool sip_only);

// A URI from a text already read: "{name} is {quoted}, which is not a URI:
// {reason}". With `sip_only` a URI of another scheme than sip: or sips: is
// refused too.
Read<sip::SipUri> read_uri_arg(std::string_view name, std::string_view text, bool sip_only);

// The error of a refused sentence with status 1.
std::unexpected<Refusal> invalid_argument(std::string text);

}  // namespace tavrin::ffi
