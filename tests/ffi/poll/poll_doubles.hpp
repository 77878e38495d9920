// Test doubles of the parts the poll drives: an agent that answers states
// from tables, an engine that yields a script of events, a NAT part, an
// audio device engine and local conferences with queues the test fills; and
// a fixture with a stack whose event callback records what it receives.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "audio/audio_engine.hpp"
#include "diag/diagnostic_store.hpp"
#include "engine/engine.hpp"
#include "engine/local_conference.hpp"
#include "ffi/conference_cell.hpp"
#include "ffi/stack.hpp"
#include "nat/stack_nat.hpp"
#include "support/engine_doubles.hpp"
#include "tavrin.h"
#include "ua/agent.hpp"
#include "ua/documents/conference_info.hpp"

namespace tavrin::test {

// Takes the oldest entry of a test-filled queue, or answers nullopt when there is none, so code
// that drains one of the doubles' pop methods in a loop comes to an end. The emptiness check must
// come first, because front() on an empty deque is undefined. The value is moved out before
// pop_front(), which destroys the element in the queue.
template <class T>
std::optional<T> pop_front(std::deque<T>& queue) {
  if (queue.empty()) return std::nullopt;
  T next = std::move(queue.front());
  queue.pop_front();
  return next;
}

// Queries are answered from the public tables and commands are appended to the public vectors. The
// two sides are not connected: after hangup(7, now) the call is in `hung_up`, but call_state(7)
// still answers what the test put in `calls`.
class FakeAgent : public ua::Agent {
 public:
  void tick(util::Instant now) override { ticks.push_back(now); }
  std::optional<util::Instant> next_wakeup() const override { return wakeup; }
  // Only the transport and the public address are kept. The answer is whatever the test put in
  // `readvertise_answer`, 0 by default, whichever transport is named.
  uint64_t readvertise_transport(ua::TransportNumber transport, const util::SocketAddress& public_address,
                                 const util::SocketAddress&, util::Instant) override {
    readvertised.emplace_back(transport, public_address);
    return readvertise_answer;
  }
  void hangup(ua::CallId call, util::Instant now) override { hung_up.emplace_back(call, now); }
  // The session operations are written down by call; `refusal`, when set,
  // refuses each of them.
  std::expected<void, ua::AgentError> reoffer(ua::CallId call, std::string_view, util::Instant) override {
    return note("reoffer", call);
  }
  std::expected<void, ua::AgentError> accept_session(ua::CallId call, std::string_view, util::Instant) override {
    return note("accept_session", call);
  }
  std::expected<void, ua::AgentError> reject_session(ua::CallId call, uint16_t, util::Instant) override {
    return note("reject_session", call);
  }
  std::expected<void, ua::AgentError> hangup_with_reason(ua::CallId call, const std::vector<ua::ReasonValue>&,
                                                         util::Instant) override {
    return note("hangup_with_reason", call);
  }
  // A refusal has to be wrapped again, since note() yields an expected with no value and this
  // method's expected carries an outcome. Without a refusal the outcome is fixed at NowhereToSend.
  std::expected<ua::QualityReportOutcome, ua::AgentError> send_quality_report(ua::CallId call,
                                                                              const ua::QualityReport&,
                                                                              util::Instant) override {
    if (auto refused = note("send_quality_report", call); !refused) return std::unexpected(refused.error());
    return ua::QualityReportOutcome::NowhereToSend;
  }
  // Every call gives the same tag, so a test on this double cannot tell two tags apart.
  std::string new_tag() override { return "0123456789abcdef0123456789abcdef"; }
  uint8_t registration_state(ua::AccountId account) const override { return find(registrations, account); }
  uint8_t call_state(ua::CallId call) const override { return find(calls, call); }
  uint8_t subscription_state(ua::SubscriptionId id) const override { return find(subscriptions, id); }
  // The subscription id is ignored: one conference answers for all of them. The pointer leads into
  // the `conference` member, so it holds only until the test resets that optional.
  const ua::ConferenceInfo* conference_of(ua::SubscriptionId) const override {
    return conference ? &*conference : nullptr;
  }
  std::optional<dialog::DialogHandle> call_dialog(ua::CallId call) const override {
    auto found = dialogs.find(call);
    if (found == dialogs.end()) return std::nullopt;
    return found->second;
  }
  std::optional<ua::FlowFailure> flow_failure_reason(ua::TransportNumber transport) const override {
    auto found = flow_failures.find(transport);
    if (found == flow_failures.end()) return std::nullopt;
    return found->second;
  }
  // Yields nothing, because agent events enter a test through ScriptedEngine::agent(), in one
  // sequence with the media events.
  std::optional<ua::AgentEvent> pop_event() override { return std::nullopt; }
  std::vector<ua::AccountId> account_handles() const override { return {}; }
  std::vector<ua::CallId> call_handles() const override { return {}; }
  std::optional<std::string> address_of_record(ua::AccountId) const override { return std::nullopt; }
  const diag::DiagnosticStore& diagnostics() const override { return store; }

