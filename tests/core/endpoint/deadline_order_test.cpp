// The endpoint's deadline index against a plain scan of the transaction
// slabs. Two endpoints built alike take the same seeded run of inputs: client
// requests of both kinds over UDP and TCP, their provisional and final
// responses, received requests of both kinds, answers, ACKs, retransmitted
// requests, a TCP flow that dies and comes back, and clock moves from none to
// 40 s. One fires its timers through handle_timeout (the index); the other
// through the model kept here: the timer queue, then every transaction whose
// earliest deadline is due, found by walking each slab in slot order, fired
// in that order, until a walk finds none. After every input the two must have
// sent the same bytes to the same places, queued the same events and counted
// the same retransmissions and timeouts, and poll_timeout must equal the
// earliest deadline a walk of the slabs finds.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/endpoint/endpoint.hpp"
#include "core/endpoint/event_debug.hpp"
#include "support/seeded_draws.hpp"
#include "support/time_and_address.hpp"

namespace tavrin::endpoint {
namespace {

using transaction::TransactionKind;
using util::Duration;
using util::Instant;
using util::SocketAddress;

using ::tavrin::test::addr;
using ::tavrin::test_support::SeededDraws;

// Transport numbers are chosen by the test. The same number is given when a transport is bound,
// when bytes arrive on it, when it closes and as the target of a request, so these uses must stay
// in step.
constexpr TransportId kUdp = 1;
constexpr TransportId kTcp = 2;
const SocketAddress kLocalUdp = addr("192.0.2.10:5060");
const SocketAddress kLocalTcp = addr("192.0.2.10:5061");
const SocketAddress kPeer = addr("198.51.100.7:5060");

// --- The model: the walk of the slabs that the index replaced ---

template <class Machine>
void walk_due(const transaction::Slab<Machine>& slab, TransactionKind kind, Instant now,
              std::vector<TransactionId>& due) {
  // The walk only collects ids. Firing waits until all four tables have been walked, so the slots
  // do not change under this loop.
  const auto& slots = slab.slots();
  for (size_t index = 0; index < slots.size(); ++index) {
    // An empty slot is skipped. A transaction with a pending deadline later than now is left for a
    // later call.
    if (slots[index].value && transaction::due(slots[index].value->next_deadline(), now)) {
      // The generation is stored beside the index so that the id names the transaction now in the
      // slot, not just the position.
      due.push_back(TransactionId{kind, static_cast<uint32_t>(index), slots[index].generation});
    }
  }
}

// Fires in rounds, because a clock jump can leave a transaction due more than once. If firing
// moves a deadline from 500 ms ago to 300 ms ago, the next round collects it again. The loop ends
// only if firing sooner or later clears each due deadline or moves it past now.
void walked_handle_timeout(Endpoint& endpoint, Instant now) {
  // The timer queue is fired once, ahead of the transactions and outside the loop. Moving it would
  // change the order of output that compare checks.
  endpoint.fire_timer_queue(now);
  for (;;) {
    std::vector<TransactionId> due;
    const auto& tables = std::as_const(endpoint).transactions();
    // The order of these four calls is part of the model. An INVITE client in slot 5 that fell due
    // last fires before a non-INVITE client in slot 0 that fell due first, because neither table
    // order nor slot order looks at how old a deadline is.
    walk_due(tables.invite_clients(), TransactionKind::InviteClient, now, due);
    walk_due(tables.non_invite_clients(), TransactionKind::NonInviteClient, now, due);
    walk_due(tables.invite_servers(), TransactionKind::InviteServer, now, due);
    walk_due(tables.non_invite_servers(), TransactionKind::NonInviteServer, now, due);
    if (due.empty()) return;
    for (const TransactionId& id : due) endpoint.fire_transaction_timers(id);
  }
}

// Lowers the caller's running minimum, so one value can be carried through several tables. Empty
// slots and transactions with no deadline leave it alone, and an empty minimum takes the first
// deadline met.
template <class Machine>
void walk_earliest(const transaction::Slab<Machine>& slab, std::optional<Instant>& earliest) {
  for (const auto& slot : slab.slots()) {
    if (!slot.value) continue;
    auto deadline = slot.value->next_deadline();
    if (deadline && (!earliest || *deadline < *earliest)) earliest = deadline;
  }
}

// Starts from the timer queue's own deadline, since poll_timeout has to cover both sources. The
// result is empty when neither the queue nor a transaction has anything pending.
std::optional<Instant> walked_timeout(Endpoint& endpoint) {
  std::optional<Instant> earliest = endpoint.timer_queue().next_deadline();
  const auto& tables = std::as_const(endpoint).transactions();
  walk_earliest(tables.invite_clients(), earliest);
  walk_earliest(tables.non_invite_clients(), earliest);
  walk_earliest(tables.invite_servers(), earliest);
  walk_earliest(tables.non_invite_servers(), earliest);
  return earliest;
}

// --- The run ---

struct ClientRequest {
  // Kept from an accepted request so that respond_to_client can build a response for it. SIP
  // matches a response to its client transaction by the Via branch and the CSeq method, so both
  // must be repeated exactly.
  std::string method;
  std::string branch;
  std::string call_id;
  TransportId transport;
};

struct ServerRequest {
  // Left at its default by receive_request and filled in by learn, before the entry goes into
  // servers_.
  TransactionId id;
  // The whole request as it was received, so that it can be sent again unchanged or turned into
  // its ACK.
  std::string bytes;
  TransportId transport;
  bool invite;
};

// Turns deadlines into text so that a failed comparison prints readable values. Two empty
// deadlines compare equal as "none".
std::string text(const std::optional<Instant>& instant) { return instant ? instant->debug_text() : "none"; }

// Holds the two endpoints, one clock and one stream of draws. Every draw is made outside the
// callbacks given to both, once for the pair. A draw inside a callback would run twice and give
// the endpoints different inputs.
class Twins {
 public:
  Twins(EndpointConfig config, uint64_t seed) : draws_(seed) {
    std::array<uint8_t, 32> entropy{};
    // Only the low byte of the seed goes in, so seed 0x5eed01 gives a first byte of 0x01. Both
    // endpoints get the same array, because anything derived from it ends up in the bytes being
    // compared.
    entropy[0] = static_cast<uint8_t>(seed);
    for (auto* slot : {&indexed_, &walked_}) {
      auto endpoint = Endpoint::create(config, entropy);
      EXPECT_TRUE(endpoint);
      slot->emplace(std::move(*endpoint));
    }
    both([](Endpoint& e, Instant now) {
      (void)e.handle_input(input::Bound{kLocalUdp, std::nullopt, kUdp, sip::TransportProtocol::Udp}, now);
    });
    bind_tcp();
  }

