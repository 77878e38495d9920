// The n-way mixer's members, tick and record tap.
#include "media/nway/nway_mixer.hpp"

#include <algorithm>
#include <limits>

#include "media/nway/bus_loops.hpp"

namespace tavrin::media::nway {
namespace {

constexpr int64_t kStartEnergy = 107584;  // an RMS of 328
constexpr int64_t kStopEnergy = 26896;    // an RMS of 164
constexpr uint32_t kStartTicks = 2;
constexpr uint32_t kStopTicks = 20;
constexpr int32_t kUnity = 32768;

// gain x sample in Q15, rounded half away from zero.
int64_t scaled(int64_t sample, int32_t gain) {
  const int64_t product = int64_t{gain} * sample;
  return product >= 0 ? (product + 16384) >> 15 : -((16384 - product) >> 15);
}

int32_t clamp32(int64_t value) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

std::optional<RateConverter> converter(uint32_t from, uint32_t to, size_t block) {
  if (from == to) return std::nullopt;
  auto made = RateConverter::create(from, to, block);
  return made ? std::optional<RateConverter>(std::move(*made)) : std::nullopt;
}

// One block through a converter, or copied when the rates are the same.
void convert(std::optional<RateConverter>& with, std::span<const int16_t> in, std::span<int16_t> out) {
  if (with) {
    with->convert(in, out);
  } else {
    const size_t n = std::min(in.size(), out.size());
    std::copy_n(in.begin(), n, out.begin());
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), int16_t{0});
  }
}

// The block convert() writes into `out`, as a view where no copy is needed:
// of the converter's own buffer, or of `in` itself when the rates are the
// same and it is long enough.
std::span<const int16_t> converted(std::optional<RateConverter>& with, std::span<const int16_t> in,
                                   std::span<int16_t> out) {
  if (with) return with->converted(in, out);
  if (in.size() >= out.size()) return in.first(out.size());
  convert(with, in, out);
  return out;
}

}  // namespace

uint32_t rate_of_code(uint8_t rate_code) {
  constexpr uint32_t kRates[] = {8000, 16000, 32000, 48000};
  return rate_code < 4 ? kRates[rate_code] : 0;
}

size_t frame_of_code(uint8_t rate_code) { return rate_of_code(rate_code) / 50; }

struct NwayMixer::Member {
  Member(size_t frame, size_t packet, uint8_t code)
      : input(frame + std::max(packet, frame)),
        output(frame + std::max(packet, frame)),
        to_bus(converter(rate_of_code(code), kBusRate, frame)),
        from_bus(converter(kBusRate, rate_of_code(code), kBusFrame)),
        frame_in(frame),
        frame_out(frame),
        frame_samples(frame) {}

  SampleRing input;
  SampleRing output;
  std::optional<RateConverter> to_bus;
  std::optional<RateConverter> from_bus;
  bool to_bus_used = false;
  bool from_bus_used = false;
  std::array<int32_t, kBusFrame> contribution{};
  bool contribution_zero = true;  // every value of the contribution is 0
  int64_t largest = 0;            // the largest magnitude among the contribution's values
  std::vector<int16_t> frame_in;
  std::vector<int16_t> frame_out;
  std::span<const int16_t> heard_out;  // what the member heard in its last tick that ran mix_out_group
  MemberSettings settings;
  bool talking = false;
  uint32_t counter = 0;
  int64_t smoothed = 0;
  uint64_t changed_at = 0;
  Limiter limiter;
  size_t frame_samples;
  // An earlier member that hears what this one hears this tick from the
  // same state, whose output and state this one takes; none when it works
  // out its own.
  const Member* hears_as = nullptr;
};

struct NwayMixer::RecordTap {
  RecordTap(uint8_t code)
      : to_tap(converter(kBusRate, rate_of_code(code), kBusFrame)),
        ring(5 * frame_of_code(code)),
        frame(frame_of_code(code)) {}
  std::optional<RateConverter> to_tap;
  SampleRing ring;
  std::vector<int16_t> frame;
  Limiter limiter;
};

