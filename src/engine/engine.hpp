// Engine: the media half of a stack and the single source of its events. The
// pump (next_event) merges the media events the engine queued itself, the
// events of the media sessions that woke it, and the user agent's events
// into one stream, counting and logging each and running the media side of
// call events on the way. Around it: the calls' media sessions and the
// engine's record of each call, the RTCP goodbyes of ended media, the
// per-account media choices beside the stack's defaults, the wall clock RTCP
// reports are dated by, the RTP port pairs handed to the application, the
// counters and the state snapshot.
//
// One per stack, reached only under the stack's lock. The media sessions are
// shared with other threads and locked one at a time (media_session.hpp).
//
// The operations the poll drives are virtual so that the C interface's tests
// can script them.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "diag/state_text.hpp"
#include "core/endpoint/seeded_rng.hpp"
#include "engine/call_ice_slot.hpp"
#include "engine/session/session_ice.hpp"
#include "engine/nat/call_stun.hpp"
#include "engine/deadline_index.hpp"
#include "engine/engine_call.hpp"
#include "engine/engine_counters.hpp"
#include "engine/engine_error.hpp"
#include "engine/engine_event.hpp"
#include "engine/joined_pairs.hpp"
#include "engine/media_options.hpp"
#include "engine/media_session.hpp"
#include "engine/rtp_port_range.hpp"
#include "engine/socket_address_order.hpp"
#include "engine/stream_encryption.hpp"
#include "engine/wall_clock.hpp"
#include "util/function_ref.hpp"
#include "util/ip_address.hpp"
#include "util/secret.hpp"
#include "util/time.hpp"

namespace tavrin::ua {
class Agent;
class UserAgent;
struct PlaceRequest;
}

namespace tavrin::call_sdp {
struct DtlsTerms;
}

namespace tavrin::dtls {
struct DtlsIdentity;
}

namespace tavrin::diag {
class Logger;
}

namespace tavrin::sip {
class RawMessage;
}

namespace tavrin::engine {

struct MediaStart;
class MediaSession;
class CallMediaSession;
class MediaWakeList;
class MediaRetimeList;
class CallMediaSide;
class ServerRecordingTable;
struct RecordToConfig;
class MixingConference;
struct LocalConferenceConfig;

// An RTCP BYE of an ended call's media or of one stream of a call, or a
// last datagram of a call's ICE agent.
struct Farewell {
  uint32_t call = 0;
  uint32_t stream = 0;  // the stream number for a per-stream goodbye; 0 otherwise
  std::vector<uint8_t> packet;
  util::SocketAddress destination;
  // Set only for a datagram that goes over the stream to a TURN server: the
  // call's media socket, whose stream carries it.
  std::optional<util::SocketAddress> source = std::nullopt;
};

// An account's own media choices; absent members mean the stack's.
struct AccountMedia {
  // Most preferred first.
  std::optional<std::vector<sdp::CryptoSuite>> srtp_suites;
  bool recording_in_clear = false;
  std::optional<SrtpPolicy> srtp;

  bool chose_anything() const { return srtp_suites.has_value() || recording_in_clear || srtp.has_value(); }
};

// What building an engine takes; everything else starts empty.
struct EngineSettings {
  // The media defaults of a call of this stack: codec catalogue, SRTP policy
  // and suite order, and the rest of the call record.
  MediaOptions call_defaults;
  // The rest of a call's media settings, copied into each call's record.
  CallMediaSettings media_defaults;
  WallClock wall_clock;
  // 32 bytes; media keys are drawn from it.
  util::SecretBuffer media_seed;
  // None when the configuration gave no range.
  std::optional<RtpPortRange> rtp_ports;
};

// The answer of a port pair reservation.
struct RtpPortReservation {
  enum class Kind : uint8_t { Reserved, NoRange, Exhausted };
  Kind kind = Kind::NoRange;
  // Reserved: the even RTP port (RTCP on the next one).
  uint16_t port = 0;
  // Exhausted: the range.
  std::optional<RtpPortRange> range;
  // "every one of the {} RTP port pairs in {}..{} is in use" for Exhausted.
  std::string exhausted_text() const;
};

class Engine {
 public:
  explicit Engine(EngineSettings settings = {});
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  virtual ~Engine();

  // --- The pump ---

