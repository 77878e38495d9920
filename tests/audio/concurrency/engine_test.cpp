// The device engine over the loopback backend and recording pumps:
// activation, role selections, and the probe, open and close workers with
// their deadlines. Deadlines are 150 ms to 2 s (one case waits the default
// 3 s); every case waits for its workers and loopback streams before ending.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "audio/worker_thread.hpp"
#include "support/audio_doubles.hpp"

namespace tavrin::test {
namespace {

using namespace std::chrono_literals;
using audio::AudioError;
using audio::AudioNoticeKind;
using audio::LoopbackFault;
using audio::LoopbackOp;
using audio::OpenRequest;
using Clock = std::chrono::steady_clock;

// probe_ms is the deadline for the engine's waits on the platform, with 0 meaning the default.
// With paired set, the microphone and the speaker are re-opened together.
audio::AudioEngineConfig config_with(uint64_t probe_ms, bool paired = false) {
  audio::AudioEngineConfig config;
  config.probe_ms = probe_ms;
  config.paired = paired;
  config.own_device = {true, true, true};
  return config;
}

// A call under this fault stays inside the backend until release_hangs.
LoopbackFault hanging() {
  LoopbackFault fault;
  fault.hang = true;
  return fault;
}

// A call under this fault is answered, but only after the delay. With a delay longer than the
// deadline it gives a late answer where hanging() gives none.
LoopbackFault delayed(std::chrono::milliseconds delay) {
  LoopbackFault fault;
  fault.delay = delay;
  return fault;
}

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// The condition is tested before the clock, so one that already holds returns at once even with a
// tiny limit.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 3s) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Linux lists each thread of the process as a directory under /proc/self/task, and its comm file
// holds the name as the kernel keeps it, after any cut.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return names;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    // A thread may end between the listing and the read. Its file then gives no line and the
    // thread is skipped.
    if (std::getline(comm, name)) names.push_back(name);
  }
  closedir(tasks);
  return names;
}

// Tries again for up to 3 s, because a worker shows its name only once it is running.
bool has_thread(const std::string& name) {
  return wait_until([&] {
    auto names = thread_names();
    return std::ranges::find(names, name) != names.end();
  });
}

TEST(AudioActivation, FirstDeliveryListsDevicesAndBothNoticesCarryTheirIds) {
  EngineRig rig(config_with(2000));
  ASSERT_TRUE(rig.control->load_script(kFourDevices).has_value());
  std::lock_guard lock(rig.engine->mutex());
  ASSERT_FALSE(rig.engine->devices_listed());
  ASSERT_TRUE(rig.engine->activate().has_value());
  EXPECT_TRUE(rig.engine->active());
  EXPECT_TRUE(rig.engine->devices_listed());
  EXPECT_EQ(rig.engine->devices().rows().size(), 4u);
  // The ids 1 and 2 are rows of the device table, so the listing has to be merged before the
  // notices are made.
  EXPECT_EQ(rig.notices(), (std::vector<std::string>{"RoleOpened microphone 1 engine", "RoleOpened speaker 2 engine"}));
  // Both roles come from one paired open, even though the configuration does not ask for pairing.
  EXPECT_EQ(rig.control->calls(LoopbackOp::OpenPair), 1u);
  EXPECT_EQ(rig.control->calls(LoopbackOp::List), 1u) << "the speaker's device was already in the table";
  EXPECT_EQ(rig.engine->running_device(audio::kMicrophone), 1u);
  EXPECT_EQ(rig.engine->running_device(audio::kSpeaker), 2u);
  // The recording pump logs from its own side, so the test waits for both entries before it
  // compares them.
  ASSERT_TRUE(rig.pumps.wait_for_entries(2));
  EXPECT_EQ(rig.pumps.log(), (std::vector<std::string>{"1 microphone input hw:mic", "1 speaker output hw:spk"}));
}

TEST(AudioActivation, WithoutTransmitSinkSucceedsAndOpensNothing) {
  // The false leaves the engine without a transmit sink.
  EngineRig rig(config_with(2000), false);
  ASSERT_TRUE(rig.control->load_script(kFourDevices).has_value());
  std::lock_guard lock(rig.engine->mutex());
  EXPECT_TRUE(rig.engine->activate().has_value());
  EXPECT_FALSE(rig.engine->active());
  EXPECT_EQ(rig.pumps.started(), 0u);
  // The counts are unsigned, so a sum of zero means that neither operation was called.
  EXPECT_EQ(rig.control->calls(LoopbackOp::OpenPair) + rig.control->calls(LoopbackOp::List), 0u);
  EXPECT_TRUE(rig.notices().empty());
}