NwayMixer::NwayMixer(size_t capacity)
    : slots_(capacity),
      heard_(kLimiterLanes * kBusFrame),
      zeros_(kBusFrame),
      limited_(kLimiterLanes * kBusFrame),
      scratch_in_(kBusFrame),
      scratch_bus_(kBusFrame) {
  talkers_.reserve(capacity);
}
NwayMixer::~NwayMixer() = default;
NwayMixer::NwayMixer(NwayMixer&&) noexcept = default;
NwayMixer& NwayMixer::operator=(NwayMixer&&) noexcept = default;

std::expected<NwayMixer, NwayError> NwayMixer::create(size_t capacity) {
  if (capacity < 1 || capacity > kMaxMembers) return std::unexpected(NwayError{NwayErrorKind::BadCapacity, capacity});
  return NwayMixer(capacity);
}

std::expected<NwayMixer::Member*, NwayError> NwayMixer::find(MemberKey key) {
  if (key.slot < slots_.size() && slots_[key.slot].member && slots_[key.slot].generation == key.generation) {
    return slots_[key.slot].member.get();
  }
  return std::unexpected(NwayError{NwayErrorKind::StaleMember, key.slot, key.generation});
}

std::expected<const NwayMixer::Member*, NwayError> NwayMixer::find(MemberKey key) const {
  if (key.slot < slots_.size() && slots_[key.slot].member && slots_[key.slot].generation == key.generation) {
    return slots_[key.slot].member.get();
  }
  return std::unexpected(NwayError{NwayErrorKind::StaleMember, key.slot, key.generation});
}

std::expected<MemberKey, NwayError> NwayMixer::add_member(size_t packet_frame, uint8_t rate_code) {
  const size_t frame = frame_of_code(rate_code);
  const bool fits = frame != 0 && packet_frame != 0 &&
                    (frame % packet_frame == 0 || packet_frame == 2 * frame || packet_frame == 3 * frame);
  if (!fits) return std::unexpected(NwayError{NwayErrorKind::UnsupportedFrame, packet_frame, rate_code});
  for (size_t i = 0; i < slots_.size(); ++i) {
    Slot& slot = slots_[i];
    if (slot.member) continue;
    slot.member = std::make_unique<Member>(frame, packet_frame, rate_code);
    ++slot.generation;
    ++member_count_;
    return MemberKey{static_cast<uint32_t>(i), slot.generation};
  }
  return std::unexpected(NwayError{NwayErrorKind::Full, slots_.size()});
}

std::expected<void, NwayError> NwayMixer::remove_member(MemberKey key) {
  if (auto found = find(key); !found) return std::unexpected(found.error());
  slots_[key.slot].member.reset();
  --member_count_;
  std::erase(talkers_, key);
  return {};
}

std::expected<void, NwayError> NwayMixer::push_input(MemberKey key, std::span<const int16_t> samples) {
  auto found = find(key);
  if (!found) return std::unexpected(found.error());
  (*found)->input.push(samples);
  return {};
}

std::expected<size_t, NwayError> NwayMixer::pop_output(MemberKey key, std::span<int16_t> out) {
  auto found = find(key);
  if (!found) return std::unexpected(found.error());
  return (*found)->output.pop(out);
}

std::expected<size_t, NwayError> NwayMixer::output_pending(MemberKey key) const {
  auto found = find(key);
  if (!found) return std::unexpected(found.error());
  return (*found)->output.size();
}

std::expected<void, NwayError> NwayMixer::set_gain_input(MemberKey key, int32_t gain) {
  auto found = find(key);
  if (!found) return std::unexpected(found.error());
  (*found)->settings.gain_input = gain;
  return {};
}

std::expected<void, NwayError> NwayMixer::set_gain_output(MemberKey key, int32_t gain) {
  auto found = find(key);
  if (!found) return std::unexpected(found.error());
  (*found)->settings.gain_output = gain;
  return {};
}

std::expected<void, NwayError> NwayMixer::set_muted_input(MemberKey key, bool muted) {
  auto found = find(key);
  if (!found) return std::unexpected(found.error());
  (*found)->settings.muted_input = muted;
  return {};
}

std::expected<void, NwayError> NwayMixer::set_muted_output(MemberKey key, bool muted) {
  auto found = find(key);
  if (!found) return std::unexpected(found.error());
  (*found)->settings.muted_output = muted;
  return {};
}

std::expected<MemberSettings, NwayError> NwayMixer::member_settings(MemberKey key) const {
  auto found = find(key);
  if (!found) return std::unexpected(found.error());
  return (*found)->settings;
}

