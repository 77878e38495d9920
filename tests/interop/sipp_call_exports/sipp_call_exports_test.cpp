// Calls through the C interface alone against sipp (Debian package
// sip-tester) on loopback: the test owns the UDP socket and the clock, as an
// application does, carries the stack's datagrams to and from sipp, drives
// tavrin_stack_poll and acts on the events it delivers. sipp plays the far
// end from a scenario that checks what it receives, as the callee of a call
// the stack places and as the caller of one it rings and answers; its exit
// status is the verdict.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/peer_programs.hpp"
#include "support/sipp_run.hpp"
#include "support/udp_socket.hpp"
#include "tavrin.h"

namespace tavrin::test {
namespace {

constexpr const char* kAnswer =
    "v=0\r\no=- 2 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 5000 RTP/AVP 0\r\n"
    "a=rtpmap:0 PCMU/8000\r\n";
constexpr const char* kOffer =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n"
    "a=rtpmap:0 PCMU/8000\r\n";

std::string last_error() {
  size_t needed = 0;
  tavrin_last_error_message(nullptr, 0, &needed);
  std::string text(needed, '\0');
  if (needed == 0 || tavrin_last_error_message(text.data(), text.size(), &needed) != TAVRIN_STATUS_OK) return {};
  text.resize(needed - 1);
  return text;
}

struct SeenEvent {
  uint32_t kind;
  tavrin_handle_t call;
  tavrin_handle_t account;
};

// One stack on one loopback socket, driven the way an application drives it.
class Application {
 public:
  Application() : socket_(*util::SocketAddress::parse("127.0.0.1:0")) {
    entropy_.fill(0x61);
    media_seed_.fill(0x62);
    local_ = socket_.local().to_string();
    tavrin_stack_config_t c{};
    c.size = sizeof c;
    c.event_callback = &Application::on_event;
    c.event_user_data = this;
    c.transport = TAVRIN_TRANSPORT_UDP;
    c.bind_address = local_.c_str();
    c.bind_address_len = local_.size();
    c.entropy = entropy_.data();
    c.entropy_len = entropy_.size();
    c.media_seed = media_seed_.data();
    c.media_seed_len = media_seed_.size();
    created_ = tavrin_stack_create(&c, &stack_);
  }
  ~Application() {
    if (stack_ != TAVRIN_HANDLE_NONE) tavrin_stack_destroy(stack_);
  }

  uint32_t created() const { return created_; }
  tavrin_handle_t stack() const { return stack_; }
  const std::string& local() const { return local_; }
  uint64_t now_ms() const {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count());
  }

  uint32_t add_account(tavrin_handle_t* out) {
    const std::string aor = "sip:alice@127.0.0.1";
    const std::string contact = "sip:alice@" + local_;
    tavrin_account_config_t c{};
    c.size = sizeof c;
    c.aor = aor.c_str();
    c.aor_len = aor.size();
    c.registrar = "sip:127.0.0.1";
    c.registrar_len = std::strlen(c.registrar);
    // The account never registers here; its calls name their destination.
    c.registrar_address = "127.0.0.1:9";
    c.registrar_address_len = std::strlen(c.registrar_address);
    c.contact = contact.c_str();
    c.contact_len = contact.size();
    return tavrin_account_add(stack_, &c, out);
  }

  // Sends what the stack queued, hands in what arrives within 20 ms, polls,
  // then lets `act` look at the events that poll delivered.
  void step(const std::function<void(const SeenEvent&)>& act) {
    for (;;) {
      std::array<uint8_t, 65536> data{};
      char destination[TAVRIN_ADDRESS_BYTES];
      tavrin_transmit_t t{};
      t.size = sizeof t;
      t.data = data.data();
      t.capacity = data.size();
      t.destination = destination;
      t.destination_capacity = sizeof destination;
      ASSERT_EQ(tavrin_stack_poll_transmit(stack_, &t), TAVRIN_STATUS_OK) << last_error();
      if (t.len == 0) break;
      auto to = util::SocketAddress::parse(std::string(destination, t.destination_len));
      ASSERT_TRUE(to.has_value());
      socket_.send_to(std::span<const uint8_t>(data.data(), t.len), *to);
    }
    if (auto received = socket_.receive(util::Duration::from_millis(20))) {
      std::string from = received->source.to_string();
      EXPECT_EQ(tavrin_stack_receive_datagram(stack_, TAVRIN_TRANSPORT_MAIN, received->bytes.data(),
                                              received->bytes.size(), from.c_str(), from.size(), nullptr, 0,
                                              now_ms()),
                TAVRIN_STATUS_OK)
          << last_error();
    }
    size_t first = events_.size();
    ASSERT_EQ(tavrin_stack_poll(stack_, now_ms(), nullptr), TAVRIN_STATUS_OK) << last_error();
    for (size_t i = first; i < events_.size(); ++i) act(events_[i]);
  }

  bool saw(uint32_t kind, tavrin_handle_t call) const {
    for (const SeenEvent& event : events_) {
      if (event.kind == kind && event.call == call) return true;
    }
    return false;
  }

 private:
  static void on_event(const tavrin_event_t* event, void* user_data) {
    static_cast<Application*>(user_data)->events_.push_back({event->kind, event->call, event->account});
  }

