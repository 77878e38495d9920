// The C interface against kamailio as a digest-challenging registrar over
// real loopback UDP, driven as an application drives it (poll, send what
// tavrin_stack_poll_transmit hands out, feed what arrives): an account
// registers, a suspend marks the binding unverified and sends nothing, the
// resume registers it again and the ladder ends in the event "recovery". The
// whole run is recorded through tavrin_stack_recording_start and _stop, and
// the recording replays into a fresh stack made from the same entropy, with
// the same operations at the same points, to byte-identical transmits and
// the same events.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "diag/stack_recording.hpp"
#include "kamailio_peer.hpp"
#include "support/peer_programs.hpp"
#include "tavrin.h"
#include "support/c_stack_setup.hpp"

namespace tavrin::test {
namespace {

// A message that does not fit the 1024 bytes makes the call return something other than OK, and
// the fixed text stands in for it.
std::string last_error() {
  char text[1024];
  size_t needed = 0;
  if (tavrin_last_error_message(text, sizeof text, &needed) != TAVRIN_STATUS_OK) return "(long text)";
  return text;
}

// What the application saw of one run: every datagram handed out, every
// event kind delivered, and the operations it made with the number of
// inputs (polls and datagrams) fed before each, so that a replay can put
// them back in place.
struct Seen {
  // Order matters in both lists: the replay is compared with them element by element, so an extra,
  // missing or swapped entry fails the test.
  std::vector<std::string> transmits;
  std::vector<uint32_t> events;
};

enum class Operation { Register, Suspend, Resume };
// An operation is not an entry of the recording, so it is kept here with its clock reading and its
// place among the inputs. Register is made before the first poll and so has inputs_before 0.
struct Step {
  Operation operation;
  uint64_t now_ms;
  size_t inputs_before;
};

// user_data is the Seen given as event_user_data in the stack's configuration. Just the kind is
// kept, as the event pointer is not held beyond the callback.
void on_event(const tavrin_event_t* event, void* user_data) { static_cast<Seen*>(user_data)->events.push_back(event->kind); }

// One stack with one account, used for both the live run and the replay. It opens no socket
// itself: drain hands the datagrams out and the caller feeds the answers in. The Seen passed in
// must outlive it, since the stack holds its address for the callback.
class Application {
 public:
  Application(const std::string& bind, Seen& seen) : seen_(seen) {
    // Both instances get these same fixed bytes. With differing entropy the replay could not be
    // expected to give byte-identical datagrams.
    entropy_.fill(0x41);
    media_seed_.fill(0x42);
    tavrin_stack_config_t c{};
    c.size = sizeof c;
    c.event_callback = &on_event;
    c.event_user_data = &seen_;
    c.transport = TAVRIN_TRANSPORT_UDP;
    c.bind_address = bind.c_str();
    c.bind_address_len = bind.size();
    c.entropy = entropy_.data();
    c.entropy_len = entropy_.size();
    c.media_seed = media_seed_.data();
    c.media_seed_len = media_seed_.size();
    // EXPECT and not ASSERT, because gtest's fatal assertions return from the function and cannot
    // be used in a constructor.
    EXPECT_EQ(tavrin_stack_create(&c, &stack), TAVRIN_STATUS_OK) << last_error();
  }
  ~Application() { tavrin_stack_destroy(stack); }

  void add_account(const std::string& contact, const std::string& registrar_address) {
    tavrin_account_config_t c{};
    c.size = sizeof c;
    // Stores a pointer to the string's own bytes and its length, so each string has to stay alive
    // until tavrin_account_add returns.
    auto text = [](const std::string& s, const char** p, size_t* n) {
      *p = s.c_str();
      *n = s.size();
    };
    static const std::string aor = "sip:alice@sip.test", registrar = "sip:sip.test", user = "alice", pw = "alicepw";
    text(aor, &c.aor, &c.aor_len);
    text(registrar, &c.registrar, &c.registrar_len);
    text(contact, &c.contact, &c.contact_len);
    text(registrar_address, &c.registrar_address, &c.registrar_address_len);
    text(user, &c.auth_user, &c.auth_user_len);
    text(pw, &c.auth_password, &c.auth_password_len);
    ASSERT_EQ(tavrin_account_add(stack, &c, &account), TAVRIN_STATUS_OK) << last_error();
  }