  std::vector<util::Instant> ticks;
  std::optional<util::Instant> wakeup;
  // Keyed by the plain number of the account, call or subscription. An id without an entry reads
  // as ua::kNoSuchRecord, not as state 0.
  std::map<uint32_t, uint8_t> registrations, calls, subscriptions;
  std::optional<ua::ConferenceInfo> conference;
  std::map<uint32_t, dialog::DialogHandle> dialogs;
  std::map<uint32_t, ua::FlowFailure> flow_failures;
  uint64_t readvertise_answer = 0;
  std::vector<std::pair<uint32_t, util::SocketAddress>> readvertised;
  // The time is kept with the call, so a test can check which instant the hangup was given as well
  // as that it happened.
  std::vector<std::pair<uint32_t, util::Instant>> hung_up;
  diag::DiagnosticStore store;
  std::vector<std::pair<std::string, uint32_t>> session_operations;
  // Stays in force for each later session operation until the test resets it; hangup() does not
  // look at it.
  std::optional<ua::AgentError> refusal;

 private:
  // The operation is written down before the refusal is looked at, so a refused attempt also shows
  // up in `session_operations`.
  std::expected<void, ua::AgentError> note(const char* operation, uint32_t call) {
    session_operations.emplace_back(operation, call);
    if (refusal) return std::unexpected(*refusal);
    return {};
  }
  static uint8_t find(const std::map<uint32_t, uint8_t>& table, uint32_t id) {
    auto found = table.find(id);
    return found == table.end() ? ua::kNoSuchRecord : found->second;
  }
};

class ScriptedEngine : public engine::Engine {
 public:
  // The hook runs before the script is looked at. If it throws, no event has been taken: with
  // three events and a throw on the second call, the first is gone and two remain for the next
  // poll. An event the hook appends to an empty script is returned by this same call. An empty
  // script answers monostate, which stands for "no more events".
  engine::EngineEvent next_event(ua::Agent&, util::Instant) override {
    if (before_next) before_next();
    if (script.empty()) return std::monostate{};
    engine::EngineEvent next = std::move(script.front());
    script.pop_front();
    return next;
  }
  void handle_media_timers(util::Instant) override { ++timer_runs; }
  std::optional<util::Instant> walk_media_timers() const override { return media_timer; }
  std::vector<engine::StreamEncryption> stream_encryption(uint32_t) const override { return encryption; }
  std::optional<engine::Farewell> pop_farewell() override { return pop_front(farewells); }
  std::optional<engine::Farewell> pop_stream_farewell() override { return pop_front(stream_farewells); }
  // The map holds the owning pointer and callers get a weak one, so erasing the entry lets the
  // session expire once no one else owns it. An unknown call gives an empty weak pointer.
  std::weak_ptr<engine::MediaSession> media_weak(uint32_t call) const override {
    auto found = sessions.find(call);
    if (found == sessions.end()) return {};
    return found->second;
  }
  std::optional<engine::StreamStatistics> stream_statistics(uint32_t call, util::Instant) override {
    auto found = statistics.find(call);
    if (found == statistics.end()) return std::nullopt;
    return found->second;
  }
  bool call_uses_socket(const util::SocketAddress& local) const override {
    for (const auto& used : used_sockets) {
      if (used == local) return true;
    }
    return false;
  }

