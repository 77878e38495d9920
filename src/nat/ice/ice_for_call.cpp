// The ICE agent of one call's media: one stream whose component 1 is the
// call's media socket, with the stack's mapping of that socket as its
// server-reflexive candidate. A call's agent has no STUN or TURN servers of
// its own; relays come from the stack and are added afterwards.
#include <utility>

#include "nat/ice/full_agent.hpp"

namespace tavrin::ice {

std::expected<IceAgent::ForCall, IceError> IceAgent::for_call(IceCredentials credentials, IceRole role,
                                                              uint64_t tie_breaker, const SocketAddress& media_address,
                                                              const std::optional<SocketAddress>& mapped,
                                                              Instant now) {
  auto made = IceAgent::create(IceConfig{}, std::move(credentials), role, tie_breaker);
  if (!made) return std::unexpected(made.error());
  const IceStreamAddress entry{1, media_address};
  auto stream = made->add_stream({&entry, 1});
  if (!stream) return std::unexpected(stream.error());
  if (auto started = ice_start_gathering(*made, now); !started) return std::unexpected(started.error());
  if (mapped) {
    auto added = made->add_reflexive_candidate(*stream, 1, media_address, *mapped, std::nullopt);
    if (!added) return std::unexpected(added.error());
  }
  return ForCall{std::move(*made), *stream};
}

}  // namespace tavrin::ice