  // The next event for this poll, one per call: the engine's own queued
  // media events, then the events of the sessions on the wake list (each
  // session drained before the next, in the order they woke), then the
  // agent's next event after counting, logging and the media side of call
  // events. When everything is drained, writes the new SIP decisions as log
  // lines and answers nothing.
  virtual EngineEvent next_event(ua::Agent& agent, util::Instant now);
  // Runs the timer step of every media session, then of every ICE agent of
  // the ICE agents map, whose deadline is due at `now` (each in ascending
  // call-id order), after re-reading the deadlines of the sessions touched
  // since the last pass. Sessions and agents that are not due are not
  // visited.
  virtual void handle_media_timers(util::Instant now);
  // The earliest deadline over the media sessions (touched ones re-read
  // first) and the ICE agents; none when none has one.
  virtual std::optional<util::Instant> walk_media_timers() const;
  // The SRTP state of the call's streams (one entry, the audio stream); empty
  // when the call has no media session.
  virtual std::vector<StreamEncryption> stream_encryption(uint32_t call) const;
  // The next RTCP BYE of an ended call's media (or a retired ICE agent's
  // datagram), then the outgoing media queue: goodbyes of single streams and
  // retired agents' datagrams over a stream (those with a source).
  virtual std::optional<Farewell> pop_farewell();
  virtual std::optional<Farewell> pop_stream_farewell();
  // The call's media session, without locking it.
  virtual std::weak_ptr<MediaSession> media_weak(uint32_t call) const;
  // The statistics of the call's live media session at `now`, read under the
  // session's lock; none when the call has no live session, the session has
  // ended, or this thread already holds its lock.
  virtual std::optional<StreamStatistics> stream_statistics(uint32_t call, util::Instant now);
  // Whether the media of some call uses that local socket.
  virtual bool call_uses_socket(const util::SocketAddress& local) const;

  // --- Queues the media side fills ---
  void queue_media_event(uint32_t call, MediaEvent event);
  // At most kFarewellsKept wait: a new one beyond that drops the oldest, so
  // an engine that is not polled does not grow without bound.
  static constexpr size_t kFarewellsKept = 256;
  void queue_farewell(Farewell farewell);
  void queue_stream_farewell(Farewell farewell);

  // --- Farewell datagrams of retired ICE agents ---
  // A datagram of a call for the farewell queue (no source: it leaves from
  // the socket the application sends farewells from).
  void push_farewell(const util::SocketAddress& destination, uint32_t call, std::vector<uint8_t> bytes);
  // One of a call's last datagrams: one over a stream to a TURN server goes
  // to the outgoing media queue (pop_stream_farewell) with the media address
  // as its source, when the call has one; any other to the farewell queue.
  void queue_farewell_datagram(uint32_t call, const std::optional<util::SocketAddress>& media_address,
                               const nat::IceTransmit& datagram);
  // The same for each of a retired agent's datagrams, in order.
  void queue_agent_farewells(uint32_t call, const util::SocketAddress& media_address,
                             std::vector<nat::IceTransmit> datagrams);
  // Drops what a call's ICE slot holds: an agent first tops up its
  // transaction ids, releases its relays and has every datagram it then
  // wants sent queued as a farewell; a responder or an empty slot leaves
  // nothing.
  void retire_ice_agent(uint32_t call, CallIceSlot slot, util::Instant now);

  // --- Relays lent by the stack, on their way back (engine_farewells.cpp) ---
  // At most this many wait: a return beyond that drops the oldest.
  static constexpr size_t kReturnedRelaysKept = 256;
  // Queues every relay of a call's set-up for the stack: the one handed
  // over and not used, the one a slot set aside, and the allocated relays
  // of a slot's agent that nothing else shares (the agent is consumed); a
  // responder or an empty slot gives none.
  void return_relays(CallIceSlot slot, std::optional<RelayHandOver> relay_handover);
  // The oldest returned relay, for StackRelays::take_back; none when none waits.
  std::optional<RelayHandOver> pop_returned_relay();
  // A relay lent to a call whose set-up succeeded without using it: its
  // allocation is released at once, the zero-lifetime Refresh (and what
  // else the client has to send) queued as the call's farewells from the
  // relay's socket to its server.
  void release_unused_relay(uint32_t call, RelayHandOver relay, util::Instant now);
  size_t returned_relays() const { return returned_relays_.size(); }
  // The stack's relay for the media socket of the call the next set-up
  // (placing, answering, ringing, taking a transfer) describes: the set-up
  // takes it when its options carry none. What no set-up took goes among
  // the returned relays with return_lent_relay.
  void lend_relay(RelayHandOver relay) { lent_relay_ = std::move(relay); }
  void return_lent_relay();

  // --- Connections to TURN servers the calls' relays use (nat/engine_call_stun.cpp) ---
  // Bytes of the application's connection from `socket` to a TURN server
  // that no relay of the stack's reads. They belong to the first ICE slot on
  // the socket whose agent reaches its relay over that connection, else to
  // the first running session on it whose agent does; each whole frame goes
  // to the call that claims it (as a datagram from the server would), and a
  // frame nobody claims is dropped, as are bytes no call's relay reads. The
  // framing failure that lost the connection, when one did.
  std::optional<nat::TurnFramingError> receive_turn_data(const util::SocketAddress& socket,
                                                         std::span<const uint8_t> bytes, util::Instant now);
  // The connection from `socket` closed: every agent on the socket that
  // reaches a relay over it is told, and the running sessions on it drain
  // their ICE events.
  void relay_stream_closed(const util::SocketAddress& socket, util::Instant now);
  // The media events queued here for the next poll (not those still in the
  // sessions on the wake list).
  size_t queued_media_events() const { return media_events_.size(); }