  // Appends to the same deque as agent(), so the order of the test's calls to the two is the order
  // in which next_event() yields the events.
  void media(uint32_t call, engine::MediaEvent event) {
    script.emplace_back(engine::CallMediaEvent{call, std::move(event)});
  }
  void agent(ua::AgentEvent event) { script.emplace_back(std::make_shared<const ua::AgentEvent>(std::move(event))); }

  std::deque<engine::EngineEvent> script;
  std::function<void()> before_next;
  int timer_runs = 0;
  std::optional<util::Instant> media_timer;
  std::vector<engine::StreamEncryption> encryption;
  // Two separate queues: pop_farewell() never yields an entry of `stream_farewells`, nor the other
  // way round.
  std::deque<engine::Farewell> farewells, stream_farewells;
  std::map<uint32_t, engine::StreamStatistics> statistics;
  std::vector<util::SocketAddress> used_sockets;
  std::map<uint32_t, std::shared_ptr<engine::MediaSession>> sessions;
};

class FakeNat : public nat::StackNat {
 public:
  void handle_timeouts(util::Instant) override { ++timeout_runs; }
  std::optional<nat::ProberEvent> pop_prober_event() override { return pop_front(prober_events); }
  // The key is the text that to_string() gives for the socket, here and in `statuses` and
  // `mappings`. An entry stored under another spelling of the same address is not found.
  std::optional<uint32_t> signalling_transport(const util::SocketAddress& socket) const override {
    auto found = signalling.find(socket.to_string());
    if (found == signalling.end()) return std::nullopt;
    return found->second;
  }
  bool has_relays() const override { return relays; }
  std::optional<util::SocketAddress> pop_closed_relay_connection() override { return pop_front(closed); }
  std::optional<nat::RelayOutcome> pop_relay_outcome() override { return pop_front(outcomes); }
  // Returns a copy, so a caller can walk the list and call remove_relay() for its entries while
  // the table shrinks.
  std::vector<util::SocketAddress> relay_sockets() const override { return relay_table; }
  // Every request is recorded in `removed`, even for a socket the table does not hold. With
  // `stream_relays` set, each removal also queues a notice for that socket with a fixed peer
  // address, which comes out of pop_turn_stream_notice() later and not during this call.
  void remove_relay(const util::SocketAddress& socket) override {
    std::erase(relay_table, socket);
    removed.push_back(socket);
    if (stream_relays) notices.push_back({2, socket, *util::SocketAddress::parse("198.51.100.9:3478")});
  }
  std::optional<nat::TurnStreamNotice> pop_turn_stream_notice() override { return pop_front(notices); }
  uint32_t turn_protocol() const override { return protocol; }
  std::optional<util::Instant> earliest_deadline() const override { return deadline; }
  // A socket without an entry gets a default-made status, whereas mapping_state() answers nullopt
  // for one it does not know.
  nat::NatStatus status(const util::SocketAddress& socket) const override {
    auto found = statuses.find(socket.to_string());
    return found == statuses.end() ? nat::NatStatus{} : found->second;
  }
  void unmap(const util::SocketAddress& socket, util::Instant) override { unmapped.push_back(socket); }
  std::optional<nat::MappingState> mapping_state(const util::SocketAddress& socket) const override {
    auto found = mappings.find(socket.to_string());
    if (found == mappings.end()) return std::nullopt;
    return found->second;
  }
  bool turn_stream_waiting(const util::SocketAddress& socket) const override {
    return std::find(streams_waiting.begin(), streams_waiting.end(), socket) != streams_waiting.end();
  }
  bool relay_waiting(const util::SocketAddress& socket) const override {
    return std::find(relays_waiting.begin(), relays_waiting.end(), socket) != relays_waiting.end();
  }
  void track_socket(const util::SocketAddress& socket, util::Instant) override { tracked.push_back(socket); }
  void flush_outgoing() override { ++flushes; }

