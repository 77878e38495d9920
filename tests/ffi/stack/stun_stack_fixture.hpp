// A stack made through tavrin_stack_create with STUN (192.0.2.1:3478, and
// fallbacks), a TURN server or neither, with readers of its prober's server
// list, the Binding requests it queued and its unanswered-mapping events.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ffi/stack_nat_access.hpp"
#include "nat/stun_message.hpp"
#include "stack_fixture.hpp"

namespace tavrin::test {

// Gives each test a stack whose NAT settings it picks itself. SetUp makes no stack, so create has
// to run before any reader; it can run again in one test, which replaces the stack and drops the
// events of the old one. The readers then look at that one stack from three sides: the prober's
// state under the lock, the packets waiting to go out, and the events delivered so far.
inline constexpr const char* kStun = "192.0.2.1:3478";

class StunStack : public StackFixture {
 protected:
  // Does not call StackFixture::SetUp, so stack_ names nothing until create runs.
  void SetUp() override {
    entropy_.fill(0x11);
    media_seed_.fill(0x22);
  }

  struct Options {
    uint32_t nat = TAVRIN_NAT_STUN;
    const char* fallbacks = nullptr;
    bool turn = false;
  };
  void create(const Options& options) {
    if (stack_ != TAVRIN_HANDLE_NONE) tavrin_stack_destroy(stack_);
    // Cleared first, so that a creation that fails below does not leave a destroyed handle in
    // stack_.
    stack_ = TAVRIN_HANDLE_NONE;
    events.clear();
    tavrin_stack_config_t c = config();
    c.nat = options.nat;
    if (options.nat == TAVRIN_NAT_STUN) {
      c.stun_server = kStun;
      c.stun_server_len = std::strlen(kStun);
    }
    if (options.fallbacks != nullptr) {
      c.stun_fallbacks = options.fallbacks;
      c.stun_fallbacks_len = std::strlen(options.fallbacks);
    }
    if (options.turn) {
      c.turn_server = "192.0.2.50:3478";
      c.turn_server_len = std::strlen(c.turn_server);
      c.turn_username = "alice";
      c.turn_username_len = 5;
      c.turn_password = "wonderland";
      c.turn_password_len = 10;
    }
    ASSERT_EQ(tavrin_stack_create(&c, &stack_), TAVRIN_STATUS_OK) << last_error();
  }

  uint32_t set_servers(const char* text, uint64_t now_ms = 0) {
    // Null text goes with length 0, because strlen may not be given a null pointer.
    return tavrin_stack_stun_servers(stack_, text, text == nullptr ? 0 : std::strlen(text), now_ms);
  }

  // The prober's server list; none on a stack without a prober.
  std::optional<std::vector<std::string>> servers() {
    std::optional<std::vector<std::string>> list;
    with_stack_state([&](ffi::StackState& state) {
      const nat::StackNatBlock* block = ffi::nat_block(state);
      // Returning before emplace keeps "no prober" (nullopt) apart from a prober whose list is
      // empty.
      if (block == nullptr || block->prober() == nullptr) return;
      list.emplace();
      for (const auto& server : block->prober()->servers()) list->push_back(server.address.to_string());
    });
    return list;
  }

  // Where the queued Binding requests of the signalling sockets go.
  std::vector<std::string> binding_destinations() {
    std::vector<std::string> out;
    // Draining takes the messages off the queue, so a second call reports only what was queued
    // since.
    for (const OutgoingMessage& sent : drain_transmits()) {
      const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(sent.bytes.data()), sent.bytes.size());
      EXPECT_TRUE(nat::StunMessage::parse_exact(bytes).has_value()) << sent.bytes;
      out.push_back(sent.destination);
    }
    return out;
  }

  size_t unanswered_events() const {
    size_t count = 0;
    for (const DeliveredEvent* event : events_of(TAVRIN_EVENT_KIND_NAT_MAPPING)) {
      if (event->payload.nat.mapping == TAVRIN_NAT_MAPPING_UNANSWERED) ++count;
    }
    return count;
  }
};

}  // namespace tavrin::test
