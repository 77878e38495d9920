// The local-conference registry, the conference frames and the mapping of
// the conference's refusals.
#include "ffi/local_conference_frame.hpp"

#include <mutex>
#include <stdexcept>
#include <utility>

#include "engine/engine_error.hpp"
#include "ffi/error_status.hpp"
#include "ffi/stack.hpp"

namespace tavrin::ffi {

HandleRegistry<ConferenceHandleEntry>& conference_registry() {
  static HandleRegistry<ConferenceHandleEntry> registry(HandleKind::LocalConference);
  return registry;
}

std::expected<std::shared_ptr<const ConferenceHandleEntry>, Refusal> resolve_conference(uint64_t handle) {
  auto entry = conference_registry().resolve(handle);
  if (!entry) return std::unexpected(handle_error_status(entry.error()));
  return std::shared_ptr<const ConferenceHandleEntry>(std::move(*entry));
}

Refusal conference_error_status(const engine::EngineError& error) {
  using K = engine::EngineErrorKind;
  switch (error.kind) {
    case K::ConferenceFull:
    case K::ConferenceIncompatible:
    case K::InConference: return {TavrinStatus::ConferenceRefused, error.sentence};
    case K::NotInConference: return {TavrinStatus::WrongState, error.sentence};
    case K::ConferenceStereo:
    case K::LocalFrame: return {TavrinStatus::InvalidArgument, error.sentence};
    default: return engine_error_status(error);
  }
}

Outcome conference_outcome(const std::expected<void, engine::EngineError>& done) {
  if (!done) return std::unexpected(conference_error_status(done.error()));
  return {};
}

engine::MixingConference& mixing(ConferenceCell& cell) {
  auto* conference = dynamic_cast<engine::MixingConference*>(cell.conference.get());
  if (conference == nullptr) throw std::logic_error("a conference cell holds no mixing conference");
  return *conference;
}

Outcome conference_frame(uint64_t conference, ConferenceOperation operation) {
  auto entry = resolve_conference(conference);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (frame_list::contains(conference)) return refuse(TavrinStatus::Busy, kInsideTickText);
  ConferenceCell& cell = *(*entry)->cell;
  std::lock_guard lock(cell.mutex);
  ConferenceAccess access{cell, mixing(cell), **entry};
  return operation(access);
}

Outcome conference_stack_frame(uint64_t conference, ConferenceStackOperation operation) {
  auto entry = resolve_conference(conference);
  if (!entry) return std::unexpected(std::move(entry.error()));
  const ConferenceHandleEntry& held = **entry;
  return stack_frame({held.stack}, [&](StackCall& call) { return operation(call, held); });
}

std::expected<bool, Refusal> conferences_hold_call(const StackState& state, uint32_t call) {
  for (const AttachedConference& attached : state.conferences) {
    if (frame_list::contains(attached.handle)) return refuse(TavrinStatus::Busy, kInsideTickText);
    std::lock_guard lock(attached.cell->mutex);
    if (attached.cell->conference && attached.cell->conference->contains_call(call)) return true;
  }
  return false;
}

}  // namespace tavrin::ffi
