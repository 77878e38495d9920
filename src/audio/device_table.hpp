// The engine's device table: every device ever listed, in the order first
// seen, with an id that is never changed or reused. A device missing from a
// listing keeps its row with `present` cleared, so a saved selection keeps
// naming something.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "audio/audio_backend.hpp"

namespace tavrin::audio {

struct DeviceRow {
  std::string platform_id;
  std::string name;
  uint32_t id = 0;
  uint32_t input_channels = 0;
  uint32_t output_channels = 0;
  bool default_input = false;
  bool default_output = false;
  bool present = false;
};

class DeviceTable {
 public:
  // Merges a listing: rows are matched by platform id byte for byte, the
  // later of two entries with one id wins, new devices get the next id
  // (none once 4294967295 has been given out).
  void merge(DeviceListing listing);

  const std::vector<DeviceRow>& rows() const { return rows_; }
  const DeviceRow* by_platform_id(std::string_view platform_id) const;
  const DeviceRow* by_id(uint32_t id) const;
  // The id of the row with `platform_id`, or 0.
  uint32_t id_of(std::string_view platform_id) const;

 private:
  std::vector<DeviceRow> rows_;
  std::unordered_map<std::string, size_t> by_platform_id_;
  uint32_t next_id_ = 1;
  bool ids_exhausted_ = false;
};

}  // namespace tavrin::audio
