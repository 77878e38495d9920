// Application: one stack on one loopback UDP socket, driven the way an
// application drives it through tavrin.h alone: the test owns the socket and
// the clock, carries the stack's datagrams to and from its peer (sipp),
// drives tavrin_stack_poll and acts on the events it delivers.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "support/udp_socket.hpp"
#include "tavrin.h"

namespace tavrin::test {

struct SeenEvent {
  uint32_t kind;
  tavrin_handle_t call;
  tavrin_handle_t account;
  // The status of the call, transfer and referral kinds (0 for the others),
  // and the target text of the transfer and referral kinds.
  uint32_t status = 0;
  std::string target;
};

// One stack on one loopback socket, driven the way an application drives it.
class Application {
 public:
  // The thread's last-error text.
  static std::string error_text() {
    size_t needed = 0;
    tavrin_last_error_message(nullptr, 0, &needed);
    std::string text(needed, '\0');
    if (needed == 0 || tavrin_last_error_message(text.data(), text.size(), &needed) != TAVRIN_STATUS_OK) return {};
    text.resize(needed - 1);
    return text;
  }

  // With `referrals` the stack lets REFERs outside any dialog through.
  explicit Application(bool referrals = false) : socket_(*util::SocketAddress::parse("127.0.0.1:0")) {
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
    c.referrals = referrals ? TAVRIN_TOGGLE_ON : TAVRIN_TOGGLE_DEFAULT;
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
      ASSERT_EQ(tavrin_stack_poll_transmit(stack_, &t), TAVRIN_STATUS_OK) << error_text();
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
          << error_text();
    }
    size_t first = events_.size();
    ASSERT_EQ(tavrin_stack_poll(stack_, now_ms(), nullptr), TAVRIN_STATUS_OK) << error_text();
    for (size_t i = first; i < events_.size(); ++i) act(events_[i]);
  }

  const std::vector<SeenEvent>& events() const { return events_; }

  bool saw(uint32_t kind, tavrin_handle_t call) const {
    for (const SeenEvent& event : events_) {
      if (event.kind == kind && event.call == call) return true;
    }
    return false;
  }

 private:
  static void on_event(const tavrin_event_t* event, void* user_data) {
    SeenEvent seen{event->kind, event->call, event->account, 0, std::string()};
    const tavrin_event_payload_t& p = event->payload;
    if (event->kind == TAVRIN_EVENT_KIND_REFERRAL) {
      seen.status = p.referral.status_code;
      if (p.referral.target != nullptr) seen.target.assign(p.referral.target, p.referral.target_len);
    } else if (event->kind == TAVRIN_EVENT_KIND_TRANSFER_REQUESTED || event->kind == TAVRIN_EVENT_KIND_TRANSFER_PROGRESS ||
               event->kind == TAVRIN_EVENT_KIND_TRANSFER_DONE) {
      seen.status = p.transfer.status_code;
      if (p.transfer.target != nullptr) seen.target.assign(p.transfer.target, p.transfer.target_len);
    } else if (event->kind == TAVRIN_EVENT_KIND_CALL_PROGRESS || event->kind == TAVRIN_EVENT_KIND_CALL_ENDED) {
      seen.status = p.call.status_code;
    }
    static_cast<Application*>(user_data)->events_.push_back(std::move(seen));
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

}  // namespace tavrin::test
