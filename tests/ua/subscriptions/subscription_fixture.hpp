// What the subscription tests share: an agent whose account's server is
// kRegistrar, a subscription made on it, and a scripted notifier at that
// server that answers the agent's SUBSCRIBEs and sends NOTIFYs in the
// subscription's dialog (or, with another From tag, as a second notifier
// behind a forking proxy).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../agent/agent_fixture.hpp"
#include "../agent/registrar_script.hpp"

namespace tavrin::ua::test {

inline const sip::SipUri kWatched = uri("sip:bob@example.com");

template <class T>
std::vector<T> drained(UserAgent& agent) {
  return events_of<T>(drain_events(agent));
}

// The status line's code of each response the agent sent.
inline std::vector<uint16_t> answers_sent(const std::vector<Sent>& sent) {
  std::vector<uint16_t> out;
  for (const Sent& one : sent) {
    if (auto status = one.message().status()) out.push_back(status->value);
  }
  return out;
}

inline std::vector<Sent> requests_sent(const std::vector<Sent>& sent, std::string_view method) {
  std::vector<Sent> out;
  for (const Sent& one : sent) {
    if (one.text().starts_with(std::string(method) + " ")) out.push_back(one);
  }
  return out;
}

inline std::string header_of(const Sent& sent, sip::HeaderKind kind) {
  return std::string(sent.message().header(kind).value_or(""));
}

inline std::string tag_of(std::string_view name_addr) {
  size_t at = name_addr.find(";tag=");
  if (at == std::string_view::npos) return {};
  std::string_view rest = name_addr.substr(at + 5);
  return std::string(rest.substr(0, rest.find(';')));
}

// The notifier at kRegistrar: writes NOTIFYs for the SUBSCRIBE it was given.
class Notifier {
 public:
  explicit Notifier(const Sent& subscribe, std::string tag = "n1") : tag_(std::move(tag)) { take(subscribe); }

  // A later SUBSCRIBE (a new Call-ID and tag after a failure).
  void take(const Sent& subscribe) {
    call_id_ = header_of(subscribe, sip::HeaderKind::CallId);
    to_ = header_of(subscribe, sip::HeaderKind::From);
    event_ = header_of(subscribe, sip::HeaderKind::Event);
  }
  void set_tag(std::string tag) { tag_ = std::move(tag); }
  void set_event(std::string event) { event_ = std::move(event); }
  const std::string& tag() const { return tag_; }

  // A NOTIFY with the state and, when given, a body of that type. Extra
  // header lines (with their CRLF) go in `fields`; `state` empty sends no
  // Subscription-State.
  std::string notify(std::string_view state, std::string_view content_type = {}, std::string_view body = {},
                     std::string_view fields = {}) {
    ++cseq_;
    std::string text = "NOTIFY sip:alice@192.0.2.10:5060 SIP/2.0\r\n"
                       "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKnotify" +
                       tag_ + std::to_string(cseq_) +
                       "\r\n"
                       "Max-Forwards: 70\r\n"
                       "From: <sip:bob@example.com>;tag=" +
                       tag_ + "\r\nTo: " + to_ + "\r\nCall-ID: " + call_id_ + "\r\nCSeq: " + std::to_string(cseq_) +
                       " NOTIFY\r\nContact: <sip:bob@192.0.2.1:5060>\r\nEvent: " + event_ + "\r\n";
    if (!state.empty()) text += "Subscription-State: " + std::string(state) + "\r\n";
    text += std::string(fields);
    if (!content_type.empty()) text += "Content-Type: " + std::string(content_type) + "\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
    return text;
  }

 private:
  std::string tag_;
  std::string call_id_;
  std::string to_;
  std::string event_;
  uint32_t cseq_ = 0;
};

// Hands a message from the server to the agent.
inline void from_server(UserAgent& agent, const std::string& text, util::Instant now) {
  ASSERT_TRUE(agent.pump_input(endpoint::input::Datagram{kRegistrar, kLocal, text, 0}, now));
}

// One answer the agent gave to a NOTIFY it was handed.
inline uint16_t notify_answer(UserAgent& agent, const std::string& text, util::Instant now) {
  from_server(agent, text, now);
  auto answers = answers_sent(drain_sent(agent));
  EXPECT_EQ(answers.size(), 1u);
  return answers.empty() ? 0 : answers.front();
}

// An agent with one account at kRegistrar and one subscription to kWatched
// for the package; its first SUBSCRIBE is in `first`.
struct Subscribed {
  UserAgent agent = make_agent();
  AccountId account = 0;
  SubscriptionId id = 0;
  Sent first;

  explicit Subscribed(std::string_view package = "dialog", util::Instant now = at_ms(0))
      : account(agent.add_account(account_to())),
        id(agent.subscribe(account, SubscribeRequest::create(kWatched, package), now).value()),
        first(drain_sent(agent).at(0)) {
    drain_events(agent);
  }

  // Answers the SUBSCRIBE 200 (with an Expires line when given).
  void accept(const Sent& subscribe, util::Instant now, std::string_view fields = {}) {
    std::string storage;
    ASSERT_TRUE(agent.pump_input(registrar_answer(subscribe, 200, fields, storage), now));
  }
  void answer(const Sent& subscribe, uint16_t status, util::Instant now, std::string_view fields = {}) {
    std::string storage;
    ASSERT_TRUE(agent.pump_input(registrar_answer(subscribe, status, fields, storage), now));
  }
};

}  // namespace tavrin::ua::test