  // Takes the time from the step and reads no clock, which lets the replay repeat an operation at
  // the very reading of the first run.
  void operate(const Step& step) {
    if (step.operation == Operation::Register) {
      ASSERT_EQ(tavrin_account_register(stack, account, step.now_ms), TAVRIN_STATUS_OK) << last_error();
    } else if (step.operation == Operation::Suspend) {
      tavrin_suspending_t out{};
      out.size = sizeof out;
      ASSERT_EQ(tavrin_stack_suspending(stack, step.now_ms, &out), TAVRIN_STATUS_OK) << last_error();
      suspended = out;
    } else {
      ASSERT_EQ(tavrin_stack_resumed(stack, step.now_ms), TAVRIN_STATUS_OK) << last_error();
    }
  }

  // Everything the stack wants sent, handed to `send` in order and kept.
  void drain(const std::function<void(const std::string&, const std::string&)>& send) {
    // One datagram is taken per turn until a length of 0 says that nothing is left. The 65536
    // bytes are more than a UDP datagram can carry.
    for (;;) {
      std::vector<uint8_t> buffer(65536);
      char destination[TAVRIN_ADDRESS_BYTES];
      tavrin_transmit_t t = test::transmit_into(buffer.data(), buffer.size(), destination, sizeof destination);
      ASSERT_EQ(tavrin_stack_poll_transmit(stack, &t), TAVRIN_STATUS_OK) << last_error();
      if (t.len == 0) return;
      std::string bytes(reinterpret_cast<const char*>(buffer.data()), t.len);
      // Kept before it is sent and whether or not there is a sender, so the replay, which passes
      // nullptr, still fills its list.
      seen_.transmits.push_back(bytes);
      if (send) send(bytes, std::string(destination, t.destination_len));
    }
  }

  uint32_t state() const {
    uint32_t out = 0;
    tavrin_account_registration_state(stack, account, &out);
    return out;
  }

  tavrin_handle_t stack = TAVRIN_HANDLE_NONE;
  tavrin_handle_t account = TAVRIN_HANDLE_NONE;
  tavrin_suspending_t suspended{};