  void run(int steps) {
    // A failed ASSERT in a helper only returns from that helper, so the loop looks at the test's
    // state itself and stops at the first step where the two differ.
    for (int step = 0; step < steps && !::testing::Test::HasFailure(); ++step) {
      SCOPED_TRACE("step " + std::to_string(step) + " at " + now_.debug_text());
      one_step();
      compare();
    }
  }

  uint64_t peak_live() const { return peak_live_; }
  uint64_t fired() const { return fired_; }

 private:
  void one_step() {
    // One draw picks the step. Out of 100 values, 14 send a request, 12 receive one, 18 deliver a
    // response, 12 answer, 4 acknowledge or repeat, 2 toggle TCP and 38 move the clock.
    const uint64_t pick = draws_.below(100);
    if (pick < 14) {
      send_client(draws_.percent(30));
    } else if (pick < 26) {
      receive_request(draws_.percent(40));
    } else if (pick < 44) {
      respond_to_client();
    } else if (pick < 56) {
      answer_server();
    } else if (pick < 60) {
      acknowledge_or_repeat();
    } else if (pick < 62) {
      toggle_tcp();
    } else {
      move_clock();
    }
  }

  // Runs the indexed endpoint first and the walked one second, at the same instant. send_client
  // counts calls to tell the two apart and relies on this order.
  template <class Step>
  void both(Step step) {
    step(*indexed_, now_);
    step(*walked_, now_);
  }

  void bind_tcp() {
    both([](Endpoint& e, Instant now) {
      (void)e.handle_input(input::Bound{kLocalTcp, kPeer, kTcp, sip::TransportProtocol::Tcp}, now);
    });
    tcp_up_ = true;
  }

  // The flow comes back under the same transport number. Transactions started on it before it
  // closed are still in the lists, so later steps can pick them again.
  void toggle_tcp() {
    if (tcp_up_) {
      both([](Endpoint& e, Instant now) { (void)e.handle_input(input::Closed{kTcp}, now); });
      tcp_up_ = false;
    } else {
      bind_tcp();
    }
  }

  static std::shared_ptr<const std::string> shared(std::string bytes) {
    return std::make_shared<const std::string>(std::move(bytes));
  }

