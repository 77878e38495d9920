// tavrin_stack_resolved: the application's answer to "resolve needed". The
// addresses of a dialog's next hop come in as numeric socket addresses, most
// preferred first; the endpoint takes the first one a bound transport of the
// protocol serves as the next hop and keeps the rest for failover.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/endpoint/endpoint.hpp"
#include "ffi/arguments.hpp"
#include "ffi/config_common.hpp"
#include "ffi/frame.hpp"
#include "ffi/panic.hpp"
#include "tavrin.h"
#include "ua/user_agent.hpp"
#include "util/text.hpp"

namespace tavrin::ffi {
namespace {

// The whole list, element by element exactly as written between two commas:
// nothing is trimmed, so the first element that is not an address decides.
Read<std::vector<util::SocketAddress>> read_resolved_addresses(const char* text, size_t length) {
  TAVRIN_TRY_READ(read, read_text_arg("addresses", text, length));
  if (!*read) return invalid_argument("addresses is required and was not given");
  std::string_view list = **read;
  std::vector<util::SocketAddress> addresses;
  size_t position = 0;
  for (size_t start = 0;; ++position) {
    size_t comma = list.find(',', start);
    std::string_view element = list.substr(start, comma == std::string_view::npos ? comma : comma - start);
    if (element.empty()) {
      return invalid_argument(
          util::format("addresses names nothing at position {}, so the list has a stray comma", {position}));
    }
    std::optional<util::SocketAddress> address = util::SocketAddress::parse(element);
    if (!address) {
      return invalid_argument(util::format(
          "addresses names {} at position {}, which is not a host:port this library can read; a name is what "
          "this call answers, not what it takes",
          {element, position}));
    }
    addresses.push_back(*address);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return addresses;
}

}  // namespace
}  // namespace tavrin::ffi

extern "C" TAVRIN_EXPORT uint32_t tavrin_stack_resolved(tavrin_handle_t stack, tavrin_handle_t dialog,
                                                        const char* addresses, size_t addresses_len,
                                                        uint32_t transport) {
  using tavrin::ffi::Outcome;
  return tavrin::ffi::run_export([&]() -> Outcome {
    TAVRIN_TRY_READ(list, tavrin::ffi::read_resolved_addresses(addresses, addresses_len));
    std::optional<tavrin::sip::TransportProtocol> protocol;
    if (transport != TAVRIN_TRANSPORT_NONE) {
      protocol = tavrin::ffi::transport_from_number(transport);
      if (!protocol) {
        return tavrin::ffi::invalid_argument(
            tavrin::util::format("{} is not a transport this library speaks", {uint64_t{transport}}));
      }
    }
    return tavrin::ffi::stack_frame({stack}, [&](tavrin::ffi::StackCall& call) -> Outcome {
      auto pair = call.state.resolve_dialogs.resolve_pair(dialog);
      if (!pair) return std::unexpected(tavrin::ffi::handle_error_status(pair.error()));
      TAVRIN_TRY_READ(agent, tavrin::ffi::stack_user_agent(call.state));
      (*agent)->endpoint().resolved(tavrin::dialog::DialogHandle{pair->first, pair->second}, *list,
                                                 protocol);
      return {};
    });
  });
}