  int timeout_runs = 0;
  std::deque<nat::ProberEvent> prober_events;
  std::map<std::string, uint32_t> signalling;
  // Answered by has_relays() as it stands and not worked out from `relay_table`; a test that fills
  // the table sets this flag too if it wants both to agree.
  bool relays = false;
  bool stream_relays = false;
  std::deque<util::SocketAddress> closed;
  std::deque<nat::RelayOutcome> outcomes;
  std::vector<util::SocketAddress> relay_table;
  std::vector<util::SocketAddress> removed;
  std::deque<nat::TurnStreamNotice> notices;
  uint32_t protocol = TAVRIN_TRANSPORT_UDP;
  std::optional<util::Instant> deadline;
  std::map<std::string, nat::NatStatus> statuses;
  std::vector<util::SocketAddress> unmapped;
  std::map<std::string, nat::MappingState> mappings;
  std::vector<util::SocketAddress> streams_waiting;
  std::vector<util::SocketAddress> relays_waiting;
  std::vector<util::SocketAddress> tracked;
  int flushes = 0;
};

// An audio device engine that writes down what the poll asks of it, in
// order ("add 5", "remove 5", "controls 5", "service"), and hands out the
// notices the test queues. `on_ask` runs after each request is written down.
class FakeAudioEngine : public audio::AudioEngine {
 public:
  // The session is stored before the request is written down, so an `on_ask` hook already finds it
  // in `joined`. A set `refusal` is returned as the answer, yet "add" is still recorded and the
  // session still kept in the list.
  std::optional<std::string> add_participant(uint64_t key, audio::CallMediaParticipant participant) override {
    joined.push_back(std::move(participant.session));
    ask("add " + std::to_string(key));
    return refusal;
  }
  void remove_participant(uint64_t key) override { ask("remove " + std::to_string(key)); }
  void remove_controls(uint64_t key) override { ask("controls " + std::to_string(key)); }
  void service() override { ask("service"); }
  std::optional<audio::AudioNotice> pop_notice() override {
    std::optional<uint64_t> next = pop_front(notices);
    if (!next) return std::nullopt;
    return audio::AudioNotice{*next};
  }
  bool has_work() const override { return work; }

  std::vector<std::string> asked;
  // Weak pointers, so this record does not keep a session alive and a test can see when the last
  // owner lets go.
  std::vector<std::weak_ptr<engine::MediaSession>> joined;
  std::optional<std::string> refusal;
  std::deque<uint64_t> notices;
  // Independent of `notices`: queueing a notice does not make has_work() true.
  bool work = false;
  std::function<void(const std::string&)> on_ask;

 private:
  // The hook gets a reference to the entry just stored, which is good only until another request
  // is appended to `asked`.
  void ask(std::string what) {
    asked.push_back(std::move(what));
    if (on_ask) on_ask(asked.back());
  }
};

// A local conference whose events, member count, talkers and member calls
// the test sets.
class FakeConference : public engine::LocalConference {
 public:
  std::optional<engine::LocalConferenceEvent> pop_event() override { return pop_front(events); }
  uint64_t member_count() const override { return members; }
  // The span views the `talking` vector itself, so it must not be used after the test changes that
  // vector.
  std::span<const engine::ConferenceMember> talkers() const override { return talking; }
  bool contains_call(uint32_t call) const override { return std::ranges::find(calls, call) != calls.end(); }