  // --- Calls and their media sessions ---
  // The list every session of this engine announces itself on.
  const std::shared_ptr<MediaWakeList>& wake_list() const { return wake_list_; }
  // Enters a call's session (replacing an older one) and removes it.
  void attach_media(uint32_t call, std::shared_ptr<MediaSession> session);
  void detach_media(uint32_t call);
  // The engine's record of a call; set_call replaces it. Removing a record
  // also removes its fork-root entry. A record's media address changes only
  // through these and set_media_address, which keep the per-address count
  // of media_address_users.
  void set_call(uint32_t call, EngineCall record);
  void remove_call(uint32_t call);
  void set_media_address(uint32_t call, std::optional<util::SocketAddress> address);
  const EngineCall* call(uint32_t id) const;
  EngineCall* call(uint32_t id);
  // How many call records name that local media address.
  size_t media_address_users(const util::SocketAddress& address) const;
  // The call whose INVITE a forked early dialog came from; none for a call
  // that is no fork.
  std::optional<uint32_t> fork_root(uint32_t call) const;

  // --- Following each call's offer/answer (call_session_events.cpp) ---
  // Keeps the engine's record of the call in step with the agent's event:
  // makes the record of an incoming call, copies it for a forked early
  // dialog, takes in the far end's answers and changes (applying each agreed
  // description), answers the far end's re-offers itself (or refuses them
  // with 488), ends a call whose answer's keys could not be used when it is
  // confirmed (Reason SIP 488), re-keys the branch of a forked INVITE that
  // answered, notes the answer for progress analysis, and tears the call's
  // media down when it ends. Other events are passed over. Never fails
  // outward: what it cannot say back to the agent becomes a media event or a
  // log line.
  void handle_call_session_event(const ua::AgentEvent& event, ua::Agent& agent, util::Instant now);

  // --- Applying agreed descriptions and starting media ---
  // Turns the pair of descriptions the call holds into media: starts a
  // session, updates the running one in place, or restarts it with another
  // codec; a failure is a Failed media event (and, when the call's SRTP terms
  // cannot be met, the call's keying_failed mark). Sends no signalling.
  void apply_agreed_description(uint32_t call, util::Instant now);
  // Takes the far end's description from the message's body when it has one
  // that parses (an unparsable body leaves the old one), then applies. Does
  // nothing for a call without a record.
  void adopt_remote_description(uint32_t call, const sip::RawMessage* message, util::Instant now);
  // Queues a Failed media event for the call.
  void queue_media_failure(uint32_t call, EngineError error);
  // The only place a call's media session is made and the only place its
  // codec changes: a new session when the call has none, else the running
  // session's codec changed in place. Queues Started, Changed or Failed.
  void start_media(uint32_t call, const MediaStart& start, util::Instant now);

  // --- Set-up of a call's media ---
  // Each path writes this end's description, hands it to the agent and, once
  // the agent took it, stores the call's record; a failure leaves the call's
  // record as it was. The agent's refusal comes back as Signalling.
  //
  // Places a call whose media the stack runs: the offer (o= version 1, the
  // session id's upper half the call's SSRC) goes out in the INVITE; the
  // call's new id. An advertised address is described instead of the media
  // address and asks for RTCP multiplexing.
  std::expected<uint32_t, EngineError> place_call_media(ua::UserAgent& agent, uint32_t account,
                                                        const ua::PlaceRequest& request,
                                                        const util::SocketAddress& media_address,
                                                        CallMediaOptions options, util::Instant now);
  // The same with the engine's media settings and the account's catalogue.
  std::expected<uint32_t, EngineError> place_call_defaults(ua::UserAgent& agent, uint32_t account,
                                                           const ua::PlaceRequest& request,
                                                           const util::SocketAddress& media_address,
                                                           util::Instant now);
  // Accepts the REFER behind a call or referral handle and places the call
  // it names with this end's offer, as place_call_media does; the agent
  // answers the REFER 202 and the new call carries the REFER's Replaces and
  // Referred-By after `settings`' fields (engine_transfer.cpp). The new call's id.
  std::expected<uint32_t, EngineError> offer_for_transfer(ua::UserAgent& agent, uint32_t handle,
                                                          const ua::PlaceRequest& settings,
                                                          const util::SocketAddress& media_address,
                                                          CallMediaOptions options, util::Instant now);
  // The same with the engine's media settings and the catalogue of the
  // handle's account (the engine's own when the agent knows none).
  std::expected<uint32_t, EngineError> accept_transfer_media(ua::UserAgent& agent, uint32_t handle,
                                                             const ua::PlaceRequest& settings,
                                                             const util::SocketAddress& media_address,
                                                             util::Instant now);
  // Answers an incoming call in a 200: the answer to the INVITE's offer, or
  // an offer when it had none, at the record's version plus one. After
  // ringing with media the description already went out: the 200 carries it
  // again, or nothing when the INVITE offered 100rel. An offer the call's
  // SRTP policy cannot take is rejected with 488 (SrtpRequired,
  // UnusableKeying). NoSuchCall without the call's record.
  std::expected<void, EngineError> answer_with_media(ua::UserAgent& agent, uint32_t call,
                                                     const util::SocketAddress& media_address,
                                                     CallMediaOptions options, util::Instant now);
  // The same with the record's catalogue and the engine's media settings.
  std::expected<void, EngineError> answer_media_defaults(ua::UserAgent& agent, uint32_t call,
                                                         const util::SocketAddress& media_address, util::Instant now);
  // Sends the answer to the INVITE's offer in a 183 (reliable when 100rel is
  // in play) at the record's version, then applies the agreed pair, which
  // starts early media. Refused with the agent's wrong-state error once the
  // call is described, NoDescription when the INVITE had no offer, and as
  // answering for an offer the SRTP policy cannot take.
  std::expected<void, EngineError> ring_with_media(ua::UserAgent& agent, uint32_t call,
                                                   const util::SocketAddress& media_address,
                                                   CallMediaOptions options, util::Instant now);
  std::expected<void, EngineError> ring_with_defaults(ua::UserAgent& agent, uint32_t call,
                                                      const util::SocketAddress& media_address, util::Instant now);

