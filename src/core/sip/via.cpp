// Via parsing, parameter look-ups and writing.
#include "core/sip/via.hpp"

#include "core/sip/header_kind.hpp"
#include "core/sip/params.hpp"
#include "util/byte_scan.hpp"
#include "util/text.hpp"

namespace tavrin::sip {
namespace {

constexpr HeaderError kNoSentProtocol = HeaderError::malformed("Via has no sent-protocol");
constexpr HeaderError kNoTransport = HeaderError::malformed("Via has no transport");
constexpr HeaderError kIncomplete = HeaderError::malformed("Via sent-protocol is incomplete");
constexpr HeaderError kNoSentBy = HeaderError::malformed("Via has no sent-by");
constexpr HeaderError kBadSentBy = HeaderError::malformed("Via sent-by");

size_t skip_whitespace(std::string_view text, size_t at) {
  while (at < text.size() && is_sip_whitespace(text[at])) ++at;
  return at;
}

// parse_via() into a fresh Via held by the caller.
std::expected<void, HeaderError> read_via(std::string_view text, Via& via) {
  const ValueAndParams split = split_params(text);
  std::string_view head = split.value;
  const size_t first = util::find_any_byte(head, 0, '/');
  if (first >= head.size()) return std::unexpected(kNoSentProtocol);
  if (first + 1 == head.size()) return std::unexpected(kNoTransport);
  const size_t second = util::find_any_byte(head, first + 1, '/');
  if (second >= head.size()) return std::unexpected(kNoTransport);

  via.text = text;
  via.params_text = split.params;
  via.protocol_name = trim(head.substr(0, first));
  via.protocol_version = trim(head.substr(first + 1, second - first - 1));
  // Every piece below is a slice of the head: an ASCII head needs no UTF-8 check.
  const bool ascii = util::is_ascii(head);
  if (!ascii && (!util::is_utf8(via.protocol_name) || !util::is_utf8(via.protocol_version))) {
    return std::unexpected(HeaderError(HeaderError::NotUtf8));
  }

  size_t transport_start = skip_whitespace(head, second + 1);
  if (transport_start >= head.size()) return std::unexpected(kNoTransport);
  size_t transport_end = transport_start;
  while (transport_end < head.size() && !is_sip_whitespace(head[transport_end])) ++transport_end;
  via.transport = head.substr(transport_start, transport_end - transport_start);
  if (!ascii && !util::is_utf8(via.transport)) return std::unexpected(HeaderError(HeaderError::NotUtf8));

  const bool incomplete = via.protocol_name.empty() || via.protocol_version.empty();
  size_t sent_by_start = skip_whitespace(head, transport_end);
  if (sent_by_start >= head.size()) return std::unexpected(incomplete ? kIncomplete : kNoSentBy);
  std::string_view sent_by = trim(head.substr(sent_by_start));
  if (incomplete) return std::unexpected(kIncomplete);
  if (!ascii && !util::is_utf8(sent_by)) return std::unexpected(HeaderError(HeaderError::NotUtf8));

  if (!read_host(sent_by, via.host, via.port)) return std::unexpected(kBadSentBy);
  return {};
}

}  // namespace

std::expected<Via, HeaderError> parse_via(std::string_view text) {
  // Filled in place, so that no copy reads back bytes just written.
  std::expected<Via, HeaderError> result(std::in_place);
  if (auto read = read_via(text, *result); !read) result = std::unexpected(read.error());
  return result;
}

std::string_view Via::params() const { return params_text; }

std::optional<MaybeOwned> Via::branch() const { return find_param(params(), "branch"); }

std::optional<MaybeOwned> Via::maddr() const { return find_param(params(), "maddr"); }

std::expected<Rport, HeaderError> Via::rport() const {
  std::optional<Param> last;
  std::string_view remaining = params();
  while (auto param = next_param(remaining)) {
    if (header_name_equals(param->name, "rport")) last = param;
  }
  if (!last) return Rport{};
  if (!last->value) return Rport{Rport::Requested, 0};
  std::string_view value = trim(*last->value);
  if (value.empty()) return std::unexpected(HeaderError::malformed("rport is not a port"));
  uint32_t port = 0;
  bool fits = true;
  for (char c : value) {
    if (c < '0' || c > '9') return std::unexpected(HeaderError::malformed("rport is not a port"));
    if (fits) {
      port = port * 10 + static_cast<uint32_t>(c - '0');
      fits = port <= 65535;
    }
  }
  if (!fits) return std::unexpected(HeaderError::malformed("rport does not fit"));
  return Rport{Rport::Port, static_cast<uint16_t>(port)};
}

std::string Via::write(TransportProtocol transport, std::string_view sent_by, std::string_view branch, bool rport) {
  constexpr std::string_view kVersion = "SIP/2.0/";
  constexpr std::string_view kBranch = ";branch=";
  constexpr std::string_view kRport = ";rport";
  const std::string_view name = transport_name(transport);
  std::string out;
  out.reserve(kVersion.size() + name.size() + 1 + sent_by.size() + kBranch.size() + branch.size() +
              (rport ? kRport.size() : 0));
  out += kVersion;
  out += name;
  out.push_back(' ');
  out += sent_by;
  out += kBranch;
  out += branch;
  if (rport) out += kRport;
  return out;
}

}  // namespace tavrin::sip
