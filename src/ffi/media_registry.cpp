// The call-media registry and the minting, resolution and release of media
// handles.
#include "ffi/media_registry.hpp"

#include <array>
#include <utility>

namespace tavrin::ffi {

HandleRegistry<MediaHandleEntry>& call_media_registry() {
  static HandleRegistry<MediaHandleEntry> registry(HandleKind::Media);
  return registry;
}

namespace {

// The handles this thread resolved lately, one per slot index modulo the
// size: a thread that drives a few calls' media finds each of them here.
struct RememberedHandle {
  uint64_t handle = 0;  // 0 names nothing (no handle has generation 0)
  MediaHandleEntry entry;
};

struct RememberedHandles {
  static constexpr size_t kCount = 4;
  uint64_t changes = 0;  // the registry's change count they were resolved at
  std::array<RememberedHandle, kCount> handles;
  ~RememberedHandles();
};

// Set once the thread's remembered handles are destroyed (a media export
// from another thread-local's destructor then resolves under the mutex).
thread_local bool t_remembered_gone = false;
thread_local RememberedHandles t_remembered;

RememberedHandles::~RememberedHandles() { t_remembered_gone = true; }

void copy_fields(const MediaHandleEntry& from, MediaHandleEntry& to) {
  to.clock_origin = from.clock_origin;
  to.stack = from.stack;
  to.device_mode = from.device_mode;
}

}  // namespace

std::expected<void, HandleError> resolve_for_frame(uint64_t handle, bool upgrade, MediaHandleEntry& fields,
                                                   std::shared_ptr<engine::MediaSession>& session) {
  auto& registry = call_media_registry();
  RememberedHandles* remembered = t_remembered_gone ? nullptr : &t_remembered;
  RememberedHandle* slot = nullptr;
  if (remembered != nullptr) {
    if (remembered->changes != registry.changes()) {
      // Something was released since: forget everything, holding no weak
      // reference longer than needed.
      for (RememberedHandle& old : remembered->handles) old = RememberedHandle{};
    }
    slot = &remembered->handles[handle % RememberedHandles::kCount];
    if (slot->handle == handle && handle != 0) {
      copy_fields(slot->entry, fields);
      if (upgrade) session = slot->entry.session.lock();
      return {};
    }
  }
  return registry.visit(handle, [&](const MediaHandleEntry& entry) {
    copy_fields(entry, fields);
    if (upgrade) session = entry.session.lock();
    if (slot != nullptr) {
      // Under the registry's mutex: the count read here is the one this
      // answer belongs to.
      if (remembered->changes != registry.changes()) {
        for (RememberedHandle& old : remembered->handles) old = RememberedHandle{};
        remembered->changes = registry.changes();
      }
      slot->handle = handle;
      slot->entry = entry;
    }
  });
}

std::expected<uint64_t, Refusal> mint_media_handle(MediaHandleEntry entry, uint8_t stack_tag) {
  auto handle = call_media_registry().insert(std::make_shared<MediaHandleEntry>(std::move(entry)), stack_tag);
  if (!handle) return refuse(TavrinStatus::Exhausted, "no room for another media handle");
  return *handle;
}

std::expected<std::shared_ptr<const MediaHandleEntry>, Refusal> resolve_media_handle(uint64_t handle) {
  auto entry = call_media_registry().resolve(handle);
  if (!entry) return std::unexpected(handle_error_status(entry.error()));
  return std::shared_ptr<const MediaHandleEntry>(std::move(*entry));
}

Outcome release_media_handle(uint64_t handle) {
  // The entry is dropped after the registry's mutex is released.
  auto removed = call_media_registry().remove(handle);
  if (!removed) return std::unexpected(handle_error_status(removed.error()));
  return {};
}

}  // namespace tavrin::ffi