  // --- Changes this end offers on a running call (engine_session_change.cpp) ---
  // Each re-offers this end's last description, changed, through the agent
  // (a re-INVITE once the call is up, an UPDATE before); the change takes
  // effect when the answer arrives. NoSuchCall without the call's record,
  // NoDescription before this end described anything, the agent's refusal
  // as Signalling; a refusal changes nothing of the call.
  //
  // Another codec order (names as codec_from_name reads them, checked before
  // anything else): each dynamic payload number keeps the codec the call
  // first bound it to. UnsupportedCodec, NoCodecs, StreamRefused without an
  // audio section with a port, NoPayloadType when 96 to 127 are all bound.
  std::expected<void, EngineError> change_codecs(ua::Agent& agent, uint32_t call,
                                                 std::span<const std::string_view> names, util::Instant now);
  // New ICE credentials with the same candidates. NoIce when the call runs
  // no ICE (no session, no parameters, or a session without an agent).
  std::expected<void, EngineError> restart_ice(ua::Agent& agent, uint32_t call, util::Instant now);
  // The call's media moves to `media_address`, described at `public_address`
  // when given; a fresh SDES key when the described address changes; no ICE
  // from then on. MovesWithIce when the running session runs ICE.
  std::expected<void, EngineError> readdress_media(ua::Agent& agent, uint32_t call,
                                                   const util::SocketAddress& media_address,
                                                   const std::optional<util::SocketAddress>& public_address,
                                                   util::Instant now);
  // Keeps what a set-up path left of the call's ICE and relay state: a
  // non-empty slot goes into the ICE agents map, and the one it replaces is
  // retired.
  void keep_call_transport(uint32_t call, CallIceSlot slot, util::Instant now);

  // --- ICE preparation of calls (engine_ice.cpp) ---
  // This end's ICE parameters of a call: none when the policy is off; the
  // call's stored ones when it has them; otherwise fresh credentials and
  // tie-breaker from the media generator and the candidates of a short-lived
  // agent on the media address. Under the lite policy a mapped address
  // replaces `media_address` and is the one candidate. Ice when the
  // credentials or the agent are refused.
  std::expected<std::optional<call_sdp::CallIceParams>, EngineError> ice_parameters(
      std::optional<uint32_t> call, IceMode policy, util::SocketAddress& media_address,
      const std::optional<util::SocketAddress>& mapped, bool offering, util::Instant now);
  // The same at set-up with a relay the stack handed over: a full ICE call
  // without parameters builds its agent around the relay at once (the slot
  // becomes its Agent); a relay it cannot use (lite or off, parameters
  // already made, no allocation, another address family) goes into the
  // slot's ReturnRelay. The relay is never left in `relay_handover` on
  // success; a refusal leaves both as they were, except a relay already
  // given to the refused agent.
  std::expected<std::optional<call_sdp::CallIceParams>, EngineError> prepare_ice(
      std::optional<uint32_t> call, IceMode policy, util::SocketAddress& media_address,
      const std::optional<util::SocketAddress>& mapped, CallIceSlot& slot,
      std::optional<RelayHandOver>& relay_handover, bool offering, util::Instant now);
  // A call's agent around the relay the engine keeps for it, as its media
  // starts: none without a relay, parameters that are full ICE, a media
  // address, an allocation of the media address's family, or when the agent
  // refuses the relay; Ice only when the agent cannot be built.
  std::expected<std::optional<CallIceSlot>, EngineError> agent_with_shared_relay(uint32_t call, util::Instant now);
  // The parameters of an answer to the far end's re-offer: those of the
  // call, restarted with new credentials (and the running agent's
  // candidates) when the re-offer changes both the far end's ufrag and its
  // password.
  std::expected<std::optional<call_sdp::CallIceParams>, EngineError> ice_parameters_for_reanswer(
      uint32_t call, IceMode policy, const util::SocketAddress& media_address,
      const std::optional<util::SocketAddress>& mapped, const sdp::SessionDescription& reoffer, util::Instant now);
  // Stores the call's parameters; changed credentials are announced to the
  // running session's ICE. Nothing for a call without a record.
  void set_call_ice(uint32_t call, std::optional<call_sdp::CallIceParams> ice);
  // The media policy an account set, or null.
  const AccountMedia* account_media_overrides(uint32_t account) const { return account_media(account); }
  // The catalogue of a call's record, or null.
  const MediaOptions* call_media_options(uint32_t call) const;
  // Takes the call's slot out of the ICE agents map without retiring it
  // (its agent moves into the call's media session); empty when none.
  CallIceSlot take_call_ice(uint32_t call);
  // The session's ICE when the call's media starts: the slot's agent, an
  // agent around the call's kept relay, or a fresh one from the call's
  // parameters; an ICE-lite responder for lite parameters; none without
  // parameters or when the far end's description carries no ICE.
  std::expected<SessionIce, EngineError> session_ice_for_start(uint32_t call, util::Instant now);

