// The poll only tries the audio device engine's lock: while another thread
// (the pump, an audio export) holds it, the poll passes the engine by, keeps
// its participant changes and asks to be polled again within 20 ms.
// Built again under ThreadSanitizer by scripts/test.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "../poll/poll_doubles.hpp"

namespace tavrin::test {
namespace {

namespace me = engine::media_events;

class AudioEngineBusy : public PollFixture {
 protected:
  void SetUp() override {
    audio_ = std::make_shared<FakeAudioEngine>();
    PollFixture::SetUp();
  }
};

TEST_F(AudioEngineBusy, APollPassesAHeldEngineByAndHandsOverOnceItIsFree) {
  session_of(1);
  engine_->media(1, me::Started{});
  audio_->notices.push_back(0);
  agent_->wakeup = at(5000);

  std::promise<void> held, release;
  std::thread holder([&] {
    std::lock_guard lock(audio_->mutex());
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  tavrin_poll_result_t busy = poll_ok(10);
  release.set_value();
  holder.join();

  EXPECT_EQ(busy.has_deadline, 1u);
  EXPECT_EQ(busy.next_poll_in_ms, 20u);
  EXPECT_TRUE(audio_->asked.empty());
  EXPECT_EQ(stack_->state().poll.participant_changes.size(), 1u);
  EXPECT_EQ(kinds(), (std::vector<uint32_t>{TAVRIN_EVENT_KIND_STARTED, TAVRIN_EVENT_KIND_MEDIA_STARTED}));

  tavrin_poll_result_t later = poll_ok(30);
  EXPECT_EQ(audio_->asked, (std::vector<std::string>{"add " + std::to_string(call_handle(1)), "service"}));
  EXPECT_TRUE(stack_->state().poll.participant_changes.empty());
  EXPECT_EQ(kinds().back(), TAVRIN_EVENT_KIND_AUDIO_DEVICES_CHANGED);
  EXPECT_EQ(later.next_poll_in_ms, 4970u);  // an idle engine adds no deadline
}

}  // namespace
}  // namespace tavrin::test