std::expected<bool, NwayError> NwayMixer::is_talking(MemberKey key) const {
  auto found = find(key);
  if (!found) return std::unexpected(found.error());
  return (*found)->talking;
}

void NwayMixer::mix_in(Member& member) {
  // The frame goes straight into the converter's input where it has room
  // for it, else into frame_in.
  const std::span<int16_t> room =
      member.to_bus ? member.to_bus->input_room(member.frame_in.size()) : std::span<int16_t>();
  const bool in_place = !room.empty();
  const std::span<int16_t> frame = in_place ? room : std::span<int16_t>(member.frame_in);
  const size_t taken = member.input.pop(frame);
  std::fill(frame.begin() + static_cast<std::ptrdiff_t>(taken), frame.end(), int16_t{0});
  const int32_t gain = member.settings.gain_input;

  // At unity gain the rounded product is the sample itself: the common case
  // takes the plain loops.
  const bool unity = gain == kUnity;
  const BusLoops& loops = bus_loops();
  int64_t energy = 0;
  if (unity) {
    energy = loops.energy(frame.data(), frame.size());
  } else {
    // A large gain's squares can pass 2^63 over a frame: the sum saturates.
    for (const int16_t s : frame) {
      const int64_t v = scaled(s, gain);
      if (__builtin_add_overflow(energy, v * v, &energy)) energy = std::numeric_limits<int64_t>::max();
    }
  }
  // A sum of squares of 0: every sample of the frame is 0.
  const bool silent_frame = energy == 0;
  energy /= static_cast<int64_t>(member.frame_samples);
  member.smoothed += (energy - member.smoothed) / 4;
  if (!member.talking) {
    member.counter = energy >= kStartEnergy ? member.counter + 1 : 0;
    if (member.counter >= kStartTicks) {
      member.talking = true;
      member.counter = 0;
      member.changed_at = ticks_;
    }
  } else {
    member.counter = energy < kStopEnergy ? member.counter + 1 : 0;
    if (member.counter >= kStopTicks) {
      member.talking = false;
      member.counter = 0;
      member.changed_at = ticks_;
    }
  }

  if (member.settings.muted_input) {
    clear_contribution(member);
    if (member.to_bus_used) {
      if (member.to_bus) member.to_bus->resampler().reset();
      member.to_bus_used = false;
    }
    return;
  }
  // Zeros through a converter whose buffered input is all zeros (or through
  // none) come out as zeros: the converter takes them without forming its
  // outputs, and the contribution is all zeros, which adds nothing to the bus.
  if (silent_frame && unity && (!member.to_bus || member.to_bus->resampler().quiet())) {
    if (member.to_bus && !member.to_bus->take_silence(frame.size())) {
      if (in_place) {
        (void)member.to_bus->converted_in_place(frame.size(), scratch_in_);
      } else {
        convert(member.to_bus, frame, scratch_in_);
      }
    }
    member.to_bus_used = true;
    clear_contribution(member);
    return;
  }
  const std::span<const int16_t> on_bus = in_place ? member.to_bus->converted_in_place(frame.size(), scratch_in_)
                                                   : converted(member.to_bus, frame, scratch_in_);
  member.to_bus_used = true;
  member.contribution_zero = false;
  // At unity gain no value passes 32768 in magnitude: while the bus's bound
  // has that much room, the plain sum is the saturating one whatever the
  // largest turns out to be, and one pass makes the values and the sum.
  if (unity && bus_bound_ <= std::numeric_limits<int32_t>::max() - 32768) {
    member.largest = loops.widen_add(on_bus.data(), member.contribution.data(), bus_.data(), kBusFrame);
    bus_bound_ += member.largest;
    return;
  }
  int64_t largest = 0;
  if (unity) {
    largest = loops.widen(on_bus.data(), member.contribution.data(), kBusFrame);
  } else {
    for (size_t i = 0; i < kBusFrame; ++i) {
      member.contribution[i] =
          static_cast<int32_t>(std::min<int64_t>(scaled(on_bus[i], gain), std::numeric_limits<int32_t>::max()));
    }
    for (const int32_t v : member.contribution) largest = std::max<int64_t>(largest, v < 0 ? -int64_t{v} : v);
  }
  // While the magnitudes added so far cannot reach 2^31, the bus cannot
  // saturate and the plain sum is the saturating one.
  member.largest = largest;
  bus_bound_ += largest;
  if (bus_bound_ <= std::numeric_limits<int32_t>::max()) {
    loops.add(bus_.data(), member.contribution.data(), kBusFrame);
  } else {
    for (size_t i = 0; i < kBusFrame; ++i) bus_[i] = clamp32(int64_t{bus_[i]} + member.contribution[i]);
  }
}