  std::deque<engine::LocalConferenceEvent> events;
  // Set on its own; neither `talking` nor `calls` changes it.
  uint64_t members = 0;
  std::vector<engine::ConferenceMember> talking;
  std::vector<uint32_t> calls;
};

// For literals known to be valid: the parse result is dereferenced unchecked, so the text must be
// a well-formed address.
inline util::SocketAddress address(std::string_view text) { return *util::SocketAddress::parse(text); }

// A received event as the callback saw it: the record, and copies of the
// texts its pointers reached while the callback ran.
struct SeenEvent {
  // A plain copy of the bytes. `message` is nulled here, but a pointer in the payload that
  // `text_offsets_` does not name keeps its old value and must not be followed once the callback
  // has returned.
  tavrin_event_t record;
  std::string message;
  // The texts at the offsets the test named, "<null>" for a null pointer;
  // those pointers are zeroed in `record`.
  std::vector<std::string> texts;
};

// A stack with the three doubles installed and a recording callback.
class PollFixture : public ::testing::Test {
 protected:
  // Where the stack's time starts on the internal clock. Callers count milliseconds from there, so
  // poll(10) happens at 1000.010 s, which at(10) computes.
  static constexpr util::Duration kCreationOffset = util::Duration::from_secs(1000);

  void SetUp() override {
    auto give_audio_engine = [&](ffi::Stack& stack) -> ffi::Outcome {
      // Runs while the stack is being opened, which is why `audio_` has to be filled in before
      // SetUp; a later assignment has no effect on this stack.
      if (audio_) stack.set_audio_engine(audio_);
      return {};
    };
    auto opened = ffi::open_stack(util::Instant::from_offset(kCreationOffset), std::array<uint8_t, 32>{},
                                  ffi::EventSink{&PollFixture::on_event, this}, give_audio_engine);
    // A failed assertion returns from SetUp at once and leaves `stack_` null, the case TearDown
    // checks for.
    ASSERT_TRUE(opened.has_value());
    handle_ = opened->handle;
    stack_ = opened->stack;
    auto agent = std::make_unique<FakeAgent>();
    auto engine = std::make_unique<ScriptedEngine>();
    // The raw pointers are taken before ownership moves into the stack's state. They stay usable
    // as long as that state keeps these two objects.
    agent_ = agent.get();
    engine_ = engine.get();
    stack_->state().agent = std::move(agent);
    stack_->state().engine = std::move(engine);
  }
  void TearDown() override {
    if (stack_) (void)ffi::close_stack(handle_);
  }

  // A local conference attached to the stack under the handle of registry
  // slot `index`, its own handle that same handle.
  struct Attached {
    uint64_t handle;
    std::shared_ptr<ffi::ConferenceCell> cell;
    FakeConference* conference;
  };
  // The entry goes straight into the stack's list, with no check for duplicates: two calls with
  // the same index give two conferences with equal handles. The returned cell shares ownership, so
  // the raw conference pointer stays good after the stack drops its entry, as long as the cell
  // keeps its conference.
  Attached attach_conference(uint32_t index) {
    auto cell = std::make_shared<ffi::ConferenceCell>();
    auto conference = std::make_unique<FakeConference>();
    FakeConference* raw = conference.get();
    cell->conference = std::move(conference);
    cell->own_handle = ffi::compose_handle(1, ffi::HandleKind::LocalConference, stack_->tag(), index);
    stack_->state().conferences.push_back({cell->own_handle, cell});
    return {cell->own_handle, cell, raw};
  }

  // No NAT part is present until a test calls this. A second call replaces the first double, and
  // the reference returned earlier is then dead.
  FakeNat& install_nat() {
    auto nat = std::make_unique<FakeNat>();
    FakeNat* raw = nat.get();
    stack_->state().nat = std::move(nat);
    return *raw;
  }

