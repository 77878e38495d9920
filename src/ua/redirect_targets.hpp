// RedirectTargets: the targets a call placed with redirections followed
// (or a MESSAGE) walks after 3xx answers to its request (RFC 3261 section
// 8.1.3.4). A 3xx's Contact URIs are normalised (URI headers and `method`
// parameters dropped), those already tried, queued or named twice are
// skipped, and the rest join the queue by q, highest first, keeping the
// Contact order among equals. At most eight targets are called after the
// first one, and none is called twice. A redirection that would take a
// sips: request to a sip: target is not followed (RFC 5630): it would
// silently drop the request's security.
//
// The call keeps one of these and asks `next_target` after each failure of
// its INVITE that it may follow; placing the new INVITE is the call's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sip/raw_message.hpp"
#include "core/sip/uri.hpp"

namespace tavrin::ua {

// The pieces of a URI text split at `;`, each as written, dropping every
// piece after the first whose first seven characters spell "method="
// (ASCII case ignored). A piece shorter than seven characters is kept.
class UriPiecesWithoutMethod {
 public:
  explicit UriPiecesWithoutMethod(std::string_view text) : rest_(text) {}
  std::optional<std::string_view> next_uri_piece_without_method();

 private:
  std::string_view rest_;
  bool first_ = true;
  bool done_ = false;
};

// The URI text a redirection target is compared by: cut at the first `?`,
// without `method` parameters.
std::string normalise_redirect_uri(std::string_view text);

struct RedirectTarget {
  sip::SipUri uri;
  std::string text;            // normalised, compared byte for byte
  std::string display;         // the Contact's display name as written, may be empty
  std::string contact_params;  // the Contact's header parameters as written
  uint16_t q = 1000;           // thousandths
};

class RedirectTargets {
 public:
  static constexpr size_t kMaxRedirections = 8;

  // Reads the Contact fields of a 3xx to the INVITE that went to `current`
  // and queues the new targets; the first redirection records `current` as
  // tried. A response that is not a 3xx adds nothing.
  void gather(const sip::RawMessage& response, const sip::SipUri& current);
  // The next target to call, now counted as tried; none when the queue is
  // empty or more than eight targets were tried.
  std::optional<RedirectTarget> next_target();

  const std::vector<RedirectTarget>& tried() const { return tried_; }
  const std::vector<RedirectTarget>& queue() const { return queue_; }

 private:
  bool known(std::string_view text) const;

  std::vector<RedirectTarget> tried_;
  // In calling order. A vector, not a deque: an empty deque allocates, and
  // every call holds one of these; the few targets taken go from the front.
  std::vector<RedirectTarget> queue_;
};

}  // namespace tavrin::ua