  // --- STUN of the calls (engine/nat/engine_call_stun.cpp) ---
  // A datagram of a media socket that the stack's own NAT components did not
  // take: to the running session or the ICE map slot it belongs to, else
  // held for a call answered on the socket whose media has not started.
  // True when some call took it.
  bool receive_stun(const util::SocketAddress& socket, const util::SocketAddress& source,
                    std::span<const uint8_t> bytes, util::Instant now);
  // The next datagram an ICE map slot wants sent, lowest call id first.
  std::optional<CallStunDatagram> poll_stun(util::Instant now);
  // The requests held for the socket, for the media session that starts on
  // it; those 39.5 s old or more are left out.
  std::vector<HeldStun> take_held_stun(const util::SocketAddress& socket, util::Instant now) {
    return held_stun_.take(socket, now);
  }
  const HeldStunMap& held_stun() const { return held_stun_; }

  // Logs, once per call, that the call's SDES keys travel in signalling that
  // is not encrypted (target media, level 2; never the keys).
  void warn_sdes_in_clear(uint32_t call, util::Instant now);
  // Whether the audio stream the pair agrees on is keyed another way (none,
  // SDES, DTLS-SRTP) than the call's running session; false when the pair
  // agrees on no audio stream or the call runs no session.
  bool keying_kind_changes(uint32_t call, const sdp::SessionDescription& local, const sdp::SessionDescription& remote);
  // The a=fingerprint and a=setup values of a new description of this end,
  // with the identity the fingerprint names: none unless the catalogue's
  // SRTP policy is a DTLS-SRTP one. DtlsProfile when no suite of the
  // catalogue has a DTLS-SRTP profile; an offer (or re-offer) says actpass;
  // an answer takes the role the offer's a=setup leaves (none: passive,
  // actpass: active), or keeps the role the call's running DTLS association
  // has (DtlsRoleChanged when the offer would swap it); an unreadable
  // a=setup is DtlsRole; DtlsIdentity when no identity can be made.
  std::expected<std::optional<call_sdp::DtlsTerms>, EngineError> local_dtls_attributes(
      const MediaOptions& options, const sdp::SessionDescription* offer, bool answering,
      std::optional<uint32_t> call, util::Instant now);
  // The DTLS-SRTP identity a call presents: the one pinned for the call
  // when it has one (whatever its age), else the engine's current one while
  // more than a day of it is left, else a new one made from the media
  // generator at the wall clock's second (DtlsIdentity when none can be
  // made; the current one then stays).
  std::expected<std::shared_ptr<const dtls::DtlsIdentity>, EngineError> dtls_identity(std::optional<uint32_t> call,
                                                                                      util::Instant now);
  const std::shared_ptr<const dtls::DtlsIdentity>& current_dtls_identity() const { return current_dtls_identity_; }