void NwayMixer::clear_contribution(Member& member) {
  if (!member.contribution_zero) member.contribution.fill(0);
  member.contribution_zero = true;
  member.largest = 0;
}

void NwayMixer::mix_out_muted(Member& member) {
  std::fill(member.frame_out.begin(), member.frame_out.end(), int16_t{0});
  if (member.from_bus_used) {
    if (member.from_bus) member.from_bus->resampler().reset();
    member.limiter.reset();
    member.from_bus_used = false;
  }
  member.output.push(member.frame_out);
}

void NwayMixer::hear(const Member& member, std::span<int32_t, kBusFrame> heard) const {
  const int32_t gain = member.settings.gain_output;
  if (bus_bound_ + member.largest <= std::numeric_limits<int32_t>::max()) {
    bus_loops().less(bus_.data(), member.contribution.data(), heard.data(), kBusFrame);
  } else {
    for (size_t i = 0; i < kBusFrame; ++i) heard[i] = clamp32(int64_t{bus_[i]} - member.contribution[i]);
  }
  if (gain != kUnity) {
    for (int32_t& v : heard) v = clamp32(scaled(v, gain));
  }
}

bool NwayMixer::hears_plain_difference(const Member& member) const {
  return member.settings.gain_output == kUnity &&
         bus_bound_ + member.largest <= std::numeric_limits<int32_t>::max();
}

void NwayMixer::mix_out_group(std::span<Member* const> group, std::span<const int32_t* const> in,
                              std::span<const int32_t* const> less) {
  Limiter* limiters[kLimiterLanes];
  int16_t* out[kLimiterLanes];
  bool in_place[kLimiterLanes];
  for (size_t k = 0; k < group.size(); ++k) {
    Member& member = *group[k];
    limiters[k] = &member.limiter;
    // The limited block goes straight into the converter's input where it
    // has room for it, else into limited_.
    const std::span<int16_t> room = member.from_bus ? member.from_bus->input_room(kBusFrame) : std::span<int16_t>();
    in_place[k] = !room.empty();
    out[k] = in_place[k] ? room.data() : limited_.data() + k * kBusFrame;
  }
  if (less.empty()) {
    limit_together(std::span(limiters, group.size()), in, std::span(out, group.size()), kBusFrame);
  } else {
    limit_differences(std::span(limiters, group.size()), in, less, std::span(out, group.size()), kBusFrame);
  }
  for (size_t k = 0; k < group.size(); ++k) {
    Member& member = *group[k];
    // The block stays where it was made until the member's next tick, so
    // that the members who hear as this one can take it (limited_ does not:
    // the next group writes over it).
    const std::span<const int16_t> limited(out[k], kBusFrame);
    if (in_place[k]) {
      member.heard_out = member.from_bus->converted_in_place(kBusFrame, member.frame_out);
    } else if (member.from_bus) {
      member.heard_out = member.from_bus->converted(limited, member.frame_out);
    } else {
      convert(member.from_bus, limited, member.frame_out);
      member.heard_out = member.frame_out;
    }
    member.from_bus_used = true;
    member.output.push(member.heard_out);
  }
}