  void send_client(bool invite) {
    const std::string method = invite ? "INVITE" : (draws_.percent(50) ? "OPTIONS" : "REGISTER");
    // No draw is made while TCP is down, because the left side ends the test first. Later draws
    // shift, but equally for both endpoints.
    const TransportId transport = tcp_up_ && draws_.percent(25) ? kTcp : kUdp;
    // Received requests take numbers from the same counter. The letter after the cookie tells the
    // two kinds apart, as in z9hG4bKc7 for a sent request and z9hG4bKs8 for a received one.
    const std::string n = std::to_string(serial_++);
    ClientRequest request{method, "z9hG4bKc" + n, "c" + n + "@192.0.2.10", transport};
    const std::string via = transport == kTcp ? "SIP/2.0/TCP 192.0.2.10:5061" : "SIP/2.0/UDP 192.0.2.10";
    std::string bytes = method + " sip:bob@198.51.100.7 SIP/2.0\r\nVia: " + via + ";branch=" + request.branch +
                        "\r\nMax-Forwards: 70\r\nFrom: <sip:alice@192.0.2.10>;tag=a" + n +
                        "\r\nTo: <sip:bob@198.51.100.7>\r\nCall-ID: " + request.call_id + "\r\nCSeq: 1 " + method +
                        "\r\nContact: <sip:alice@192.0.2.10>\r\nContent-Length: 0\r\n\r\n";
    auto message = sip::RawMessage::parse(shared(std::move(bytes)), sip::ParseLimits{}, sip::LineEndings::Strict,
                                          scratch_);
    ASSERT_TRUE(message);
    const RequestTarget target{kPeer, std::nullopt, transport,
                               transport == kTcp ? sip::TransportProtocol::Tcp : sip::TransportProtocol::Udp};
    std::optional<TransactionId> ids[2];
    int side = 0;
    both([&](Endpoint& e, Instant now) {
      auto sent = e.send_request(!invite, *message, target, std::nullopt, now);
      if (sent) ids[side] = *sent;
      // Counted even when the request was refused, so the second endpoint's result always lands in
      // the second place.
      ++side;
    });
    // Two refusals are equal, as both ids are empty. Only a request that both endpoints accepted
    // is remembered for responses.
    ASSERT_EQ(ids[0], ids[1]);
    if (ids[0]) clients_.push_back(std::move(request));
  }

  // The return value is dropped because a refusal is a valid outcome here. If only one endpoint
  // refuses, compare can see it in what they send, queue or count.
  void deliver(const std::string& bytes, TransportId transport) {
    both([&](Endpoint& e, Instant now) {
      if (transport == kTcp) {
        (void)e.handle_input(input::Stream{bytes, kTcp}, now);
      } else {
        (void)e.handle_input(input::Datagram{kPeer, kLocalUdp, bytes, kUdp}, now);
      }
    });
  }

  void respond_to_client() {
    if (clients_.empty()) return;
    // Requests are never taken off the list, so a response may reach a transaction that already
    // had its final response or has timed out.
    const ClientRequest& request = clients_[draws_.below(clients_.size())];
    if (request.transport == kTcp && !tcp_up_) return;
    static constexpr uint16_t kStatuses[] = {100, 180, 183, 200, 202, 302, 404, 486, 503, 603};
    const uint16_t status = kStatuses[draws_.below(std::size(kStatuses))];
    const std::string via = request.transport == kTcp ? "SIP/2.0/TCP 192.0.2.10:5061" : "SIP/2.0/UDP 192.0.2.10";
    // Every status but 100 gets a To tag. The tag drops the seven characters of the z9hG4bK
    // cookie, so branch z9hG4bKc12 gives the tag bc12.
    std::string bytes = "SIP/2.0 " + std::to_string(status) + " Reason\r\nVia: " + via + ";branch=" +
                        request.branch + "\r\nFrom: <sip:alice@192.0.2.10>;tag=a\r\nTo: <sip:bob@198.51.100.7>" +
                        (status > 100 ? ";tag=b" + request.branch.substr(7) : "") + "\r\nCall-ID: " +
                        request.call_id + "\r\nCSeq: 1 " + request.method +
                        "\r\nContact: <sip:bob@198.51.100.7>\r\nContent-Length: 0\r\n\r\n";
    deliver(bytes, request.transport);
  }

