// What a TURN allocation is for: the permissions and channel bindings the
// client keeps at the server, the Send and Data indications and ChannelData
// that carry peer data, and TURN over a byte stream.
#include <algorithm>

#include "nat/stun_writer.hpp"
#include "nat/turn_client.hpp"

namespace tavrin::nat {

namespace {

// Keeps the lists of permissions and channels with their timers, and uses them to decide what to
// ask the server and which peer data may pass. A new entry is due at once and has no expiry;
// expire_and_request sends the requests for due entries, and install_permission and channel_bound
// set the expiry. Only entries with an expiry let wrap_data and read_data carry data. forget_peer
// and failures take entries out again, leaving channel numbers reserved for a while. For streams,
// receive_stream passes whole frames from framer_ to receive.
constexpr util::Duration kPermissionLife = util::Duration::from_secs(300);
// Both refresh times fall 60 s before the expiry (300 - 240 and 600 - 540), so a request that
// takes the default stream timeout of 39.5 s can still end in time.
constexpr util::Duration kPermissionRefresh = util::Duration::from_secs(240);
constexpr util::Duration kChannelLife = util::Duration::from_secs(600);
constexpr util::Duration kChannelRefresh = util::Duration::from_secs(540);
// Added after a binding's end, so that its number does not go to another peer while the server may
// still tie it to the old one.
constexpr util::Duration kChannelReserve = util::Duration::from_secs(300);
// The length field of ChannelData has 16 bits.
constexpr size_t kMaxChannelPayload = 65535;

bool is_channel_number(uint16_t number) { return number >= kTurnFirstChannel && number <= kTurnLastChannel; }

}  // namespace

// Tests that an expiry is set, not that it lies ahead: a lapsed permission counts until
// expire_and_request clears its expiry.
bool TurnClient::permission_installed(const util::IpAddress& peer) const {
  return std::any_of(core_.permissions.begin(), core_.permissions.end(),
                     [&](const Permission& p) { return p.peer == peer && p.expires_at; });
}

void TurnClient::add_permission_entry(const util::IpAddress& peer, util::Instant now) {
  // Asking for a peer again cancels an earlier forget_peer; with the mark left in place,
  // install_permission would ignore the server's answer.
  std::erase(core_.withdrawn_peers, peer);
  const bool known = std::any_of(core_.permissions.begin(), core_.permissions.end(),
                                 [&](const Permission& p) { return p.peer == peer; });
  // A known peer keeps its timers, so repeated calls do not cause early refreshes. A new one gets
  // refresh_at = now, which expire_and_request treats as due.
  if (!known) core_.permissions.push_back(Permission{peer, now, std::nullopt});
}

void TurnClient::add_permission(const util::IpAddress& peer, util::Instant now) {
  // A closed client keeps no permission: it could never ask for one.
  if (core_.state == TurnClientState::Closed) return;
  guarded([&] {
    add_permission_entry(peer, now);
    maintain(now);
  });
}

std::optional<uint16_t> TurnClient::channel_for(const util::SocketAddress& peer, util::Instant now) {
  if (core_.state == TurnClientState::Closed) return std::nullopt;
  return guarded([&]() -> std::optional<uint16_t> {
    // An existing channel answers with its number whether or not it is bound yet, and nothing is
    // sent for it here.
    for (const Channel& c : core_.channels) {
      if (c.peer == peer) return c.number;
    }
    auto in_use = [&](uint16_t n) {
      return std::any_of(core_.channels.begin(), core_.channels.end(), [&](const Channel& c) { return c.number == n; });
    };
    std::optional<uint16_t> number;
    for (const ReleasedChannel& r : core_.released_channels) {
      // A number kept for this peer comes back to it, unless another peer
      // holds it now (a late failure answer can reserve a number again
      // after it went to someone else): two channels never share a number.
      if (r.peer == peer && r.reusable_at > now && !in_use(r.number)) {
        number = r.number;
        break;
      }
    }
    if (!number) {
      auto taken = [&](uint16_t n) {
        // A reservation stops counting at reusable_at, even before expire_and_request has erased
        // it.
        return in_use(n) || std::any_of(core_.released_channels.begin(), core_.released_channels.end(),
                                        [&](const ReleasedChannel& r) { return r.number == n && r.reusable_at > now; });
      };
      // The lowest free number wins: with 0x4000 in use and 0x4001 still reserved, the peer gets
      // 0x4002.
      for (uint32_t n = kTurnFirstChannel; n <= kTurnLastChannel; ++n) {
        if (!taken(static_cast<uint16_t>(n))) {
          number = static_cast<uint16_t>(n);
          break;
        }
      }
      if (!number) return std::nullopt;
    }
    std::erase(core_.withdrawn_peers, peer.ip);
    // Without an expiry the channel is not used for data yet; wrap_data falls back to Send
    // indications until channel_bound sets one.
    core_.channels.push_back(Channel{peer, *number, now, std::nullopt});
    // A channel needs its permission too, because wrap_data and read_data check the permission of
    // the peer's IP even when a channel is bound.
    add_permission_entry(peer.ip, now);
    maintain(now);
    return number;
  });
}

// Sends nothing: what the server holds for the peer runs out by itself. The withdrawn mark covers
// a request still in flight, whose success would otherwise bring the permission back.
void TurnClient::forget_peer(const util::IpAddress& peer, util::Instant now) {
  guarded([&] {
    std::erase_if(core_.permissions, [&](const Permission& p) { return p.peer == peer; });
    if (std::find(core_.withdrawn_peers.begin(), core_.withdrawn_peers.end(), peer) == core_.withdrawn_peers.end()) {
      core_.withdrawn_peers.push_back(peer);
    }
    std::vector<ReleasedChannel> released;
    for (const Channel& c : core_.channels) {
      if (c.peer.ip != peer) continue;
      // An unbound channel may have a ChannelBind in flight that the server still grants, so a
      // full life from now is assumed. With 200 s left on a binding the number is free after 500
      // s; for an unbound one it takes 900 s.
      const util::Instant lapse = c.expires_at ? *c.expires_at : now.saturating_add(kChannelLife);
      released.push_back(ReleasedChannel{c.peer, c.number, lapse.saturating_add(kChannelReserve)});
    }
    core_.released_channels.insert(core_.released_channels.end(), released.begin(), released.end());
    std::erase_if(core_.channels, [&](const Channel& c) { return c.peer.ip == peer; });
  });
}

void TurnClient::install_permission(const util::IpAddress& peer, util::Instant now) {
  // The peer was forgotten while its request was under way; the late success installs nothing and
  // reports no event.
  if (std::find(core_.withdrawn_peers.begin(), core_.withdrawn_peers.end(), peer) != core_.withdrawn_peers.end()) {
    return;
  }
  auto it = std::find_if(core_.permissions.begin(), core_.permissions.end(),
                         [&](const Permission& p) { return p.peer == peer; });
  // The entry can be gone by now, for instance after permission_failed dropped it, while a channel
  // to the same IP is still being bound.
  if (it == core_.permissions.end()) {
    core_.permissions.push_back(Permission{peer, now, std::nullopt});
    // push_back may move the vector's storage, so the iterator is taken anew.
    it = core_.permissions.end() - 1;
  }
  // Both times count from the answer: one handled at second 10 gives a refresh at 250 and an
  // expiry at 310.
  it->refresh_at = now.saturating_add(kPermissionRefresh);
  it->expires_at = now.saturating_add(kPermissionLife);
  core_.events.push_back(turn_events::PermissionCreated{peer});
}

void TurnClient::channel_bound(const TurnRequest& request, util::Instant now) {
  // Number and peer must both match, since a number can pass to another peer while an old answer
  // is on its way.
  const auto it = std::find_if(core_.channels.begin(), core_.channels.end(), [&](const Channel& c) {
    return c.number == request.channel && c.peer == request.peer;
  });
  // A success for a channel that was given up meanwhile is dropped, with no event and no
  // permission.
  if (it == core_.channels.end()) return;
  it->expires_at = now.saturating_add(kChannelLife);
  it->refresh_at = now.saturating_add(kChannelRefresh);
  // A successful ChannelBind also installs or renews the permission for the peer's IP at the
  // server. PermissionCreated is therefore queued ahead of ChannelBound, on each renewal too.
  install_permission(request.peer.ip, now);
  core_.events.push_back(turn_events::ChannelBound{request.peer, request.channel});
}

// One refused CreatePermission drops all the peers it named, with one event for each. Channels to
// them stay listed but carry no data until a permission is installed again, which channel_bound
// also does.
void TurnClient::permission_failed(const TurnRequest& request, const TurnError& error) {
  for (const util::IpAddress& peer : request.peers) {
    std::erase_if(core_.permissions, [&](const Permission& p) { return p.peer == peer; });
    core_.events.push_back(turn_events::PermissionFailed{error, peer});
  }
}

void TurnClient::channel_failed(const TurnRequest& request, const TurnError& error, util::Instant now) {
  std::erase_if(core_.channels,
                [&](const Channel& c) { return c.number == request.channel && c.peer == request.peer; });
  // The reservation is added even when no channel matched above, so a late failure can reserve a
  // number that is already in other hands; channel_for allows for that.
  core_.released_channels.push_back(
      ReleasedChannel{request.peer, request.channel, now.saturating_add(kChannelReserve)});
  core_.events.push_back(turn_events::ChannelFailed{request.peer, error, request.channel});
  // Code 400 has no kind of its own, so the comparison is with the general error. A lapse reported
  // as NoResponse does not match and leaves the allocation alone.
  if (error == turn_error_for_code(400)) {
    // The server's bindings disagree with ours: the allocation is given up.
    TurnRequest release;
    release.kind = TurnRequestKind::Refresh;
    // A Refresh with LIFETIME 0 asks the server to delete the allocation.
    release.lifetime = 0;
    (void)send_request(std::move(release), now);
    // The client closes whether or not the release could be sent. Failed is queued after
    // ChannelFailed, so the owner reads the cause first.
    close();
    core_.events.push_back(turn_events::Failed{turn_error(TurnErrorKind::ChannelMismatch)});
  }
}

// Each call does one half of the work: with after_refresh false it retires what has lapsed and
// returns, with true it sends the requests that are due.
void TurnClient::expire_and_request(util::Instant now, bool after_refresh) {
  if (!after_refresh) {
    for (Permission& p : core_.permissions) {
      if (p.expires_at && *p.expires_at <= now) {
        // A lapsed permission stays in the list: clearing the expiry stops data at once, and
        // refresh_at = now makes the other half ask for it again.
        p.expires_at.reset();
        p.refresh_at = now;
      }
    }
    std::erase_if(core_.released_channels, [&](const ReleasedChannel& r) { return r.reusable_at <= now; });
    // Copies are collected first because channel_failed erases from core_.channels, which must not
    // happen while that list is being walked.
    std::vector<Channel> lapsed;
    for (const Channel& c : core_.channels) {
      if (c.expires_at && *c.expires_at <= now) lapsed.push_back(c);
    }
    for (const Channel& c : lapsed) {
      TurnRequest request;
      request.kind = TurnRequestKind::ChannelBind;
      request.channel = c.number;
      request.peer = c.peer;
      // A lapse is treated as an unanswered bind: the owner gets ChannelFailed and the number is
      // reserved for 300 s from now.
      channel_failed(request, turn_error(TurnErrorKind::NoResponse), now);
    }
    return;
  }
  std::vector<util::IpAddress> due;
  for (const Permission& p : core_.permissions) {
    if (p.refresh_at > now) continue;
    // refresh_at stays in the past until an answer arrives, so without this test each pass would
    // send another request for the same peer.
    const bool asked = std::any_of(core_.transactions.begin(), core_.transactions.end(), [&](const Transaction& t) {
      return t.request.kind == TurnRequestKind::CreatePermission &&
             std::find(t.request.peers.begin(), t.request.peers.end(), p.peer) != t.request.peers.end();
    });
    if (!asked) due.push_back(p.peer);
  }
  // All due peers share one request and so one transaction id; the price is that a refusal hits
  // them all.
  if (!due.empty()) {
    TurnRequest request;
    request.kind = TurnRequestKind::CreatePermission;
    request.peers = std::move(due);
    (void)send_request(std::move(request), now);
  }
  // The pointers lead into core_.channels, so send_request must not add or remove channels.
  std::vector<const Channel*> binds;
  for (const Channel& c : core_.channels) {
    if (c.refresh_at > now) continue;
    const bool asked = std::any_of(core_.transactions.begin(), core_.transactions.end(), [&](const Transaction& t) {
      return t.request.kind == TurnRequestKind::ChannelBind && t.request.channel == c.number;
    });
    if (!asked) binds.push_back(&c);
  }
  for (const Channel* c : binds) {
    TurnRequest request;
    request.kind = TurnRequestKind::ChannelBind;
    request.channel = c->number;
    request.peer = c->peer;
    // After a refusal, such as an empty id pool, the remaining channels keep their refresh_at and
    // are due again in a later pass.
    if (!send_request(std::move(request), now)) break;
  }
}

std::expected<size_t, TurnWrapRefusal> TurnClient::wrap_data(const util::SocketAddress& peer,
                                                             std::span<const uint8_t> payload,
                                                             std::vector<uint8_t>& out) {
  if (core_.state != TurnClientState::Allocated) return std::unexpected(TurnWrapRefusal::NotAllocated);
  if (!permission_installed(peer.ip)) return std::unexpected(TurnWrapRefusal::NoPermission);
  const auto channel = std::find_if(core_.channels.begin(), core_.channels.end(),
                                    [&](const Channel& c) { return c.peer == peer && c.expires_at; });
  // A bound channel needs no transaction id, so this path works with an empty pool.
  if (channel != core_.channels.end()) {
    if (payload.size() > kMaxChannelPayload) return std::unexpected(TurnWrapRefusal::CannotWrite);
    const size_t message = 4 + payload.size();
    // Over a stream, ChannelData is padded to a multiple of four: 5 payload bytes make a message
    // of 9 and a frame of 12. The length field still says 5, while the returned size is 12.
    const size_t frame = config_.over_stream ? (message + 3) & ~size_t{3} : message;
    const size_t at = out.size();
    out.resize(at + frame);  // the only step that can throw; nothing has changed before it
    uint8_t* p = out.data() + at;
    p[0] = static_cast<uint8_t>(channel->number >> 8);
    p[1] = static_cast<uint8_t>(channel->number);
    p[2] = static_cast<uint8_t>(payload.size() >> 8);
    p[3] = static_cast<uint8_t>(payload.size());
    std::copy(payload.begin(), payload.end(), p + 4);
    std::fill(p + message, p + frame, uint8_t{0});
    return frame;
  }
  if (id_count_ == 0) return std::unexpected(TurnWrapRefusal::NoTransactionId);
  // The id is only read here. take_transaction_id must remove this same one, or a later message
  // would reuse it.
  StunWriter w(StunClass::Indication, stun_method::Send, ids_[0]);
  if (!w.add_xor_address(stun_attr::XorPeerAddress, peer) || !w.add_attribute(stun_attr::Data, payload)) {
    return std::unexpected(TurnWrapRefusal::CannotWrite);
  }
  const std::vector<uint8_t>& bytes = w.bytes();
  out.insert(out.end(), bytes.begin(), bytes.end());
  // Spent after the bytes are in `out`, so a throw or CannotWrite leaves the id in the pool.
  take_transaction_id();
  return bytes.size();
}

std::optional<TurnReceived> TurnClient::read_data(std::span<const uint8_t> bytes, bool allow_icmp) const {
  if (core_.state != TurnClientState::Allocated || bytes.empty()) return std::nullopt;
  // The first byte tells the formats apart: 0x40 to 0x4F is ChannelData, 0 to 3 can be STUN, and
  // the rest is not relayed data.
  if (bytes[0] >= 0x40 && bytes[0] <= 0x4F) {
    if (bytes.size() < 4) return std::nullopt;
    const uint16_t number = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
    const size_t length = static_cast<size_t>(bytes[2]) << 8 | bytes[3];
    // Bytes beyond the stated length are allowed, because stream frames carry padding: length 5 in
    // a 12-byte frame gives the range 4 to 9.
    if (!is_channel_number(number) || 4 + length > bytes.size()) return std::nullopt;
    const auto channel = std::find_if(core_.channels.begin(), core_.channels.end(),
                                      [&](const Channel& c) { return c.number == number && c.expires_at; });
    if (channel == core_.channels.end() || !permission_installed(channel->peer.ip)) return std::nullopt;
    return TurnReceived{TurnReceived::Kind::Data, TurnData{channel->peer, 4, 4 + length}, 0, 0, 0};
  }
  if (bytes[0] > 3) return std::nullopt;
  const auto message = StunMessage::parse_exact(bytes);
  if (!message || message->stun_class() != StunClass::Indication || message->method() != stun_method::Data) {
    return std::nullopt;
  }
  const auto peer_value = message->attribute(stun_attr::XorPeerAddress);
  if (!peer_value) return std::nullopt;
  // The transaction id is needed because an IPv6 address is XORed with it as well as with the
  // magic cookie.
  const auto peer = decode_stun_address(*peer_value, true, message->transaction_id());
  if (!peer || !permission_installed(peer->ip)) return std::nullopt;
  // ICMP is looked at before DATA. A value shorter than 8 bytes counts as absent; otherwise byte 2
  // is the type, byte 3 the code and bytes 4 to 7 the error data in network order, so 0, 0, 5, 220
  // reads as 1500.
  if (const auto icmp = message->attribute(stun_attr::Icmp); icmp && icmp->size() >= 8) {
    if (!allow_icmp) return std::nullopt;
    const auto& v = *icmp;
    const uint32_t error = static_cast<uint32_t>(v[4]) << 24 | static_cast<uint32_t>(v[5]) << 16 |
                           static_cast<uint32_t>(v[6]) << 8 | v[7];
    return TurnReceived{TurnReceived::Kind::Icmp, TurnData{*peer, 0, 0}, v[2], v[3], error};
  }
  const auto data = message->attribute(stun_attr::Data);
  if (!data) return std::nullopt;
  // The attribute must be a view into `bytes`, not a copy, for this subtraction to give an offset.
  // With an IPv4 peer address first and DATA next, the payload starts at 20 + 12 + 4 = 36.
  const size_t start = static_cast<size_t>(data->data() - bytes.data());
  return TurnReceived{TurnReceived::Kind::Data, TurnData{*peer, start, start + data->size()}, 0, 0, 0};
}

std::optional<TurnData> TurnClient::unwrap_datagram(std::span<const uint8_t> bytes) const {
  // ICMP reports are turned away here, so none does not mean the datagram can be discarded: it may
  // still be something for receive.
  const auto read = read_data(bytes, false);
  if (!read || read->kind != TurnReceived::Kind::Data) return std::nullopt;
  return read->data;
}

void TurnClient::push_stream_bytes(std::span<const uint8_t> bytes) {
  if (!config_.over_stream || core_.state == TurnClientState::Closed) return;
  framer_.push(bytes);
}

std::expected<std::optional<TurnReceived>, TurnFramingError> TurnClient::receive_stream(util::Instant now) {
  const StreamFrameResult frame = framer_.peek_frame();
  if (!frame) {
    connection_lost();
    return std::unexpected(frame.error());
  }
  if (!*frame) return std::nullopt;
  // The frame leaves the buffer only once its copy and its reading are done.
  frame_.assign((*frame)->begin(), (*frame)->end());
  // If receive throws, the frame is still at the front of the framer and the next call delivers it
  // again.
  TurnReceived received = receive(frame_, now);
  framer_.take_frame();
  return received;
}

}  // namespace tavrin::nat
