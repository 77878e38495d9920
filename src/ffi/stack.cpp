// The stack object, the stack registry and stack resolution.
#include "ffi/stack.hpp"

#include "core/endpoint/transport.hpp"
#include "engine/engine.hpp"
#include "ffi/config_stack.hpp"
#include "nat/stack_nat.hpp"
#include "ua/user_agent.hpp"

namespace tavrin::ffi {

StackState::StackState(util::Instant creation_instant, const std::shared_ptr<StackSlotGuard>& guard)
    : creation(creation_instant),
      accounts(HandleKind::Account, guard),
      calls(HandleKind::Call, guard),
      subscriptions(HandleKind::Subscription, guard),
      announcements(HandleKind::Announcement, guard),
      resolve_dialogs(HandleKind::ResolveDialog, guard),
      message_sends(HandleKind::MessageSend, guard) {}

StackState::~StackState() = default;

Stack::Stack(util::Instant creation, std::shared_ptr<StackSlotGuard> guard, std::span<const uint8_t> pseudonym_key,
             EventSink sink)
    : tag_(guard->tag()), state_(creation, guard), logger_(diag::Logger::create(pseudonym_key)), sink_(sink) {}

void Stack::set_audio_engine(std::shared_ptr<audio::AudioEngine> engine) {
  state_.audio_engine = engine.get();
  audio_engine_ = std::move(engine);
}

bool Stack::try_lock() {
  uint32_t expected = 0;
  return lock_word_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
}

void Stack::unlock(bool panicking) {
  if (panicking) poisoned_.store(true, std::memory_order_release);
  lock_word_.store(0, std::memory_order_release);
}

void Stack::log_refusal(const Outcome& outcome, uint64_t now_ms, util::Instant now) {
  std::optional<diag::RefusedCall> refusal;
  if (!outcome) {
    uint32_t status = to_u32(outcome.error().status);
    const char* name = status_variant_name(status);
    refusal = diag::RefusedCall{status, name != nullptr ? name : "Unknown", outcome.error().text};
  }
  diag::log_refusal(refusals_mutex_, refusals_, *logger_, refusal, now_ms, now);
}

diag::RecentRefusals Stack::recent_refusals() const {
  std::lock_guard lock(refusals_mutex_);
  return refusals_;
}

void Stack::stamp_clock_record(uint64_t now_ms, util::Instant at) {
  std::lock_guard lock(clock_mutex_);
  clock_record_ = ClockRecord{now_ms, at, true};
}

Stack::ClockRecord Stack::clock_record() const {
  std::lock_guard lock(clock_mutex_);
  return clock_record_;
}

bool Stack::refresh_state_snapshot(uint64_t reading_ms, util::FunctionRef<std::string()> make) {
  std::lock_guard lock(snapshot_mutex_);
  // A reading below the kept one counts as no time passed.
  if (snapshot_ && (reading_ms < snapshot_->now_ms || reading_ms - snapshot_->now_ms < 1000)) return false;
  std::string text = make();
  snapshot_ = diag::KeptStateText{reading_ms, std::move(text)};
  return true;
}

std::optional<diag::KeptStateText> Stack::state_snapshot() const {
  std::lock_guard lock(snapshot_mutex_);
  return snapshot_;
}

void Stack::keep_state_snapshot(diag::KeptStateText kept) {
  std::lock_guard lock(snapshot_mutex_);
  snapshot_ = std::move(kept);
}

HandleRegistry<Stack>& stack_registry() {
  static HandleRegistry<Stack> registry(HandleKind::Stack);
  return registry;
}

std::expected<OpenedStack, Refusal> open_stack(util::Instant creation, std::span<const uint8_t> pseudonym_key,
                                              EventSink sink) {
  return open_stack(creation, pseudonym_key, sink, [](Stack&) -> Outcome { return {}; });
}

std::expected<OpenedStack, Refusal> open_stack(util::Instant creation, std::span<const uint8_t> pseudonym_key,
                                              EventSink sink, util::FunctionRef<Outcome(Stack&)> fill) {
  auto guard = StackSlots::acquire();
  if (!guard) {
    return refuse(TavrinStatus::Exhausted,
                  "no stack tag is free: a process has 256, and a stack holds one from its creation until it is "
                  "destroyed and no poll is still running on it");
  }
  auto stack = std::make_shared<Stack>(creation, *guard, pseudonym_key, sink);
  if (Outcome filled = fill(*stack); !filled) return std::unexpected(std::move(filled.error()));
  auto handle = stack_registry().insert(stack, stack->tag());
  if (!handle) return refuse(TavrinStatus::Exhausted, "no room for another stack");
  return OpenedStack{*handle, std::move(stack)};
}

namespace {
constexpr const char* kInsideFrame =
    "this thread is inside a frame of a call on this stack, and the stack's work may need that call's media: "
    "call into the stack once the frame is done";
}

std::expected<ua::UserAgent*, Refusal> stack_user_agent(StackState& state) {
  if (state.user_agent == nullptr) return refuse(TavrinStatus::WrongState, "this stack has no user agent");
  return state.user_agent;
}

std::expected<std::shared_ptr<Stack>, Refusal> resolve_for_export(uint64_t handle) {
  if (frame_list::contains(handle)) return refuse(TavrinStatus::Busy, kInsideFrame);
  auto stack = stack_registry().resolve(handle);
  if (!stack) return std::unexpected(handle_error_status(stack.error()));
  return std::move(*stack);
}

std::expected<std::shared_ptr<audio::AudioEngine>, Refusal> resolve_stack_for_audio(uint64_t handle) {
  auto stack = stack_registry().resolve(handle);
  if (!stack) return std::unexpected(handle_error_status(stack.error()));
  return (*stack)->audio_engine();
}

Outcome close_stack(uint64_t handle) {
  if (frame_list::contains(handle)) return refuse(TavrinStatus::Busy, kInsideFrame);
  auto removed = stack_registry().remove(handle);
  if (!removed) return std::unexpected(handle_error_status(removed.error()));
  return {};
}

}  // namespace tavrin::ffi
