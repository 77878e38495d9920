// The subscription family: ending a subscription and the views of what it
// holds (its state, the busy lamp and watched dialogs of a dialog
// subscription, the picture of a conference subscription), each a frame
// around one query of the agent's subscription store. Texts are copied into
// the caller's buffers, so nothing points into the library afterwards.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ffi/arguments.hpp"
#include "ffi/buffer_output.hpp"
#include "ffi/config_common.hpp"
#include "ffi/error_status.hpp"
#include "ffi/frame.hpp"
#include "ffi/panic.hpp"
#include "ffi/records_versioned.hpp"
#include "tavrin.h"
#include "ua/documents/conference_info.hpp"
#include "ua/documents/dialog_info.hpp"
#include "ua/user_agent.hpp"
#include "util/text.hpp"

namespace tavrin::ffi {

// A subscription handle of this stack turned back into the agent's id.
std::expected<ua::SubscriptionId, Refusal> resolve_subscription_handle(StackState& state, uint64_t handle) {
  auto id = state.subscriptions.resolve(handle);
  if (!id) return std::unexpected(handle_error_status(id.error()));
  return *id;
}

namespace {

constexpr const char* kNoConference =
    "this subscription holds no conference: either it is not to the `conference` package, no document has named the "
    "conference yet, or it is not live and what it had been told is no longer evidence about anything";
constexpr const char* kNoDialogState =
    "this subscription has no dialog state: either it is not a `dialog` subscription, or it is not live and what it "
    "had been told is no longer evidence about anything";

uint32_t saturated(size_t count) { return static_cast<uint32_t>(std::min<size_t>(count, UINT32_MAX)); }

uint32_t tristate(const std::optional<bool>& value) {
  if (!value) return 0;
  return *value ? 1 : 2;
}

uint32_t phase_number(ua::DialogPhase phase) {
  switch (phase) {
    case ua::DialogPhase::Trying: return TAVRIN_DIALOG_PHASE_TRYING;
    case ua::DialogPhase::Proceeding: return TAVRIN_DIALOG_PHASE_PROCEEDING;
    case ua::DialogPhase::Early: return TAVRIN_DIALOG_PHASE_EARLY;
    case ua::DialogPhase::Confirmed: return TAVRIN_DIALOG_PHASE_CONFIRMED;
    case ua::DialogPhase::Terminated: return TAVRIN_DIALOG_PHASE_TERMINATED;
    case ua::DialogPhase::Unknown: return TAVRIN_DIALOG_PHASE_OTHER;
  }
  return TAVRIN_DIALOG_PHASE_OTHER;
}

uint32_t endpoint_status_number(const std::optional<xml::EndpointStatus>& status) {
  if (!status || status->kind == xml::EndpointStatus::Kind::Other) return TAVRIN_ENDPOINT_STATUS_NONE;
  // The interface numbers the known statuses in the reader's order, from 1.
  return static_cast<uint32_t>(status->kind) + 1;
}

// The agent's subscription store, for the operation, from the handle.
using SubscriptionOperation = util::FunctionRef<Outcome(StackCall&, ua::UserAgent&, ua::SubscriptionId)>;
Outcome subscription_frame(uint64_t stack, uint64_t subscription, std::optional<uint64_t> now_ms,
                           SubscriptionOperation operation) {
  return stack_frame({stack, now_ms}, [&](StackCall& call) -> Outcome {
    TAVRIN_TRY_READ(agent, stack_user_agent(call.state));
    TAVRIN_TRY_READ(id, resolve_subscription_handle(call.state, subscription));
    return operation(call, **agent, *id);
  });
}

std::expected<const ua::ConferenceInfo*, Refusal> conference_view(const ua::UserAgent& agent, ua::SubscriptionId id) {
  const ua::ConferenceInfo* conference = agent.conference_of(id);
  if (conference == nullptr) return refuse(TavrinStatus::NotSupported, kNoConference);
  return conference;
}

std::expected<const std::vector<ua::WatchedDialog>*, Refusal> dialog_view(const ua::UserAgent& agent,
                                                                          ua::SubscriptionId id) {
  const std::vector<ua::WatchedDialog>* dialogs = agent.watched_dialogs(id);
  if (dialogs == nullptr || !agent.event_matches_package(id, "dialog")) return refuse(TavrinStatus::NotSupported, kNoDialogState);
  return dialogs;
}

std::expected<const ua::ConferenceUser*, Refusal> user_at(const ua::ConferenceInfo& conference, size_t index) {
  if (index >= conference.users.size()) {
    return refuse(TavrinStatus::InvalidArgument, util::format("there is no user {}; the conference holds {}",
                                                                 {index, conference.users.size()}));
  }
  return &conference.users[index];
}

std::expected<const ua::WatchedDialog*, Refusal> dialog_at(const std::vector<ua::WatchedDialog>& dialogs,
                                                           size_t index) {
  if (index >= dialogs.size()) {
    return refuse(TavrinStatus::InvalidArgument, util::format(
        "there is no dialog {}; this subscription has been told about {}", {index, dialogs.size()}));
  }
  return &dialogs[index];
}

const std::string& or_empty(const std::optional<std::string>& text) {
  static const std::string empty;
  return text ? *text : empty;
}

}  // namespace

}  // namespace tavrin::ffi

