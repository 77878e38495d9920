// NwayMixer: the mixing engine of a local conference. Each member pushes its
// audio at its own rate (8, 16, 32 or 48 kHz, by rate code 0 to 3); once per
// 20 ms tick the mixer converts every member to a 48 kHz bus of 32-bit sums,
// gives each member the bus less its own contribution through its own
// limiter at its own rate, keeps each member's talking state (two loud ticks
// to start, twenty quiet ones to stop) and the talkers loudest first, and
// feeds an optional record tap the limited full mix at the tap's rate.
//
// Members are named by (slot, generation): a removed member's name goes
// stale and stays so when its slot is filled again. Everything is allocated
// when the mixer or a member is made; a tick allocates nothing.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "media/nway/limiter.hpp"
#include "media/nway/ring.hpp"
#include "media/resample.hpp"

namespace tavrin::media::nway {

inline constexpr uint32_t kBusRate = 48000;
inline constexpr size_t kBusFrame = 960;
inline constexpr size_t kMaxMembers = 1024;

// The rate of a rate code (0 to 3), and its 20 ms frame; 0 for another code.
uint32_t rate_of_code(uint8_t rate_code);
size_t frame_of_code(uint8_t rate_code);

enum class NwayErrorKind : uint8_t { BadCapacity, StaleMember, Full, UnsupportedFrame };

struct NwayError {
  NwayErrorKind kind;
  uint64_t first = 0;   // capacity; slot; capacity; packet frame
  uint64_t second = 0;  // generation (StaleMember); rate code (UnsupportedFrame)
  friend bool operator==(const NwayError&, const NwayError&) = default;
};

struct MemberKey {
  uint32_t slot = 0;
  uint32_t generation = 0;
  friend bool operator==(const MemberKey&, const MemberKey&) = default;
};

struct MemberSettings {
  int32_t gain_input = 32768;
  int32_t gain_output = 32768;
  bool muted_input = false;
  bool muted_output = false;
  friend bool operator==(const MemberSettings&, const MemberSettings&) = default;
};

class NwayMixer {
 public:
  static std::expected<NwayMixer, NwayError> create(size_t capacity);
  ~NwayMixer();
  NwayMixer(NwayMixer&&) noexcept;
  NwayMixer& operator=(NwayMixer&&) noexcept;

  // A member pushing frames of `packet_frame` samples at `rate_code`: the
  // frame divides the 20 ms frame or is two or three of it.
  std::expected<MemberKey, NwayError> add_member(size_t packet_frame, uint8_t rate_code);
  std::expected<void, NwayError> remove_member(MemberKey key);
  std::expected<void, NwayError> push_input(MemberKey key, std::span<const int16_t> samples);
  std::expected<size_t, NwayError> pop_output(MemberKey key, std::span<int16_t> out);
  std::expected<size_t, NwayError> output_pending(MemberKey key) const;
  std::expected<void, NwayError> set_gain_input(MemberKey key, int32_t gain);
  std::expected<void, NwayError> set_gain_output(MemberKey key, int32_t gain);
  std::expected<void, NwayError> set_muted_input(MemberKey key, bool muted);
  std::expected<void, NwayError> set_muted_output(MemberKey key, bool muted);
  std::expected<MemberSettings, NwayError> member_settings(MemberKey key) const;
  std::expected<bool, NwayError> is_talking(MemberKey key) const;
  // The talkers of the last tick, loudest first.
  std::span<const MemberKey> talkers() const { return talkers_; }

  void tick();

  // The limited full mix at `rate_code`, 100 ms of it kept; replaces an
  // earlier tap.
  std::expected<void, NwayError> start_record_tap(uint8_t rate_code);
  void stop_record_tap();
  size_t pop_record(std::span<int16_t> out);

  size_t member_count() const { return member_count_; }
  size_t capacity() const { return slots_.size(); }
  uint64_t ticks() const { return ticks_; }

 private:
  struct Member;
  struct RecordTap;
  struct Slot {
    std::unique_ptr<Member> member;  // none: the slot is empty
    uint32_t generation = 0;
  };
  explicit NwayMixer(size_t capacity);
  std::expected<Member*, NwayError> find(MemberKey key);
  std::expected<const Member*, NwayError> find(MemberKey key) const;
  void mix_in(Member& member);
  // A contribution of zeros, filled only when it is not one already.
  static void clear_contribution(Member& member);
  // A member that hears nothing (its output muted).
  void mix_out_muted(Member& member);
  // The bus less the member's own contribution, at its output gain.
  void hear(const Member& member, std::span<int32_t, kBusFrame> heard) const;
  // Whether the member hears the bus less its contribution as it is: at
  // unity output gain, with no difference outside the 32-bit range.
  bool hears_plain_difference(const Member& member) const;
  // Members hearing in[k] (less less[k], when given), one block each in
  // turn: through their limiters together, then each converted and queued.
  void mix_out_group(std::span<Member* const> group, std::span<const int32_t* const> in,
                     std::span<const int32_t* const> less);
  // Marks the members that hear what an earlier one hears from the same
  // state (hears_as), and gives them its output and state once it has run.
  void find_alike_listeners();
  static bool hears_alike(const Member& a, const Member& b);
  static void take_hearing(Member& member);

  static constexpr size_t kLimiterLanes = 16;
  static constexpr size_t kAlikeFirsts = 4;

  std::vector<Slot> slots_;
  std::array<int32_t, kBusFrame> bus_{};
  std::vector<int32_t> heard_;    // a group's mixes before their limiters, kBusFrame each
  std::vector<int32_t> zeros_;    // kBusFrame of them
  std::vector<int16_t> limited_;  // and after
  int64_t bus_bound_ = 0;                   // the magnitudes added to the bus this tick
  std::vector<int16_t> scratch_in_;
  std::vector<int16_t> scratch_bus_;
  std::vector<MemberKey> talkers_;
  std::unique_ptr<RecordTap> tap_;
  size_t member_count_ = 0;
  uint64_t ticks_ = 0;
};

}  // namespace tavrin::media::nway
