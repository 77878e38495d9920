// Redirection: the 3xx this end answers an incoming call with (RFC 3261
// section 21.3), naming where the caller should try instead, with an
// optional reason that goes into a Diversion value (RFC 5806). Also the
// writers of its Contact value and of the Diversion reason.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ua/agent_error.hpp"

namespace tavrin::ua {

struct RedirectionTarget {
  // Written between angle brackets unchanged.
  std::string uri;
  // Thousandths: 1000 is q=1.
  std::optional<uint16_t> q;
};

class Redirection {
 public:
  // An empty redirection; the agent's error for a status outside 300 to 399.
  static std::expected<Redirection, AgentError> create(uint16_t status);

  void add_target(std::string_view uri, std::optional<uint16_t> q);
  // Sets or replaces the reason.
  void set_reason(std::string_view reason) { reason_ = std::string(reason); }

  uint16_t status() const { return status_; }
  const std::vector<RedirectionTarget>& targets() const { return targets_; }
  const std::optional<std::string>& reason() const { return reason_; }

 private:
  explicit Redirection(uint16_t status) : status_(status) {}

  uint16_t status_;
  std::vector<RedirectionTarget> targets_;
  std::optional<std::string> reason_;
};

// A q value in thousandths as a Contact writes it: "1" from 1000 on, else
// "0." and three digits without trailing zeros ("0.5", "0.125"), "0.0" for 0.
std::string write_q_value(uint16_t thousandths);

// The targets in order, separated by ", ": each "<uri>", then ";q=" and its
// q value when it has one.
std::string redirection_contact_value(const std::vector<RedirectionTarget>& targets);

// A Diversion reason as written: as it is when every byte is a letter, a
// digit or one of ! % ' * + - . _ ` ~; otherwise in double quotes with a
// backslash before each double quote and backslash and no control bytes.
std::string diversion_reason_text(std::string_view reason);

}  // namespace tavrin::ua
