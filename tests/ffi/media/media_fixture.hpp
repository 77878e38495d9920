// A connected call between two stacks for the media tests: the pair of
// tests/support/media_call_pair.hpp set up in SetUp, a media handle for each
// end, and the steps a test repeats (one frame captured and carried, one
// frame played, the RTCP due handed over).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/media_call_pair.hpp"
#include "tavrin.h"

namespace tavrin::test {

inline constexpr const char* kEndedText =
    "this call's media has ended: the call is over or its stack was destroyed, and all that is left to do with the "
    "handle is release it";

inline std::string media_error() { return MediaCallPair::last_error(); }

class MediaCallTest : public ::testing::Test {
 protected:
  // Connects a call of `shape` and mints one media handle for each end.
  void connect(const CallShape& shape) {
    ASSERT_TRUE(pair.create()) << pair.failure;
    ASSERT_TRUE(pair.connect(shape)) << pair.failure;
    ASSERT_EQ(tavrin_call_media(pair.alice.stack, pair.alice.call, &alice), TAVRIN_STATUS_OK) << media_error();
    ASSERT_EQ(tavrin_call_media(pair.bob.stack, pair.bob.call, &bob), TAVRIN_STATUS_OK) << media_error();
  }

  void TearDown() override {
    for (tavrin_handle_t media : {alice, bob}) {
      if (media != TAVRIN_HANDLE_NONE) tavrin_media_release(media);
    }
  }

  // One frame captured on `media`: the status, and the packet handed out.
  uint32_t capture(tavrin_handle_t media, const std::vector<int16_t>& frame, OutPacket* out = nullptr) {
    std::vector<uint8_t> storage(TAVRIN_MEDIA_PACKET_BYTES);
    char destination[TAVRIN_ADDRESS_BYTES];
    tavrin_media_packet_t p = MediaCallPair::packet_into(storage, destination, sizeof destination);
    uint32_t status = tavrin_media_capture(media, pair.now_ms, frame.data(), frame.size(), &p);
    if (status == TAVRIN_STATUS_OK && out != nullptr) *out = MediaCallPair::copy_out(p);
    return status;
  }

  // The next datagram of a poll (poll_transmit, poll_rtcp, poll_text).
  template <class Poll>
  OutPacket poll_out(Poll poll, tavrin_handle_t media) {
    std::vector<uint8_t> storage(TAVRIN_MEDIA_PACKET_BYTES);
    char destination[TAVRIN_ADDRESS_BYTES];
    tavrin_media_packet_t p = MediaCallPair::packet_into(storage, destination, sizeof destination);
    EXPECT_EQ(poll(media, pair.now_ms, &p), TAVRIN_STATUS_OK) << media_error();
    return MediaCallPair::copy_out(p);
  }

  // One frame played on `media`: the samples, the kind in `kind`.
  std::vector<int16_t> play(tavrin_handle_t media, uint32_t* kind = nullptr) {
    size_t frame = 0;
    EXPECT_EQ(tavrin_media_playback(media, nullptr, 0, &frame, nullptr), TAVRIN_STATUS_BUFFER_TOO_SMALL);
    std::vector<int16_t> out(frame);
    EXPECT_EQ(tavrin_media_playback(media, out.data(), out.size(), nullptr, kind), TAVRIN_STATUS_OK) << media_error();
    return out;
  }

  // A frame of `media` at its interface rate, from playback's frame length.
  size_t frame_length(tavrin_handle_t media) {
    size_t frame = 0;
    tavrin_media_playback(media, nullptr, 0, &frame, nullptr);
    return frame;
  }

  // Captures `frame` at one end and hands its packet to the other; the
  // receive outcome (none when nothing was sent).
  std::optional<uint32_t> carry(bool from_alice, const std::vector<int16_t>& frame) {
    OutPacket packet;
    tavrin_handle_t from = from_alice ? alice : bob;
    EXPECT_EQ(capture(from, frame, &packet), TAVRIN_STATUS_OK) << media_error();
    if (packet.bytes.empty()) return std::nullopt;
    auto outcome = pair.deliver(from_alice ? pair.alice : pair.bob, from_alice ? bob : alice, packet);
    EXPECT_TRUE(outcome.has_value()) << pair.failure;
    return outcome;
  }

  MediaCallPair pair;
  tavrin_handle_t alice = TAVRIN_HANDLE_NONE;
  tavrin_handle_t bob = TAVRIN_HANDLE_NONE;
};

// A connected call and a media handle for each of its two ends.
struct ConnectedCall {
  MediaCallPair pair;
  tavrin_handle_t alice = TAVRIN_HANDLE_NONE;
  tavrin_handle_t bob = TAVRIN_HANDLE_NONE;

  ~ConnectedCall() {
    for (tavrin_handle_t media : {alice, bob}) {
      if (media != TAVRIN_HANDLE_NONE) tavrin_media_release(media);
    }
  }
  void connect(const CallShape& shape, uint32_t frame_ms = 0) {
    pair.alice.frame_ms = pair.bob.frame_ms = frame_ms;
    ASSERT_TRUE(pair.create()) << pair.failure;
    ASSERT_TRUE(pair.connect(shape)) << pair.failure;
    ASSERT_EQ(tavrin_call_media(pair.alice.stack, pair.alice.call, &alice), TAVRIN_STATUS_OK) << media_error();
    ASSERT_EQ(tavrin_call_media(pair.bob.stack, pair.bob.call, &bob), TAVRIN_STATUS_OK) << media_error();
  }
};

// One tavrin_media_mix of `a` and `b` with `mic`: the status, the error
// text, this end's frame (`local_len` samples, 1234 where nothing was
// written) and the two packets.
struct Mixed {
  uint32_t status = 0;
  std::string error;
  std::vector<int16_t> local;
  OutPacket to_a, to_b;
};

inline Mixed mix_frame(tavrin_handle_t a, tavrin_handle_t b, uint64_t now_ms, const std::vector<int16_t>& mic,
                       size_t local_len) {
  Mixed out;
  out.local.assign(local_len, 1234);
  std::vector<uint8_t> storage_a(TAVRIN_MEDIA_PACKET_BYTES), storage_b(TAVRIN_MEDIA_PACKET_BYTES);
  char destination_a[TAVRIN_ADDRESS_BYTES], destination_b[TAVRIN_ADDRESS_BYTES];
  tavrin_media_packet_t pa = MediaCallPair::packet_into(storage_a, destination_a, sizeof destination_a);
  tavrin_media_packet_t pb = MediaCallPair::packet_into(storage_b, destination_b, sizeof destination_b);
  out.status = tavrin_media_mix(a, b, now_ms, mic.data(), mic.size(), out.local.data(), out.local.size(), &pa, &pb);
  out.error = media_error();
  if (out.status == TAVRIN_STATUS_OK) {
    out.to_a = MediaCallPair::copy_out(pa);
    out.to_b = MediaCallPair::copy_out(pb);
  }
  return out;
}

}  // namespace tavrin::test
