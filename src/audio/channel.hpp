// A queue between threads that never makes the sender wait. The receiver
// waits with or without a deadline and learns when every sender has gone; a
// value sent after the receiver has gone comes back to the sender, so that
// whatever it holds (a device stream) is released on the sending thread.
// Values still queued when the receiver goes are released by the thread that
// releases the receiver.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tavrin::audio {

using SteadyTime = std::chrono::steady_clock::time_point;

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> items;
  size_t senders = 1;
  bool receiver = true;
};
}  // namespace detail

enum class ReceiveStatus : uint8_t { Value, Empty, Disconnected, TimedOut };

template <class T>
struct Received {
  ReceiveStatus status = ReceiveStatus::Empty;
  std::optional<T> value;
};

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { reset(); }

  // Queues `value`; answers it back when the receiver has gone.
  std::optional<T> send(T value) {
    if (!state_) return value;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver) return value;
      state_->items.push_back(std::move(value));
    }
    state_->ready.notify_all();
    return std::nullopt;
  }

  void reset() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      --state_->senders;
    }
    state_->ready.notify_all();
    state_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Receiver() { reset(); }

  Received<T> try_receive() { return take(); }

  // Waits until a value arrives, every sender has gone, or `deadline`
  // passes; no deadline waits as long as it takes.
  Received<T> receive_until(std::optional<SteadyTime> deadline) {
    if (!state_) return {ReceiveStatus::Disconnected, std::nullopt};
    std::unique_lock lock(state_->mutex);
    auto done = [&] { return !state_->items.empty() || state_->senders == 0; };
    if (deadline) {
      if (!state_->ready.wait_until(lock, *deadline, done)) return {ReceiveStatus::TimedOut, std::nullopt};
    } else {
      state_->ready.wait(lock, done);
    }
    lock.unlock();
    return take();
  }

  void reset() {
    if (!state_) return;
    std::deque<T> left;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver = false;
      left.swap(state_->items);
    }
    state_.reset();
  }

 private:
  Received<T> take() {
    if (!state_) return {ReceiveStatus::Disconnected, std::nullopt};
    std::lock_guard lock(state_->mutex);
    if (!state_->items.empty()) {
      Received<T> got{ReceiveStatus::Value, std::move(state_->items.front())};
      state_->items.pop_front();
      return got;
    }
    return {state_->senders == 0 ? ReceiveStatus::Disconnected : ReceiveStatus::Empty, std::nullopt};
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

// `now` plus `wait`, or none when that instant cannot be represented.
inline std::optional<SteadyTime> deadline_after(SteadyTime now, std::chrono::milliseconds wait) {
  if (wait.count() < 0) return now;
  if (wait > std::chrono::duration_cast<std::chrono::milliseconds>(SteadyTime::max() - now)) return std::nullopt;
  return now + wait;
}

}  // namespace tavrin::audio
