// Merging device listings into the table of stable ids.
#include "audio/device_table.hpp"

#include <limits>

namespace tavrin::audio {

// Keeps one row per platform id and refreshes it from listings, while lookups go from platform id
// through an index map, or from numeric id straight to a position. Rows are never erased or
// reordered, so the map's indices and the rule that a row sits at id - 1 both stay valid. Growing
// the vector can move the rows, so a pointer from a lookup must not be kept across a merge.
void DeviceTable::merge(DeviceListing listing) {
  for (DeviceRow& row : rows_) {
    row.present = false;
    row.default_input = false;
    row.default_output = false;
  }
  for (BackendDevice& device : listing) {
    auto found = by_platform_id_.find(device.platform_id);
    if (found != by_platform_id_.end()) {
      DeviceRow& row = rows_[found->second];
      row.name = std::move(device.name);
      row.input_channels = device.input_channels;
      row.output_channels = device.output_channels;
      row.default_input = device.default_input;
      row.default_output = device.default_output;
      row.present = true;
      continue;
    }
    if (ids_exhausted_) continue;
    const uint32_t id = next_id_;
    // The last id is still given out, but the counter stays put instead of wrapping to 0, which
    // means no device.
    if (id == std::numeric_limits<uint32_t>::max()) {
      ids_exhausted_ = true;
    } else {
      ++next_id_;
    }
    // The size before the push is the new row's index: the third device gets index 2 and id 3.
    by_platform_id_.emplace(device.platform_id, rows_.size());
    rows_.push_back(DeviceRow{.platform_id = std::move(device.platform_id),
                              .name = std::move(device.name),
                              .id = id,
                              .input_channels = device.input_channels,
                              .output_channels = device.output_channels,
                              .default_input = device.default_input,
                              .default_output = device.default_output,
                              .present = true});
  }
}

const DeviceRow* DeviceTable::by_platform_id(std::string_view platform_id) const {
  auto found = by_platform_id_.find(std::string(platform_id));
  return found == by_platform_id_.end() ? nullptr : &rows_[found->second];
}

const DeviceRow* DeviceTable::by_id(uint32_t id) const {
  // Ids are given out from 1 upward in row order.
  if (id == 0 || id > rows_.size()) return nullptr;
  return &rows_[id - 1];
}

uint32_t DeviceTable::id_of(std::string_view platform_id) const {
  const DeviceRow* row = by_platform_id(platform_id);
  return row == nullptr ? 0 : row->id;
}

}  // namespace tavrin::audio