  void receive_request(bool invite) {
    const TransportId transport = tcp_up_ && draws_.percent(25) ? kTcp : kUdp;
    const std::string n = std::to_string(serial_++);
    const std::string method = invite ? "INVITE" : (draws_.percent(50) ? "OPTIONS" : "MESSAGE");
    const std::string via = transport == kTcp ? "SIP/2.0/TCP 198.51.100.7:5060" : "SIP/2.0/UDP 198.51.100.7:5060";
    std::string bytes = method + " sip:alice@192.0.2.10 SIP/2.0\r\nVia: " + via + ";branch=z9hG4bKs" + n +
                        "\r\nMax-Forwards: 70\r\nFrom: <sip:bob@198.51.100.7>;tag=f" + n +
                        "\r\nTo: <sip:alice@192.0.2.10>\r\nCall-ID: s" + n + "@198.51.100.7\r\nCSeq: 1 " + method +
                        "\r\nContact: <sip:bob@198.51.100.7>\r\nContent-Length: 0\r\n\r\n";
    // The bytes must be delivered before they are moved into arriving_. The event is not read
    // until compare runs at the end of the step, so arriving_ is set in time for learn.
    deliver(bytes, transport);
    // Its transaction is named by the event it queues (none when refused).
    arriving_ = ServerRequest{{}, std::move(bytes), transport, invite};
  }

  // Does not look at tcp_up_, so a request may be answered after its flow has closed. Entries stay
  // in servers_, so one request may also be answered several times.
  void answer_server() {
    if (servers_.empty()) return;
    const ServerRequest& request = servers_[draws_.below(servers_.size())];
    static constexpr uint16_t kStatuses[] = {100, 180, 200, 202, 404, 486, 500};
    sip::ResponseBuilder builder;
    builder.status = kStatuses[draws_.below(std::size(kStatuses))];
    // A 2xx to an INVITE sets up a dialog, and SIP requires it to carry a Contact.
    if (request.invite && builder.status >= 200 && builder.status < 300) {
      builder = std::move(builder).with_contact("<sip:alice@192.0.2.10>");
    }
    // The id was learned from the indexed endpoint alone. It also fits the walked one because
    // their events have compared equal after every step so far.
    both([&](Endpoint& e, Instant now) { e.answer_server_transaction(request.id, builder, now); });
  }

  // An ACK for a received INVITE (its branch: the ACK of a non-2xx), or a
  // received request again.
  void acknowledge_or_repeat() {
    if (servers_.empty()) return;
    const ServerRequest& request = servers_[draws_.below(servers_.size())];
    if (request.transport == kTcp && !tcp_up_) return;
    if (request.invite && draws_.percent(70)) {
      std::string ack = request.bytes;
      // INVITE is 6 characters and "CSeq: 1 INVITE" is 14, which are the lengths replaced here.
      // The CSeq number stays 1, as an ACK must carry the number of its INVITE.
      ack.replace(0, 6, "ACK");
      const size_t cseq = ack.find("CSeq: 1 INVITE");
      if (cseq != std::string::npos) ack.replace(cseq, 14, "CSeq: 1 ACK");
      deliver(ack, request.transport);
    } else {
      deliver(request.bytes, request.transport);
    }
  }

  // The only step that changes now_. All other steps happen at the instant the last move left, so
  // many inputs can share one instant.
  void move_clock() {
    const uint64_t pick = draws_.below(100);
    // A deadline at or before now_ leaves the clock where it is, so time never runs backwards.
    if (pick < 30) {
      // Straight to the next deadline, as an application's loop sleeps.
      if (auto due = indexed_->poll_timeout(); due && *due > now_) now_ = *due;
    } else if (pick < 40) {
      // A poll at the same instant.
    } else if (pick < 70) {
      now_ = now_.saturating_add(Duration::from_millis(draws_.between(1, 600)));
    } else if (pick < 92) {
      now_ = now_.saturating_add(Duration::from_millis(draws_.between(600, 6000)));
    } else {
      // The long jumps pass many deadlines at once, which is where the firing order and the
      // repeated rounds matter.
      now_ = now_.saturating_add(Duration::from_millis(draws_.between(6000, 40000)));
    }
    // Here the two endpoints part ways. Both are called even when the clock did not move.
    indexed_->handle_timeout(now_);
    walked_handle_timeout(*walked_, now_);
  }

