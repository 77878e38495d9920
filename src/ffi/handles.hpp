// Handles: 64-bit names of the library's objects, laid out as generation
// (bits 63..36, at least 1), kind (35..32), stack tag (31..24) and slot
// (23..0). This file holds the 256 stack slots that give each stack its tag,
// the process-wide registries (stacks, call media, local conferences), the
// per-stack handle tables of the objects a stack owns, the thread's frame list,
// and the errors of resolution with their statuses and texts.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ffi/status.hpp"
#include "util/function_ref.hpp"

namespace tavrin::ffi {

enum class HandleKind : uint8_t {
  Stack = 0,
  Account = 1,
  Call = 2,
  Media = 3,
  Subscription = 4,
  Announcement = 5,
  ResolveDialog = 6,
  MessageSend = 7,
  LocalConference = 8,
};

// The words that name a kind in refusals ("a stack", "a call's media", ...).
const char* handle_kind_text(HandleKind kind);

inline constexpr uint32_t kMaxGeneration = (1u << 28) - 1;
inline constexpr uint32_t kGenerationLimit = 1u << 28;
inline constexpr uint32_t kSlotLimit = 1u << 24;
inline constexpr size_t kStackSlotCount = 256;

constexpr uint64_t compose_handle(uint32_t generation, HandleKind kind, uint8_t tag, uint32_t index) {
  return (uint64_t{generation} << 36) | (uint64_t{static_cast<uint8_t>(kind)} << 32) | (uint64_t{tag} << 24) |
         uint64_t{index};
}

struct HandleError {
  enum class Kind : uint8_t { Invalid, OtherStack, WrongKind, Gone };
  Kind kind;
  HandleKind named = HandleKind::Stack;  // the handle's own kind, for WrongKind
};

// Status and last-error text of a failed resolution.
Refusal handle_error_status(HandleError error);

struct Exhausted {};

// Decoded fields of a handle that passed the common checks.
struct DecodedHandle {
  uint32_t generation;
  uint8_t tag;
  uint32_t index;
};
// Generation 0 or a kind above 8 is Invalid; another kind than `want` is WrongKind.
std::expected<DecodedHandle, HandleError> decode_handle(uint64_t handle, HandleKind want);

// What a stack holds of its slot. Shared by the stack's handle tables; the slot
// goes back (free, or retired once its generations ran out) with the last
// reference.
class StackSlotGuard {
 public:
  StackSlotGuard(uint32_t first_generation, uint8_t tag);
  ~StackSlotGuard();
  StackSlotGuard(const StackSlotGuard&) = delete;
  StackSlotGuard& operator=(const StackSlotGuard&) = delete;

  uint32_t first_generation() const { return first_generation_; }
  uint32_t highest_minted() const { return highest_minted_.load(std::memory_order_acquire); }
  uint8_t tag() const { return tag_; }
  void note_minted(uint32_t generation);

 private:
  uint32_t first_generation_;
  std::atomic<uint32_t> highest_minted_;
  uint8_t tag_;
};

// The process-wide table of 256 stack slots.
class StackSlots {
 public:
  static std::expected<std::shared_ptr<StackSlotGuard>, Exhausted> acquire();
  // Called by the guard as it goes.
  static void release(uint8_t tag, uint32_t highest_minted);
  // Slot state for tests: 0 free, 1 used, 2 retired; and the slot's generation.
  static uint32_t slot_state(uint8_t tag);
  static uint32_t slot_generation(uint8_t tag);
  // Test support: a slot's generation set as if earlier stacks had used it.
  static void set_generation_for_tests(uint8_t tag, uint32_t generation);
  // Test support: a slot not in use made free again at generation 1, so that
  // a test that retires a slot leaves the process's 256 as it found them.
  static void unretire_for_tests(uint8_t tag);
};

// A process-wide registry of one kind of shared object. It owns one reference
// to each live object; the object lives until its last reference goes.
class RegistryCore {
 public:
  explicit RegistryCore(HandleKind kind) : kind_(kind) {}

  std::expected<uint64_t, Exhausted> insert(std::shared_ptr<void> object, uint8_t tag);
  std::expected<std::shared_ptr<void>, HandleError> resolve(uint64_t handle) const;
  std::expected<std::shared_ptr<void>, HandleError> remove(uint64_t handle);
  // Runs `visit` on the object the handle names with the registry's mutex
  // held, with the checks and errors of resolve; no reference is taken.
  std::expected<void, HandleError> visit(uint64_t handle, util::FunctionRef<void(const void*)> visit) const;
  HandleKind kind() const { return kind_; }
  // How many times a live slot has changed (each removal, each generation
  // set by a test), counted under the mutex. A resolution remembered while
  // the count was n is still the registry's answer while the count is n:
  // nothing else changes a live slot.
  uint64_t changes() const { return changes_.load(std::memory_order_acquire); }

  // Test support: a slot's generation as if it had been reused many times.
  void set_generation_for_tests(uint32_t index, uint32_t generation);

