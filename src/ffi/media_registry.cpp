// The call-media registry and the minting, resolution and release of media
// handles.
#include "ffi/media_registry.hpp"

#include <utility>

namespace tavrin::ffi {

HandleRegistry<MediaHandleEntry>& call_media_registry() {
  static HandleRegistry<MediaHandleEntry> registry(HandleKind::Media);
  return registry;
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