  // --- Accounts, defaults and the wall clock ---
  const MediaOptions& call_defaults() const { return call_defaults_; }
  const CallMediaSettings& media_defaults() const { return media_defaults_; }
  std::span<const uint8_t> media_seed() const { return media_seed_.view(); }
  // The generator every random value of a call's media set-up is drawn from
  // (SDES keys, ICE credentials, DTLS keys), seeded with the media seed.
  endpoint::SeededRng& media_rng() { return media_rng_; }
  // Stores the account's choices when it made any, else forgets the account.
  // A suite list that is empty or names a suite twice is refused
  // (NoSrtpSuite) and nothing changes.
  std::expected<void, EngineError> set_account_media(uint32_t account, const AccountMedia& media);
  const AccountMedia* account_media(uint32_t account) const;
  // The media options a call of the account starts from: the stack's with
  // the account's SRTP policy and suite list (engine::account_media_settings).
  MediaOptions account_media_settings(uint32_t account) const;
  const WallClock& wall_clock() const { return wall_clock_; }
  // Stores the clock and hands it to every media session, each under its
  // lock. Called from inside a call's media, it skips a session that another
  // thread holds at that moment rather than wait.
  void set_wall_clock(const WallClock& clock);

  // --- RTP ports ---
  const std::optional<RtpPortRange>& rtp_ports() const { return rtp_ports_; }
  // A free pair, in rotation: never one a call's media or another
  // reservation uses.
  RtpPortReservation reserve_rtp_port();
  // True when the even port was reserved and now is not.
  bool release_rtp_port(uint16_t port);
  size_t reserved_rtp_pairs() const { return reservations_.size(); }

  // --- Diagnostics ---
  // Installs the logger every engine log line goes to (releasing an older one).
  void set_logger(std::shared_ptr<diag::Logger> logger);
  const std::shared_ptr<diag::Logger>& logger() const { return logger_; }
  const EngineCounters& counters() const { return counters_; }
  // The accounts, calls, media sessions and counters for the state text.
  // Never waits on a media session: one held elsewhere is reported busy.
  diag::EngineSnapshot state_body(const ua::Agent& agent, util::Instant now) const;

  // The recordings to a server, which see each agent event after the
  // engine's own handling; none until the recordings are installed.
  void set_media_side(std::unique_ptr<CallMediaSide> side);

  // --- Recording calls at a recording server (engine_record_to.cpp) ---
  // Places the recording call that records `call` at the server: two
  // sendonly streams (this end's audio, the far end's) with the call's codec,
  // keyed by SDES unless the call is plain RTP or the account sends its
  // recordings in clear, and the metadata naming the call's parties. The
  // recording call's id. AlreadyRecording, NoDescription (no media session
  // or nothing agreed), the agent's "no such account" for a call without
  // one, NoSuchCall, KeysWouldTravelInClear, or the agent's refusal as
  // Signalling; a refusal leaves nothing behind. The first recording
  // installs the engine's own media side (replacing one set before).
  std::expected<uint32_t, EngineError> record_to(ua::UserAgent& agent, uint32_t call, const RecordToConfig& config,
                                                 util::Instant now);
  // Takes the call's forks out of its media session at once, drops the
  // recording and ends the recording call. NotRecording when the call is
  // not recorded.
  std::expected<void, EngineError> stop_recording_to(ua::Agent& agent, uint32_t call, util::Instant now);
  // The calls recorded at servers; null before the first recording.
  ServerRecordingTable* server_recordings() { return server_recordings_; }

  // --- Media timers and the ICE agents map ---
  // The slot of a call's full ICE agent, its transaction-id generator seeded
  // now from the media generator (one block drawn).
  PendingIceAgent pending_ice_agent(std::unique_ptr<nat::IceAgent> agent, const util::SocketAddress& media_address,
                                    size_t stream);
  // Removes the call's ICE slot from the ICE agents map and retires what it
  // held; nothing when the map has none for the call.
  void release_call_ice(uint32_t call, util::Instant now);
  // The call's slot in the ICE agents map; null when it has none. Read
  // only: engine code that changes a kept agent reads its poll_timeout into
  // the agents' index again, as the timer pass does.
  const CallIceSlot* call_ice(uint32_t call) const;
  size_t kept_ice_slots() const { return ice_agents_.size(); }
  // What the last handle_media_timers or walk_media_timers visited: the
  // sessions it locked (touched ones re-read, due ones run) and the ICE
  // agents it ran.
  struct MediaTimerPass {
    size_t sessions_visited = 0;
    size_t agents_visited = 0;
  };
  const MediaTimerPass& last_media_timer_pass() const { return timer_pass_; }

  // --- What a call's media listens for and plays (engine_detectors.cpp) ---
  // Each keeps the setting in the call's record, for media that starts
  // later, and applies it at once to the call's running session under its
  // lock. NoSuchCall without the call's record, nothing changed then.
  //
  // The recording consent tone (none: no tone): a tone outside the bounds
  // of check_consent_tone is refused first (ConsentTone, nothing changed);
  // the session's own refusal comes back after it is unlocked.
  std::expected<void, EngineError> set_consent_tone(uint32_t call, std::optional<ConsentToneSettings> tone);
  // Call-progress and answering-machine analysis (none: listening off).
  std::expected<void, EngineError> detect_progress(uint32_t call, std::optional<ProgressSettings> settings);
  // When the call listens for keypad digits in the received audio.
  std::expected<void, EngineError> set_dtmf_detection(uint32_t call, DtmfDetectionMode mode);
  // The call's media session entered (this thread's held set, then its
  // lock), for digits sent through the media; none when the call has no
  // session, this thread holds it already, or its media has ended. The
  // caller leaves it by dropping the entry.
  std::optional<MediaEntry> lock_call_media(uint32_t call);

