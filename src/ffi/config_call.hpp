// The call configuration (tavrin_call_config_t) read and checked for the
// exports that place, consult, accept a transfer, answer with media and ring
// with media, each in its own order. Every export first runs the checks that
// need no stack (the "front"), then resolves its handles, then the checks
// that need the stack and the account (the "rest"). The result is a
// CallRequest: what the call is placed or answered with.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sip/uri.hpp"
#include "engine/media_options.hpp"
#include "ffi/arguments.hpp"
#include "ffi/config_common.hpp"
#include "tavrin.h"
#include "util/function_ref.hpp"

namespace tavrin::ua {
struct PlaceRequest;
}

namespace tavrin::ffi {

// The record under the size rule (name tavrin_call_config, oldest 152).
Read<tavrin_call_config_t> read_call_config_struct(const tavrin_call_config_t* record);

struct CallToggles {
  std::optional<engine::SrtpPolicy> srtp;
  std::optional<engine::IceMode> ice;
  bool feedback = false;
};

struct CallDestination {
  std::optional<SocketAddress> address;
  uint32_t transport = TAVRIN_TRANSPORT_MAIN;
  bool keep_all_forks = false;
};

// What a call is placed, answered or rung with.
struct CallRequest {
  // The record as read; its pointers are the application's, for the call only.
  tavrin_call_config_t record{};
  std::optional<sip::SipUri> target;
  // The application's description (copied), or the address this stack's
  // own description is written for.
  std::shared_ptr<const std::vector<uint8_t>> sdp;
  std::optional<SocketAddress> media_address;
  CallDestination destination;
  bool follow_redirects = false;
  // The stack's User-Agent first when it has one, then the application's.
  std::vector<ExtraHeader> headers;
  CallToggles toggles;
  std::optional<std::vector<std::string>> codecs;
  std::optional<SocketAddress> text_address;
  bool focus = false;
  // The media options of a call whose media this stack runs: the defaults in
  // force with the call's overrides applied.
  std::optional<engine::MediaOptions> media;
};

// What the checks after handle resolution need of the stack and the account.
struct CallContext {
  std::optional<std::string_view> stack_user_agent;
  util::FunctionRef<bool(uint32_t)> transport_bound;
  // The policy in force: the account's own, else the stack's.
  engine::SrtpPolicy srtp_in_force = engine::SrtpPolicy::NotOffered;
  // The media defaults the call starts from (the account's, else the stack's).
  const engine::MediaOptions* media_defaults = nullptr;
};

// The member checks.
Read<std::optional<SocketAddress>> check_call_media_address(const tavrin_call_config_t& c);
Read<CallToggles> check_call_toggles(const tavrin_call_config_t& c);
Read<std::optional<std::vector<std::string>>> check_call_codecs(const tavrin_call_config_t& c);
Read<std::optional<SocketAddress>> check_call_text_address(const tavrin_call_config_t& c, bool media_address);
Read<bool> check_call_focus(const tavrin_call_config_t& c);
Read<std::shared_ptr<const std::vector<uint8_t>>> check_call_sdp(const tavrin_call_config_t& c);
Read<CallDestination> check_call_destination(const tavrin_call_config_t& c,
                                             util::FunctionRef<bool(uint32_t)> transport_bound);
// Target, offer, destination, follow_redirects and headers (INVITE set).
Outcome check_call_target(CallRequest& request, const CallContext& context);
// The call's policy against the one in force (status 18 when looser), then
// its media options when it has a media address.
Outcome check_call_srtp(CallRequest& request, const CallContext& context);

// tavrin_call_place.
Read<CallRequest> check_call_place_front(const tavrin_call_config_t* record);
Outcome check_call_place_rest(CallRequest& request, const CallContext& context);
// tavrin_call_consult.
Read<CallRequest> check_call_consult_front(const tavrin_call_config_t* record);
Outcome check_call_consult_rest(CallRequest& request, const CallContext& context);
// tavrin_call_accept_transfer (after its own check of out_placed).
Read<CallRequest> check_call_accept_transfer_front(const tavrin_call_config_t* record);
Outcome check_call_accept_transfer_rest(CallRequest& request, const CallContext& context);
// What the user agent places the call with: the target (none for a
// transferred call, whose target the REFER names), the application's
// description, destination, forks, redirections, focus and header fields.
ua::PlaceRequest place_request_of(const CallRequest& request);

// tavrin_call_answer_with and tavrin_call_ring_media: the call exists, and
// only its media members apply.
Read<CallRequest> check_call_placement(const tavrin_call_config_t* record);

}  // namespace tavrin::ffi