 private:
  struct Slot {
    std::shared_ptr<void> object;
    uint32_t generation = 1;
    uint8_t tag = 0;
  };
  // Index of the slot a handle that passed decode_handle names, under the mutex.
  std::expected<uint32_t, HandleError> find(const DecodedHandle& decoded) const;

  mutable std::mutex mutex_;
  std::vector<Slot> slots_;
  std::vector<uint32_t> free_;
  std::atomic<uint64_t> changes_{0};
  HandleKind kind_;
};

template <class T>
class HandleRegistry {
 public:
  explicit HandleRegistry(HandleKind kind) : core_(kind) {}

  std::expected<uint64_t, Exhausted> insert(std::shared_ptr<T> object, uint8_t tag) {
    return core_.insert(std::move(object), tag);
  }
  std::expected<std::shared_ptr<T>, HandleError> resolve(uint64_t handle) const {
    auto found = core_.resolve(handle);
    if (!found) return std::unexpected(found.error());
    return std::static_pointer_cast<T>(std::move(*found));
  }
  std::expected<void, HandleError> visit(uint64_t handle, util::FunctionRef<void(const T&)> visit) const {
    return core_.visit(handle, [&](const void* object) { visit(*static_cast<const T*>(object)); });
  }
  std::expected<std::shared_ptr<T>, HandleError> remove(uint64_t handle) {
    auto found = core_.remove(handle);
    if (!found) return std::unexpected(found.error());
    return std::static_pointer_cast<T>(std::move(*found));
  }
  HandleKind kind() const { return core_.kind(); }
  uint64_t changes() const { return core_.changes(); }
  void set_generation_for_tests(uint32_t index, uint32_t generation) {
    core_.set_generation_for_tests(index, generation);
  }

 private:
  RegistryCore core_;
};

// A per-stack map from handles to the internal ids of the objects the stack
// owns (accounts, calls, subscriptions, ...). Reached only under the stack lock.
class HandleTable {
 public:
  HandleTable(HandleKind kind, std::shared_ptr<StackSlotGuard> guard);

  std::expected<uint64_t, Exhausted> mint(uint32_t id);
  // Whether the next mint would succeed: an export asks before it has the
  // agent act, so that running out of handles leaves nothing done.
  bool has_room() const;
  std::expected<uint64_t, Exhausted> find_or_mint(uint32_t id);
  std::expected<uint32_t, HandleError> resolve(uint64_t handle) const;
  std::expected<uint32_t, HandleError> remove(uint64_t handle);
  // Retires the live entry of an id, as remove does to its handle; answers
  // whether there was one.
  bool retire(uint32_t id);
  HandleKind kind() const { return kind_; }
  const std::shared_ptr<StackSlotGuard>& guard() const { return guard_; }

  // The same for a table keyed by two words (a dialog's index and generation).
  std::expected<uint64_t, Exhausted> find_or_mint_pair(uint32_t first, uint32_t second);
  std::expected<std::pair<uint32_t, uint32_t>, HandleError> resolve_pair(uint64_t handle) const;
  bool retire_pair(uint32_t first, uint32_t second);

  // Test support: an entry's generation as if it had been reused many times.
  void set_generation_for_tests(uint32_t index, uint32_t generation);

 private:
  struct Entry {
    uint32_t state = 0;  // 1 live, 0 free
    uint32_t generation = 0;
    uint64_t id = 0;
  };
  std::expected<uint64_t, Exhausted> mint_key(uint64_t key);
  std::expected<uint64_t, Exhausted> find_or_mint_key(uint64_t key);
  bool retire_key(uint64_t key);
  std::expected<uint32_t, HandleError> locate(uint64_t handle) const;
  uint64_t handle_of(uint32_t index, uint32_t generation);

  // Forgets a removed entry's key in the index of live keys.
  void unindex(uint64_t key, uint32_t index);

  std::vector<Entry> entries_;
  std::vector<uint32_t> free_;
  // Live key -> the index of its entry, so that events find their handle
  // without a walk; `shared_keys_` counts mints of a key already live.
  std::unordered_map<uint64_t, uint32_t> live_;
  uint64_t shared_keys_ = 0;
  std::shared_ptr<StackSlotGuard> guard_;
  HandleKind kind_;
};

// The handles of the frames this thread is inside (a call media entry point
// pushes its call's stack, a local conference's tick the conference).
namespace frame_list {
void push(uint64_t handle);
void pop(uint64_t handle);  // the last occurrence; absent does nothing
bool contains(uint64_t handle);
bool empty();
}  // namespace frame_list

// Pushes a handle on the thread's frame list for the life of the guard.
class FrameListEntry {
 public:
  explicit FrameListEntry(uint64_t handle) : handle_(handle) { frame_list::push(handle); }
  ~FrameListEntry() { frame_list::pop(handle_); }
  FrameListEntry(const FrameListEntry&) = delete;
  FrameListEntry& operator=(const FrameListEntry&) = delete;

 private:
  uint64_t handle_;
};

}  // namespace tavrin::ffi