  UdpSocket socket_;
  std::string local_;
  std::array<uint8_t, 32> entropy_{};
  std::array<uint8_t, 32> media_seed_{};
  tavrin_handle_t stack_ = TAVRIN_HANDLE_NONE;
  uint32_t created_ = 0;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::vector<SeenEvent> events_;
};

TEST(SippCallExports, PlacedCallIsAnsweredBySippAndHungUpWithReasons) {
  TAVRIN_REQUIRE_PROGRAM("sipp", "sip-tester");
  Application app;
  ASSERT_EQ(app.created(), TAVRIN_STATUS_OK) << last_error();
  tavrin_handle_t account = TAVRIN_HANDLE_NONE;
  ASSERT_EQ(app.add_account(&account), TAVRIN_STATUS_OK) << last_error();

  SippRun sipp(std::filesystem::path(TAVRIN_TEST_DATA_DIR) / "uas_answer.xml", {});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // sipp binds its port
  const std::string far = sipp.address().to_string();
  const std::string target = "sip:bob@" + far;
  const tavrin_header_t trace{"X-Trace", 7, "7", 1};
  tavrin_call_config_t c{};
  c.size = sizeof c;
  c.target = target.c_str();
  c.target_len = target.size();
  c.sdp = reinterpret_cast<const uint8_t*>(kOffer);
  c.sdp_len = std::strlen(kOffer);
  c.destination = far.c_str();
  c.destination_len = far.size();
  c.headers = &trace;
  c.headers_len = 1;
  tavrin_handle_t call = TAVRIN_HANDLE_NONE;
  ASSERT_EQ(tavrin_call_place(app.stack(), account, &c, &call, app.now_ms()), TAVRIN_STATUS_OK) << last_error();

  bool hung_up = false;
  const uint64_t give_up = app.now_ms() + 25'000;
  while (!sipp.finished() && app.now_ms() < give_up) {
    app.step([&](const SeenEvent& event) {
      if (event.kind != TAVRIN_EVENT_KIND_CALL_CONFIRMED || event.call != call || hung_up) return;
      uint32_t state = 0;
      EXPECT_EQ(tavrin_call_state(app.stack(), call, &state), TAVRIN_STATUS_OK) << last_error();
      EXPECT_EQ(state, TAVRIN_CALL_STATE_CONFIRMED);
      EXPECT_EQ(tavrin_call_hangup_for(app.stack(), call, 200, 16, "done", 4, app.now_ms()), TAVRIN_STATUS_OK)
          << last_error();
      hung_up = true;
    });
    if (HasFatalFailure()) return;
  }
  // The 200 to the BYE may come in after sipp's exit.
  for (int i = 0; i < 10 && !app.saw(TAVRIN_EVENT_KIND_CALL_ENDED, call); ++i) app.step([](const SeenEvent&) {});
  ASSERT_TRUE(sipp.finished().has_value()) << sipp.transcript();
  EXPECT_EQ(*sipp.finished(), 0) << sipp.transcript();
  EXPECT_TRUE(app.saw(TAVRIN_EVENT_KIND_CALL_PROGRESS, call));
  EXPECT_TRUE(hung_up);
  EXPECT_TRUE(app.saw(TAVRIN_EVENT_KIND_CALL_ENDED, call));
}

TEST(SippCallExports, SippsCallIsRungAndAnswered) {
  TAVRIN_REQUIRE_PROGRAM("sipp", "sip-tester");
  Application app;
  ASSERT_EQ(app.created(), TAVRIN_STATUS_OK) << last_error();
  tavrin_handle_t account = TAVRIN_HANDLE_NONE;
  ASSERT_EQ(app.add_account(&account), TAVRIN_STATUS_OK) << last_error();

  SippRun sipp(std::filesystem::path(TAVRIN_TEST_DATA_DIR) / "uac_call.xml", {app.local(), "-s", "alice"});
  tavrin_handle_t call = TAVRIN_HANDLE_NONE;
  const uint64_t give_up = app.now_ms() + 25'000;
  while (!sipp.finished() && app.now_ms() < give_up) {
    app.step([&](const SeenEvent& event) {
      if (event.kind != TAVRIN_EVENT_KIND_INCOMING_CALL) return;
      EXPECT_EQ(call, TAVRIN_HANDLE_NONE);
      EXPECT_EQ(event.account, account);
      call = event.call;
      uint32_t state = 0;
      EXPECT_EQ(tavrin_call_state(app.stack(), call, &state), TAVRIN_STATUS_OK) << last_error();
      EXPECT_EQ(state, TAVRIN_CALL_STATE_INCOMING);
      EXPECT_EQ(tavrin_call_ring(app.stack(), call, nullptr, 0, app.now_ms()), TAVRIN_STATUS_OK) << last_error();
      EXPECT_EQ(tavrin_call_answer(app.stack(), call, reinterpret_cast<const uint8_t*>(kAnswer),
                                   std::strlen(kAnswer), app.now_ms()),
                TAVRIN_STATUS_OK)
          << last_error();
    });
    if (HasFatalFailure()) return;
  }
  for (int i = 0; i < 10 && !app.saw(TAVRIN_EVENT_KIND_CALL_ENDED, call); ++i) app.step([](const SeenEvent&) {});
  ASSERT_TRUE(sipp.finished().has_value()) << sipp.transcript();
  EXPECT_EQ(*sipp.finished(), 0) << sipp.transcript();
  EXPECT_TRUE(app.saw(TAVRIN_EVENT_KIND_CALL_CONFIRMED, call));
  EXPECT_TRUE(app.saw(TAVRIN_EVENT_KIND_CALL_ENDED, call));
}

}  // namespace
}  // namespace tavrin::test
