// What an endpoint handed on to the user agent, as message texts: received
// requests from the events that carry them.
#pragma once

#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/endpoint/endpoint.hpp"

namespace tavrin::endpoint {

inline std::vector<std::string> handed_on(Endpoint& endpoint) {
  std::vector<std::string> out;
  while (auto event = endpoint.poll_event()) {
    std::visit(
        [&out](const auto& e) {
          if constexpr (requires { e.request.bytes(); }) {
            if constexpr (std::is_same_v<std::decay_t<decltype(e.request)>, sip::RawMessage>) {
              out.emplace_back(e.request.bytes());
            }
          }
        },
        *event);
  }
  return out;
}

}  // namespace tavrin::endpoint
