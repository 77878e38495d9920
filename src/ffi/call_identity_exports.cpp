// What an incoming INVITE said about its caller, one text at a time, and the
// certificate chain a call waiting for its caller's verification wants:
// tavrin_call_identity_count, tavrin_call_identity_text and
// tavrin_call_stir_certificate, each a call frame around the call's identity
// record or the user agent's verification.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ffi/buffer_output.hpp"
#include "ffi/call_frame.hpp"
#include "ffi/config_common.hpp"
#include "ffi/error_status.hpp"
#include "ffi/panic.hpp"
#include "ffi/stack.hpp"
#include "tavrin.h"
#include "ua/agent_event.hpp"
#include "ua/user_agent.hpp"
#include "util/text.hpp"

namespace tavrin::ffi {

namespace {

constexpr const char* kNoIdentityText =
    "this call has no identity read yet: it is a referral, or its request could not be read";

// The longest certificate chain the interface takes.
constexpr size_t kMostChainBytes = 4194304;

Outcome check_identity_kind(uint32_t kind) {
  if (kind < TAVRIN_IDENTITY_TEXT_ASSERTED_URI || kind > TAVRIN_IDENTITY_TEXT_VERIFICATION_DETAIL) {
    return invalid_argument(util::format("{} is not a TAVRIN_IDENTITY_TEXT this library names", {kind}));
  }
  return {};
}

// The call's identity record: the presentation its events carry (an
// incoming call, or one this stack placed), else what the agent still reads
// from the call's request (a call waiting for its caller's verification, a
// fork of a placed call). A referral, and a call whose request could not be
// read, have none.
Read<std::shared_ptr<const ua::CallerIdentity>> identity_record(const StackState& state, const ua::UserAgent& agent,
                                                                uint32_t id) {
  if (auto found = state.poll.presentations.find(id); found != state.poll.presentations.end() && found->second) {
    return found->second;
  }
  if (auto found = state.identities.find(id); found != state.identities.end() && found->second) {
    return found->second;
  }
  if (auto read = agent.caller_identity(id)) return std::make_shared<const ua::CallerIdentity>(*std::move(read));
  return refuse(TavrinStatus::WrongState, kNoIdentityText);
}

template <class Item, class Text>
void each_text(std::vector<std::string_view>& out, const std::vector<Item>& items, Text text) {
  out.reserve(items.size());
  for (const Item& item : items) out.push_back(text(item));
}

// The texts of one kind, in the record's order; the kind was checked.
std::vector<std::string_view> identity_texts(const ua::CallerIdentity& record, uint32_t kind) {
  std::vector<std::string_view> out;
  using ua::Diversion, ua::HistoryEntry, ua::Party, ua::RemoteParty;
  switch (kind) {
    case TAVRIN_IDENTITY_TEXT_ASSERTED_URI:
      each_text(out, record.asserted, [](const Party& p) -> std::string_view { return p.uri; });
      break;
    case TAVRIN_IDENTITY_TEXT_ASSERTED_DISPLAY:
      each_text(out, record.asserted, [](const Party& p) -> std::string_view { return p.display; });
      break;
    case TAVRIN_IDENTITY_TEXT_REMOTE_PARTY_URI:
      each_text(out, record.remote_party, [](const RemoteParty& r) -> std::string_view { return r.party.uri; });
      break;
    case TAVRIN_IDENTITY_TEXT_REMOTE_PARTY_DISPLAY:
      each_text(out, record.remote_party, [](const RemoteParty& r) -> std::string_view { return r.party.display; });
      break;
    case TAVRIN_IDENTITY_TEXT_DIVERSION_URI:
      each_text(out, record.diversions, [](const Diversion& d) -> std::string_view { return d.party.uri; });
      break;
    case TAVRIN_IDENTITY_TEXT_DIVERSION_DISPLAY:
      each_text(out, record.diversions, [](const Diversion& d) -> std::string_view { return d.party.display; });
      break;
    case TAVRIN_IDENTITY_TEXT_DIVERSION_REASON:
      each_text(out, record.diversions,
                [](const Diversion& d) -> std::string_view { return d.reason ? std::string_view(*d.reason) : ""; });
      break;
    case TAVRIN_IDENTITY_TEXT_HISTORY_URI:
      each_text(out, record.history, [](const HistoryEntry& h) -> std::string_view { return h.party.uri; });
      break;
    case TAVRIN_IDENTITY_TEXT_HISTORY_INDEX:
      each_text(out, record.history, [](const HistoryEntry& h) -> std::string_view { return h.index; });
      break;
    case TAVRIN_IDENTITY_TEXT_ALERT_INFO:
      each_text(out, record.alert_info, [](const std::string& uri) -> std::string_view { return uri; });
      break;
    case TAVRIN_IDENTITY_TEXT_ALERT_NAME:
      each_text(out, record.alert_info_params, [](const std::string& name) -> std::string_view { return name; });
      break;
    default: {
      // The verification's members: one text when the call was verified and
      // the member is there.
      if (!record.verification) break;
      const ua::CallerVerification& verification = *record.verification;
      const std::optional<std::string>* members[] = {&verification.orig, &verification.origid,
                                                     &verification.certificate_url, &verification.detail};
      const std::optional<std::string>& member = *members[kind - TAVRIN_IDENTITY_TEXT_VERIFICATION_ORIG];
      if (member) out.push_back(*member);
    }
  }
  return out;
}

}  // namespace

}  // namespace tavrin::ffi