 private:
  Seen& seen_;
  std::array<uint8_t, 32> entropy_{};
  std::array<uint8_t, 32> media_seed_{};
};

// A UDP socket on loopback that carries the stack's signalling.
class UdpSocket {
 public:
  UdpSocket() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The bind above asked for port 0, so the port the system chose is read back here. It is
    // needed before the stack is made, as both the bind address and the contact name it.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~UdpSocket() { ::close(fd_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Just the port of `to` is used; the datagram goes to loopback whatever address it holds.
  void send(const std::string& bytes, const util::SocketAddress& to) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(to.port);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // One datagram within `wait_ms`, with its sender.
  bool receive(int wait_ms, std::string& bytes, std::string& from) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout gives 0 and an error a negative value, and both count as nothing received.
    if (::poll(&p, 1, wait_ms) <= 0) return false;
    char buffer[65536];
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&a), &len);
    if (n <= 0) return false;
    bytes.assign(buffer, static_cast<size_t>(n));
    from = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    return true;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(KamailioInterface, RegistersSuspendsResumesAndReplaysFromItsRecording) {
  TAVRIN_REQUIRE_PROGRAM("kamailio", "kamailio");
  TAVRIN_REQUIRE_PROGRAM("kamcmd", "kamailio");
  KamailioPeer kamailio({});
  ASSERT_TRUE(kamailio.running() && kamailio.error().empty()) << kamailio.error();
  UdpSocket socket;
  const std::string contact = "sip:alice@" + socket.address();

  Seen original;
  Application app(socket.address(), original);
  // Started before the account is added and before the first poll, so that no input is left out.
  // The replay keeps the same order.
  ASSERT_EQ(tavrin_stack_recording_start(app.stack, "kamailio", 8), TAVRIN_STATUS_OK) << last_error();
  app.add_account(contact, kamailio.address().to_string());

  const auto start = std::chrono::steady_clock::now();
  uint64_t skew_ms = 0;  // the suspended hours, added to the clock after the resume
  auto now_ms = [&] {
    return skew_ms + static_cast<uint64_t>(
                         std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                             .count());
  };
  std::vector<Step> steps;
  // Counts each poll and each datagram fed to the stack, one for one with the entries of the
  // recording. Feeding an input without adding to it would shift the operations in the replay.
  size_t inputs = 0;
  uint64_t first_input_ms = 0;  // the reading of the first recorded input
  auto send = [&](const std::string& bytes, const std::string&) { socket.send(bytes, kamailio.address()); };
  // Polls and feeds until `done` or 5 s.
  auto run_until = [&](const std::function<bool()>& done) {
    // Measured on the skewed clock. The skew changes just between calls of run_until, so the limit
    // stays 5 s of real time.
    const uint64_t deadline = now_ms() + 5000;
    while (!done() && now_ms() < deadline) {
      tavrin_poll_result_t result{};
      result.size = sizeof result;
      const uint64_t polled_at = now_ms();
      if (inputs == 0) first_input_ms = polled_at;
      ASSERT_EQ(tavrin_stack_poll(app.stack, polled_at, &result), TAVRIN_STATUS_OK) << last_error();
      ++inputs;
      app.drain(send);
      // Sleeps until the stack's next deadline but at most 50 ms, so that done() and the time
      // limit are looked at regularly: a deadline in 20 ms waits 20, one in 500 ms waits 50, and
      // none waits 50.
      int wait = result.has_deadline ? static_cast<int>(std::min<uint64_t>(result.next_poll_in_ms, 50)) : 50;
      std::string bytes, from;
      if (socket.receive(wait, bytes, from)) {
        // The clock is read again, since the wait took time. What the stack sends in answer is not
        // drained here but after the next poll, and the replay drains at the same points.
        ASSERT_EQ(tavrin_stack_receive_datagram(app.stack, TAVRIN_TRANSPORT_MAIN,
                                                reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                                from.data(), from.size(), nullptr, 0, now_ms()),
                  TAVRIN_STATUS_OK)
            << last_error();
        ++inputs;
      }
    }
  };
  auto operate = [&](Operation operation) {
    // The step is stored first, with the count of inputs fed so far, and then carried out from the
    // stored copy, so both runs work from the same values.
    steps.push_back({operation, now_ms(), inputs});
    app.operate(steps.back());
    app.drain(send);
  };

  operate(Operation::Register);
  run_until([&] { return app.state() == TAVRIN_REGISTRATION_STATE_REGISTERED; });
  ASSERT_EQ(app.state(), TAVRIN_REGISTRATION_STATE_REGISTERED) << kamailio.log_tail();
  EXPECT_NE(kamailio.rpc("ul.dump").find(contact), std::string::npos);

  const size_t sent_before = original.transmits.size();
  operate(Operation::Suspend);
  EXPECT_EQ(app.suspended.unverified, 1u);
  EXPECT_EQ(original.transmits.size(), sent_before) << "a suspend sends nothing";
  EXPECT_EQ(app.state(), TAVRIN_REGISTRATION_STATE_UNVERIFIED);

  // The clock jumps 7,200,000 ms between suspend and resume with no poll in between, so the resume
  // is the first call to see the new time.
  skew_ms = 2 * 3600 * 1000;
  operate(Operation::Resume);
  auto recovered = [&] {
    for (uint32_t kind : original.events) {
      if (kind == TAVRIN_EVENT_KIND_RECOVERY) return true;
    }
    return false;
  };
  // Waits for both, as the state alone does not show that the recovery event has been delivered.
  run_until([&] { return app.state() == TAVRIN_REGISTRATION_STATE_REGISTERED && recovered(); });
  ASSERT_EQ(app.state(), TAVRIN_REGISTRATION_STATE_REGISTERED) << kamailio.log_tail();
  EXPECT_TRUE(recovered());
  EXPECT_GT(original.transmits.size(), sent_before) << "the resume registered again";
  EXPECT_NE(kamailio.rpc("ul.dump").find(contact), std::string::npos);

  size_t needed = 0;
  // A first call without a buffer is refused but reports the size needed, and the recording stays
  // available for the second call.
  ASSERT_EQ(tavrin_stack_recording_stop(app.stack, nullptr, 0, &needed), TAVRIN_STATUS_BUFFER_TOO_SMALL);
  std::string recorded(needed, '\0');
  ASSERT_EQ(tavrin_stack_recording_stop(app.stack, recorded.data(), needed, nullptr), TAVRIN_STATUS_OK);
  // The size counts one byte more than the text, which is dropped before parsing and comparing:
  // 1001 needed leaves 1000.
  recorded.resize(needed - 1);
  auto read = diag::read_recording(recorded);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  ASSERT_EQ(read->entries.size(), inputs) << "one entry for every poll and datagram";

  // The replay: no socket and no kamailio, the recorded inputs at their
  // offsets from the first, the operations between the same inputs.
  Seen replayed;
  // The address is only text here and must equal the first run's, as a different one would change
  // the configuration the datagrams are built from.
  Application again(socket.address(), replayed);
  ASSERT_EQ(tavrin_stack_recording_start(again.stack, "kamailio", 8), TAVRIN_STATUS_OK);
  again.add_account(contact, kamailio.address().to_string());
  size_t next_step = 0;
  // Runs one past the last entry so that an operation made after the final input would still be
  // carried out before the break below.
  for (size_t i = 0; i <= read->entries.size(); ++i) {
    // A loop and not a single test, because several operations can share a place. If registering
    // took 6 inputs, the steps stand at 0, 6 and 6: suspend and resume both come before entry 6.
    while (next_step < steps.size() && steps[next_step].inputs_before == i) {
      again.operate(steps[next_step++]);
      again.drain(nullptr);
    }
    if (i == read->entries.size()) break;
    const diag::RecordingEntry& entry = read->entries[i];
    // Entries hold offsets, so the first reading is added back to put them on the same clock as
    // the steps. With a first poll at 3 ms, an entry at offset 40 is fed at 43.
    const uint64_t at = first_input_ms + entry.offset.as_millis();
    if (entry.kind == diag::RecordingEntry::Kind::Wake) {
      // A wake entry stands for one poll. It is followed by a drain as in run_until, while a
      // datagram entry is not.
      ASSERT_EQ(tavrin_stack_poll(again.stack, at, nullptr), TAVRIN_STATUS_OK) << last_error();
      again.drain(nullptr);
      continue;
    }
    ASSERT_EQ(entry.kind, diag::RecordingEntry::Kind::Datagram);
    std::string_view data = read->data_of(entry);
    const std::string from = entry.from.to_string();
    ASSERT_EQ(tavrin_stack_receive_datagram(again.stack, entry.transport, reinterpret_cast<const uint8_t*>(data.data()),
                                            data.size(), from.data(), from.size(), nullptr, 0, at),
              TAVRIN_STATUS_OK)
        << last_error();
  }
  ASSERT_EQ(tavrin_stack_recording_stop(again.stack, nullptr, 0, &needed), TAVRIN_STATUS_BUFFER_TOO_SMALL);
  std::string rerecorded(needed, '\0');
  ASSERT_EQ(tavrin_stack_recording_stop(again.stack, rerecorded.data(), needed, nullptr), TAVRIN_STATUS_OK);
  rerecorded.resize(needed - 1);
  // Three separate checks: the recordings show that the inputs were the same, the transmits that
  // the stack answered them with the same bytes, and the events that the application was told the
  // same things in the same order.
  EXPECT_EQ(rerecorded, recorded) << "the same seed and the same inputs at the same offsets";
  EXPECT_EQ(replayed.transmits, original.transmits);
  EXPECT_EQ(replayed.events, original.events);
  EXPECT_EQ(again.state(), TAVRIN_REGISTRATION_STATE_REGISTERED);
}

}  // namespace
}  // namespace tavrin::test
