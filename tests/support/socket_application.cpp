// Driving one stack on one loopback UDP socket through the C interface.
#include "support/socket_application.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <span>

#include "../ffi/records/support_last_error.hpp"

namespace tavrin::test {

std::string last_error() { return last_error_text(); }

SocketApplication::SocketApplication(bool referrals) : socket_(*util::SocketAddress::parse("127.0.0.1:0")) {
  entropy_.fill(0x61);
  media_seed_.fill(0x62);
  local_ = socket_.local().to_string();
  tavrin_stack_config_t c{};
  c.size = sizeof c;
  c.event_callback = &SocketApplication::on_event;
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

SocketApplication::~SocketApplication() {
  if (stack_ != TAVRIN_HANDLE_NONE) tavrin_stack_destroy(stack_);
}

uint64_t SocketApplication::now_ms() const {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count());
}

uint32_t SocketApplication::add_account(tavrin_handle_t* out, std::string_view trusted_peers) {
  const std::string aor = "sip:alice@127.0.0.1";
  const std::string contact = "sip:alice@" + local_;
  tavrin_account_config_t c{};
  c.size = sizeof c;
  c.aor = aor.c_str();
  c.aor_len = aor.size();
  c.registrar = "sip:127.0.0.1";
  c.registrar_len = std::strlen(c.registrar);
  c.registrar_address = "127.0.0.1:9";
  c.registrar_address_len = std::strlen(c.registrar_address);
  c.contact = contact.c_str();
  c.contact_len = contact.size();
  c.trusted_peers = trusted_peers.data();
  c.trusted_peers_len = trusted_peers.size();
  return tavrin_account_add(stack_, &c, out);
}

void SocketApplication::step(const std::function<void(const SeenEvent&)>& act) {
  for (;;) {
    char destination[TAVRIN_ADDRESS_BYTES];
    tavrin_transmit_t t{};
    t.size = sizeof t;
    t.data = outgoing_.data();
    t.capacity = outgoing_.size();
    t.destination = destination;
    t.destination_capacity = sizeof destination;
    ASSERT_EQ(tavrin_stack_poll_transmit(stack_, &t), TAVRIN_STATUS_OK) << last_error();
    if (t.len == 0) break;
    auto to = util::SocketAddress::parse(std::string(destination, t.destination_len));
    ASSERT_TRUE(to.has_value());
    socket_.send_to(std::span<const uint8_t>(outgoing_.data(), t.len), *to);
  }
  if (auto received = socket_.receive(util::Duration::from_millis(20))) {
    std::string from = received->source.to_string();
    EXPECT_EQ(tavrin_stack_receive_datagram(stack_, TAVRIN_TRANSPORT_MAIN, received->bytes.data(),
                                            received->bytes.size(), from.c_str(), from.size(), nullptr, 0, now_ms()),
              TAVRIN_STATUS_OK)
        << last_error();
  }
  size_t first = events_.size();
  ASSERT_EQ(tavrin_stack_poll(stack_, now_ms(), nullptr), TAVRIN_STATUS_OK) << last_error();
  for (size_t i = first; i < events_.size(); ++i) act(events_[i]);
}

bool SocketApplication::step_until(const std::function<bool()>& done, uint64_t ms,
                                   const std::function<void(const SeenEvent&)>& act) {
  const std::function<void(const SeenEvent&)> each = act ? act : [](const SeenEvent&) {};
  const uint64_t give_up = now_ms() + ms;
  while (!done() && now_ms() < give_up && !::testing::Test::HasFatalFailure()) step(each);
  return done();
}

bool SocketApplication::saw(uint32_t kind, tavrin_handle_t call) const {
  for (const SeenEvent& event : events_) {
    if (event.kind == kind && event.call == call) return true;
  }
  return false;
}

void SocketApplication::on_event(const tavrin_event_t* event, void* user_data) {
  std::string message;
  if (event->message != nullptr) message.assign(reinterpret_cast<const char*>(event->message), event->message_len);
  static_cast<SocketApplication*>(user_data)->events_.push_back(
      {event->kind, event->call, event->account, std::move(message)});
}

}  // namespace tavrin::test