using tavrin::ffi::call_frame;
using tavrin::ffi::Outcome;
using tavrin::ffi::StackCall;
namespace ffi = tavrin::ffi;
namespace ua = tavrin::ua;

extern "C" TAVRIN_EXPORT uint32_t tavrin_call_identity_count(tavrin_handle_t stack, tavrin_handle_t call,
                                                            uint32_t kind, uint64_t* out_count) {
  return ffi::run_export([&]() -> Outcome {
    if (out_count == nullptr) return ffi::invalid_argument("out_count is null");
    TAVRIN_TRY(ffi::check_identity_kind(kind));
    return call_frame(stack, call, std::nullopt, [&](StackCall& held, ua::UserAgent& agent, uint32_t id) -> Outcome {
      TAVRIN_TRY_READ(record, ffi::identity_record(held.state, agent, id));
      *out_count = ffi::identity_texts(**record, kind).size();
      return {};
    });
  });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_call_identity_text(tavrin_handle_t stack, tavrin_handle_t call,
                                                           uint64_t index, uint32_t kind, char* buffer,
                                                           size_t capacity, size_t* out_len) {
  return ffi::run_export([&]() -> Outcome {
    TAVRIN_TRY(ffi::check_identity_kind(kind));
    return call_frame(stack, call, std::nullopt, [&](StackCall& held, ua::UserAgent& agent, uint32_t id) -> Outcome {
      TAVRIN_TRY_READ(record, ffi::identity_record(held.state, agent, id));
      const std::vector<std::string_view> texts = ffi::identity_texts(**record, kind);
      if (index >= texts.size()) {
        return ffi::invalid_argument(
            tavrin::util::format("index {} is past the {} entries there are", {index, texts.size()}));
      }
      return ffi::copy_out(texts[index], buffer, capacity, out_len, ffi::Terminator::Nul);
    });
  });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_call_stir_certificate(tavrin_handle_t stack, tavrin_handle_t call,
                                                              const uint8_t* chain, size_t chain_len,
                                                              uint64_t now_ms) {
  return ffi::run_export([&]() -> Outcome {
    if (chain_len > ffi::kMostChainBytes) {
      return ffi::invalid_argument(tavrin::util::format("chain is {} bytes, and this ABI takes at most {}",
                                                        {chain_len, ffi::kMostChainBytes}));
    }
    if (chain == nullptr && chain_len != 0) {
      return ffi::invalid_argument(tavrin::util::format("chain is null and says it is {} bytes long", {chain_len}));
    }
    // An empty chain says the application could not get the certificate.
    const std::span<const uint8_t> bytes = chain_len == 0 ? std::span<const uint8_t>() : std::span(chain, chain_len);
    return call_frame(stack, call, now_ms, [&](StackCall& held, ua::UserAgent& agent, uint32_t id) {
      return ffi::agent_outcome(agent.stir_certificate(id, bytes, held.now));
    });
  });
}