  // --- Joined calls and mixing (engine_mix.cpp) ---
  // Pairs two calls so that each hears the other: SameCall when a = b,
  // AlreadyJoined when either is in a pair, NoSuchCall when either has no
  // live media session, JoinIncompatible when they decode at different
  // rates or cut frames of different lengths. Both sessions are locked in
  // creation order while they are compared. A refusal changes nothing.
  std::expected<void, EngineError> join_calls(uint32_t a, uint32_t b);
  // Dissolves the call's pair; the partner, or NotJoined.
  std::expected<uint32_t, EngineError> leave_call(uint32_t call);
  std::optional<uint32_t> joined_partner(uint32_t call) const;
  // The end of a call's media: when the call is in a pair, the pair is
  // undone in both directions and Unjoined is queued for the partner (here,
  // for the next poll). The partner, or none when the call was in no pair.
  std::optional<uint32_t> unjoin_ended_call(uint32_t call);
  const JoinedPairs& joined_pairs() const { return joined_; }
  // One frame of a three-way call of this end with two calls, both locked
  // by the caller: plays one frame of each, gives `speaker` half of each far
  // end, and captures into each call half of the microphone and half of the
  // other far end, a's capture first. JoinIncompatible when the two decode
  // at different rates or cut frames of different lengths (nothing played
  // then); otherwise the first capture error, after both playouts and the
  // speaker were written (a's packet is dropped when b's capture fails).
  // Needs no engine: the media exports call it without the stack.
  static std::expected<MixOutcome, EngineError> mix_media(CallMediaSession& a, CallMediaSession& b,
                                                          std::span<const int16_t> mic, std::span<int16_t> speaker,
                                                          util::Instant now);

  // --- Local conferences (engine_local_conference.cpp) ---
  // A local conference over this engine's calls; its seed (the recording's
  // Ogg serial numbers) is the next draw of the media generator. Refuses as
  // MixingConference::create does.
  std::expected<std::unique_ptr<MixingConference>, EngineError> create_local_conference(
      const LocalConferenceConfig& config);

 private:
  // The offer of a call this end places, written for `media_address`; once
  // `send` placed the call with it, the call's record. `secure` is how the
  // INVITE leaves (UserAgent::account_signalling_secure).
  using OfferSender = util::FunctionRef<std::expected<uint32_t, ua::AgentError>(std::shared_ptr<const std::string>)>;
  std::expected<uint32_t, EngineError> place_with_offer(ua::UserAgent& agent, uint8_t secure, OfferSender send,
                                                        const util::SocketAddress& media_address,
                                                        CallMediaOptions options, util::Instant now);
  std::optional<CallMediaEvent> next_woken_event();
  // Keeps a setting in the call's record (NoSuchCall without one), then
  // applies it to the call's running session under its lock.
  std::expected<void, EngineError> change_call_media(
      uint32_t call, util::FunctionRef<void(CallMediaSettings&)> keep,
      util::FunctionRef<std::expected<void, EngineError>(CallMediaSession&)> apply);
  void count_and_log(uint32_t call, const MediaEvent& event, util::Instant now);
  void run_media_side(const ua::AgentEvent& event, ua::Agent& agent, util::Instant now);
  void decision_pass(const ua::Agent& agent, util::Instant now);
  // Timers: the session's deadline read into the index at attach, the
  // touched sessions re-read, a slot kept in the ICE agents map.
  void index_attached_session(uint32_t call, MediaSession& session);
  void retime_touched_sessions() const;
  void keep_ice_slot(uint32_t call, CallIceSlot slot, util::Instant now);
  // The STUN switch over the calls on one media socket.
  struct SocketCalls;
  SocketCalls calls_on_socket(const util::SocketAddress& socket);
  // Slots the switch fed may have datagrams to send and new deadlines.
  void slots_fed(std::span<const IceSlotRef> slots);
  // Takes a pending agent's call out of pending_agent_sockets_.
  void forget_pending_socket(uint32_t call, const CallIceSlot& slot);

