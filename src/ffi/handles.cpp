// Stack slots, registries, handle tables, the frame list and resolution errors.
#include "ffi/handles.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <vector>

namespace tavrin::ffi {

// Hands out 64-bit handles for shared objects and internal ids and turns them back, refusing those
// of a wrong kind, another stack or a removed entry. Registries hold the objects under a mutex;
// handle tables map ids and take no lock of their own. Both give a reused slot a higher
// generation, so old handles stop matching. A table reports the generations it hands out to its
// stack's slot guard, whose end makes the next stack on that slot start above them. The frame list
// keeps, per thread, the handles pushed and not yet popped.
const char* handle_kind_text(HandleKind kind) {
  switch (kind) {
    case HandleKind::Stack: return "a stack";
    case HandleKind::Account: return "an account";
    case HandleKind::Call: return "a call";
    case HandleKind::Media: return "a call's media";
    case HandleKind::Subscription: return "a subscription";
    case HandleKind::Announcement: return "an announced call";
    case HandleKind::ResolveDialog: return "a dialog waiting to be resolved";
    case HandleKind::MessageSend: return "a message send";
    case HandleKind::LocalConference: return "a local conference";
  }
  return "an unknown kind of object";
}

// Only Gone becomes StaleHandle; the other kinds are all InvalidHandle with their own text. The
// named kind is read for WrongKind alone.
Refusal handle_error_status(HandleError error) {
  switch (error.kind) {
    case HandleError::Kind::Invalid:
      return {TavrinStatus::InvalidHandle, "not a handle from this library"};
    case HandleError::Kind::OtherStack:
      return {TavrinStatus::InvalidHandle,
              "the handle was minted by another stack, and a handle names something only on the stack that "
              "minted it"};
    case HandleError::Kind::WrongKind:
      return {TavrinStatus::InvalidHandle, std::string("this handle names ") + handle_kind_text(error.named) +
                                               ", and that is not what was asked for here"};
    case HandleError::Kind::Gone:
      return {TavrinStatus::StaleHandle, "what the handle named is gone"};
  }
  return {TavrinStatus::InvalidHandle, "not a handle from this library"};
}

// The layout from the top is 28 bits of generation, 4 of kind, 8 of tag and 24 of index.
// 0x1203000005 splits into generation 1, kind 2, tag 3 and index 5.
std::expected<DecodedHandle, HandleError> decode_handle(uint64_t handle, HandleKind want) {
  uint32_t kind = static_cast<uint32_t>((handle >> 32) & 0xF);
  // A value below 2^36 has generation 0, which is refused, so the zero handle fails here. Kinds
  // above 8 must fail before the cast below turns the number into a HandleKind.
  if (handle < (uint64_t{1} << 36) || kind > 8) return std::unexpected(HandleError{HandleError::Kind::Invalid});
  if (kind != static_cast<uint32_t>(want)) {
    return std::unexpected(HandleError{HandleError::Kind::WrongKind, static_cast<HandleKind>(kind)});
  }
  return DecodedHandle{static_cast<uint32_t>(handle >> 36), static_cast<uint8_t>((handle >> 24) & 0xFF),
                       static_cast<uint32_t>(handle & 0xFFFFFF)};
}

// ---- stack slots ----

namespace {
struct SlotEntry {
  uint32_t state = 0;  // 0 free, 1 used, 2 retired
  // The generation at which the next stack on this slot starts minting.
  uint32_t generation = 1;
};

struct SlotTable {
  std::mutex mutex;
  std::array<SlotEntry, kStackSlotCount> slots{};
};

// One table serves the whole process; the language makes its construction on first use
// thread-safe.
SlotTable& slot_table() {
  static SlotTable table;
  return table;
}
}  // namespace

// The mark starts one below the first generation, so a stack that mints nothing returns its slot
// unchanged: first 5 gives mark 4, and release sets 5 again. A first generation of 0 is kept at 0,
// since subtracting would wrap to the largest value.
StackSlotGuard::StackSlotGuard(uint32_t first_generation, uint8_t tag)
    : first_generation_(first_generation),
      highest_minted_(first_generation == 0 ? 0 : first_generation - 1),
      tag_(tag) {}

// Runs when the last shared reference goes. Handle tables hold one too, so the slot is not reused
// while a table of the old stack lives.
StackSlotGuard::~StackSlotGuard() { StackSlots::release(tag_, highest_minted()); }

void StackSlotGuard::note_minted(uint32_t generation) {
  uint32_t seen = highest_minted_.load(std::memory_order_relaxed);
  // Raises the mark and never lowers it. A failed exchange reloads seen, so the loop ends once
  // another thread has stored an equal or higher generation.
  while (generation > seen &&
         !highest_minted_.compare_exchange_weak(seen, generation, std::memory_order_acq_rel)) {
  }
}

// Takes the lowest free slot, whose position becomes the tag in the stack's handles. Used and
// retired slots are passed over.
std::expected<std::shared_ptr<StackSlotGuard>, Exhausted> StackSlots::acquire() {
  SlotTable& table = slot_table();
  std::lock_guard lock(table.mutex);
  for (size_t i = 0; i < kStackSlotCount; ++i) {
    SlotEntry& slot = table.slots[i];
    if (slot.state != 0) continue;
    slot.state = 1;
    return std::make_shared<StackSlotGuard>(slot.generation, static_cast<uint8_t>(i));
  }
  return std::unexpected(Exhausted{});
}

void StackSlots::release(uint8_t tag, uint32_t highest_minted) {
  SlotTable& table = slot_table();
  std::lock_guard lock(table.mutex);
  SlotEntry& slot = table.slots[tag];
  // If the old stack minted up to generation 7, the next starts at 8, and HandleTable::locate can
  // tell the old handles by their lower generation. At kMaxGeneration there is no higher one left
  // to start from, so the slot is retired.
  slot.generation = highest_minted + 1;
  slot.state = highest_minted >= kMaxGeneration ? 2 : 0;
}

uint32_t StackSlots::slot_state(uint8_t tag) {
  SlotTable& table = slot_table();
  std::lock_guard lock(table.mutex);
  return table.slots[tag].state;
}

uint32_t StackSlots::slot_generation(uint8_t tag) {
  SlotTable& table = slot_table();
  std::lock_guard lock(table.mutex);
  return table.slots[tag].generation;
}

void StackSlots::set_generation_for_tests(uint8_t tag, uint32_t generation) {
  SlotTable& table = slot_table();
  std::lock_guard lock(table.mutex);
  table.slots[tag].generation = generation;
}

void StackSlots::unretire_for_tests(uint8_t tag) {
  SlotTable& table = slot_table();
  std::lock_guard lock(table.mutex);
  SlotEntry& slot = table.slots[tag];
  // A slot in use keeps its state and generation, as its guard will still release it.
  if (slot.state == 1) return;
  slot.state = 0;
  slot.generation = 1;
}

// ---- registries ----

std::expected<uint64_t, Exhausted> RegistryCore::insert(std::shared_ptr<void> object, uint8_t tag) {
  std::lock_guard lock(mutex_);
  if (!free_.empty()) {
    uint32_t index = free_.back();
    free_.pop_back();
    // The index has already left the free list, so a spent slot refuses once and is not tried
    // again.
    if (index < slots_.size() && index < kSlotLimit && slots_[index].generation < kGenerationLimit) {
      Slot& slot = slots_[index];
      slot.tag = tag;
      slot.object = std::move(object);
      return compose_handle(slot.generation, kind_, tag, index);
    }
    return std::unexpected(Exhausted{});
  }
  if (slots_.size() >= kSlotLimit) return std::unexpected(Exhausted{});
  uint32_t index = static_cast<uint32_t>(slots_.size());
  // New slots start at generation 1 because decode_handle refuses 0.
  slots_.push_back(Slot{std::move(object), 1, tag});
  return compose_handle(1, kind_, tag, index);
}

// The caller must hold mutex_, and the index stays meaningful only while it does. Generation is
// compared before tag, so an old handle answers Gone even when the slot now carries another tag.
std::expected<uint32_t, HandleError> RegistryCore::find(const DecodedHandle& decoded) const {
  if (decoded.index >= slots_.size()) return std::unexpected(HandleError{HandleError::Kind::Invalid});
  const Slot& slot = slots_[decoded.index];
  if (decoded.generation != slot.generation) return std::unexpected(HandleError{HandleError::Kind::Gone});
  if (decoded.tag != slot.tag) return std::unexpected(HandleError{HandleError::Kind::Invalid});
  // Reached with an equal generation when remove emptied a slot already at kMaxGeneration, which
  // it cannot advance.
  if (!slot.object) return std::unexpected(HandleError{HandleError::Kind::Gone});
  return decoded.index;
}

// Kind and generation checks need no lock: each operation decodes once,
// outside it, so that a plainly wrong value never contends.

std::expected<std::shared_ptr<void>, HandleError> RegistryCore::resolve(uint64_t handle) const {
  auto decoded = decode_handle(handle, kind_);
  if (!decoded) return std::unexpected(decoded.error());
  std::lock_guard lock(mutex_);
  auto index = find(*decoded);
  if (!index) return std::unexpected(index.error());
  // The caller gets its own reference, so a later remove does not destroy the object under it.
  return slots_[*index].object;
}

std::expected<void, HandleError> RegistryCore::visit(uint64_t handle,
                                                     util::FunctionRef<void(const void*)> visit) const {
  auto decoded = decode_handle(handle, kind_);
  if (!decoded) return std::unexpected(decoded.error());
  std::lock_guard lock(mutex_);
  auto index = find(*decoded);
  if (!index) return std::unexpected(index.error());
  // Runs with the mutex held and takes no reference: the visitor must not call back into this
  // registry, which would lock the same mutex again, nor keep the pointer.
  visit(slots_[*index].object.get());
  return {};
}

std::expected<std::shared_ptr<void>, HandleError> RegistryCore::remove(uint64_t handle) {
  auto decoded = decode_handle(handle, kind_);
  if (!decoded) return std::unexpected(decoded.error());
  std::lock_guard lock(mutex_);
  auto index = find(*decoded);
  if (!index) return std::unexpected(index.error());
  Slot& slot = slots_[*index];
  changes_.fetch_add(1, std::memory_order_release);
  // Moved out and returned, so when this is the last reference the object's destructor runs in the
  // caller, after the mutex is released.
  std::shared_ptr<void> object = std::move(slot.object);
  slot.object.reset();
  // Advancing the generation is what makes outstanding handles stale. A slot at the maximum stays
  // off the free list for good.
  if (slot.generation < kMaxGeneration) {
    ++slot.generation;
    free_.push_back(*index);
  }
  return object;
}

void RegistryCore::set_generation_for_tests(uint32_t index, uint32_t generation) {
  std::lock_guard lock(mutex_);
  changes_.fetch_add(1, std::memory_order_release);
  if (index < slots_.size()) slots_[index].generation = generation;
}

// ---- per-stack handle tables ----

HandleTable::HandleTable(HandleKind kind, std::shared_ptr<StackSlotGuard> guard)
    : guard_(std::move(guard)), kind_(kind) {}

uint64_t HandleTable::handle_of(uint32_t index, uint32_t generation) {
  // Noted before the handle is composed, so the slot's next stack starts above any generation
  // handed out here.
  guard_->note_minted(generation);
  return compose_handle(generation, kind_, guard_->tag(), index);
}

std::expected<uint64_t, Exhausted> HandleTable::mint(uint32_t id) { return mint_key(id); }

// Foretells whether the next mint succeeds. It looks only at the back of the free list because
// mint_key takes that slot, so a spent one there answers false even if others are usable.
bool HandleTable::has_room() const {
  if (!free_.empty()) {
    uint32_t candidate = free_.back();
    return candidate < entries_.size() && candidate < kSlotLimit && entries_[candidate].generation < kGenerationLimit;
  }
  return entries_.size() < kSlotLimit && guard_->first_generation() < kGenerationLimit;
}

std::expected<uint64_t, Exhausted> HandleTable::mint_key(uint64_t id) {
  // Must be read before the pop below, since has_room judges the slot at the back of the free
  // list.
  const bool room = has_room();
  std::optional<uint32_t> index;
  if (!free_.empty()) {
    uint32_t candidate = free_.back();
    // A spent slot leaves the free list even when it refuses.
    free_.pop_back();
    if (!room) return std::unexpected(Exhausted{});
    Entry& entry = entries_[candidate];
    entry.state = 1;
    entry.id = id;
    index = candidate;
  } else {
    if (!room) return std::unexpected(Exhausted{});
    index = static_cast<uint32_t>(entries_.size());
    entries_.push_back(Entry{1, guard_->first_generation(), id});
  }
  // The first entry minted for a key stays the indexed one. Minting id 7 twice gives two handles
  // that both resolve to 7, while find_or_mint answers the first; the count tells unindex that a
  // scan may be needed.
  if (!live_.emplace(id, *index).second) ++shared_keys_;
  return handle_of(*index, entries_[*index].generation);
}

std::expected<uint64_t, Exhausted> HandleTable::find_or_mint(uint32_t id) { return find_or_mint_key(id); }

std::expected<uint64_t, Exhausted> HandleTable::find_or_mint_pair(uint32_t first, uint32_t second) {
  // The first number takes the high half: 2 and 3 become 0x200000003, which resolve_pair splits
  // again.
  return find_or_mint_key((uint64_t{first} << 32) | second);
}

// A live id answers the same handle until it is retired. One whose generation has reached the
// limit is refused rather than minted anew.
std::expected<uint64_t, Exhausted> HandleTable::find_or_mint_key(uint64_t id) {
  auto found = live_.find(id);
  if (found == live_.end()) return mint_key(id);
  uint32_t index = found->second;
  if (index >= kSlotLimit || entries_[index].generation >= kGenerationLimit) return std::unexpected(Exhausted{});
  return handle_of(index, entries_[index].generation);
}

std::expected<uint32_t, HandleError> HandleTable::locate(uint64_t handle) const {
  auto decoded = decode_handle(handle, kind_);
  if (!decoded) return std::unexpected(decoded.error());
  // A lower generation under the same tag belongs to an earlier stack on this slot. With a first
  // generation of 8, a handle of generation 5 answers OtherStack, not Gone.
  if (decoded->tag != guard_->tag() || decoded->generation < guard_->first_generation()) {
    return std::unexpected(HandleError{HandleError::Kind::OtherStack});
  }
  if (decoded->index >= entries_.size()) return std::unexpected(HandleError{HandleError::Kind::Invalid});
  const Entry& entry = entries_[decoded->index];
  // The state matters as well as the generation, because an entry removed at kMaxGeneration keeps
  // its number.
  if (entry.generation != decoded->generation || entry.state != 1) {
    return std::unexpected(HandleError{HandleError::Kind::Gone});
  }
  return decoded->index;
}

std::expected<uint32_t, HandleError> HandleTable::resolve(uint64_t handle) const {
  auto index = locate(handle);
  if (!index) return std::unexpected(index.error());
  // Keeps only the low half of the key; for a pair that is the second number.
  return static_cast<uint32_t>(entries_[*index].id);
}

std::expected<std::pair<uint32_t, uint32_t>, HandleError> HandleTable::resolve_pair(uint64_t handle) const {
  auto index = locate(handle);
  if (!index) return std::unexpected(index.error());
  uint64_t key = entries_[*index].id;
  return std::pair<uint32_t, uint32_t>{static_cast<uint32_t>(key >> 32), static_cast<uint32_t>(key)};
}

bool HandleTable::retire(uint32_t id) { return retire_key(id); }

bool HandleTable::retire_pair(uint32_t first, uint32_t second) {
  return retire_key((uint64_t{first} << 32) | second);
}

// Retires the indexed entry only. If the id was minted twice, the other handle lives on and
// becomes the one found.
bool HandleTable::retire_key(uint64_t id) {
  auto found = live_.find(id);
  if (found == live_.end()) return false;
  uint32_t index = found->second;
  return remove(compose_handle(entries_[index].generation, kind_, guard_->tag(), index)).has_value();
}

void HandleTable::unindex(uint64_t key, uint32_t index) {
  auto found = live_.find(key);
  // When the key points at another entry, that entry is still live and keeps the index.
  if (found == live_.end() || found->second != index) return;
  live_.erase(found);
  // Zero means no key has a second live entry, which spares the linear scan.
  if (shared_keys_ == 0) return;
  // Another live entry minted for the same key takes its place.
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].state == 1 && entries_[i].id == key) {
      live_.emplace(key, static_cast<uint32_t>(i));
      --shared_keys_;
      return;
    }
  }
}

