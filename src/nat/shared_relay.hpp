// SharedRelay: one TURN allocation (a TurnClient) shared by reference
// counting among the ICE agents that use it and the engine. Each registered
// user has its own queue of the client's events (at most 64, the oldest
// dropped first) and the list of peers it asked to permit, so that a user's
// departure withdraws only the permissions no other user needs; the last
// user's departure releases the allocation.
//
// One mutex guards the relay and every operation holds it for its whole
// duration; while it is held only the client's own operations run. An
// operation that throws leaves the relay as it was (the client and the
// users' queues are put back), so the next holder carries on soundly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

#include "nat/turn_client.hpp"

namespace tavrin::nat {

class SharedRelay;

// What a user keeps: one reference to the relay, its user id and whether it
// was released. Dropped without release_user, it only unregisters its user.
class SharedRelayHandle {
 public:
  SharedRelayHandle() = default;
  ~SharedRelayHandle();
  SharedRelayHandle(SharedRelayHandle&& other) noexcept;
  SharedRelayHandle& operator=(SharedRelayHandle&& other) noexcept;
  SharedRelayHandle(const SharedRelayHandle&) = delete;
  SharedRelayHandle& operator=(const SharedRelayHandle&) = delete;

  const std::shared_ptr<SharedRelay>& relay() const { return relay_; }
  uint64_t user_id() const { return user_id_; }
  bool released() const { return released_; }

 private:
  friend class SharedRelay;
  SharedRelayHandle(std::shared_ptr<SharedRelay> relay, uint64_t user_id)
      : relay_(std::move(relay)), user_id_(user_id) {}
  void reset() noexcept;

  std::shared_ptr<SharedRelay> relay_;
  uint64_t user_id_ = 0;
  bool released_ = false;
};

// The client handed back whole, with the server its allocation lives on.
struct BareRelay {
  TurnClient client;
  util::SocketAddress server;
};

inline constexpr size_t kSharedRelayEventLimit = 64;

class SharedRelay {
 public:
  // Use create: the relay lives in a shared_ptr.
  SharedRelay(util::SocketAddress server, TurnClient client);

  // A relay with no users; the events the client had queued are dropped.
  static std::shared_ptr<SharedRelay> create(const util::SocketAddress& server, TurnClient client);
  // A new user with the next id, holding one more reference.
  static SharedRelayHandle register_user(const std::shared_ptr<SharedRelay>& relay);
  // The bare client when `relay` was the last reference and no user is
  // registered; the relay itself otherwise.
  static std::variant<BareRelay, std::shared_ptr<SharedRelay>> into_client(std::shared_ptr<SharedRelay> relay);

  // The user leaves; the last user's departure releases an allocated
  // client, another's withdraws the peers only it listed. Once per handle.
  void release_user(SharedRelayHandle& handle, util::Instant now);
  // Removes the user's entry only; the allocation stays as it is. Nothing
  // when the handle was released.
  void unregister(SharedRelayHandle& handle);

  // Records the peer's IP for the user and asks the client for a channel
  // to the peer (which also permits its IP).
  void permit(uint64_t user_id, const util::SocketAddress& peer, util::Instant now);
  // The same without a channel: a permission for the IP only.
  void permit_ip(uint64_t user_id, const util::IpAddress& peer, util::Instant now);
  TurnReceived receive_datagram(std::span<const uint8_t> datagram, util::Instant now);
  std::optional<TurnData> claims(std::span<const uint8_t> datagram) const;
  std::expected<size_t, TurnWrapRefusal> wrap(const util::SocketAddress& peer, std::span<const uint8_t> payload,
                                              std::vector<uint8_t>& out);
  // The client's timer step, then the events distributed.
  void handle_timeout(util::Instant now);
  // The earlier of the user's oldest waiting event and the client's deadline.
  std::optional<util::Instant> next_deadline(uint64_t user_id) const;
  // Distributes the client's events, then takes the user's oldest.
  std::optional<TurnEvent> pop_event(uint64_t user_id, util::Instant now);
  std::optional<std::vector<uint8_t>> pop_transmit();
  size_t transaction_ids_wanted() const;
  void supply_transaction_id(const StunTransactionId& id);
  void distribute_events(util::Instant now);
  // Runs `drive` on the client under the lock, then distributes its
  // events; when `drive` throws, the relay is put back as it was.
  template <typename Drive>
  auto with_client(util::Instant now, Drive&& drive) {
    std::lock_guard lock(mutex_);
    return guarded([&] {
      if constexpr (std::is_void_v<std::invoke_result_t<Drive&, TurnClient&>>) {
        drive(client_);
        distribute_locked(now);
      } else {
        auto result = drive(client_);
        distribute_locked(now);
        return result;
      }
    });
  }

  util::SocketAddress server_address() const { return server_; }
  std::optional<util::SocketAddress> mapped_address() const;
  // The relayed address of that family, only while allocated.
  std::optional<util::SocketAddress> relayed_address(util::IpAddress::Family family) const;
  bool over_stream() const;
  TurnClientState client_state() const;
  size_t user_count() const;
  // The user's queued events, and when its oldest arrived.
  size_t queued_events(uint64_t user_id) const;
  std::optional<util::Instant> pending_since(uint64_t user_id) const;

 private:
  struct User {
    std::deque<TurnEvent> events;
    std::vector<util::IpAddress> peers;
    std::optional<util::Instant> pending_since;
    uint64_t id = 0;
  };

  // Runs `step` under the held lock; when it throws, the client and the
  // users are put back as they were.
  template <typename Step>
  decltype(auto) guarded(Step&& step) {
    TurnClient::Checkpoint client = client_.checkpoint();
    std::vector<User> users = users_;
    try {
      return step();
    } catch (...) {
      client_.restore(std::move(client));
      users_ = std::move(users);
      throw;
    }
  }
  void distribute_locked(util::Instant now);
  User* find_user(uint64_t user_id);
  const User* find_user(uint64_t user_id) const;
  void note_peer(uint64_t user_id, const util::IpAddress& peer);

  mutable std::mutex mutex_;
  TurnClient client_;
  std::vector<User> users_;
  util::SocketAddress server_;
  uint64_t next_user_id_ = 0;
};

}  // namespace tavrin::nat
