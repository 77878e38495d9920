// What the subscription tests share: a stack with an account, subscribe
// configurations, the notifier's side of the exchange (the 200 to a
// SUBSCRIBE and NOTIFYs carrying a document in the SUBSCRIBE's dialog), and
// a full handle table.
#pragma once

#include <string>
#include <string_view>

#include "../stack/stack_fixture.hpp"
#include "ffi/handles.hpp"
#include "ffi/stack.hpp"
#include "ua/user_agent.hpp"

namespace tavrin::test {

// A field's value in a message, "<none>" when it has none.
inline std::string field_of(const std::string& message, std::string_view name) {
  size_t at = message.find("\r\n" + std::string(name) + ": ");
  if (at == std::string::npos) return "<none>";
  size_t start = at + 4 + name.size();
  return message.substr(start, message.find("\r\n", start) - start);
}

inline tavrin_subscribe_config_t subscribe_config(std::string_view target, std::string_view package) {
  tavrin_subscribe_config_t c{};
  c.size = sizeof c;
  c.target = target.data();
  c.target_len = target.size();
  c.package = package.data();
  c.package_len = package.size();
  return c;
}

class SubscriptionFixture : public StackFixture {
 protected:
  void SetUp() override {
    StackFixture::SetUp();
    tavrin_account_config_t c = account_config();
    ASSERT_EQ(tavrin_account_add(stack_, &c, &account_), TAVRIN_STATUS_OK) << last_error();
  }

  // Subscribes and hands back the SUBSCRIBE that went out.
  tavrin_handle_t subscribe(std::string_view target, std::string_view package, std::string* request,
                            uint64_t now_ms = 0) {
    tavrin_subscribe_config_t c = subscribe_config(target, package);
    tavrin_handle_t out = TAVRIN_HANDLE_NONE;
    EXPECT_EQ(tavrin_account_subscribe(stack_, account_, &c, &out, now_ms), TAVRIN_STATUS_OK) << last_error();
    auto sent = drain_transmits();
    EXPECT_EQ(sent.size(), 1u);
    if (!sent.empty() && request != nullptr) *request = sent.back().bytes;
    return out;
  }

  // The notifier's 200 to a SUBSCRIBE, with its To tag.
  static std::string accept_subscribe(const std::string& subscribe) {
    return "SIP/2.0 200 OK\r\nVia: " + field_of(subscribe, "Via") + "\r\nFrom: " + field_of(subscribe, "From") +
           "\r\nTo: " + field_of(subscribe, "To") + ";tag=nt1\r\nCall-ID: " + field_of(subscribe, "Call-ID") +
           "\r\nCSeq: " + field_of(subscribe, "CSeq") +
           "\r\nContact: <sip:notifier@127.0.0.1:5080>\r\nExpires: 3600\r\nContent-Length: 0\r\n\r\n";
  }

  // A NOTIFY in the SUBSCRIBE's dialog carrying `body`.
  static std::string notify(const std::string& subscribe, uint32_t cseq, std::string_view type,
                            std::string_view body, std::string_view state = "active;expires=3600") {
    std::string contact = field_of(subscribe, "Contact");
    size_t open = contact.find('<');
    std::string uri = contact.substr(open + 1, contact.find('>') - open - 1);
    // A branch of its own for every NOTIFY: the same one would be a retransmission.
    static uint32_t sent = 0;
    return "NOTIFY " + uri + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5080;branch=z9hG4bKnotify" +
           std::to_string(cseq) + "x" + std::to_string(++sent) + "\r\nMax-Forwards: 70\r\nFrom: " + field_of(subscribe, "To") +
           ";tag=nt1\r\nTo: " + field_of(subscribe, "From") + "\r\nCall-ID: " + field_of(subscribe, "Call-ID") +
           "\r\nCSeq: " + std::to_string(cseq) + " NOTIFY\r\nContact: <sip:notifier@127.0.0.1:5080>\r\nEvent: " +
           field_of(subscribe, "Event") + "\r\nSubscription-State: " + std::string(state) +
           "\r\nContent-Type: " + std::string(type) + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + std::string(body);
  }

  // Subscribes, answers 200 and delivers one NOTIFY with the document; the
  // subscription's handle.
  tavrin_handle_t notified(std::string_view package, std::string_view type, std::string_view body,
                           uint64_t now_ms = 0) {
    std::string request;
    tavrin_handle_t subscription = subscribe("sip:bob@sip.test", package, &request, now_ms);
    EXPECT_EQ(receive(accept_subscribe(request), now_ms), TAVRIN_STATUS_OK) << last_error();
    EXPECT_EQ(receive(notify(request, 1, type, body), now_ms), TAVRIN_STATUS_OK) << last_error();
    EXPECT_EQ(poll(now_ms), TAVRIN_STATUS_OK) << last_error();
    drain_transmits();
    return subscription;
  }

  // Runs `look` on the stack's state under its lock.
  template <class F>
  void with_state(F&& look) {
    auto held = ffi::stack_registry().resolve(stack_);
    ASSERT_TRUE(held.has_value());
    ASSERT_TRUE((*held)->try_lock());
    look((*held)->state());
    (*held)->unlock(false);
  }

  // The table's next mint fails: a freed entry whose generations ran out.
  static void exhaust(ffi::HandleTable& table) {
    auto minted = table.mint(0xfffffff0u);
    ASSERT_TRUE(minted.has_value());
    uint32_t index = static_cast<uint32_t>(*minted & 0xffffff);
    ASSERT_TRUE(table.remove(*minted).has_value());
    table.set_generation_for_tests(index, ffi::kGenerationLimit);
    ASSERT_FALSE(table.has_room());
  }

  tavrin_handle_t account_ = TAVRIN_HANDLE_NONE;
};

}  // namespace tavrin::test