void NwayMixer::tick() {
  bus_.fill(0);
  bus_bound_ = 0;
  for (Slot& slot : slots_) {
    if (slot.member) mix_in(*slot.member);
  }

  talkers_.clear();
  for (size_t i = 0; i < slots_.size(); ++i) {
    const Member* member = slots_[i].member.get();
    if (member != nullptr && member->talking && !member->settings.muted_input) {
      talkers_.push_back(MemberKey{static_cast<uint32_t>(i), slots_[i].generation});
    }
  }
  std::sort(talkers_.begin(), talkers_.end(), [&](const MemberKey& a, const MemberKey& b) {
    const Member& x = *slots_[a.slot].member;
    const Member& y = *slots_[b.slot].member;
    if (x.smoothed != y.smoothed) return x.smoothed > y.smoothed;
    if (x.changed_at != y.changed_at) return x.changed_at < y.changed_at;
    if (a.slot != b.slot) return a.slot < b.slot;
    return a.generation < b.generation;
  });

  if (tap_) {
    tap_->limiter.process_block(bus_, scratch_bus_);
    convert(tap_->to_tap, scratch_bus_, tap_->frame);
    tap_->ring.push(tap_->frame);
  }

  find_alike_listeners();
  // Members hear the bus less themselves through their own limiters, which
  // run a group at a time. Where the limiters take differences, a member
  // whose hearing is the plain difference has it made inside them; the
  // others' hearing is made first, less a block of zeros.
  const bool differences = limiters_take_differences();
  Member* group[kLimiterLanes];
  const int32_t* in[kLimiterLanes];
  const int32_t* less[kLimiterLanes];
  size_t grouped = 0;
  const auto run_group = [&] {
    mix_out_group(std::span(group, grouped), std::span(in, grouped),
                  differences ? std::span<const int32_t* const>(less, grouped) : std::span<const int32_t* const>());
    grouped = 0;
  };
  for (Slot& slot : slots_) {
    if (!slot.member) continue;
    Member& member = *slot.member;
    if (member.settings.muted_output) {
      mix_out_muted(member);
      continue;
    }
    if (member.hears_as != nullptr) continue;
    if (differences && hears_plain_difference(member)) {
      in[grouped] = bus_.data();
      less[grouped] = member.contribution.data();
    } else {
      int32_t* heard = heard_.data() + grouped * kBusFrame;
      hear(member, std::span<int32_t, kBusFrame>(heard, kBusFrame));
      in[grouped] = heard;
      less[grouped] = zeros_.data();
    }
    group[grouped++] = &member;
    if (grouped == kLimiterLanes) run_group();
  }
  if (grouped != 0) run_group();
  for (Slot& slot : slots_) {
    if (slot.member && slot.member->hears_as != nullptr) take_hearing(*slot.member);
  }
  ++ticks_;
}

// A member that adds nothing to the bus hears all of it. Two such members
// with the same output gain and rate, limiter envelope and converter
// history hear the same samples this tick and end in the same state. Each
// is compared with the first few such members that work out their own.
void NwayMixer::find_alike_listeners() {
  const Member* firsts[kAlikeFirsts];
  size_t found = 0;
  for (Slot& slot : slots_) {
    if (!slot.member) continue;
    Member& member = *slot.member;
    member.hears_as = nullptr;
    if (member.settings.muted_output || member.largest != 0) continue;
    for (size_t i = 0; i < found && member.hears_as == nullptr; ++i) {
      if (hears_alike(*firsts[i], member)) member.hears_as = firsts[i];
    }
    if (member.hears_as == nullptr && found < kAlikeFirsts) firsts[found++] = &member;
  }
}

bool NwayMixer::hears_alike(const Member& a, const Member& b) {
  if (a.settings.gain_output != b.settings.gain_output || a.frame_samples != b.frame_samples ||
      a.limiter.envelope() != b.limiter.envelope() || a.from_bus_used != b.from_bus_used ||
      a.from_bus.has_value() != b.from_bus.has_value()) {
    return false;
  }
  return !a.from_bus || a.from_bus->resampler().same_stream(b.from_bus->resampler());
}

void NwayMixer::take_hearing(Member& member) {
  const Member& first = *member.hears_as;
  member.limiter.set_envelope(first.limiter.envelope());
  if (member.from_bus) member.from_bus->resampler().copy_stream(first.from_bus->resampler());
  member.from_bus_used = first.from_bus_used;
  member.output.push(first.heard_out);
}

std::expected<void, NwayError> NwayMixer::start_record_tap(uint8_t rate_code) {
  if (frame_of_code(rate_code) == 0) {
    return std::unexpected(NwayError{NwayErrorKind::UnsupportedFrame, 0, rate_code});
  }
  tap_ = std::make_unique<RecordTap>(rate_code);
  return {};
}

void NwayMixer::stop_record_tap() { tap_.reset(); }

size_t NwayMixer::pop_record(std::span<int16_t> out) { return tap_ ? tap_->ring.pop(out) : 0; }

}  // namespace tavrin::media::nway
