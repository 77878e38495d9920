// The media of a call this end places because the far end asked for it
// with a REFER (in a call's dialog, or as a referral outside any): the
// offer is written as for a call the application places with a media
// address, and the agent answers the REFER and places the call with it.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "engine/engine.hpp"
#include "ua/place_request.hpp"
#include "ua/transfer_referral.hpp"
#include "ua/user_agent.hpp"

namespace tavrin::engine {

std::expected<uint32_t, EngineError> Engine::offer_for_transfer(ua::UserAgent& agent, uint32_t handle,
                                                                const ua::PlaceRequest& settings,
                                                                const util::SocketAddress& media_address,
                                                                CallMediaOptions options, util::Instant now) {
  // The referred call's INVITE leaves the way the transferring call's
  // signalling does; a referral has no call of its own to tell (unknown).
  const uint8_t secure = agent.call_signalling_secure(handle);
  return place_with_offer(
      agent, secure,
      [&](std::shared_ptr<const std::string> offer) {
        return agent.handle_refer_accept(handle, std::move(offer), settings, now);
      },
      media_address, std::move(options), now);
}

std::expected<uint32_t, EngineError> Engine::accept_transfer_media(ua::UserAgent& agent, uint32_t handle,
                                                                   const ua::PlaceRequest& settings,
                                                                   const util::SocketAddress& media_address,
                                                                   util::Instant now) {
  std::optional<ua::AccountId> account;
  if (const ua::Call* held = agent.call(handle)) {
    account = held->account;
  } else if (const ua::Referral* referral = agent.referral(handle)) {
    account = referral->account;
  }
  CallMediaOptions options{.media_settings = media_defaults_,
                           .catalogue = account ? account_media_settings(*account) : call_defaults(),
                           .advertised_address = std::nullopt,
                           .text_address = std::nullopt};
  return offer_for_transfer(agent, handle, settings, media_address, std::move(options), now);
}

}  // namespace tavrin::engine