namespace ffi = tavrin::ffi;
namespace ua = tavrin::ua;
using ffi::Outcome;
using ffi::StackCall;

extern "C" TAVRIN_EXPORT uint32_t tavrin_subscription_state(tavrin_handle_t stack, tavrin_handle_t subscription,
                                                            uint32_t* out_state) {
  return ffi::run_export([&]() -> Outcome {
    if (out_state == nullptr) return ffi::invalid_argument("out_state is null");
    uint32_t state = TAVRIN_SUBSCRIPTION_STATE_NONE;
    TAVRIN_TRY(ffi::stack_frame({stack}, [&](StackCall& call) -> Outcome {
      TAVRIN_TRY_READ(agent, ffi::stack_user_agent(call.state));
      // A handle that names no subscription reads as state 0, whatever the reason.
      auto id = call.state.subscriptions.resolve(subscription);
      if (!id) return Outcome{};
      uint8_t phase = (*agent)->subscription_state(*id);
      if (phase != ua::kNoSuchRecord) state = uint32_t{phase} + 1;
      return Outcome{};
    }));
    *out_state = state;
    return {};
  });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_subscription_end(tavrin_handle_t stack, tavrin_handle_t subscription,
                                                          uint64_t now_ms) {
  return ffi::run_export([&]() -> Outcome {
    return ffi::subscription_frame(stack, subscription, now_ms,
                                   [&](StackCall& call, ua::UserAgent& agent, ua::SubscriptionId id) -> Outcome {
                                     return ffi::agent_outcome(agent.end_subscription(id, call.now));
                                   });
  });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_subscription_lamp(tavrin_handle_t stack, tavrin_handle_t subscription,
                                                           uint32_t* out_phase) {
  return ffi::run_export([&]() -> Outcome {
    if (out_phase == nullptr) return ffi::invalid_argument("out_phase is null");
    uint32_t lamp = TAVRIN_DIALOG_PHASE_NONE;
    TAVRIN_TRY(ffi::subscription_frame(stack, subscription, std::nullopt,
                                       [&](StackCall&, ua::UserAgent& agent, ua::SubscriptionId id) -> Outcome {
      TAVRIN_TRY_READ(dialogs, ffi::dialog_view(agent, id));
      if (auto phase = ua::busy_lamp(**dialogs)) lamp = ffi::phase_number(*phase);
      return Outcome{};
    }));
    *out_phase = lamp;
    return {};
  });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_subscription_dialog_count(tavrin_handle_t stack,
                                                                   tavrin_handle_t subscription, size_t* out_count) {
  return ffi::run_export([&]() -> Outcome {
    if (out_count == nullptr) return ffi::invalid_argument("out_count is null");
    size_t count = 0;
    TAVRIN_TRY(ffi::subscription_frame(stack, subscription, std::nullopt,
                                       [&](StackCall&, ua::UserAgent& agent, ua::SubscriptionId id) -> Outcome {
      TAVRIN_TRY_READ(dialogs, ffi::dialog_view(agent, id));
      count = (*dialogs)->size();
      return Outcome{};
    }));
    *out_count = count;
    return {};
  });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_subscription_dialog_at(tavrin_handle_t stack, tavrin_handle_t subscription,
                                                                size_t index, tavrin_watched_dialog_t* out) {
  return ffi::run_export([&]() -> Outcome {
    TAVRIN_TRY(ffi::check_output(out));
    return ffi::subscription_frame(stack, subscription, std::nullopt,
                                   [&](StackCall&, ua::UserAgent& agent, ua::SubscriptionId id) -> Outcome {
      TAVRIN_TRY_READ(dialogs, ffi::dialog_view(agent, id));
      TAVRIN_TRY_READ(dialog, ffi::dialog_at(**dialogs, index));
      const ua::WatchedDialog& d = **dialog;
      tavrin_watched_dialog_t ours{};
      ours.phase = ffi::phase_number(d.phase);
      if (d.direction) {
        ours.direction = *d.direction == ua::DialogDirection::Locally ? TAVRIN_DIALOG_DIRECTION_INITIATOR
                                                                      : TAVRIN_DIALOG_DIRECTION_RECIPIENT;
      }
      // The interface numbers the end reasons in the reader's order, from 1.
      if (d.ended) ours.ended = static_cast<uint32_t>(*d.ended) + 1;
      ours.status_code = d.code.value_or(0);
      ours.duration_ms = d.duration ? d.duration->as_millis() : 0;
      return ffi::write_output(out, ours);
    });
  });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_subscription_dialog_text(tavrin_handle_t stack,
                                                                  tavrin_handle_t subscription, size_t index,
                                                                  uint32_t which, char* buffer, size_t capacity,
                                                                  size_t* out_len) {
  return ffi::run_export([&]() -> Outcome {
    if (which < 1 || which > 8) {
      return ffi::invalid_argument(tavrin::util::format("{} is not a piece of text a watched dialog has", {which}));
    }
    return ffi::subscription_frame(stack, subscription, std::nullopt,
                                   [&](StackCall&, ua::UserAgent& agent, ua::SubscriptionId id) -> Outcome {
      TAVRIN_TRY_READ(dialogs, ffi::dialog_view(agent, id));
      TAVRIN_TRY_READ(dialog, ffi::dialog_at(**dialogs, index));
      const ua::WatchedDialog& d = **dialog;
      const std::string* texts[] = {&d.id,
                                    &ffi::or_empty(d.call_id),
                                    &ffi::or_empty(d.local.identity),
                                    &ffi::or_empty(d.local.display),
                                    &ffi::or_empty(d.remote.identity),
                                    &ffi::or_empty(d.remote.display),
                                    &ffi::or_empty(d.local.target),
                                    &ffi::or_empty(d.remote.target)};
      return ffi::copy_out(*texts[which - 1], buffer, capacity, out_len, ffi::Terminator::Nul);
    });
  });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_subscription_conference(tavrin_handle_t stack, tavrin_handle_t subscription,
                                                                 tavrin_conference_t* out) {
  return ffi::run_export([&]() -> Outcome {
    TAVRIN_TRY(ffi::check_output(out));
    return ffi::subscription_frame(stack, subscription, std::nullopt,
                                   [&](StackCall&, ua::UserAgent& agent, ua::SubscriptionId id) -> Outcome {
      TAVRIN_TRY_READ(conference, ffi::conference_view(agent, id));
      const ua::ConferenceInfo& c = **conference;
      tavrin_conference_t ours{};
      ours.version = c.version.value_or(0);
      ours.users = ffi::saturated(c.users.size());
      if (c.conference_state) {
        if (c.conference_state->user_count) {
          ours.has_user_count = 1;
          ours.user_count = *c.conference_state->user_count;
        }
        ours.active = ffi::tristate(c.conference_state->active);
        ours.locked = ffi::tristate(c.conference_state->locked);
      }
      return ffi::write_output(out, ours);
    });
  });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_subscription_conference_user_at(tavrin_handle_t stack,
                                                                         tavrin_handle_t subscription, size_t index,
                                                                         tavrin_conference_user_t* out) {
  return ffi::run_export([&]() -> Outcome {
    TAVRIN_TRY(ffi::check_output(out));
    return ffi::subscription_frame(stack, subscription, std::nullopt,
                                   [&](StackCall&, ua::UserAgent& agent, ua::SubscriptionId id) -> Outcome {
      TAVRIN_TRY_READ(conference, ffi::conference_view(agent, id));
      TAVRIN_TRY_READ(user, ffi::user_at(**conference, index));
      tavrin_conference_user_t ours{};
      ours.endpoints = ffi::saturated((*user)->endpoints.size());
      if (!(*user)->endpoints.empty()) {
        const ua::ConferenceEndpoint& first = (*user)->endpoints.front();
        ours.status = ffi::endpoint_status_number(first.status);
        ours.media = ffi::saturated(first.media.size());
      }
      return ffi::write_output(out, ours);
    });
  });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_subscription_conference_text(tavrin_handle_t stack,
                                                                      tavrin_handle_t subscription, size_t index,
                                                                      uint32_t which, char* buffer, size_t capacity,
                                                                      size_t* out_len) {
  return ffi::run_export([&]() -> Outcome {
    if (which < 1 || which > 6) {
      return ffi::invalid_argument(tavrin::util::format("{} is not a piece of text a conference has", {which}));
    }
    return ffi::subscription_frame(stack, subscription, std::nullopt,
                                   [&](StackCall&, ua::UserAgent& agent, ua::SubscriptionId id) -> Outcome {
      TAVRIN_TRY_READ(conference, ffi::conference_view(agent, id));
      const ua::ConferenceInfo& c = **conference;
      std::string_view text;
      if (which <= 3) {
        if (which == 1) text = ffi::or_empty(c.entity);
        if (which == 2 && c.description) text = ffi::or_empty(c.description->subject);
        if (which == 3 && c.description) text = ffi::or_empty(c.description->display_text);
      } else {
        TAVRIN_TRY_READ(user, ffi::user_at(c, index));
        if (which == 4) text = (*user)->entity;
        if (which == 5) text = ffi::or_empty((*user)->display_text);
        if (which == 6 && !(*user)->endpoints.empty()) text = (*user)->endpoints.front().entity;
      }
      return ffi::copy_out(text, buffer, capacity, out_len, ffi::Terminator::Nul);
    });
  });
}
