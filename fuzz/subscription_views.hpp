// What the document fuzz targets share to reach the subscription views: a
// stack made through tavrin.h with alice's account and one subscription,
// answered 200 by its notifier, into which NOTIFYs carrying the fuzzed
// documents are delivered; and the checks every view answer must pass
// (statuses from the documented set, the output size rule, the text length
// query, and an index one past the end refused).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "../tests/support/c_stack_setup.hpp"
#include "tavrin.h"

namespace tavrin::fuzz {

inline void check(bool holds) {
  if (!holds) std::abort();
}

// A field's value in one of the stack's requests; empty when it has none.
inline std::string request_field(const std::string& message, std::string_view name) {
  const std::string label = "\r\n" + std::string(name) + ": ";
  const size_t at = message.find(label);
  if (at == std::string::npos) return {};
  const size_t start = at + label.size();
  return message.substr(start, message.find("\r\n", start) - start);
}

class ViewedSubscription {
 public:
  explicit ViewedSubscription(std::string_view package) {
    entropy_.fill(0x41);
    media_seed_.fill(0x42);
    tavrin_stack_config_t config =
        test::loopback_stack_config(&ViewedSubscription::ignore, nullptr, entropy_.data(), media_seed_.data());
    check(tavrin_stack_create(&config, &stack_) == TAVRIN_STATUS_OK);
    tavrin_account_config_t account_config = test::alice_account_config();
    tavrin_handle_t account = TAVRIN_HANDLE_NONE;
    check(tavrin_account_add(stack_, &account_config, &account) == TAVRIN_STATUS_OK);
    const std::string_view target = "sip:bob@sip.test";
    tavrin_subscribe_config_t c{};
    c.size = sizeof c;
    c.target = target.data();
    c.target_len = target.size();
    c.package = package.data();
    c.package_len = package.size();
    check(tavrin_account_subscribe(stack_, account, &c, &subscription_, 0) == TAVRIN_STATUS_OK);
    subscribe_ = test::take_transmit(stack_).bytes;
    check(!subscribe_.empty());
    deliver("SIP/2.0 200 OK\r\nVia: " + request_field(subscribe_, "Via") + "\r\nFrom: " +
            request_field(subscribe_, "From") + "\r\nTo: " + request_field(subscribe_, "To") +
            ";tag=nt1\r\nCall-ID: " + request_field(subscribe_, "Call-ID") + "\r\nCSeq: " +
            request_field(subscribe_, "CSeq") +
            "\r\nContact: <sip:notifier@127.0.0.1:5080>\r\nExpires: 3600\r\nContent-Length: 0\r\n\r\n");
  }
  ~ViewedSubscription() { tavrin_stack_destroy(stack_); }
  ViewedSubscription(const ViewedSubscription&) = delete;
  ViewedSubscription& operator=(const ViewedSubscription&) = delete;

  // One NOTIFY in the subscription's dialog carrying `body` of `type`.
  void notify(std::string_view type, std::string_view body) {
    const std::string contact = request_field(subscribe_, "Contact");
    const size_t open = contact.find('<');
    const std::string uri = contact.substr(open + 1, contact.find('>') - open - 1);
    ++cseq_;
    deliver("NOTIFY " + uri + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5080;branch=z9hG4bKviews" +
            std::to_string(cseq_) + "\r\nMax-Forwards: 70\r\nFrom: " + request_field(subscribe_, "To") +
            ";tag=nt1\r\nTo: " + request_field(subscribe_, "From") + "\r\nCall-ID: " +
            request_field(subscribe_, "Call-ID") + "\r\nCSeq: " + std::to_string(cseq_) +
            " NOTIFY\r\nContact: <sip:notifier@127.0.0.1:5080>\r\nEvent: " + request_field(subscribe_, "Event") +
            "\r\nSubscription-State: active;expires=3600\r\nContent-Type: " + std::string(type) +
            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body));
  }

  tavrin_handle_t stack() const { return stack_; }
  tavrin_handle_t subscription() const { return subscription_; }

 private:
  static void ignore(const tavrin_event_t*, void*) {}

  // Hands the datagram in, polls, and drops what the stack sent back.
  void deliver(const std::string& datagram) {
    static constexpr std::string_view kFrom = "127.0.0.1:5080";
    const uint32_t status = tavrin_stack_receive_datagram(
        stack_, TAVRIN_TRANSPORT_MAIN, reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size(),
        kFrom.data(), kFrom.size(), nullptr, 0, now_ms_);
    check(status == TAVRIN_STATUS_OK);
    check(tavrin_stack_poll(stack_, now_ms_, nullptr) == TAVRIN_STATUS_OK);
    while (!test::take_transmit(stack_).bytes.empty()) {
    }
    now_ms_ += 10;
  }

  std::array<uint8_t, 32> entropy_{};
  std::array<uint8_t, 32> media_seed_{};
  tavrin_handle_t stack_ = TAVRIN_HANDLE_NONE;
  tavrin_handle_t subscription_ = TAVRIN_HANDLE_NONE;
  std::string subscribe_;
  uint32_t cseq_ = 0;
  uint64_t now_ms_ = 0;
};

using TextView = uint32_t (*)(tavrin_handle_t, tavrin_handle_t, size_t, uint32_t, char*, size_t, size_t*);

// A text view read the way the documentation gives it: the length query
// (status 5 with the length plus one), a buffer one byte short refused with
// the same length, then the text with its terminating zero. Gives the
// status of the query when it is neither, with `text` left empty.
inline uint32_t read_text(TextView view, const ViewedSubscription& held, size_t index, uint32_t which,
                          std::string& text) {
  text.clear();
  size_t needed = 0;
  const uint32_t asked = view(held.stack(), held.subscription(), index, which, nullptr, 0, &needed);
  if (asked != TAVRIN_STATUS_BUFFER_TOO_SMALL) {
    check(asked != TAVRIN_STATUS_OK);
    return asked;
  }
  check(needed >= 1);
  std::string buffer(needed, '\x7f');
  size_t again = 0;
  check(view(held.stack(), held.subscription(), index, which, buffer.data(), needed - 1, &again) ==
        TAVRIN_STATUS_BUFFER_TOO_SMALL);
  check(again == needed);
  check(view(held.stack(), held.subscription(), index, which, buffer.data(), needed, nullptr) == TAVRIN_STATUS_OK);
  check(buffer.back() == '\0');
  buffer.pop_back();
  text = std::move(buffer);
  return TAVRIN_STATUS_OK;
}

// A record one larger than the library's, under the output size rule: the
// library fills its own size, says so, and zeroes the tail.
template <class Record>
struct LargerRecord {
  Record record;
  std::array<uint8_t, 8> tail;

  LargerRecord() {
    std::memset(static_cast<void*>(this), 0xa5, sizeof *this);
    record.size = sizeof *this;
  }
  bool filled() const {
    for (uint8_t byte : tail) {
      if (byte != 0) return false;
    }
    return record.size == sizeof(Record);
  }
};

}  // namespace tavrin::fuzz