TEST(AudioActivation, PumpThatCannotStartIsRefusedAndNothingOpens) {
  EngineRig rig(config_with(2000));
  rig.pumps.refuse = true;
  std::lock_guard lock(rig.engine->mutex());
  EXPECT_EQ(rig.engine->activate().error(), AudioError::refused("the pump's thread could not start"));
  EXPECT_FALSE(rig.engine->active());
  // The pump starts before a device is opened, so a refused start leaves no stream to close.
  EXPECT_EQ(rig.control->calls(LoopbackOp::OpenPair), 0u);
}

// The paired open hangs; the deadline is 150 ms.
TEST(AudioActivation, PairedOpenWithoutAnswerFailsBothRolesOnce) {
  EngineRig rig(config_with(150));
  ASSERT_TRUE(rig.control->load_script(kFourDevices).has_value());
  rig.control->set_fault(LoopbackOp::OpenPair, hanging());
  std::lock_guard lock(rig.engine->mutex());
  const auto start = Clock::now();
  EXPECT_EQ(rig.engine->activate().error(), AudioError::timed_out());
  // The two bounds show that the caller waited for the full deadline and then left, although the
  // open is still hanging.
  EXPECT_GE(since(start), 150ms);
  EXPECT_LT(since(start), 1000ms);
  // One timed-out open stands for two roles, so each gets its own notice, with id 0 as no device
  // was reached.
  EXPECT_EQ(rig.notices(), (std::vector<std::string>{"RoleFailed microphone 0 engine", "RoleFailed speaker 0 engine"}));
  EXPECT_TRUE(rig.engine->active()) << "the pump runs without streams; a second activation has nothing to do";
  EXPECT_FALSE(rig.engine->stream(audio::kMicrophone).has_value());
  EXPECT_FALSE(rig.engine->stream(audio::kSpeaker).has_value());
  // The failed opens are not queued for another try.
  EXPECT_FALSE(rig.engine->has_work());
}

class SelectionFixture {
 public:
  explicit SelectionFixture(bool paired) : rig(config_with(2000, paired)) {
    // EXPECT is used because ASSERT returns from the function, which a constructor does not allow.
    EXPECT_TRUE(rig.control->load_script(kFourDevices).has_value());
  }
  EngineRig rig;
};