  // Copies what the event points to while the callback is still running, then clears those
  // pointers in the copy. The lengths are left in place, so `message_len` can still be checked.
  static void on_event(const tavrin_event_t* event, void* user_data) {
    auto* self = static_cast<PollFixture*>(user_data);
    SeenEvent seen;
    std::memcpy(&seen.record, event, sizeof seen.record);
    if (event->message != nullptr) seen.message.assign(reinterpret_cast<const char*>(event->message), event->message_len);
    seen.record.message = nullptr;
    auto* bytes = reinterpret_cast<unsigned char*>(&seen.record);
    // Each offset must name a pointer directly followed by its size_t length. With 8-byte
    // pointers, offset 40 means the pointer is in bytes 40 to 47 and the length in bytes 48 to 55;
    // only the first eight are zeroed.
    for (size_t offset : self->text_offsets_) {
      const char* pointer = nullptr;
      size_t length = 0;
      std::memcpy(&pointer, bytes + offset, sizeof pointer);
      std::memcpy(&length, bytes + offset + sizeof pointer, sizeof length);
      seen.texts.push_back(pointer == nullptr ? std::string("<null>") : std::string(pointer, length));
      std::memset(bytes + offset, 0, sizeof pointer);
    }
    // Stored before the test's hook runs, so an event whose hook throws is still in `seen_`. The
    // hook gets the original event, with its pointers intact.
    self->seen_.push_back(seen);
    if (self->during_callback_) self->during_callback_(*event);
  }

  util::Instant at(uint64_t now_ms) const {
    return util::Instant::from_offset(kCreationOffset).saturating_add(util::Duration::from_millis(now_ms));
  }

  uint32_t poll(uint64_t now_ms, tavrin_poll_result_t* result = nullptr) {
    return tavrin_stack_poll(handle_, now_ms, result);
  }
  tavrin_poll_result_t poll_ok(uint64_t now_ms) {
    tavrin_poll_result_t result{};
    // The size has to be set before the call, as the poll refuses a record that claims fewer than
    // 48 bytes.
    result.size = sizeof result;
    // EXPECT and not ASSERT, because ASSERT can only be used in a function returning void. After a
    // failure the test goes on with whatever the record holds.
    EXPECT_EQ(poll(now_ms, &result), TAVRIN_STATUS_OK);
    return result;
  }
  // A record of `kind` about this stack as conversion starts it: everything
  // else zero.
  tavrin_event_t blank(uint32_t kind) const {
    tavrin_event_t record;
    // Clears the padding as well as the members, so a comparison byte by byte starts from known
    // contents.
    std::memset(&record, 0, sizeof record);
    record.size = sizeof record;
    record.stack = handle_;
    record.kind = kind;
    return record;
  }
  uint64_t call_handle(uint32_t id) { return *stack_->state().calls.find_or_mint(id); }
  // A media session the engine answers for `call`.
  std::shared_ptr<TestMediaSession> session_of(uint32_t call) {
    // The engine's map and the caller each own the session, so both must let go before a weak
    // pointer from media_weak() expires. A second call for the same id replaces the first session
    // in the map.
    auto session = std::make_shared<TestMediaSession>(call, std::make_shared<engine::MediaWakeList>());
    engine_->sessions[call] = session;
    return session;
  }
  std::vector<uint32_t> kinds() const {
    std::vector<uint32_t> out;
    for (const SeenEvent& seen : seen_) out.push_back(seen.record.kind);
    return out;
  }

  uint64_t handle_ = 0;
  std::shared_ptr<ffi::Stack> stack_;
  // Set before SetUp for a stack in device mode.
  std::shared_ptr<FakeAudioEngine> audio_;
  FakeAgent* agent_ = nullptr;
  ScriptedEngine* engine_ = nullptr;
  // Grows across polls; a test that wants one poll's events alone clears it first.
  std::vector<SeenEvent> seen_;
  std::function<void(const tavrin_event_t&)> during_callback_;
  // Filled in before the poll whose texts are wanted, since the callback reads it for each event
  // as it arrives.
  std::vector<size_t> text_offsets_;
};

// The offset of a payload member inside tavrin_event_t.
#define TAVRIN_PAYLOAD_OFFSET(arm_type, member) (offsetof(tavrin_event_t, payload) + offsetof(arm_type, member))

}  // namespace tavrin::test
