// Redirection: the 3xx answer to an incoming call being built, with the
// targets its Contact names (in order, each with an optional q) and the
// reason its Diversion value gives. UserAgent::redirect_call sends it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ua/agent_error.hpp"

namespace tavrin::ua {

struct RedirectionTarget {
  // Written between angle brackets unchanged.
  std::string uri;
  // Thousandths, 0 to 1000; none writes no q.
  std::optional<uint16_t> q;
};

class Redirection {
 public:
  // An empty redirection; a status outside 300 to 399 is NotARedirection.
  static std::expected<Redirection, AgentError> create(uint16_t status);

  void add_target(std::string uri, std::optional<uint16_t> q = std::nullopt);
  // An empty text clears the reason.
  void set_reason(std::string reason);

  uint16_t status() const { return status_; }
  const std::vector<RedirectionTarget>& targets() const { return targets_; }
  const std::optional<std::string>& reason() const { return reason_; }

  // The Contact value: "<uri>;q=0.5, <uri>" in order; none without targets.
  std::optional<std::string> contact_value() const;
  // The Diversion value naming `diverted` (the called URI) with the reason
  // and a counter of 1; none without a reason.
  std::optional<std::string> diversion_value(std::string_view diverted) const;

 private:
  explicit Redirection(uint16_t status) : status_(status) {}
  uint16_t status_;
  std::vector<RedirectionTarget> targets_;
  std::optional<std::string> reason_;
};

// A q value in thousandths as a SIP qvalue: 1000 and above "1", 0 "0.0",
// else "0." and up to three digits without trailing zeros.
std::string qvalue_text(uint16_t thousandths);

}  // namespace tavrin::ua