// Ringer on the speaker's device or on 0: no ringer stream, closed without
// a notice. On a device of its own: re-opened as RoleOpened.
TEST(AudioDeviceTable, RingerFollowsItsSelectionOnlyWhenSeparate) {
  SelectionFixture f(false);
  auto& engine = *f.rig.engine;
  std::lock_guard lock(engine.mutex());
  ASSERT_TRUE(engine.activate().has_value());
  (void)f.rig.notices();
  // The steps share one engine, so each starts from the state the one before it left.
  struct Step {
    const char* name;
    uint32_t speaker, ringer;
    std::vector<std::string> notices;
    bool ringer_stream;
  };
  const Step steps[] = {
      {"ringer on a device of its own", 2, 4, {"RoleOpened ringer 4 engine"}, true},
      {"ringer on the speaker's device", 4, 4, {}, false},
      {"ringer on its own device again", 2, 4, {"RoleOpened ringer 4 engine"}, true},
      {"ringer on the system default", 2, 0, {}, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // set_selection only stores the choice, and reopen_role acts on it. The speaker's stream is
    // never re-opened here, so in the second step the ringer is compared with the speaker's
    // selection of 4 while the speaker still runs on 2.
    engine.set_selection(audio::kSpeaker, step.speaker);
    engine.set_selection(audio::kRinger, step.ringer);
    // The call asks for SelectionChanged, yet a ringer that gets its own stream is reported as
    // RoleOpened.
    engine.reopen_role(audio::kRinger, true, AudioNoticeKind::SelectionChanged, audio::kRinger, false);
    EXPECT_EQ(f.rig.notices(), step.notices);
    EXPECT_EQ(engine.stream(audio::kRinger).has_value(), step.ringer_stream);
  }
  // Only the first and third steps give the ringer its own device.
  EXPECT_EQ(f.rig.control->calls(LoopbackOp::OpenRing), 2u);
}

// Paired: a new microphone selection closes and re-opens both roles; the
// microphone reports SelectionChanged, the speaker RoleOpened, and the
// separate ringer is left alone.
TEST(AudioDeviceTable, PairedMicrophoneSelectionReopensBoth) {
  SelectionFixture f(true);
  auto& engine = *f.rig.engine;
  std::lock_guard lock(engine.mutex());
  // Selected before the activation, so the ringer already has a stream that the microphone's
  // change could disturb.
  engine.set_selection(audio::kRinger, 4);
  ASSERT_TRUE(engine.activate().has_value());
  ASSERT_TRUE(engine.stream(audio::kRinger).has_value());
  (void)f.rig.notices();
  // The count is taken after the activation has opened the ringer, so the later comparison sees
  // only what the new selection did.
  const uint64_t rings = f.rig.control->calls(LoopbackOp::OpenRing);
  engine.set_selection(audio::kMicrophone, 3);
  engine.reopen_role(audio::kMicrophone, true, AudioNoticeKind::SelectionChanged, audio::kMicrophone, false);
  EXPECT_EQ(f.rig.notices(),
            (std::vector<std::string>{"SelectionChanged microphone 3 engine", "RoleOpened speaker 2 engine"}));
  // One paired open belongs to the activation and one to the new selection.
  EXPECT_EQ(f.rig.control->calls(LoopbackOp::OpenPair), 2u);
  EXPECT_EQ(f.rig.control->calls(LoopbackOp::OpenRing), rings);
  EXPECT_EQ(engine.running_device(audio::kMicrophone), 3u);
  // The pump has logged everything up to its acknowledgement; two more follow.
  auto log = f.rig.pumps.log();
  const auto ack = std::ranges::find(log, std::string("1 ack"));
  ASSERT_NE(ack, log.end());
  // For an acknowledgement at index p the log must hold p + 3 entries: everything up to p and the
  // two openings after it. With p = 4 that is 7.
  ASSERT_TRUE(f.rig.pumps.wait_for_entries(static_cast<size_t>(ack - log.begin()) + 3));
  log = f.rig.pumps.log();
  // Guards the iterator arithmetic below, as stepping back five from the end of a shorter log
  // would be undefined.
  ASSERT_GE(log.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(log.end() - 5, log.end()),
            (std::vector<std::string>{"1 microphone closed", "1 speaker closed", "1 ack", "1 microphone input usb:mic",
                                      "1 speaker output hw:spk"}));
}

// A selection whose device is absent from the last listing moves nothing;
// once a listing shows it, following the selections moves the role.
TEST(AudioDeviceTable, AbsentSelectedDeviceMovesNothing) {
  SelectionFixture f(false);
  auto& engine = *f.rig.engine;
  std::lock_guard lock(engine.mutex());
  ASSERT_TRUE(engine.activate().has_value());
  (void)f.rig.notices();
  f.rig.control->load_script("device\thw:mic\tDesk microphone\t1\t0\ti\ndevice\thw:spk\tSpeakers\t0\t2\to\n").value();
  auto listing = engine.probe();
  ASSERT_TRUE(listing.has_value());
  // The probe only returns a listing. The table changes here, so the merge must come before the
  // selection is followed.
  engine.merge_devices(std::move(*listing));
  engine.set_selection(audio::kMicrophone, 3);
  engine.follow_selections(false);
  EXPECT_TRUE(f.rig.notices().empty());
  EXPECT_EQ(f.rig.control->calls(LoopbackOp::OpenInput), 0u);
  // The merge keeps the row of a device that is gone and clears its present flag, so the selection
  // still has an id to refer to.
  EXPECT_EQ(engine.devices().by_id(3)->present, false);

  f.rig.control->load_script(kFourDevices).value();
  listing = engine.probe();
  ASSERT_TRUE(listing.has_value());
  engine.merge_devices(std::move(*listing));
  // The selection was not set again. Device 3 is present once more under its old id, and that
  // alone makes the role move.
  engine.follow_selections(false);
  EXPECT_EQ(f.rig.notices(), (std::vector<std::string>{"RoleOpened microphone 3 engine"}));
}

// A probe_ms of 0 means the default of 3000 ms. It does not mean "do not wait" or "wait for ever".
TEST(AudioWorkers, ZeroProbeMsWaitsThreeSeconds) {
  EngineRig rig(config_with(0));
  ASSERT_EQ(rig.engine->probe_timeout(), 3000ms);
  rig.control->set_fault(LoopbackOp::List, hanging());
  std::lock_guard lock(rig.engine->mutex());
  const auto start = Clock::now();
  EXPECT_EQ(rig.engine->probe().error(), AudioError::timed_out());
  // The hanging listing makes the caller wait out the whole default, which shows that the value is
  // used and not just reported.
  EXPECT_GE(since(start), 3000ms);
  EXPECT_LT(since(start), 3800ms);
}

// The open worker hangs inside the backend; a listing then fails at once,
// far inside its 2 s deadline, and the open lands once released.
TEST(AudioWorkers, ListingWhileOpenWorkerIsInsideTimesOutAtOnce) {
  EngineRig rig(config_with(2000));
  ASSERT_TRUE(rig.control->load_script(kFourDevices).has_value());
  std::lock_guard lock(rig.engine->mutex());
  ASSERT_TRUE(rig.engine->activate().has_value());
  (void)rig.notices();
  // The activation used the paired open, so this fault catches only the microphone's open queued
  // next.
  rig.control->set_fault(LoopbackOp::OpenInput, hanging());
  rig.engine->queue_requests({audio::default_request(audio::kMicrophone)});
  ASSERT_TRUE(rig.engine->pending_open().has_value());
  // The worker must be inside the backend before the probe starts. Otherwise the probe could get
  // there first and succeed.
  ASSERT_TRUE(wait_until([&] { return rig.control->calls(LoopbackOp::OpenInput) == 1; }));
  const auto start = Clock::now();
  EXPECT_EQ(rig.engine->probe().error(), AudioError::timed_out());
  EXPECT_LT(since(start), 500ms);
  // The one listing counted here is the activation's.
  EXPECT_EQ(rig.control->calls(LoopbackOp::List), 1u) << "the busy probe never reached the platform";
  rig.control->release_hangs();
  // Once released, the answer arrives and settling installs the stream, so the failed probe did
  // not harm the pending open.
  EXPECT_TRUE(rig.engine->settle_open());
  EXPECT_EQ(rig.notices(), (std::vector<std::string>{"RoleOpened microphone 1 engine"}));
}

// The open answers 60 ms after a 100 ms deadline: the caller has TimedOut,
// the stream is closed on the probe's thread, the engine is unchanged.
TEST(AudioWorkers, LateProbeAnswerIsClosedOnItsThread) {
  EngineRig rig(config_with(100));
  ASSERT_TRUE(rig.control->load_script(kFourDevices).has_value());
  // 160 ms is 60 ms past the 100 ms deadline, so the answer comes after the caller has left.
  rig.control->set_fault(LoopbackOp::OpenInput, delayed(160ms));
  std::lock_guard lock(rig.engine->mutex());
  EXPECT_EQ(rig.engine->probe_input().error(), AudioError::timed_out());
  ASSERT_TRUE(rig.control->wait_quiet(2s));
  EXPECT_EQ(rig.control->calls(LoopbackOp::OpenInput), 1u);
  // One open and one close: the late stream does not leak, though nobody was left to receive it.
  EXPECT_EQ(rig.control->calls(LoopbackOp::Close), 1u);
  EXPECT_TRUE(rig.notices().empty());
  EXPECT_FALSE(rig.engine->stream(audio::kMicrophone).has_value());
  // The late answer adds no rows to the device table either.
  EXPECT_EQ(rig.engine->devices().rows().size(), 0u);
}

// While a microphone open is pending, two speaker requests queue; only the
// newer reaches the next worker.
TEST(AudioWorkers, OnlyTheNewerOfTwoSpeakerRequestsReachesTheWorker) {
  EngineRig rig(config_with(2000));
  ASSERT_TRUE(rig.control->load_script(kFourDevices).has_value());
  std::lock_guard lock(rig.engine->mutex());
  ASSERT_TRUE(rig.engine->activate().has_value());
  (void)rig.notices();
  // The delay keeps the microphone's open pending while both speaker requests arrive, so they must
  // queue.
  rig.control->set_fault(LoopbackOp::OpenInput, delayed(100ms));
  rig.engine->queue_requests({audio::default_request(audio::kMicrophone)});
  rig.engine->queue_requests({OpenRequest{1, audio::kSpeaker, AudioNoticeKind::SelectionChanged, audio::kSpeaker}});
  rig.engine->queue_requests({OpenRequest{0, audio::kSpeaker, AudioNoticeKind::RoleOpened, audio::kSpeaker}});
  // The queue keeps one request per role. The request for device 1 is replaced by the later one
  // for device 0.
  EXPECT_EQ(rig.engine->queued_opens(),
            (std::vector<OpenRequest>{{0, audio::kSpeaker, AudioNoticeKind::RoleOpened, audio::kSpeaker}}));
  EXPECT_TRUE(rig.engine->settle_open());
  // Settling runs the pending open and then the queued one. One output open shows that the
  // replaced request never reached a worker.
  EXPECT_EQ(rig.control->calls(LoopbackOp::OpenOutput), 1u);
  // The request for device 0 is reported as device 2, the default speaker it was resolved to.
  EXPECT_EQ(rig.notices(),
            (std::vector<std::string>{"RoleOpened microphone 1 engine", "RoleOpened speaker 2 platform"}));
}

// An open made for pump 1 answers after pump 2 has started: its stream is
// closed on a close thread and never reaches a pump; the engine keeps only
// the close thread's signal.
TEST(AudioWorkers, AnswerForAnOlderPumpIsClosedNotInstalled) {
  EngineRig rig(config_with(2000));
  ASSERT_TRUE(rig.control->load_script(kFourDevices).has_value());
  std::lock_guard lock(rig.engine->mutex());
  ASSERT_TRUE(rig.engine->activate().has_value());
  (void)rig.notices();
  rig.control->set_fault(LoopbackOp::OpenInput, hanging());
  rig.engine->queue_requests({audio::default_request(audio::kMicrophone)});
  // Waiting for the call to begin makes sure that this open belongs to pump 1 and not to pump 2.
  ASSERT_TRUE(wait_until([&] { return rig.control->calls(LoopbackOp::OpenInput) == 1; }));
  // The first pump took the engine's sink with it, so a new one is needed before another pump can
  // start.
  rig.engine->install_sink(std::make_unique<DroppingSink>());
  ASSERT_EQ(rig.engine->start_pump().value(), audio::PumpStarted::Started);
  ASSERT_EQ(rig.engine->pump_generation(), 2u);
  ASSERT_TRUE(wait_until([&] { return rig.control->open_streams() == 0; })) << "pump 1 closes its streams";
  rig.control->release_hangs();
  // Settling counts as done even though the stream is not installed: the answer has come and is
  // off the engine's hands.
  EXPECT_TRUE(rig.engine->settle_open());
  EXPECT_EQ(rig.engine->pending_workers().size(), 1u);
  rig.engine->wait_workers();
  EXPECT_TRUE(rig.engine->pending_workers().empty());
  EXPECT_TRUE(rig.control->wait_quiet(2s));
  EXPECT_TRUE(rig.notices().empty());
  ASSERT_TRUE(rig.engine->stream(audio::kMicrophone).has_value());
  EXPECT_EQ(rig.engine->stream(audio::kMicrophone)->platform_id, "hw:mic") << "the activation's record stays";
  // rfind with position 0 tests only the start of the string. Log entries begin with the pump's
  // number, so none may begin with "2 ".
  for (const std::string& entry : rig.pumps.log()) EXPECT_NE(entry.rfind("2 ", 0), 0u) << entry;
}

// Each wait for the platform, against a backend that hangs forever, ends at
// its 200 ms deadline; the next probe fails at once as the backend is busy.
TEST(AudioWorkers, HangingBackendNeverHoldsTheCallerPastTheDeadline) {
  struct Case {
    const char* name;
    LoopbackOp op;
    // Makes the call that should time out and tells whether it did, so one loop can measure calls
    // with different result types.
    std::function<bool(audio::DeviceEngine&)> timed_out;
  };
  const Case cases[] = {
      {"listing", LoopbackOp::List, [](auto& e) { return e.probe().error() == AudioError::timed_out(); }},
      {"microphone", LoopbackOp::OpenInput,
       [](auto& e) { return e.probe_input().error() == AudioError::timed_out(); }},
      {"ringer", LoopbackOp::OpenRing,
       [](auto& e) { return e.probe_output(audio::kRinger).error() == AudioError::timed_out(); }},
      {"pair", LoopbackOp::OpenPair,
       [](auto& e) {
         auto [mic, spk] = e.probe_pair();
         return mic.error() == AudioError::timed_out() && spk.error() == AudioError::timed_out();
       }},
      {"settling a pending open", LoopbackOp::OpenOutput,
       [](auto& e) {
         e.queue_requests({audio::default_request(audio::kSpeaker)});
         // A timed-out settle does not give up the open. It stays pending and a later settle can
         // still collect it.
         return !e.settle_open() && e.pending_open().has_value();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new rig, because the backend of the one before is still occupied by its
    // hanging call.
    EngineRig rig(config_with(200));
    ASSERT_TRUE(rig.control->load_script(kFourDevices).has_value());
    std::lock_guard lock(rig.engine->mutex());
    // Queuing an open needs a running engine, so this case activates before the fault is set. The
    // probes work on an inactive engine.
    if (c.op == LoopbackOp::OpenOutput) {
      ASSERT_TRUE(rig.engine->activate().has_value());
    }
    rig.control->set_fault(c.op, hanging());
    auto start = Clock::now();
    EXPECT_TRUE(c.timed_out(*rig.engine));
    EXPECT_GE(since(start), 200ms);
    EXPECT_LT(since(start), 1000ms);
    start = Clock::now();
    EXPECT_EQ(rig.engine->probe().error(), AudioError::timed_out());
    // 150 ms is less than the 200 ms deadline, so the busy backend must have been noticed without
    // waiting for it.
    EXPECT_LT(since(start), 150ms);
  }
}

// The workers' names as the system shows them, at most 15 bytes each; a
// longer name is cut and the job still runs.
TEST(AudioWorkers, WorkerThreadsCarryNamesLinuxAccepts) {
  EngineRig rig(config_with(100));
  ASSERT_TRUE(rig.control->load_script(kFourDevices).has_value());
  std::lock_guard lock(rig.engine->mutex());
  ASSERT_TRUE(rig.engine->activate().has_value());
  rig.control->set_fault(LoopbackOp::List, hanging());
  EXPECT_FALSE(rig.engine->probe().has_value());
  // The hanging listing keeps the probe's thread alive, so its name can still be read after the
  // caller has timed out.
  EXPECT_TRUE(has_thread("tavrin-aud-prb"));

  rig.control->set_fault(LoopbackOp::OpenOutput, hanging());
  rig.engine->queue_requests({audio::default_request(audio::kSpeaker)});
  EXPECT_TRUE(has_thread("tavrin-aud-open"));

  // The pending open's answer goes stale; its stream takes 600 ms to close
  // on a close thread.
  rig.control->set_fault(LoopbackOp::Close, delayed(600ms));
  // Starting another pump raises the generation, which makes the pending open's answer stale.
  rig.engine->install_sink(std::make_unique<DroppingSink>());
  ASSERT_TRUE(rig.engine->start_pump().has_value());
  // Both faults are cleared before the release, so later listings and opens do not hang again. The
  // slow close stays in force.
  rig.control->set_fault(LoopbackOp::List, LoopbackFault{});
  rig.control->set_fault(LoopbackOp::OpenOutput, LoopbackFault{});
  rig.control->release_hangs();
  EXPECT_TRUE(rig.engine->settle_open());
  EXPECT_EQ(rig.engine->pending_workers().size(), 1u);
  // The 600 ms close keeps this thread alive long enough to be seen.
  EXPECT_TRUE(has_thread("tavrin-aud-cls"));

  std::atomic<bool> ran{false};
  // The name has 22 bytes. Linux takes 15 and a NUL, and refuses longer names outright, so the cut
  // has to happen before the name is set.
  ASSERT_TRUE(audio::start_worker("tavrin-a-name-too-long", [&ran] { ran = true; }));
  EXPECT_TRUE(wait_until([&] { return ran.load(); }));
  // Covers each thread the process has at this moment, not only the workers looked for above.
  for (const std::string& name : thread_names()) EXPECT_LE(name.size(), 15u) << name;
}

}  // namespace
}  // namespace tavrin::test
