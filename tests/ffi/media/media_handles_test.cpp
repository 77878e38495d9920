// Media handles through tavrin.h on a PCMU call between two stacks: two
// handles of one call each working alone, what a released, altered or
// foreign handle is told, a handle outliving its call and its stack, a call
// whose media the stack does not run, the packet record's checks made
// before anything leaves the call, with a failed export leaving the record
// byte for byte as it was, a release seen by another thread that used the
// handle, and a panic inside the frame.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/media_session.hpp"
#include "ffi/handles.hpp"
#include "ffi/media_frame.hpp"
#include "ffi/panic.hpp"
#include "media_fixture.hpp"
#include "support/tone_measure.hpp"

namespace tavrin::test {
namespace {

constexpr const char* kNotAHandle = "not a handle from this library";
constexpr const char* kGone = "what the handle named is gone";

// A frame of a 1 kHz tone at 8000 Hz: never suppressed as silence.
const std::vector<int16_t> kFrame = tone(160, 1000, 8000, 8000);

class MediaHandles : public MediaCallTest {
 protected:
  void SetUp() override { connect(CallShape{}); }
};

// The sequence number of an RTP packet.
uint16_t sequence_of(const OutPacket& packet) {
  return packet.bytes.size() < 4 ? 0 : static_cast<uint16_t>((packet.bytes[2] << 8) | packet.bytes[3]);
}

TEST_F(MediaHandles, EveryMintIsAHandleOfItsOwnAndEachWorksAlone) {
  tavrin_handle_t second = TAVRIN_HANDLE_NONE;
  ASSERT_EQ(tavrin_call_media(pair.alice.stack, pair.alice.call, &second), TAVRIN_STATUS_OK) << media_error();
  EXPECT_NE(second, alice);
  EXPECT_EQ((second >> 32) & 0xF, 3u) << "a media handle is of kind 3";
  EXPECT_EQ((second >> 24) & 0xFF, (pair.alice.stack >> 24) & 0xFF) << "it carries its stack's tag";

  // Both drive the same session: the packets of the two continue one
  // sequence.
  OutPacket first_packet, second_packet;
  ASSERT_EQ(capture(alice, kFrame, &first_packet), TAVRIN_STATUS_OK) << media_error();
  ASSERT_EQ(capture(second, kFrame, &second_packet), TAVRIN_STATUS_OK) << media_error();
  ASSERT_FALSE(first_packet.bytes.empty());
  ASSERT_FALSE(second_packet.bytes.empty());
  EXPECT_EQ(sequence_of(second_packet), static_cast<uint16_t>(sequence_of(first_packet) + 1));
  EXPECT_EQ(first_packet.destination, pair.bob.media);
  EXPECT_EQ(first_packet.protocol, TAVRIN_TRANSPORT_UDP);

  // Releasing one leaves the other working; the released one is gone for
  // good, its release included.
  ASSERT_EQ(tavrin_media_release(alice), TAVRIN_STATUS_OK) << media_error();
  EXPECT_EQ(media_error(), "");
  EXPECT_EQ(capture(alice, kFrame), TAVRIN_STATUS_STALE_HANDLE);
  EXPECT_EQ(media_error(), kGone);
  EXPECT_EQ(tavrin_media_release(alice), TAVRIN_STATUS_STALE_HANDLE);
  EXPECT_EQ(media_error(), kGone);
  alice = TAVRIN_HANDLE_NONE;
  EXPECT_EQ(capture(second, kFrame), TAVRIN_STATUS_OK) << media_error();
  EXPECT_EQ(tavrin_media_release(second), TAVRIN_STATUS_OK);
}

TEST_F(MediaHandles, WhatIsNotAMediaHandleIsRefusedByRelease) {
  struct Row {
    const char* what;
    tavrin_handle_t handle;
    uint32_t status;
    std::string text;
  };
  const tavrin_handle_t tag_bit = tavrin_handle_t{1} << 24;
  const std::vector<Row> rows = {
      {"none", TAVRIN_HANDLE_NONE, TAVRIN_STATUS_INVALID_HANDLE, kNotAHandle},
      {"the stack tag altered", alice ^ tag_bit, TAVRIN_STATUS_INVALID_HANDLE, kNotAHandle},
      {"a slot never used", alice + 0x7FFF, TAVRIN_STATUS_INVALID_HANDLE, kNotAHandle},
      {"a call's handle", pair.alice.call, TAVRIN_STATUS_INVALID_HANDLE,
       "this handle names a call, and that is not what was asked for here"},
      {"a stack's handle", pair.alice.stack, TAVRIN_STATUS_INVALID_HANDLE,
       "this handle names a stack, and that is not what was asked for here"},
      {"a later generation", alice + (tavrin_handle_t{1} << 36), TAVRIN_STATUS_STALE_HANDLE, kGone},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(tavrin_media_release(row.handle), row.status);
    EXPECT_EQ(media_error(), row.text);
    // Every other media export refuses it the same way.
    EXPECT_EQ(capture(row.handle, kFrame), row.status);
    EXPECT_EQ(media_error(), row.text);
    EXPECT_EQ(tavrin_media_set_app_rate(row.handle, 0), row.status);
  }
  // The handle itself was untouched by all of it.
  EXPECT_EQ(capture(alice, kFrame), TAVRIN_STATUS_OK) << media_error();
}

// A thread that has driven handles answers from what it resolved before
// only while nothing was released: a release on another thread is seen at
// its next export (3), a handle minted into the freed slot works beside the
// refused old one, and six handles of one call (slots sharing what the
// thread remembers) each work in turn and are each refused once another
// thread releases them.
TEST_F(MediaHandles, AReleaseOnAnotherThreadIsSeenByAThreadThatUsedTheHandle) {
  const auto release_elsewhere = [](std::vector<tavrin_handle_t> handles) {
    std::vector<uint32_t> statuses;
    std::thread([&] {
      for (tavrin_handle_t handle : handles) statuses.push_back(tavrin_media_release(handle));
    }).join();
    return statuses;
  };
  ASSERT_EQ(capture(alice, kFrame), TAVRIN_STATUS_OK) << media_error();
  EXPECT_EQ(release_elsewhere({alice}), std::vector<uint32_t>{TAVRIN_STATUS_OK});
  EXPECT_EQ(capture(alice, kFrame), TAVRIN_STATUS_STALE_HANDLE);
  EXPECT_EQ(media_error(), kGone);

  tavrin_handle_t again = TAVRIN_HANDLE_NONE;
  ASSERT_EQ(tavrin_call_media(pair.alice.stack, pair.alice.call, &again), TAVRIN_STATUS_OK) << media_error();
  EXPECT_EQ(again & 0xFFFFFF, alice & 0xFFFFFF) << "the freed slot is reused";
  EXPECT_EQ(again >> 36, (alice >> 36) + 1) << "under the next generation";
  EXPECT_EQ(capture(again, kFrame), TAVRIN_STATUS_OK) << media_error();
  EXPECT_EQ(capture(alice, kFrame), TAVRIN_STATUS_STALE_HANDLE);
  EXPECT_EQ(capture(again, kFrame), TAVRIN_STATUS_OK) << media_error();
  alice = again;

  std::vector<tavrin_handle_t> handles(6, TAVRIN_HANDLE_NONE);
  for (tavrin_handle_t& handle : handles) {
    ASSERT_EQ(tavrin_call_media(pair.alice.stack, pair.alice.call, &handle), TAVRIN_STATUS_OK) << media_error();
  }
  size_t captured = 0;
  for (int round = 0; round < 3; ++round) {
    for (tavrin_handle_t handle : handles) {
      ASSERT_EQ(capture(handle, kFrame), TAVRIN_STATUS_OK) << media_error();
      ++captured;
    }
  }
  EXPECT_EQ(captured, 18u);
  EXPECT_EQ(release_elsewhere(handles), std::vector<uint32_t>(6, TAVRIN_STATUS_OK));
  for (tavrin_handle_t handle : handles) {
    EXPECT_EQ(capture(handle, kFrame), TAVRIN_STATUS_STALE_HANDLE);
    EXPECT_EQ(media_error(), kGone);
  }
  EXPECT_EQ(capture(alice, kFrame), TAVRIN_STATUS_OK) << media_error();
}

// Every media export but release, on a handle whose call is over: the
// ended text, and release still succeeds.
void expect_every_export_ended(tavrin_handle_t media, uint64_t now_ms) {
  std::vector<uint8_t> storage(TAVRIN_MEDIA_PACKET_BYTES);
  std::vector<int16_t> samples(160);
  const uint8_t datagram[12] = {0x80, 0x00, 0x00, 0x01, 0, 0, 0, 1, 0, 0, 0, 1};
  const char* from = "127.0.0.1:50000";
  const uint8_t text[] = {'h', 'i'};
  struct Row {
    const char* what;
    std::function<uint32_t()> call;
  };
  auto packet = [&] { return MediaCallPair::packet_into(storage, nullptr, 0); };
  const std::vector<Row> rows = {
      {"capture", [&] { auto p = packet(); return tavrin_media_capture(media, now_ms, samples.data(), 160, &p); }},
      {"playback", [&] { return tavrin_media_playback(media, samples.data(), samples.size(), nullptr, nullptr); }},
      {"set_app_rate", [&] { return tavrin_media_set_app_rate(media, 16000); }},
      {"receive", [&] { return tavrin_media_receive(media, datagram, sizeof datagram, from, 15, now_ms, nullptr); }},
      {"poll_transmit", [&] { auto p = packet(); return tavrin_media_poll_transmit(media, now_ms, &p); }},
      {"poll_rtcp", [&] { auto p = packet(); return tavrin_media_poll_rtcp(media, now_ms, &p); }},
      {"send_text", [&] { return tavrin_media_send_text(media, text, sizeof text); }},
      {"receive_text",
       [&] { return tavrin_media_receive_text(media, datagram, sizeof datagram, from, 15, now_ms, nullptr); }},
      {"poll_text", [&] { auto p = packet(); return tavrin_media_poll_text(media, now_ms, &p); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.call(), TAVRIN_STATUS_WRONG_STATE);
    EXPECT_EQ(media_error(), kEndedText);
  }
  EXPECT_EQ(tavrin_media_release(media), TAVRIN_STATUS_OK) << media_error();
  EXPECT_EQ(tavrin_media_release(media), TAVRIN_STATUS_STALE_HANDLE);
}

TEST_F(MediaHandles, AfterTheCallEndsEveryExportSaysSoAndReleaseSucceeds) {
  ASSERT_EQ(tavrin_call_hangup(pair.alice.stack, pair.alice.call, pair.now_ms), TAVRIN_STATUS_OK) << media_error();
  for (int k = 0; k < 50 && pair.bob.count(TAVRIN_EVENT_KIND_CALL_ENDED) == 0; ++k) ASSERT_TRUE(pair.step(20));
  ASSERT_EQ(pair.alice.count(TAVRIN_EVENT_KIND_CALL_ENDED), 1u);
  ASSERT_EQ(pair.bob.count(TAVRIN_EVENT_KIND_CALL_ENDED), 1u);
  expect_every_export_ended(alice, pair.now_ms);
  expect_every_export_ended(bob, pair.now_ms);
  alice = bob = TAVRIN_HANDLE_NONE;
}

TEST_F(MediaHandles, AHandleOutlivesItsStackAndStillResolves) {
  pair.destroy(pair.alice);
  // The handle resolves (neither 2 nor 3): its session is gone.
  expect_every_export_ended(alice, pair.now_ms);
  alice = TAVRIN_HANDLE_NONE;
  // Bob's end is untouched by alice's stack going.
  EXPECT_EQ(capture(bob, kFrame), TAVRIN_STATUS_OK) << media_error();
}

TEST_F(MediaHandles, ACallWhoseMediaTheStackDoesNotRunHasNoMediaHandle) {
  constexpr const char* kNoMedia =
      "this call has no media: it was not placed or answered with a media address of its own, or its negotiation "
      "has not settled yet";
  // Placed with the application's own offer.
  const char* offer = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                      "m=audio 42000 RTP/AVP 0\r\n";
  tavrin_call_config_t c{};
  c.size = sizeof c;
  const std::string target = "sip:bob@" + pair.bob.bind;
  c.target = target.c_str();
  c.target_len = target.size();
  c.sdp = reinterpret_cast<const uint8_t*>(offer);
  c.sdp_len = std::strlen(offer);
  c.destination = pair.bob.bind.c_str();
  c.destination_len = pair.bob.bind.size();
  tavrin_handle_t described_by_application = TAVRIN_HANDLE_NONE;
  ASSERT_EQ(tavrin_call_place(pair.alice.stack, pair.alice.account, &c, &described_by_application, pair.now_ms),
            TAVRIN_STATUS_OK)
      << media_error();
  // Placed with a media address, not yet answered.
  c.sdp = nullptr;
  c.sdp_len = 0;
  c.media_address = "127.0.0.1:40100";
  c.media_address_len = 15;
  tavrin_handle_t unsettled = TAVRIN_HANDLE_NONE;
  ASSERT_EQ(tavrin_call_place(pair.alice.stack, pair.alice.account, &c, &unsettled, pair.now_ms), TAVRIN_STATUS_OK)
      << media_error();
  for (tavrin_handle_t call : {described_by_application, unsettled}) {
    tavrin_handle_t out = 0x5555;
    EXPECT_EQ(tavrin_call_media(pair.alice.stack, call, &out), TAVRIN_STATUS_WRONG_STATE);
    EXPECT_EQ(media_error(), kNoMedia);
    EXPECT_EQ(out, 0x5555u);
  }
  EXPECT_EQ(tavrin_call_media(pair.alice.stack, pair.alice.call, nullptr), TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(media_error(), "out_media is null");
  tavrin_handle_t out = 0x5555;
  EXPECT_EQ(tavrin_call_media(pair.alice.stack, pair.bob.call, &out), TAVRIN_STATUS_INVALID_HANDLE)
      << "a call handle of another stack";
  EXPECT_EQ(out, 0x5555u);
}

// The packet record is checked before the handle is looked at, so a record
// that is refused takes nothing out of the call: refused RTCP polls leave the
// report due for the next one, a refused capture leaves no gap in the
// sequence.
TEST_F(MediaHandles, APacketRecordIsCheckedBeforeAnythingLeavesTheCall) {
  std::vector<uint8_t> small(TAVRIN_MEDIA_PACKET_BYTES - 1);
  tavrin_media_packet_t refused = MediaCallPair::packet_into(small, nullptr, 0);
  OutPacket report;
  int refused_polls = 0;
  for (int k = 0; k < 400 && report.bytes.empty(); ++k) {
    ASSERT_TRUE(pair.step(20)) << pair.failure;
    EXPECT_EQ(tavrin_media_poll_rtcp(alice, pair.now_ms, &refused), TAVRIN_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(media_error(), "a packet buffer is at least 1500 bytes and there is room for 1499");
    ++refused_polls;
    report = poll_out(tavrin_media_poll_rtcp, alice);
  }
  ASSERT_FALSE(report.bytes.empty()) << "an RTCP report within eight seconds";
  EXPECT_GT(refused_polls, 1);
  EXPECT_EQ(report.bytes[1], 201) << "a receiver report first: alice has sent nothing yet";
  EXPECT_EQ(report.destination, pair.bob.rtcp);

  OutPacket before, after;
  ASSERT_EQ(capture(alice, kFrame, &before), TAVRIN_STATUS_OK) << media_error();
  tavrin_media_packet_t too_small = MediaCallPair::packet_into(small, nullptr, 0);
  EXPECT_EQ(tavrin_media_capture(alice, pair.now_ms, kFrame.data(), kFrame.size(), &too_small),
            TAVRIN_STATUS_BUFFER_TOO_SMALL);
  ASSERT_EQ(capture(alice, kFrame, &after), TAVRIN_STATUS_OK) << media_error();
  EXPECT_EQ(sequence_of(after), static_cast<uint16_t>(sequence_of(before) + 1));
}

TEST_F(MediaHandles, TheRecordsOwnRefusals) {
  std::vector<uint8_t> storage(TAVRIN_MEDIA_PACKET_BYTES);
  std::array<char, TAVRIN_ADDRESS_BYTES> destination{};
  struct Row {
    const char* what;
    std::function<void(tavrin_media_packet_t&)> change;
    uint32_t status;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"a good record", [](auto&) {}, TAVRIN_STATUS_OK, ""},
      {"no destination, capacity 0", [](auto& p) { p.destination = nullptr; p.destination_capacity = 0; },
       TAVRIN_STATUS_OK, ""},
      {"size 63", [](auto& p) { p.size = 63; }, TAVRIN_STATUS_UNSUPPORTED_VERSION, ""},
      {"size above 65536", [](auto& p) { p.size = 65537; }, TAVRIN_STATUS_UNSUPPORTED_VERSION, ""},
      {"null data", [](auto& p) { p.data = nullptr; }, TAVRIN_STATUS_BUFFER_TOO_SMALL,
       "a packet buffer is at least 1500 bytes and there is room for 1500"},
      {"destination of 63", [](auto& p) { p.destination_capacity = 63; }, TAVRIN_STATUS_BUFFER_TOO_SMALL,
       "an address buffer is at least 64 bytes and there is room for 63"},
      {"a null destination with a small capacity", [](auto& p) { p.destination = nullptr; p.destination_capacity = 3; },
       TAVRIN_STATUS_OK, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    tavrin_media_packet_t p = MediaCallPair::packet_into(storage, destination.data(), destination.size());
    row.change(p);
    p.len = 77;
    p.destination_len = 5;
    EXPECT_EQ(tavrin_media_capture(alice, pair.now_ms, kFrame.data(), kFrame.size(), &p), row.status);
    if (!row.text.empty()) {
      EXPECT_EQ(media_error(), row.text);
    }
    if (row.status == TAVRIN_STATUS_OK) {
      EXPECT_GT(p.len, 12u);
      EXPECT_EQ(p.destination_len, p.destination == nullptr ? 0u : pair.bob.media.size());
    }
  }
  EXPECT_EQ(tavrin_media_capture(alice, pair.now_ms, kFrame.data(), kFrame.size(), nullptr),
            TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(media_error(), "tavrin_media_packet is null");

  // A record longer than this build's: the bytes past 64 must be zero, and
  // a successful export writes 64 and zeroes the rest.
  struct Longer {
    tavrin_media_packet_t packet;
    uint8_t tail[8];
  } longer{};
  longer.packet = MediaCallPair::packet_into(storage, destination.data(), destination.size());
  longer.packet.size = sizeof longer;
  longer.tail[3] = 1;
  EXPECT_EQ(tavrin_media_capture(alice, pair.now_ms, kFrame.data(), kFrame.size(), &longer.packet),
            TAVRIN_STATUS_NOT_SUPPORTED);
  longer.tail[3] = 0;
  EXPECT_EQ(tavrin_media_capture(alice, pair.now_ms, kFrame.data(), kFrame.size(), &longer.packet),
            TAVRIN_STATUS_OK)
      << media_error();
  EXPECT_EQ(longer.packet.size, sizeof(tavrin_media_packet_t));
}

// Each failing export leaves the caller's packet record byte for byte.
TEST_F(MediaHandles, AFailedExportLeavesThePacketRecordAsItWas) {
  std::vector<uint8_t> storage(TAVRIN_MEDIA_PACKET_BYTES);
  std::vector<uint8_t> small(100);
  std::array<char, TAVRIN_ADDRESS_BYTES> destination{};
  std::vector<int16_t> short_frame(159);
  tavrin_handle_t released = TAVRIN_HANDLE_NONE;
  ASSERT_EQ(tavrin_call_media(pair.alice.stack, pair.alice.call, &released), TAVRIN_STATUS_OK);
  ASSERT_EQ(tavrin_media_release(released), TAVRIN_STATUS_OK);
  struct Row {
    const char* what;
    std::vector<uint8_t>* buffer;
    std::function<uint32_t(tavrin_media_packet_t*)> call;
    uint32_t status;
  };
  const uint64_t now = pair.now_ms;
  const std::vector<Row> rows = {
      {"a frame one short", &storage,
       [&](auto* p) { return tavrin_media_capture(alice, now, short_frame.data(), short_frame.size(), p); },
       TAVRIN_STATUS_INVALID_ARGUMENT},
      {"a released handle", &storage, [&](auto* p) { return tavrin_media_poll_rtcp(released, now, p); },
       TAVRIN_STATUS_STALE_HANDLE},
      {"no handle", &storage, [&](auto* p) { return tavrin_media_poll_transmit(TAVRIN_HANDLE_NONE, now, p); },
       TAVRIN_STATUS_INVALID_HANDLE},
      {"a buffer of 100", &small, [&](auto* p) { return tavrin_media_poll_text(alice, now, p); },
       TAVRIN_STATUS_BUFFER_TOO_SMALL},
      {"now_ms past every clock", &storage, [&](auto* p) { return tavrin_media_poll_rtcp(alice, UINT64_MAX, p); },
       TAVRIN_STATUS_INVALID_ARGUMENT},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    tavrin_media_packet_t p = MediaCallPair::packet_into(*row.buffer, destination.data(), destination.size());
    p.len = 0x1234;
    p.destination_len = 0x55;
    p.protocol = 0x77;
    tavrin_media_packet_t before;
    std::memcpy(&before, &p, sizeof p);
    EXPECT_EQ(row.call(&p), row.status);
    EXPECT_EQ(std::memcmp(&before, &p, sizeof p), 0);
  }
  EXPECT_EQ(media_error(), "now_ms is 18446744073709551615, which is further ahead than a clock reaches");
}

// An exception out of a media export's operation (run here in the frame as
// every media export runs it): status 8 with its text, the session left
// poisoned and unlocked, nothing left in this thread's held set or frame list,
// and the next export works on the poisoned session. A refusal poisons nothing.
TEST_F(MediaHandles, APanicInsideTheFrameLeavesItsSessionPoisonedAndUsable) {
  auto entry = ffi::call_media_registry().resolve(alice);
  ASSERT_TRUE(entry.has_value());
  std::shared_ptr<engine::MediaSession> session = (*entry)->session.lock();
  ASSERT_NE(session, nullptr);

  const auto refusing = [](ffi::MediaCall&) -> ffi::Outcome {
    return ffi::refuse(ffi::TavrinStatus::WrongState, "refused inside");
  };
  EXPECT_EQ(ffi::run_export([&] { return ffi::media_frame(alice, pair.now_ms, refusing); }),
            TAVRIN_STATUS_WRONG_STATE);
  EXPECT_EQ(media_error(), "refused inside");
  EXPECT_FALSE(session->poisoned());

  const auto throwing = [](ffi::MediaCall&) -> ffi::Outcome { throw std::runtime_error("inside the frame"); };
  EXPECT_EQ(ffi::run_export([&] { return ffi::media_frame(alice, pair.now_ms, throwing); }), TAVRIN_STATUS_PANIC);
  EXPECT_EQ(media_error(), "panic: inside the frame");
  EXPECT_TRUE(session->poisoned());
  EXPECT_EQ(engine::HeldMediaSet::size(), 0u);
  EXPECT_TRUE(ffi::frame_list::empty());
  ASSERT_TRUE(session->mutex().try_lock()) << "the frame left the session unlocked";
  session->mutex().unlock();
  session.reset();

  OutPacket packet;
  EXPECT_EQ(capture(alice, kFrame, &packet), TAVRIN_STATUS_OK) << media_error();
  EXPECT_GT(packet.bytes.size(), 12u);
}

// What a media frame of alice's stack lists on the thread (as while a
// processor callback runs): alice's stack and call exports and every media
// export but release are busy, bob's stack is not.
TEST_F(MediaHandles, InsideAMediaFrameTheStacksExportsAndTheMediaExportsAreBusy) {
  tavrin_handle_t spare = TAVRIN_HANDLE_NONE;
  ASSERT_EQ(tavrin_call_media(pair.bob.stack, pair.bob.call, &spare), TAVRIN_STATUS_OK);
  {
    ffi::FrameListEntry inside(pair.alice.stack);
    EXPECT_EQ(tavrin_call_hangup(pair.alice.stack, pair.alice.call, pair.now_ms), TAVRIN_STATUS_BUSY);
    EXPECT_EQ(media_error(),
              "this thread is inside a frame of a call on this stack, and the stack's work may need that call's "
              "media: call into the stack once the frame is done");
    EXPECT_EQ(tavrin_stack_poll(pair.alice.stack, pair.now_ms, nullptr), TAVRIN_STATUS_BUSY);
    tavrin_handle_t out = TAVRIN_HANDLE_NONE;
    EXPECT_EQ(tavrin_call_media(pair.alice.stack, pair.alice.call, &out), TAVRIN_STATUS_BUSY);
    EXPECT_EQ(tavrin_stack_poll(pair.bob.stack, pair.now_ms, nullptr), TAVRIN_STATUS_OK) << media_error();
    EXPECT_EQ(capture(bob, kFrame), TAVRIN_STATUS_BUSY) << "any media export, of any call";
    EXPECT_EQ(media_error(),
              "this thread is inside a frame of a call's media (a processor, or a local conference's tick), and a "
              "media entry point called from there could wait on a frame that is waiting on this one; call it once "
              "the frame has returned");
    EXPECT_EQ(tavrin_media_release(spare), TAVRIN_STATUS_OK);
  }
  EXPECT_EQ(capture(bob, kFrame), TAVRIN_STATUS_OK) << media_error();
  EXPECT_EQ(tavrin_stack_poll(pair.alice.stack, pair.now_ms, nullptr), TAVRIN_STATUS_OK) << media_error();
}

}  // namespace
}  // namespace tavrin::test