std::expected<uint32_t, HandleError> HandleTable::remove(uint64_t handle) {
  auto index = locate(handle);
  if (!index) return std::unexpected(index.error());
  Entry& entry = entries_[*index];
  // Must come before unindex, whose scan for a live entry with the same key would otherwise find
  // this one again.
  entry.state = 0;
  unindex(entry.id, *index);
  if (entry.generation < kMaxGeneration) {
    ++entry.generation;
    free_.push_back(*index);
  }
  return static_cast<uint32_t>(entry.id);
}

void HandleTable::set_generation_for_tests(uint32_t index, uint32_t generation) {
  if (index < entries_.size()) entries_[index].generation = generation;
}

// ---- the thread's frame list ----

namespace frame_list {
namespace {
// A thread is inside one frame in nearly every export and a few at most
// otherwise, so the list's first handles live in a trivially destructible
// thread-local array (no guard, no allocation); a vector continues it and is
// touched only while the array is full.
inline constexpr size_t kInlineFrames = 8;

struct InlineFrames {
  uint64_t handles[kInlineFrames]{};
  size_t count = 0;
};

thread_local InlineFrames g_inline_frames;

// Each thread has its own vector, built the first time that thread reaches this call.
std::vector<uint64_t>& overflow_frames() {
  thread_local std::vector<uint64_t> frames;
  return frames;
}
}  // namespace

// The vector holds handles only while the array is full, so array then vector is the order of
// pushing. The other functions here rely on that.
void push(uint64_t handle) {
  InlineFrames& frames = g_inline_frames;
  if (frames.count < kInlineFrames) {
    frames.handles[frames.count++] = handle;
  } else {
    overflow_frames().push_back(handle);
  }
}

// Removes the latest occurrence of the handle, wherever it stands, and ignores one that is not
// listed.
void pop(uint64_t handle) {
  InlineFrames& frames = g_inline_frames;
  // A full array is left out because newer handles may be waiting in the vector, which has to be
  // searched first.
  if (frames.count != 0 && frames.count < kInlineFrames && frames.handles[frames.count - 1] == handle) {
    // The handle pushed last, which leaves first in nearly every frame.
    --frames.count;
    return;
  }
  if (frames.count == kInlineFrames) {
    auto& overflow = overflow_frames();
    auto it = std::find(overflow.rbegin(), overflow.rend(), handle);
    if (it != overflow.rend()) {
      // The base of a reverse iterator lies one past its element, so the step by next yields the
      // element itself.
      overflow.erase(std::next(it).base());
      return;
    }
  }
  uint64_t* begin = frames.handles;
  uint64_t* end = frames.handles + frames.count;
  auto it = std::find(std::make_reverse_iterator(end), std::make_reverse_iterator(begin), handle);
  if (it == std::make_reverse_iterator(begin)) return;
  uint64_t* found = std::next(it).base();
  // Closes the gap and keeps the order: popping 5 from 5, 9, 5, 7 leaves 5, 9, 7.
  std::copy(found + 1, end, found);
  --frames.count;
  if (frames.count == kInlineFrames - 1) {
    // The array stays full while the vector continues it.
    auto& overflow = overflow_frames();
    if (!overflow.empty()) {
      // The oldest handle of the vector is newer than those in the array, so it goes last. With
      // nine frames, popping one from the array brings the ninth into its eighth place.
      frames.handles[frames.count++] = overflow.front();
      overflow.erase(overflow.begin());
    }
  }
}

bool contains(uint64_t handle) {
  const InlineFrames& frames = g_inline_frames;
  const uint64_t* end = frames.handles + frames.count;
  if (std::find(frames.handles, end, handle) != end) return true;
  if (frames.count < kInlineFrames) return false;
  const auto& overflow = overflow_frames();
  return std::find(overflow.begin(), overflow.end(), handle) != overflow.end();
}

// The array alone decides, since the vector is used only when the array is full.
bool empty() { return g_inline_frames.count == 0; }
}  // namespace frame_list

}  // namespace tavrin::ffi