  // Drains both endpoints and compares what they did.
  void compare() {
    // One list per endpoint, compared whole, so the order of sends and the order of events both
    // count. Sends are drained before events, so how the two interleave is not compared.
    std::vector<std::string> out[2];
    int side = 0;
    for (Endpoint* e : {&*indexed_, &*walked_}) {
      while (auto transmit = e->poll_transmit()) {
        out[side].push_back("to " + transmit->destination.to_string() + " on " +
                            std::to_string(transmit->transport) + ": " + *transmit->bytes);
        ++fired_;
      }
      while (auto event = e->poll_event()) {
        // Learns from one endpoint only. Reading both would find the same request twice.
        if (side == 0) learn(*event);
        out[side].push_back(debug_text(*event));
      }
      out[side].push_back("retransmitted " + std::to_string(e->requests_retransmitted()) + "/" +
                          std::to_string(e->responses_retransmitted()) + ", timed out " +
                          std::to_string(e->transactions_timed_out()));
      ++side;
    }
    ASSERT_EQ(out[0], out[1]);
    const auto indexed = indexed_->poll_timeout();
    // The first check holds the index to its own endpoint's slabs, the second to the other
    // endpoint's. An index that missed an update fails the first even if both endpoints sent the
    // same bytes.
    ASSERT_EQ(text(indexed), text(walked_timeout(*indexed_)));
    ASSERT_EQ(text(indexed), text(walked_timeout(*walked_)));
    const auto& tables = std::as_const(*indexed_).transactions();
    const uint64_t live = tables.invite_clients().live() + tables.non_invite_clients().live() +
                          tables.invite_servers().live() + tables.non_invite_servers().live();
    peak_live_ = std::max(peak_live_, live);
    // A request that queued no matching event must not be paired with an event from a later step.
    arriving_.reset();
  }

  // The server transaction a received request started.
  void learn(const EndpointEvent& event) {
    std::optional<TransactionId> id;
    if (auto* invite = std::get_if<events::IncomingInvite>(&event)) {
      id = TransactionId::of(TransactionKind::InviteServer, invite->transaction);
    } else if (auto* other = std::get_if<events::IncomingOutOfDialog>(&event)) {
      id = TransactionId::of(TransactionKind::NonInviteServer, other->transaction);
    }
    // Repeated requests do not set arriving_, so they are never added to servers_ a second time.
    if (!id || !arriving_) return;
    arriving_->id = *id;
    servers_.push_back(std::move(*arriving_));
    arriving_.reset();
  }

  SeededDraws draws_;
  std::optional<Endpoint> indexed_;
  std::optional<Endpoint> walked_;
  Instant now_ = Instant::from_offset(Duration::from_secs(1));
  bool tcp_up_ = false;
  uint64_t serial_ = 0;
  uint64_t peak_live_ = 0;
  // Counts every transmit drained from both endpoints, first sends and answers included. One
  // message sent by the pair adds 2.
  uint64_t fired_ = 0;
  std::vector<ClientRequest> clients_;
  std::optional<ServerRequest> arriving_;
  std::vector<ServerRequest> servers_;
  std::vector<sip::HeaderField> scratch_;
};

EndpointConfig fast_timers() {
  EndpointConfig config;
  config.timers.t1 = Duration::from_millis(20);
  config.timers.t2 = Duration::from_millis(150);
  // SIP uses T4 for how long some finished transactions linger over UDP. At zero such a deadline
  // is due at the very instant it is set.
  config.timers.t4 = Duration::from_millis(0);
  config.keepalive_interval = Duration::from_secs(3);
  return config;
}

TEST(DeadlineOrder, IndexFiresAsTheSlabWalkDoes) {
  struct Case {
    const char* name;
    EndpointConfig config;
    uint64_t seed;
    uint64_t least_live;  // the run must have kept this many transactions alive at once
  };
  const Case cases[] = {
      {"default timers", EndpointConfig{}, 0x5eed01, 100},
      {"fast timers, T4 zero", fast_timers(), 0x5eed02, 40},
      {"default timers, second run", EndpointConfig{}, 0x5eed03, 100},
  };
  for (const Case& c : cases) {
    // The run uses the seed returned here, which the trace also prints, and not the one in the
    // table.
    const uint64_t seed = SeededDraws::announce_seed(c.seed);
    SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
    Twins twins(c.config, seed);
    twins.run(3000);
    if (HasFailure()) return;
    // The run kept many transactions alive at once and fired timers.
    EXPECT_GE(twins.peak_live(), c.least_live);
    // The endpoints sent the same messages, so a count above 1000 means at least 501 from each.
    EXPECT_GT(twins.fired(), 1000u);
  }
}

}  // namespace
}  // namespace tavrin::endpoint