  // The procedures of handle_call_session_event.
  void incoming_call(const ua::agent_events::IncomingCall& event, ua::Agent& agent);
  void call_forked(const ua::agent_events::CallForked& event, ua::Agent& agent, util::Instant now);
  void call_confirmed(const ua::agent_events::CallConfirmed& event, ua::Agent& agent, util::Instant now);
  void rekey_forked_branch(uint32_t call, ua::Agent& agent, util::Instant now);
  void session_changed(const ua::agent_events::SessionChanged& event, util::Instant now);
  void session_change_failed(const ua::agent_events::SessionChangeFailed& event);
  void call_ended(uint32_t call, ua::Agent& agent, util::Instant now);
  void end_call_media(uint32_t call, const std::shared_ptr<MediaSession>& session, ua::Agent& agent,
                      util::Instant now);
  // engine_reoffer.cpp: the far end's re-offer answered or refused.
  void answer_reoffer(const ua::agent_events::Reoffer& event, ua::Agent& agent, util::Instant now);
  // This end's address, catalogue and ICE parameters for an answer to a
  // re-offer (a far end that changes both its ufrag and its password
  // restarts this end's ICE too).
  struct AnswerTransport;
  std::expected<AnswerTransport, EngineError> answer_transport(uint32_t call, const EngineCall& record,
                                                                const sdp::SessionDescription& offer,
                                                                util::Instant now);
  // An ICE agent for a forked early dialog sharing its root's TURN relays;
  // none when the root has none to share.
  std::expected<std::optional<CallIceSlot>, EngineError> fork_ice_agent(uint32_t sibling, util::Instant now);
  // The SDES keying (suite and tag of this end's line) of the call's running
  // session; none without one or when it is not keyed by SDES.
  std::optional<call_sdp::SdesInUse> session_sdes(uint32_t call);

  MediaOptions call_defaults_;
  CallMediaSettings media_defaults_;
  WallClock wall_clock_;
  util::SecretBuffer media_seed_;
  endpoint::SeededRng media_rng_;
  std::shared_ptr<const dtls::DtlsIdentity> current_dtls_identity_;
  std::optional<RtpPortRange> rtp_ports_;

  std::deque<CallMediaEvent> media_events_;
  std::deque<Farewell> farewells_;
  std::deque<Farewell> stream_farewells_;
  std::deque<RelayHandOver> returned_relays_;
  std::optional<RelayHandOver> lent_relay_;
  // The set-up's side of lend_relay: `handed` takes the lent relay when it
  // holds none and the relay serves `media_address`; one lent for another
  // socket goes among the returned relays.
  void adopt_lent_relay(HandedRelay& handed, const util::SocketAddress& media_address);
  std::shared_ptr<MediaWakeList> wake_list_;
  std::map<uint32_t, std::shared_ptr<MediaSession>> media_;
  // Media timers. The session index is a cache of the sessions' own deadlines,
  // brought up to date by the walk too, hence mutable.
  std::shared_ptr<MediaRetimeList> retime_list_;
  mutable DeadlineIndex session_deadlines_;
  std::map<uint32_t, CallIceSlot> ice_agents_;
  // Call -> the first live relay of the agent its set-up made, for an agent
  // built again as its media starts.
  std::map<uint32_t, std::shared_ptr<nat::SharedRelay>> call_relays_;
  // Pending agents by the socket their host candidates are on (an agent's
  // own, fixed when it is kept); other slots are on their call's socket.
  std::map<util::SocketAddress, std::set<uint32_t>, SocketAddressOrder> pending_agent_sockets_;
  // Slots that may have a datagram to hand out: kept, fed or timed since
  // they were last polled empty.
  std::set<uint32_t> ice_output_;
  // Binding requests for calls whose media has not started, by media socket.
  HeldStunMap held_stun_;
  DeadlineIndex ice_deadlines_;
  mutable std::vector<uint32_t> retimed_;
  std::vector<uint32_t> due_;
  mutable MediaTimerPass timer_pass_;

  std::map<uint32_t, EngineCall> calls_;
  // Forked call -> the call its INVITE forked from.
  std::map<uint32_t, uint32_t> fork_roots_;
  // Local media address -> the calls whose records name it, so that what
  // arrives on a media socket finds its calls without a walk over all.
  std::map<util::SocketAddress, std::set<uint32_t>, SocketAddressOrder> media_address_users_;
  void count_media_address(uint32_t call, const std::optional<util::SocketAddress>& address, bool add);
  std::map<uint32_t, AccountMedia> account_media_;
  // Even port -> whether a call has used it since it was reserved.
  std::map<uint16_t, bool> reservations_;
  // Local media port -> how many call records name it (any address); kept
  // with media_address_users_, it marks a reservation used when a call takes
  // its port and releases it when the last one lets it go.
  std::map<uint16_t, size_t> media_port_users_;
  void count_media_port(uint16_t port, bool add);
  uint16_t port_cursor_ = 0;

  EngineCounters counters_;
  std::shared_ptr<diag::Logger> logger_;
  // Diagnostic record key (none for the stack record) -> decisions written.
  std::map<std::optional<std::string>, uint64_t> decision_cursors_;
  std::unique_ptr<CallMediaSide> media_side_;
  // The recordings at servers inside media_side_ when the engine installed it.
  ServerRecordingTable* server_recordings_ = nullptr;
  JoinedPairs joined_;
};

}  // namespace tavrin::engine
