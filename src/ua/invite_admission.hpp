// Admission of INVITEs that arrive outside a dialog, before anything else
// looks at them: a token bucket per far-end source (the stack's INVITE rate
// limit), then the application's screening policy. InviteLimiter also keeps
// the view of the input being handled (its source, stream, transport and
// local address) that admission and account matching read.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/endpoint/request_target.hpp"
#include "core/sip/raw_message.hpp"
#include "core/sip/transport.hpp"
#include "ua/agent_error_details.hpp"
#include "ua/agent_event.hpp"
#include "util/ip_address.hpp"
#include "util/time.hpp"

namespace tavrin::ua {

// Let an INVITE go on, or refuse it with a final status.
struct InviteVerdict {
  std::optional<uint16_t> refusal;

  static InviteVerdict allow() { return {}; }
  static InviteVerdict refuse(uint16_t status) { return {status}; }
  bool allowed() const { return !refusal; }

  friend bool operator==(const InviteVerdict&, const InviteVerdict&) = default;
};

// The verdict of a screening answer: exactly 200 allows, 400 to 699 refuse
// with that status, any other answer refuses with 500.
InviteVerdict screen_answer_verdict(uint32_t answer);

// The Replaces rule without a policy: an INVITE from the address of the
// call it replaces goes on, one from elsewhere is refused with 403.
InviteVerdict replaces_rule(bool from_call_address);

// The screening policy the application installs. Runs on the thread that
// holds the stack, inside the input call that brought the INVITE in.
class InviteScreen {
 public:
  virtual ~InviteScreen() = default;
  // Judges a new INVITE from `source` (none for a byte stream bound without
  // naming its far end).
  virtual InviteVerdict screen(const std::optional<util::SocketAddress>& source, const sip::RawMessage& invite) = 0;
  // Judges an INVITE whose Replaces names `replaced`; `from_call_address`
  // says whether it comes from that call's address. replaces_rule unless a
  // policy says otherwise.
  virtual InviteVerdict default_refusal(const std::optional<util::SocketAddress>& source,
                                        const sip::RawMessage& invite, CallId replaced, bool from_call_address);
};

struct InviteLimiter {
  static constexpr size_t kMaxSeats = 64;
  static constexpr uint16_t kRateRefusal = 480;
  // The refusal of an INVITE whose IncomingCall the application's side has
  // no room for: 503, to be tried again once the application has polled.
  static constexpr uint16_t kNoEventRoomRefusal = 503;
  static constexpr std::string_view kNoEventRoomRetryAfter = "1";

  // Up to `burst` INVITEs at once from one source, then one more per
  // interval; no interval is no limit.
  struct Rate {
    std::optional<util::Duration> interval = util::Duration::from_secs(2);
    uint32_t burst = 10;

    static Rate unlimited() { return Rate{std::nullopt, UINT32_MAX}; }
    // A limited rate; a burst of zero is refused first, then an interval of
    // zero (which would be no limit).
    static std::expected<Rate, RateError> limited(util::Duration interval, uint32_t burst);
  };
  // One tracked source: an IP address (every port of a host shares it) or a
  // stream connection bound without naming its far end.
  struct SeatKey {
    bool by_stream = false;
    bool is_v6 = false;
    std::array<uint8_t, 16> key{};

    static SeatKey of_address(const util::IpAddress& address);
    static SeatKey of_stream(endpoint::TransportId stream);
    friend bool operator==(const SeatKey&, const SeatKey&) = default;
  };
  struct Seat {
    util::Instant last;  // when the bucket was last refilled
    SeatKey key;
    uint32_t tokens = 0;
  };
  struct BoundTransport {
    util::SocketAddress local;
    sip::TransportProtocol protocol = sip::TransportProtocol::Udp;
  };

  // Rate limit, then the screen. Counts each refusal; sends nothing.
  InviteVerdict admit(const sip::RawMessage& invite, util::Instant now);
  // The authorisation of a Replaces naming `replaced`: the screen's
  // default_refusal, or replaces_rule without a screen; a 403 is counted.
  InviteVerdict authorise_replaces(const sip::RawMessage& invite, CallId replaced, bool from_call_address);
  // The key of the input being handled: its source's address, else its
  // stream; none for neither.
  std::optional<SeatKey> current_key() const;
  // Forgets the seat of a stream connection that ended.
  void forget_stream(endpoint::TransportId stream);

  // The tracked sources in insertion order, at most kMaxSeats.
  const std::vector<Seat>& seats() const { return seats_; }

  // --- Admission ---
  Rate rate;
  std::unique_ptr<InviteScreen> screen;
  uint64_t policy_refusals = 0;
  uint64_t rate_refusals = 0;
  uint64_t crowding_refusals = 0;
  uint64_t replaces_refusals = 0;
  // INVITEs refused because their IncomingCall had no room.
  uint64_t event_room_refusals = 0;

  // --- The input being handled, and every bound transport ---
  std::optional<endpoint::TransportId> current_stream;
  std::optional<endpoint::TransportId> current_transport;
  std::optional<util::SocketAddress> current_source;
  std::optional<BoundTransport> current_local;
  std::unordered_map<endpoint::TransportId, util::SocketAddress> stream_peers;
  std::unordered_map<endpoint::TransportId, BoundTransport> bound_transports;

 private:
  // Adds the tokens earned since the seat's last refill.
  void refill(Seat& seat, util::Instant now) const;
  // Takes a token of the source's seat, seating a new source; the refusal
  // of a source out of tokens or of a full table.
  std::optional<uint16_t> take_token(const SeatKey& key, util::Instant now);
  // The position of the key's seat, or kMaxSeats.
  size_t find_seat(const SeatKey& key) const;
  // Puts `seat` at `at` (the end to add one) and notes it.
  void place(size_t at, const Seat& seat);
  // Notes the seat at `at` after its tokens or refill time changed.
  void note(size_t at);
  // Notes every seat again (after seats were removed, or the burst changed).
  void note_all();

  std::vector<Seat> seats_;
  // One byte of each seat's key hash, eight to a word, so that a look-up
  // compares eight seats at once before comparing whole keys.
  std::array<uint64_t, kMaxSeats / 8> key_bytes_{};
  // Bit i: seat i holds a full bucket of idle_burst_ tokens, so a new
  // source may take its seat. Rebuilt when the rate's burst changes.
  uint64_t idle_ = 0;
  uint32_t idle_burst_ = 0;
  // No seat was last refilled before this (while any seat is held), so a
  // crowding pass can tell at once that no seat is due for a refill.
  util::Instant earliest_last_ = util::Instant::never();
};

}  // namespace tavrin::ua
