/*
 * tavrin.h: the C interface of tavrin, a sans-I/O SIP user-agent library.
 *
 * The application owns every socket, resolver and the clock. It hands received
 * bytes and a monotonic reading `now_ms` in by call, and polls datagrams,
 * look-ups and events out. Every function returns a `uint32_t` status
 * (TAVRIN_STATUS_*) and leaves a per-thread last-error text behind: empty after
 * success, a sentence saying what was wrong after a failure. Read it with
 * tavrin_last_error_message on the same thread.
 *
 * Objects are named by 64-bit handles (tavrin_handle_t). A handle carries a
 * generation, the kind of object and the stack it belongs to, so a handle that
 * outlived its object answers TAVRIN_STATUS_STALE_HANDLE and a handle of the
 * wrong kind or of another stack answers TAVRIN_STATUS_INVALID_HANDLE; neither
 * ever reaches a wrong object.
 *
 * Records: most structs passed across the interface begin with a `size_t size`
 * that the party allocating the record sets to sizeof of its own declaration.
 * The library reads any size from the oldest layout it knows up to 65536,
 * treating members a shorter (older) declaration lacks as zero, their
 * defaults, and refusing bytes past its own layout that are not zero
 * (TAVRIN_STATUS_NOT_SUPPORTED). Records it fills for the caller get the
 * smaller of the two sizes filled, `size` set to that, and the caller's bytes
 * beyond zeroed. A null record is TAVRIN_STATUS_INVALID_ARGUMENT; a size
 * outside those bounds is TAVRIN_STATUS_UNSUPPORTED_VERSION.
 *
 * Texts are a pointer and a length in bytes, UTF-8, never NUL-terminated, at
 * most 65536 bytes and without control bytes; a null pointer or a length of 0
 * means the argument was not given. Socket addresses are numeric "host:port"
 * texts, an IPv6 host in square brackets, optionally with a zone id after '%'
 * ("[fe80::1%eth0]:5060" or "[fe80::1%2]:5060"), which is kept as the scope id;
 * the library never resolves a host name.
 *
 * Threads: any thread may call any function. Calls on one stack exclude each
 * other: while one thread is inside a call on a stack, another thread's call on
 * that stack answers TAVRIN_STATUS_BUSY at once and never waits.
 *
 * Diagnostics: log lines, SIP trace lines and the state text are redacted
 * (credentials and keys removed, names and addresses pseudonymised unless
 * diagnostic tracing is on). The diagnostic records' JSON is not: it holds
 * Call-IDs and peer addresses as they are, never message text. A stack
 * recording is not redacted either, and it holds secrets: it keeps every
 * datagram and stream read the stack was given while it ran, byte for byte,
 * so that a replay feeds a new stack exactly the same input. That includes a
 * far end's SDES keys (a=crypto lines), Authorization and
 * Proxy-Authorization values and every message body. The library keeps a
 * recording in memory that it wipes when released; store, send and delete a
 * recording's text as you would a password.
 *
 * This header is plain C11 and compiles as C++ too.
 */
#ifndef TAVRIN_H
#define TAVRIN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(TAVRIN_BUILDING_LIBRARY)
#define TAVRIN_EXPORT __attribute__((visibility("default")))
#else
#define TAVRIN_EXPORT
#endif

/* TAVRIN_ABI_VERSION_MAJOR, _MINOR, _PATCH: the version of this interface.
 * A library accepts a caller built against the same major version and any
 * minor version up to its own. */
#define TAVRIN_ABI_VERSION_MAJOR 1
#define TAVRIN_ABI_VERSION_MINOR 2
#define TAVRIN_ABI_VERSION_PATCH 0

/* tavrin_handle_t: names one object of the library. Bits 63..36 hold the
 * generation (at least 1), bits 35..32 the kind, bits 31..24 the tag of the
 * stack it belongs to and bits 23..0 a slot index. Treat it as opaque. */
typedef uint64_t tavrin_handle_t;
typedef tavrin_handle_t TavrinHandle;

/* TAVRIN_HANDLE_NONE: names nothing; every function refuses it as a handle
 * with TAVRIN_STATUS_INVALID_HANDLE. */
#define TAVRIN_HANDLE_NONE ((tavrin_handle_t)0)

/* tavrin_status_t: the result of every function. */
typedef uint32_t tavrin_status_t;
typedef tavrin_status_t TavrinStatus;

/* The call did what it was asked. */
#define TAVRIN_STATUS_OK 0u
/* An argument was null, out of range or malformed; the last-error text names it. */
#define TAVRIN_STATUS_INVALID_ARGUMENT 1u
/* Not a handle from this library, a handle of the wrong kind, or one minted
 * by another stack. */
#define TAVRIN_STATUS_INVALID_HANDLE 2u
/* What the handle named is gone. */
#define TAVRIN_STATUS_STALE_HANDLE 3u
/* A versioned struct's size member is one this library does not read. */
#define TAVRIN_STATUS_UNSUPPORTED_VERSION 4u
/* An output buffer is too small; the length needed is reported where the
 * function has a length out-parameter. Nothing was written. */
#define TAVRIN_STATUS_BUFFER_TOO_SMALL 5u
/* The stack is in use by another thread, or this thread is inside a frame
 * that may not call back into it. Try again later. */
#define TAVRIN_STATUS_BUSY 6u
/* A table or registry is full. */
#define TAVRIN_STATUS_EXHAUSTED 7u
/* The library failed inside the call; the call had no effect it reports, and
 * the next call proceeds normally. */
#define TAVRIN_STATUS_PANIC 8u
/* The object is not in a state that allows the operation. */
#define TAVRIN_STATUS_WRONG_STATE 9u
/* A message could not be sent. */
#define TAVRIN_STATUS_NOT_SENT 10u
/* This build does not support what was asked. */
#define TAVRIN_STATUS_NOT_SUPPORTED 11u
/* A stream transport broke. */
#define TAVRIN_STATUS_STREAM_BROKEN 12u
/* No audio device answers to the name given. */
#define TAVRIN_STATUS_NO_SUCH_DEVICE 13u
/* An audio device could not be used. */
#define TAVRIN_STATUS_DEVICE_UNUSABLE 14u
/* An audio device did not answer in time. */
#define TAVRIN_STATUS_DEVICE_TIMED_OUT 15u
/* A configured limit was reached. */
#define TAVRIN_STATUS_LIMIT_REACHED 16u
/* (17 is unassigned.) */
/* The stack's security policy refused the operation. */
#define TAVRIN_STATUS_SECURITY_POLICY 18u
/* A recording failed. */
#define TAVRIN_STATUS_RECORDING_FAILED 19u
/* The far end did not negotiate what the operation needs. */
#define TAVRIN_STATUS_NOT_NEGOTIATED 20u
/* The call is not a conference focus. */
#define TAVRIN_STATUS_NOT_A_FOCUS 21u
/* The transport the operation needs is down. */
#define TAVRIN_STATUS_TRANSPORT_DOWN 22u
/* A conference refused the operation. */
#define TAVRIN_STATUS_CONFERENCE_REFUSED 23u
/* now_ms is more than 50 ms behind the stack's last reading. */
#define TAVRIN_STATUS_CLOCK_BEHIND 24u
/* A certificate was refused. */
#define TAVRIN_STATUS_CERTIFICATE_REFUSED 25u
/* The peer cannot be reached from the address the stack would advertise. */
#define TAVRIN_STATUS_UNREACHABLE_ADDRESS 26u

/* ---- generated by scripts/gen_interface.py from src/ffi/interface.records: do not edit ---- */

#if defined(__cplusplus)
#define TAVRIN_STATIC_ASSERT(condition, text) static_assert(condition, text)
#else
#define TAVRIN_STATIC_ASSERT(condition, text) _Static_assert(condition, text)
#endif

/* The least capacity of an address buffer, its trailing NUL included. */
#define TAVRIN_ADDRESS_BYTES 64

/* The least capacity of a media packet buffer. */
#define TAVRIN_MEDIA_PACKET_BYTES 1500

/* The longest detail text a transport failure may carry. */
#define TAVRIN_TRANSPORT_DETAIL_BYTES 1024

/* The transport number of the stack's own transport, which every stack has from its creation. */
#define TAVRIN_TRANSPORT_MAIN 0

/* tavrin_event_kind_t (TavrinEventKind): What an event reports; it selects the arm of the payload
 * union. 16 and 44 are unassigned.
 */
typedef uint32_t tavrin_event_kind_t;
typedef tavrin_event_kind_t TavrinEventKind;
/* "started": The first poll of a stack. No payload. */
#define TAVRIN_EVENT_KIND_STARTED 1u
/* "registration changed": An account's registration moved. Arm `registration`. */
#define TAVRIN_EVENT_KIND_REGISTRATION_CHANGED 2u
/* "incoming call": A new incoming INVITE; `message` is the INVITE. Arm `call`. */
#define TAVRIN_EVENT_KIND_INCOMING_CALL 3u
/* "call progress": A provisional response to a placed call; `message` is the response. Arm `call`.
 */
#define TAVRIN_EVENT_KIND_CALL_PROGRESS 4u
/* "call forked": A placed call forked; `other` is the new sibling call. Arm `call`. */
#define TAVRIN_EVENT_KIND_CALL_FORKED 5u
/* "call confirmed": A call's dialog was confirmed. Arm `call`. */
#define TAVRIN_EVENT_KIND_CALL_CONFIRMED 6u
/* "session changed": A call's session (SDP, hold) changed. Arm `call`. */
#define TAVRIN_EVENT_KIND_SESSION_CHANGED 7u
/* "session offered": The far end offered a new session; `message` carries the offer. Arm `call`. */
#define TAVRIN_EVENT_KIND_SESSION_OFFERED 8u
/* "session change failed": A session change this end asked for failed. Arm `call`. */
#define TAVRIN_EVENT_KIND_SESSION_CHANGE_FAILED 9u
/* "transfer requested": The far end asked this end to transfer; `message` is the REFER. Arm
 * `transfer`.
 */
#define TAVRIN_EVENT_KIND_TRANSFER_REQUESTED 10u
/* "transfer progress": Progress of a transfer this end asked for. Arm `transfer`. */
#define TAVRIN_EVENT_KIND_TRANSFER_PROGRESS 11u
/* "transfer done": The transfer ended. Arm `transfer`. */
#define TAVRIN_EVENT_KIND_TRANSFER_DONE 12u
/* "call replaced": A call replaced another (RFC 3891); `other` is the replaced call. Arm `call`. */
#define TAVRIN_EVENT_KIND_CALL_REPLACED 13u
/* "call ended": A call ended; its handle goes stale after this event. Arm `call`. */
#define TAVRIN_EVENT_KIND_CALL_ENDED 14u
/* "subscription changed": A subscription's state moved. Arm `subscription`. */
#define TAVRIN_EVENT_KIND_SUBSCRIPTION_CHANGED 15u
/* "media statistics": A call's media ended; `statistics` holds its totals. Arm `media`. */
#define TAVRIN_EVENT_KIND_MEDIA_STATISTICS 17u
/* "transport wanted": A request needs a stream transport the application has not opened. Arm
 * `transport_wanted`.
 */
#define TAVRIN_EVENT_KIND_TRANSPORT_WANTED 18u
/* "media stalled": Inbound audio stopped arriving. Arm `media`. */
#define TAVRIN_EVENT_KIND_MEDIA_STALLED 19u
/* "announced call missing": An announced call did not arrive in time. Arm `announce`. */
#define TAVRIN_EVENT_KIND_ANNOUNCED_CALL_MISSING 20u
/* "media started": A call's media started. Arm `media`. */
#define TAVRIN_EVENT_KIND_MEDIA_STARTED 21u
/* "media changed": A call's media was renegotiated. Arm `media`. */
#define TAVRIN_EVENT_KIND_MEDIA_CHANGED 22u
/* "media resumed": Inbound audio arrives again after a stall. Arm `media`. */
#define TAVRIN_EVENT_KIND_MEDIA_RESUMED 23u
/* "media failed": A call's media could not be set up or broke. Arm `media`. */
#define TAVRIN_EVENT_KIND_MEDIA_FAILED 24u
/* "recording stopped": A call's recording stopped by itself. Arm `media`. */
#define TAVRIN_EVENT_KIND_RECORDING_STOPPED 25u
/* "digit received": The far end sent a DTMF digit (RFC 4733 or SIP INFO). Arm `media`. */
#define TAVRIN_EVENT_KIND_DIGIT_RECEIVED 26u
/* "dtmf sent": An INFO digit this end sent was answered. Arm `call`. */
#define TAVRIN_EVENT_KIND_DTMF_SENT 27u
/* "recovery": The recovery ladder after suspend, resume or a network change finished or gave up.
 * Arm `recovery`.
 */
#define TAVRIN_EVENT_KIND_RECOVERY 28u
/* "resolve needed": A dialog's next hop is a name the application must resolve. Arm `resolve`. */
#define TAVRIN_EVENT_KIND_RESOLVE_NEEDED 29u
/* "notified": A NOTIFY arrived for a subscription; `message` is the NOTIFY. Arm `subscription`. */
#define TAVRIN_EVENT_KIND_NOTIFIED 30u
/* "call announced": An incoming call matched an announcement by its From URI alone, which any
 * caller can write: this does not authenticate the caller. What does is the STIR verdict
 * (`verification`) or the trust domain (`identity_trusted`) of the call's "incoming call" event.
 * Arm `announce`.
 */
#define TAVRIN_EVENT_KIND_CALL_ANNOUNCED 31u
/* "media secured": SRTP keying of a call's media completed. Arm `media`. */
#define TAVRIN_EVENT_KIND_MEDIA_SECURED 32u
/* "media path chosen": ICE settled on a path. Arm `media`. */
#define TAVRIN_EVENT_KIND_MEDIA_PATH_CHOSEN 33u
/* "message received": A MESSAGE arrived; `message` is the request. Arm `message`. */
#define TAVRIN_EVENT_KIND_MESSAGE_RECEIVED 34u
/* "message sent": A MESSAGE this end sent got its final answer. Arm `message`. */
#define TAVRIN_EVENT_KIND_MESSAGE_SENT 35u
/* "messages waiting": A message-summary notification (RFC 3842). Arm `message`. */
#define TAVRIN_EVENT_KIND_MESSAGES_WAITING 36u
/* "quality report sent": A call's RFC 6035 quality report left this end in a PUBLISH (or could not
 * be sent); whether the collector took it is written to the stack's log only. Arm `media`.
 */
#define TAVRIN_EVENT_KIND_QUALITY_REPORT_SENT 37u
/* "media unjoined": A call's media left a join. Arm `media`. */
#define TAVRIN_EVENT_KIND_MEDIA_UNJOINED 38u
/* "nat mapping": A socket's public mapping was learned or moved. Arm `nat`. */
#define TAVRIN_EVENT_KIND_NAT_MAPPING 39u
/* "nat relay": A TURN relay was allocated or failed. Arm `relay`. */
#define TAVRIN_EVENT_KIND_NAT_RELAY 40u
/* "referral": A REFER outside any dialog arrived, or one lapsed. Arm `referral`. */
#define TAVRIN_EVENT_KIND_REFERRAL 41u
/* "turn stream": A TURN server over TCP or TLS needs or lost its connection. Arm `turn_stream`. */
#define TAVRIN_EVENT_KIND_TURN_STREAM 42u
/* "audio devices changed": The audio device engine saw a device change. Arm `audio`. */
#define TAVRIN_EVENT_KIND_AUDIO_DEVICES_CHANGED 43u
/* "call address wanted": A call needs a media address from the application. Arm `call`. */
#define TAVRIN_EVENT_KIND_CALL_ADDRESS_WANTED 45u
/* "stun server": The stack changed STUN server, or all failed. Arm `stun_server`. */
#define TAVRIN_EVENT_KIND_STUN_SERVER 46u
/* "caller verification": A STIR/SHAKEN certificate is wanted, or the verdict is in. Arm
 * `verification`.
 */
#define TAVRIN_EVENT_KIND_CALLER_VERIFICATION 47u
/* "in-band digit": A DTMF digit was detected in the received audio. Arm `media`. */
#define TAVRIN_EVENT_KIND_IN_BAND_DIGIT 48u
/* "progress detected": A progress tone, a special information tone, an answering verdict or a beep.
 * Arm `progress`.
 */
#define TAVRIN_EVENT_KIND_PROGRESS_DETECTED 49u
/* "conference changed": A conference subscription's picture changed. Arm `conference`. */
#define TAVRIN_EVENT_KIND_CONFERENCE_CHANGED 50u
/* "text received": Real-time text arrived. Arm `text`. */
#define TAVRIN_EVENT_KIND_TEXT_RECEIVED 51u
/* "presence changed": A watched presentity changed, or this end's publication moved. Arm
 * `presence`.
 */
#define TAVRIN_EVENT_KIND_PRESENCE_CHANGED 52u
/* "transport failed": A signalling transport stopped carrying traffic. Arm `transport_failed`. */
#define TAVRIN_EVENT_KIND_TRANSPORT_FAILED 53u
/* "local conference changed": A local conference's membership or talkers changed. Arm
 * `local_conference`.
 */
#define TAVRIN_EVENT_KIND_LOCAL_CONFERENCE_CHANGED 54u
/* "lookup wanted": The stack needs a DNS answer for an account's server. Arm `locate`. */
#define TAVRIN_EVENT_KIND_LOOKUP_WANTED 55u
/* "located": An account's server was located. Arm `locate`. */
#define TAVRIN_EVENT_KIND_LOCATED 56u
/* "locate failed": Locating an account's server failed. Arm `locate`. */
#define TAVRIN_EVENT_KIND_LOCATE_FAILED 57u
/* "challenge declined": The stack refused to answer a digest challenge with the account's password.
 * Arm `challenge`.
 */
#define TAVRIN_EVENT_KIND_CHALLENGE_DECLINED 58u
/* "token required": A server asked for a Bearer token (RFC 8898). Arm `token`. */
#define TAVRIN_EVENT_KIND_TOKEN_REQUIRED 59u
/* "network test": A network test finished. Arm `network_test`. */
#define TAVRIN_EVENT_KIND_NETWORK_TEST 60u

/* tavrin_toggle_t (TavrinToggle): A three-valued switch: 0 takes the documented default. */
typedef uint32_t tavrin_toggle_t;
typedef tavrin_toggle_t TavrinToggle;
/* The documented default. */
#define TAVRIN_TOGGLE_DEFAULT 0u
/* On. */
#define TAVRIN_TOGGLE_ON 1u
/* Off. */
#define TAVRIN_TOGGLE_OFF 2u

/* tavrin_link_t (TavrinLink): The kind of link one side of a network change runs over
 * (tavrin_stack_network_changed). The stack attaches no meaning to the kinds 1 to 4 beyond
 * comparing the two sides for equality.
 */
typedef uint32_t tavrin_link_t;
typedef tavrin_link_t TavrinLink;
/* No link at all. */
#define TAVRIN_LINK_NONE 0u
/* A wired link. */
#define TAVRIN_LINK_WIRED 1u
/* A wireless local network. */
#define TAVRIN_LINK_WIRELESS 2u
/* A cellular network. */
#define TAVRIN_LINK_CELLULAR 3u
/* Any other kind. */
#define TAVRIN_LINK_OTHER 4u

/* tavrin_transport_t (TavrinTransport): A signalling or media transport protocol; 0 is none or
 * unknown.
 */
typedef uint32_t tavrin_transport_t;
typedef tavrin_transport_t TavrinTransport;
/* None, or a protocol this interface does not name. */
#define TAVRIN_TRANSPORT_NONE 0u
/* UDP. */
#define TAVRIN_TRANSPORT_UDP 1u
/* TCP. */
#define TAVRIN_TRANSPORT_TCP 2u
/* TLS over TCP. */
#define TAVRIN_TRANSPORT_TLS 3u
/* WebSocket. */
#define TAVRIN_TRANSPORT_WS 4u
/* Secure WebSocket. */
#define TAVRIN_TRANSPORT_WSS 5u

/* TAVRIN_TRANSPORT_BIT_*: The signalling transports a build speaks, in
 * tavrin_capabilities_t::transports.
 */
/* UDP. */
#define TAVRIN_TRANSPORT_BIT_UDP 0x01u
/* TCP. */
#define TAVRIN_TRANSPORT_BIT_TCP 0x02u
/* TLS. */
#define TAVRIN_TRANSPORT_BIT_TLS 0x04u
/* WebSocket. */
#define TAVRIN_TRANSPORT_BIT_WS 0x08u
/* Secure WebSocket. */
#define TAVRIN_TRANSPORT_BIT_WSS 0x10u

/* TAVRIN_FEATURE_*: What a build contains, in tavrin_capabilities_t::features. */
/* The Opus codec. */
#define TAVRIN_FEATURE_OPUS 0x00000001u
/* The G.722 codec. */
#define TAVRIN_FEATURE_G722 0x00000002u
/* The G.729 codec with Annex B. */
#define TAVRIN_FEATURE_G729 0x00000004u
/* SRTP keyed by SDES. */
#define TAVRIN_FEATURE_SRTP_SDES 0x00000008u
/* SRTP keyed by DTLS-SRTP. */
#define TAVRIN_FEATURE_DTLS_SRTP 0x00000010u
/* ICE, full and lite. */
#define TAVRIN_FEATURE_ICE 0x00000020u
/* STUN discovery of public mappings. */
#define TAVRIN_FEATURE_STUN 0x00000040u
/* TURN relays over UDP, TCP and TLS. */
#define TAVRIN_FEATURE_TURN 0x00000080u
/* RTCP XR VoIP metrics. */
#define TAVRIN_FEATURE_RTCP_XR 0x00000100u
/* RTCP feedback (RTP/AVPF) with generic NACKs. */
#define TAVRIN_FEATURE_RTCP_FEEDBACK 0x00000200u
/* Recording calls to WAV and Ogg Opus files. */
#define TAVRIN_FEATURE_RECORDING 0x00000400u
/* The audio device engine; absent where the platform has no audio backend. */
#define TAVRIN_FEATURE_AUDIO_DEVICE 0x00000800u
/* Local conferences mixed in the library. */
#define TAVRIN_FEATURE_LOCAL_CONFERENCE 0x00001000u
/* Real-time text (RFC 4103). */
#define TAVRIN_FEATURE_REAL_TIME_TEXT 0x00002000u
/* Signing and verifying caller identity. */
#define TAVRIN_FEATURE_STIR_SHAKEN 0x00004000u
/* Presence subscriptions and publication. */
#define TAVRIN_FEATURE_PRESENCE 0x00008000u
/* Dialog event subscriptions (RFC 4235). */
#define TAVRIN_FEATURE_DIALOG_EVENTS 0x00010000u
/* Conference event subscriptions (RFC 4575). */
#define TAVRIN_FEATURE_CONFERENCE_EVENTS 0x00020000u
/* Message-waiting subscriptions (RFC 3842). */
#define TAVRIN_FEATURE_MESSAGE_SUMMARY 0x00040000u
/* SIP MESSAGE. */
#define TAVRIN_FEATURE_MESSAGING 0x00080000u
/* Push notification parameters (RFC 8599). */
#define TAVRIN_FEATURE_PUSH 0x00100000u
/* SIP over WebSocket (RFC 7118). */
#define TAVRIN_FEATURE_WEBSOCKET 0x00200000u
/* Progress tone, answering machine and beep detection. */
#define TAVRIN_FEATURE_PROGRESS_DETECTION 0x00400000u
/* Recording calls to a recording server (SIPREC). */
#define TAVRIN_FEATURE_RECORDING_SERVER 0x00800000u
/* Network tests. */
#define TAVRIN_FEATURE_NETWORK_TEST 0x01000000u

/* TAVRIN_PRIVACY_*: Privacy values (RFC 3323, RFC 3325), one bit each. */
/* header */
#define TAVRIN_PRIVACY_HEADER 0x01u
/* session */
#define TAVRIN_PRIVACY_SESSION 0x02u
/* user */
#define TAVRIN_PRIVACY_USER 0x04u
/* id */
#define TAVRIN_PRIVACY_ID 0x08u
/* critical */
#define TAVRIN_PRIVACY_CRITICAL 0x10u
/* none; only ever reported, never asked for */
#define TAVRIN_PRIVACY_NONE 0x20u

/* tavrin_codec_t (TavrinCodec): An audio codec, as tavrin_codec_name names it. */
typedef uint32_t tavrin_codec_t;
typedef tavrin_codec_t TavrinCodec;
/* No codec, or one this interface does not name. */
#define TAVRIN_CODEC_UNKNOWN 0u
/* "PCMU": G.711 mu-law. */
#define TAVRIN_CODEC_PCMU 1u
/* "PCMA": G.711 A-law. */
#define TAVRIN_CODEC_PCMA 2u
/* "G722": G.722. */
#define TAVRIN_CODEC_G722 3u
/* "opus": Opus. */
#define TAVRIN_CODEC_OPUS 4u
/* "G729": G.729. */
#define TAVRIN_CODEC_G729 5u
/* "L16/8000": Linear 16-bit at 8000 Hz. */
#define TAVRIN_CODEC_L16_8000 6u
/* "L16/16000": Linear 16-bit at 16000 Hz. */
#define TAVRIN_CODEC_L16_16000 7u

/* tavrin_srtp_t (TavrinSrtp): An SRTP policy; 0 leaves it to the next level (stack, account, call).
 */
typedef uint32_t tavrin_srtp_t;
typedef tavrin_srtp_t TavrinSrtp;
/* The next level's policy; at the stack, not offered. */
#define TAVRIN_SRTP_UNSPECIFIED 0u
/* No SRTP. */
#define TAVRIN_SRTP_NOT_OFFERED 1u
/* SDES offered on RTP/SAVP, plain RTP accepted. SDES keys travel in the SDP and are readable on
 * every hop unless the signalling runs over TLS or secure WebSocket; DTLS-SRTP keeps them off the
 * signalling.
 */
#define TAVRIN_SRTP_OFFERED 2u
/* SDES required. SDES keys travel in the SDP and are readable on every hop unless the signalling
 * runs over TLS or secure WebSocket; DTLS-SRTP keeps them off the signalling.
 */
#define TAVRIN_SRTP_REQUIRED 3u
/* DTLS-SRTP offered: the stack's certificate fingerprint and a=setup on UDP/TLS/RTP/SAVP; the keys
 * come from a DTLS handshake on the media socket, and nothing is sent or played until they are
 * installed.
 */
#define TAVRIN_SRTP_DTLS_OFFERED 4u
/* DTLS-SRTP required: as DTLS_OFFERED, and a far end that describes no secure stream or keys by
 * SDES is refused.
 */
#define TAVRIN_SRTP_DTLS_REQUIRED 5u
/* DTLS-SRTP, falling back to SDES. SDES keys travel in the SDP and are readable on every hop unless
 * the signalling runs over TLS or secure WebSocket; DTLS-SRTP keeps them off the signalling.
 */
#define TAVRIN_SRTP_DTLS_OR_SDES 6u
/* SDES offered on RTP/AVP. SDES keys travel in the SDP and are readable on every hop unless the
 * signalling runs over TLS or secure WebSocket; DTLS-SRTP keeps them off the signalling.
 */
#define TAVRIN_SRTP_BEST_EFFORT 7u

/* tavrin_ice_t (TavrinIce): An ICE mode; 0 leaves it to the next level. */
typedef uint32_t tavrin_ice_t;
typedef tavrin_ice_t TavrinIce;
/* The next level's mode; at the stack, off. */
#define TAVRIN_ICE_UNSPECIFIED 0u
/* No ICE. */
#define TAVRIN_ICE_OFF 1u
/* ICE offered (RFC 8445): the stack's descriptions carry this end's credentials and candidates
 * (host, the stack's mapping of the media socket, a TURN relay the stack holds for it); a far end
 * that answers without ICE gets plain RTP. RTP that arrives before ICE chose a path is played from
 * any source, so that early media plays during the checks; once a path is chosen, RTP from any
 * other address is dropped and counted by the call's media session.
 */
#define TAVRIN_ICE_OFFERED 2u
/* ICE required: as OFFERED, and the media of a call whose far end describes no ICE fails. */
#define TAVRIN_ICE_REQUIRED 3u
/* ICE lite: this end answers the far end's checks and runs no checks of its own; with a known
 * mapping of the media socket, the mapping is its one candidate.
 */
#define TAVRIN_ICE_LITE 4u

/* tavrin_nat_t (TavrinNat): Whether the stack asks a STUN server for its public mappings. */
typedef uint32_t tavrin_nat_t;
typedef tavrin_nat_t TavrinNat;
/* No. */
#define TAVRIN_NAT_DEFAULT 0u
/* No. */
#define TAVRIN_NAT_OFF 1u
/* Yes, the server in stun_server. */
#define TAVRIN_NAT_STUN 2u

/* tavrin_audio_t (TavrinAudio): Who moves audio. */
typedef uint32_t tavrin_audio_t;
typedef tavrin_audio_t TavrinAudio;
/* The application moves frames itself. */
#define TAVRIN_AUDIO_APPLICATION 0u
/* The library's audio device engine. */
#define TAVRIN_AUDIO_DEVICE 1u

/* tavrin_audio_activation_t (TavrinAudioActivation): When devices open in device mode. */
typedef uint32_t tavrin_audio_activation_t;
typedef tavrin_audio_activation_t TavrinAudioActivation;
/* When a call or conference needs them. */
#define TAVRIN_AUDIO_ACTIVATION_AUTOMATIC 0u
/* Only when asked. */
#define TAVRIN_AUDIO_ACTIVATION_ON_REQUEST 1u

/* tavrin_dtmf_detection_t (TavrinDtmfDetection): When a call listens for in-band keypad digits. */
typedef uint32_t tavrin_dtmf_detection_t;
typedef tavrin_dtmf_detection_t TavrinDtmfDetection;
/* On calls that agreed no telephone events. */
#define TAVRIN_DTMF_DETECTION_AUTO 0u
/* Never. */
#define TAVRIN_DTMF_DETECTION_OFF 1u
/* Always. */
#define TAVRIN_DTMF_DETECTION_ALWAYS 2u

/* tavrin_held_audio_t (TavrinHeldAudio): What a held party is sent. */
typedef uint32_t tavrin_held_audio_t;
typedef tavrin_held_audio_t TavrinHeldAudio;
/* Silence. */
#define TAVRIN_HELD_AUDIO_DEFAULT 0u
/* Silence. */
#define TAVRIN_HELD_AUDIO_SILENCE 1u
/* The application's frames. */
#define TAVRIN_HELD_AUDIO_APPLICATION 2u

/* tavrin_session_timer_t (TavrinSessionTimer): How an account's calls ask for a session timer (RFC
 * 4028).
 */
typedef uint32_t tavrin_session_timer_t;
typedef tavrin_session_timer_t TavrinSessionTimer;
/* An interval of 1800 s. */
#define TAVRIN_SESSION_TIMER_DEFAULT 0u
/* No session timer asked for. */
#define TAVRIN_SESSION_TIMER_OFF 1u
/* The interval in session_interval_seconds. */
#define TAVRIN_SESSION_TIMER_INTERVAL 2u

/* tavrin_stir_verification_t (TavrinStirVerification): What an account does with a received
 * Identity header field.
 */
typedef uint32_t tavrin_stir_verification_t;
typedef tavrin_stir_verification_t TavrinStirVerification;
/* Report. */
#define TAVRIN_STIR_VERIFICATION_DEFAULT 0u
/* Off. */
#define TAVRIN_STIR_VERIFICATION_OFF 1u
/* Report the verdict. */
#define TAVRIN_STIR_VERIFICATION_REPORT 2u
/* Refuse what does not verify. */
#define TAVRIN_STIR_VERIFICATION_REFUSE 3u

/* tavrin_log_level_t (TavrinLogLevel): How much a stack logs; a record of level n is made when the
 * level is at least n.
 */
typedef uint32_t tavrin_log_level_t;
typedef tavrin_log_level_t TavrinLogLevel;
/* Nothing. */
#define TAVRIN_LOG_LEVEL_OFF 0u
/* Failures. */
#define TAVRIN_LOG_LEVEL_ERROR 1u
/* Trouble that was worked around. */
#define TAVRIN_LOG_LEVEL_WARNING 2u
/* What happened. */
#define TAVRIN_LOG_LEVEL_INFO 3u
/* Why, including refused calls. */
#define TAVRIN_LOG_LEVEL_DEBUG 4u
/* Everything, SIP trace lines included. */
#define TAVRIN_LOG_LEVEL_TRACE 5u

/* tavrin_call_state_t (TavrinCallState): A call's state; 0 when the stack holds no such call. */
typedef uint32_t tavrin_call_state_t;
typedef tavrin_call_state_t TavrinCallState;
/* The stack holds no such call. */
#define TAVRIN_CALL_STATE_NONE 0u
/* Placed, nothing answered yet. */
#define TAVRIN_CALL_STATE_CALLING 1u
/* Received, not answered. */
#define TAVRIN_CALL_STATE_INCOMING 2u
/* The far end rings. */
#define TAVRIN_CALL_STATE_RINGING 3u
/* Early media flows. */
#define TAVRIN_CALL_STATE_EARLY_MEDIA 4u
/* Answered and confirmed. */
#define TAVRIN_CALL_STATE_CONFIRMED 5u
/* A consultation leg. */
#define TAVRIN_CALL_STATE_CONSULTING 6u
/* Ending. */
#define TAVRIN_CALL_STATE_TERMINATING 7u
/* Ended. */
#define TAVRIN_CALL_STATE_TERMINATED 8u

/* tavrin_call_end_reason_t (TavrinCallEndReason): Why a call ended; 0 while it is alive. */
typedef uint32_t tavrin_call_end_reason_t;
typedef tavrin_call_end_reason_t TavrinCallEndReason;
/* The call is alive. */
#define TAVRIN_CALL_END_REASON_ALIVE 0u
/* This end hung up. */
#define TAVRIN_CALL_END_REASON_LOCAL_HANGUP 1u
/* The far end hung up. */
#define TAVRIN_CALL_END_REASON_REMOTE_HANGUP 2u
/* The far end refused. */
#define TAVRIN_CALL_END_REASON_REFUSED 3u
/* Given up before an answer. */
#define TAVRIN_CALL_END_REASON_CANCELLED 4u
/* Nothing came back, or the transport died. */
#define TAVRIN_CALL_END_REASON_UNREACHABLE 5u
/* Another fork answered. */
#define TAVRIN_CALL_END_REASON_FORK_LOST 6u
/* Still ringing when the answer window closed. */
#define TAVRIN_CALL_END_REASON_ABANDONED 7u
/* The session timer ran out. */
#define TAVRIN_CALL_END_REASON_EXPIRED 8u

/* tavrin_registration_state_t (TavrinRegistrationState): An account's registration state. */
typedef uint32_t tavrin_registration_state_t;
typedef tavrin_registration_state_t TavrinRegistrationState;
/* The account has no registration record. */
#define TAVRIN_REGISTRATION_STATE_NONE 0u
/* Idle. */
#define TAVRIN_REGISTRATION_STATE_IDLE 1u
/* Registering. */
#define TAVRIN_REGISTRATION_STATE_REGISTERING 2u
/* Registered. */
#define TAVRIN_REGISTRATION_STATE_REGISTERED 3u
/* Refreshing. */
#define TAVRIN_REGISTRATION_STATE_REFRESHING 4u
/* Retrying. */
#define TAVRIN_REGISTRATION_STATE_RETRYING 5u
/* Unregistered. */
#define TAVRIN_REGISTRATION_STATE_UNREGISTERED 6u
/* Failed. */
#define TAVRIN_REGISTRATION_STATE_FAILED 7u
/* The binding was not proven after a network change. */
#define TAVRIN_REGISTRATION_STATE_UNVERIFIED 8u
/* Thawed from a snapshot. */
#define TAVRIN_REGISTRATION_STATE_RESTORED 9u
/* An account with no registrar. */
#define TAVRIN_REGISTRATION_STATE_NOT_REGISTERING 10u

/* tavrin_registration_failure_t (TavrinRegistrationFailure): Why a registration failed. */
typedef uint32_t tavrin_registration_failure_t;
typedef tavrin_registration_failure_t TavrinRegistrationFailure;
/* Nothing failed. */
#define TAVRIN_REGISTRATION_FAILURE_NONE 0u
/* Refused in a way that will repeat. */
#define TAVRIN_REGISTRATION_FAILURE_REJECTED 1u
/* A wrong password, or none. */
#define TAVRIN_REGISTRATION_FAILURE_BAD_CREDENTIALS 2u
/* No answer, or the registrar could not serve now. */
#define TAVRIN_REGISTRATION_FAILURE_UNREACHABLE 3u
/* The registrar moved. */
#define TAVRIN_REGISTRATION_FAILURE_REDIRECTED 4u
/* The contact cannot be reached. */
#define TAVRIN_REGISTRATION_FAILURE_UNREACHABLE_CONTACT 5u

/* tavrin_answer_mode_t (TavrinAnswerMode): Answer-Mode and Priv-Answer-Mode (RFC 5373). */
typedef uint32_t tavrin_answer_mode_t;
typedef tavrin_answer_mode_t TavrinAnswerMode;
/* The header is absent. */
#define TAVRIN_ANSWER_MODE_ABSENT 0u
/* Manual. */
#define TAVRIN_ANSWER_MODE_MANUAL 1u
/* Auto. */
#define TAVRIN_ANSWER_MODE_AUTO 2u
/* A value RFC 5373 does not name. */
#define TAVRIN_ANSWER_MODE_OTHER 3u

/* tavrin_ring_source_t (TavrinRingSource): Whether the ring says the caller is internal or
 * external.
 */
typedef uint32_t tavrin_ring_source_t;
typedef tavrin_ring_source_t TavrinRingSource;
/* No hint. */
#define TAVRIN_RING_SOURCE_NONE 0u
/* Internal. */
#define TAVRIN_RING_SOURCE_INTERNAL 1u
/* External. */
#define TAVRIN_RING_SOURCE_EXTERNAL 2u

/* tavrin_verstat_t (TavrinVerstat): What the network concluded about the caller's number. */
typedef uint32_t tavrin_verstat_t;
typedef tavrin_verstat_t TavrinVerstat;
/* None. */
#define TAVRIN_VERSTAT_NONE 0u
/* TN-Validation-Passed. */
#define TAVRIN_VERSTAT_PASSED 1u
/* TN-Validation-Failed. */
#define TAVRIN_VERSTAT_FAILED 2u
/* No-TN-Validation. */
#define TAVRIN_VERSTAT_NOT_VALIDATED 3u
/* Any other value. */
#define TAVRIN_VERSTAT_OTHER 4u

/* tavrin_verification_outcome_t (TavrinVerificationOutcome): This stack's own STIR verdict. */
typedef uint32_t tavrin_verification_outcome_t;
typedef tavrin_verification_outcome_t TavrinVerificationOutcome;
/* Not verified. */
#define TAVRIN_VERIFICATION_OUTCOME_NONE 0u
/* Valid. */
#define TAVRIN_VERIFICATION_OUTCOME_VALID 1u
/* Invalid. */
#define TAVRIN_VERIFICATION_OUTCOME_INVALID 2u
/* No Identity header. */
#define TAVRIN_VERIFICATION_OUTCOME_ABSENT 3u

/* tavrin_verification_failure_t (TavrinVerificationFailure): Why a STIR verdict did not hold. */
typedef uint32_t tavrin_verification_failure_t;
typedef tavrin_verification_failure_t TavrinVerificationFailure;
/* None. */
#define TAVRIN_VERIFICATION_FAILURE_NONE 0u
/* No Identity header. */
#define TAVRIN_VERIFICATION_FAILURE_NO_IDENTITY 1u
/* An unsupported PASSporT type. */
#define TAVRIN_VERIFICATION_FAILURE_UNSUPPORTED_PPT 2u
/* Malformed. */
#define TAVRIN_VERIFICATION_FAILURE_MALFORMED 3u
/* An unsupported algorithm. */
#define TAVRIN_VERIFICATION_FAILURE_UNSUPPORTED_ALGORITHM 4u
/* Outside the freshness window. */
#define TAVRIN_VERIFICATION_FAILURE_STALE 5u
/* The certificate could not be had. */
#define TAVRIN_VERIFICATION_FAILURE_CERTIFICATE_UNAVAILABLE 6u
/* The certificate could not be read. */
#define TAVRIN_VERIFICATION_FAILURE_CERTIFICATE_UNREADABLE 7u
/* No trust anchor vouches for it. */
#define TAVRIN_VERIFICATION_FAILURE_UNTRUSTED 8u
/* The certificate expired. */
#define TAVRIN_VERIFICATION_FAILURE_EXPIRED 9u
/* The chain does not hold. */
#define TAVRIN_VERIFICATION_FAILURE_INVALID_CHAIN 10u
/* The signature does not verify. */
#define TAVRIN_VERIFICATION_FAILURE_BAD_SIGNATURE 11u
/* The certificate does not cover the number. */
#define TAVRIN_VERIFICATION_FAILURE_NUMBER_NOT_COVERED 12u
/* The calling number differs. */
#define TAVRIN_VERIFICATION_FAILURE_ORIG_MISMATCH 13u
/* The called number differs. */
#define TAVRIN_VERIFICATION_FAILURE_DEST_MISMATCH 14u

/* tavrin_verification_stage_t (TavrinVerificationStage): Which half of the verification an event
 * reports.
 */
typedef uint32_t tavrin_verification_stage_t;
typedef tavrin_verification_stage_t TavrinVerificationStage;
/* None. */
#define TAVRIN_VERIFICATION_STAGE_NONE 0u
/* Only certificate_url is set: fetch it and answer with tavrin_call_stir_certificate. */
#define TAVRIN_VERIFICATION_STAGE_CERTIFICATE_WANTED 1u
/* The verdict is in. */
#define TAVRIN_VERIFICATION_STAGE_VERDICT 2u

/* tavrin_attestation_t (TavrinAttestation): A SHAKEN attestation level; in a configuration 0 means
 * A.
 */
typedef uint32_t tavrin_attestation_t;
typedef tavrin_attestation_t TavrinAttestation;
/* None (in a configuration, A). */
#define TAVRIN_ATTESTATION_NONE 0u
/* Full. */
#define TAVRIN_ATTESTATION_A 1u
/* Partial. */
#define TAVRIN_ATTESTATION_B 2u
/* Gateway. */
#define TAVRIN_ATTESTATION_C 3u

/* tavrin_identity_text_t (TavrinIdentityText): Which texts of an incoming call's caller identity
 * tavrin_call_identity_count and tavrin_call_identity_text read, each a list in the INVITE's order.
 */
typedef uint32_t tavrin_identity_text_t;
typedef tavrin_identity_text_t TavrinIdentityText;
/* The URI of each asserted identity (P-Asserted-Identity from a trusted peer). */
#define TAVRIN_IDENTITY_TEXT_ASSERTED_URI 1u
/* The display name of each asserted identity; empty when it has none. */
#define TAVRIN_IDENTITY_TEXT_ASSERTED_DISPLAY 2u
/* The URI of each Remote-Party-ID party (from a trusted peer). */
#define TAVRIN_IDENTITY_TEXT_REMOTE_PARTY_URI 3u
/* The display name of each Remote-Party-ID party; empty when it has none. */
#define TAVRIN_IDENTITY_TEXT_REMOTE_PARTY_DISPLAY 4u
/* The URI of each Diversion, top-most first. */
#define TAVRIN_IDENTITY_TEXT_DIVERSION_URI 5u
/* The display name of each Diversion; empty when it has none. */
#define TAVRIN_IDENTITY_TEXT_DIVERSION_DISPLAY 6u
/* The reason of each Diversion; empty when it has none. */
#define TAVRIN_IDENTITY_TEXT_DIVERSION_REASON 7u
/* The URI of each History-Info entry that carries an index. */
#define TAVRIN_IDENTITY_TEXT_HISTORY_URI 8u
/* The index of each such History-Info entry, such as "1.1". */
#define TAVRIN_IDENTITY_TEXT_HISTORY_INDEX 9u
/* Each Alert-Info URI, without angle brackets. */
#define TAVRIN_IDENTITY_TEXT_ALERT_INFO 10u
/* Each Alert-Info info parameter value (an alert name). */
#define TAVRIN_IDENTITY_TEXT_ALERT_NAME 11u
/* The calling party the STIR verification read; at most one, none when the call was not verified.
 */
#define TAVRIN_IDENTITY_TEXT_VERIFICATION_ORIG 12u
/* The origination identifier the verification read; at most one. */
#define TAVRIN_IDENTITY_TEXT_VERIFICATION_ORIGID 13u
/* The certificate URL the verification used; at most one. */
#define TAVRIN_IDENTITY_TEXT_VERIFICATION_CERTIFICATE_URL 14u
/* The verification's detail text; at most one. */
#define TAVRIN_IDENTITY_TEXT_VERIFICATION_DETAIL 15u

/* tavrin_direction_t (TavrinDirection): Which way audio may flow, seen from here. */
typedef uint32_t tavrin_direction_t;
typedef tavrin_direction_t TavrinDirection;
/* Unknown. */
#define TAVRIN_DIRECTION_UNKNOWN 0u
/* Both ways. */
#define TAVRIN_DIRECTION_SENDRECV 1u
/* Out only. */
#define TAVRIN_DIRECTION_SENDONLY 2u
/* In only. */
#define TAVRIN_DIRECTION_RECVONLY 3u
/* Neither way. */
#define TAVRIN_DIRECTION_INACTIVE 4u

/* tavrin_srtp_suite_t (TavrinSrtpSuite): An SRTP suite (RFC 4568, RFC 6188, RFC 7714). */
typedef uint32_t tavrin_srtp_suite_t;
typedef tavrin_srtp_suite_t TavrinSrtpSuite;
/* No transform running. */
#define TAVRIN_SRTP_SUITE_NONE 0u
/* AES_CM_128_HMAC_SHA1_80. */
#define TAVRIN_SRTP_SUITE_AES_CM_128_HMAC_SHA1_80 1u
/* AES_CM_128_HMAC_SHA1_32. */
#define TAVRIN_SRTP_SUITE_AES_CM_128_HMAC_SHA1_32 2u
/* F8_128_HMAC_SHA1_80. */
#define TAVRIN_SRTP_SUITE_F8_128_HMAC_SHA1_80 3u
/* AES_256_CM_HMAC_SHA1_80. */
#define TAVRIN_SRTP_SUITE_AES_256_CM_HMAC_SHA1_80 4u
/* AES_256_CM_HMAC_SHA1_32. */
#define TAVRIN_SRTP_SUITE_AES_256_CM_HMAC_SHA1_32 5u
/* AEAD_AES_128_GCM. */
#define TAVRIN_SRTP_SUITE_AEAD_AES_128_GCM 6u
/* AEAD_AES_256_GCM. */
#define TAVRIN_SRTP_SUITE_AEAD_AES_256_GCM 7u

/* tavrin_key_exchange_t (TavrinKeyExchange): How SRTP keys were agreed. */
typedef uint32_t tavrin_key_exchange_t;
typedef tavrin_key_exchange_t TavrinKeyExchange;
/* No SRTP. */
#define TAVRIN_KEY_EXCHANGE_NONE 0u
/* SDES. */
#define TAVRIN_KEY_EXCHANGE_SDES 1u
/* DTLS-SRTP. */
#define TAVRIN_KEY_EXCHANGE_DTLS_SRTP 2u

/* tavrin_digit_source_t (TavrinDigitSource): Which way a digit came. */
typedef uint32_t tavrin_digit_source_t;
typedef tavrin_digit_source_t TavrinDigitSource;
/* An RFC 4733 event. */
#define TAVRIN_DIGIT_SOURCE_RTP 0u
/* A SIP INFO. */
#define TAVRIN_DIGIT_SOURCE_INFO 1u
/* Detected in the audio. */
#define TAVRIN_DIGIT_SOURCE_IN_BAND 2u

/* tavrin_media_fault_t (TavrinMediaFault): What failed in a call's media. */
typedef uint32_t tavrin_media_fault_t;
typedef tavrin_media_fault_t TavrinMediaFault;
/* Nothing failed. */
#define TAVRIN_MEDIA_FAULT_NONE 0u
/* An unsupported codec. */
#define TAVRIN_MEDIA_FAULT_UNSUPPORTED_CODEC 1u
/* No codec in common. */
#define TAVRIN_MEDIA_FAULT_NO_COMMON_CODEC 2u
/* The stream was refused. */
#define TAVRIN_MEDIA_FAULT_STREAM_REFUSED 3u
/* No session description. */
#define TAVRIN_MEDIA_FAULT_NO_DESCRIPTION 4u
/* A description that could not be used. */
#define TAVRIN_MEDIA_FAULT_BAD_DESCRIPTION 5u
/* The recording failed. */
#define TAVRIN_MEDIA_FAULT_RECORDING 6u
/* The codec failed. */
#define TAVRIN_MEDIA_FAULT_CODEC 7u
/* Something else. */
#define TAVRIN_MEDIA_FAULT_OTHER 8u
/* ICE failed. */
#define TAVRIN_MEDIA_FAULT_ICE 9u
/* SRTP was required and not agreed. */
#define TAVRIN_MEDIA_FAULT_SRTP_REQUIRED 10u

/* tavrin_progress_kind_t (TavrinProgressKind): Which detection a progress event reports. */
typedef uint32_t tavrin_progress_kind_t;
typedef tavrin_progress_kind_t TavrinProgressKind;
/* None. */
#define TAVRIN_PROGRESS_KIND_NONE 0u
/* A progress tone. */
#define TAVRIN_PROGRESS_KIND_TONE 1u
/* A special information tone; the sit_ members are set. */
#define TAVRIN_PROGRESS_KIND_SPECIAL_INFORMATION 2u
/* An answering-machine verdict. */
#define TAVRIN_PROGRESS_KIND_ANSWERED_BY 3u
/* A beep. */
#define TAVRIN_PROGRESS_KIND_BEEP 4u

/* tavrin_progress_tone_t (TavrinProgressTone): A call progress tone. */
typedef uint32_t tavrin_progress_tone_t;
typedef tavrin_progress_tone_t TavrinProgressTone;
/* None. */
#define TAVRIN_PROGRESS_TONE_NONE 0u
/* Dial tone. */
#define TAVRIN_PROGRESS_TONE_DIAL 1u
/* Ringback. */
#define TAVRIN_PROGRESS_TONE_RINGBACK 2u
/* Busy. */
#define TAVRIN_PROGRESS_TONE_BUSY 3u
/* Congestion. */
#define TAVRIN_PROGRESS_TONE_CONGESTION 4u
/* Call waiting. */
#define TAVRIN_PROGRESS_TONE_CALL_WAITING 5u
/* Special information tone. */
#define TAVRIN_PROGRESS_TONE_SPECIAL_INFORMATION 6u

/* tavrin_amd_verdict_t (TavrinAmdVerdict): Who answered. */
typedef uint32_t tavrin_amd_verdict_t;
typedef tavrin_amd_verdict_t TavrinAmdVerdict;
/* None. */
#define TAVRIN_AMD_VERDICT_NONE 0u
/* A person. */
#define TAVRIN_AMD_VERDICT_HUMAN 1u
/* A machine. */
#define TAVRIN_AMD_VERDICT_MACHINE 2u
/* Not sure. */
#define TAVRIN_AMD_VERDICT_NOT_SURE 3u

/* tavrin_amd_reason_t (TavrinAmdReason): Why that verdict. */
typedef uint32_t tavrin_amd_reason_t;
typedef tavrin_amd_reason_t TavrinAmdReason;
/* None. */
#define TAVRIN_AMD_REASON_NONE 0u
/* A short greeting. */
#define TAVRIN_AMD_REASON_SHORT_GREETING 1u
/* Too many words. */
#define TAVRIN_AMD_REASON_TOO_MANY_WORDS 2u
/* A long greeting. */
#define TAVRIN_AMD_REASON_LONG_GREETING 3u
/* Silence after the answer. */
#define TAVRIN_AMD_REASON_INITIAL_SILENCE 4u
/* The decision ran out of time. */
#define TAVRIN_AMD_REASON_TIMEOUT 5u

/* tavrin_recovery_outcome_t (TavrinRecoveryOutcome): How the recovery ladder ended. */
typedef uint32_t tavrin_recovery_outcome_t;
typedef tavrin_recovery_outcome_t TavrinRecoveryOutcome;
/* None. */
#define TAVRIN_RECOVERY_OUTCOME_NONE 0u
/* Recovered. */
#define TAVRIN_RECOVERY_OUTCOME_RECOVERED 1u
/* Gave up. */
#define TAVRIN_RECOVERY_OUTCOME_GAVE_UP 2u

/* tavrin_recovery_rung_t (TavrinRecoveryRung): The last rung of the recovery ladder tried. */
typedef uint32_t tavrin_recovery_rung_t;
typedef tavrin_recovery_rung_t TavrinRecoveryRung;
/* None. */
#define TAVRIN_RECOVERY_RUNG_NONE 0u
/* Mark bindings unverified. */
#define TAVRIN_RECOVERY_RUNG_DISTRUST 1u
/* Register and subscribe again. */
#define TAVRIN_RECOVERY_RUNG_REREGISTER 2u
/* Ask for a transport. */
#define TAVRIN_RECOVERY_RUNG_WANT_TRANSPORT 3u
/* Ask for an address. */
#define TAVRIN_RECOVERY_RUNG_WANT_ADDRESS 4u

/* tavrin_recovery_failure_t (TavrinRecoveryFailure): Why the recovery ladder gave up. */
typedef uint32_t tavrin_recovery_failure_t;
typedef tavrin_recovery_failure_t TavrinRecoveryFailure;
/* None. */
#define TAVRIN_RECOVERY_FAILURE_NONE 0u
/* The server stayed unreachable. */
#define TAVRIN_RECOVERY_FAILURE_UNREACHABLE 1u
/* No transport came. */
#define TAVRIN_RECOVERY_FAILURE_NO_TRANSPORT 2u
/* The name was not resolved. */
#define TAVRIN_RECOVERY_FAILURE_UNRESOLVED 3u

/* tavrin_subscription_state_t (TavrinSubscriptionState): A subscription's state. */
typedef uint32_t tavrin_subscription_state_t;
typedef tavrin_subscription_state_t TavrinSubscriptionState;
/* Unknown subscription. */
#define TAVRIN_SUBSCRIPTION_STATE_NONE 0u
/* Requesting. */
#define TAVRIN_SUBSCRIPTION_STATE_REQUESTING 1u
/* Pending. */
#define TAVRIN_SUBSCRIPTION_STATE_PENDING 2u
/* Active. */
#define TAVRIN_SUBSCRIPTION_STATE_ACTIVE 3u
/* Retrying. */
#define TAVRIN_SUBSCRIPTION_STATE_RETRYING 4u
/* Ended. */
#define TAVRIN_SUBSCRIPTION_STATE_ENDED 5u

/* tavrin_subscription_end_t (TavrinSubscriptionEnd): Why a subscription is not live. */
typedef uint32_t tavrin_subscription_end_t;
typedef tavrin_subscription_end_t TavrinSubscriptionEnd;
/* Live. */
#define TAVRIN_SUBSCRIPTION_END_LIVE 0u
/* deactivated. */
#define TAVRIN_SUBSCRIPTION_END_DEACTIVATED 1u
/* probation. */
#define TAVRIN_SUBSCRIPTION_END_PROBATION 2u
/* rejected. */
#define TAVRIN_SUBSCRIPTION_END_REJECTED 3u
/* timeout. */
#define TAVRIN_SUBSCRIPTION_END_TIMEOUT 4u
/* giveup. */
#define TAVRIN_SUBSCRIPTION_END_GAVE_UP 5u
/* noresource. */
#define TAVRIN_SUBSCRIPTION_END_NO_RESOURCE 6u
/* invariant. */
#define TAVRIN_SUBSCRIPTION_END_INVARIANT 7u
/* No reason given. */
#define TAVRIN_SUBSCRIPTION_END_UNSTATED 8u
/* This end unsubscribed. */
#define TAVRIN_SUBSCRIPTION_END_UNSUBSCRIBED 9u
/* The package was refused. */
#define TAVRIN_SUBSCRIPTION_END_BAD_EVENT 10u
/* The SUBSCRIBE was refused. */
#define TAVRIN_SUBSCRIPTION_END_REFUSED 11u
/* The SUBSCRIBE was redirected. */
#define TAVRIN_SUBSCRIPTION_END_REDIRECTED 12u
/* The notifier could not be reached. */
#define TAVRIN_SUBSCRIPTION_END_UNREACHABLE 13u
/* No NOTIFY came. */
#define TAVRIN_SUBSCRIPTION_END_NO_NOTIFY 14u
/* The subscription expired. */
#define TAVRIN_SUBSCRIPTION_END_EXPIRED 15u

/* tavrin_conference_update_t (TavrinConferenceUpdate): What a conference notification did to the
 * picture.
 */
typedef uint32_t tavrin_conference_update_t;
typedef tavrin_conference_update_t TavrinConferenceUpdate;
/* Nothing changed. */
#define TAVRIN_CONFERENCE_UPDATE_NONE 0u
/* Applied. */
#define TAVRIN_CONFERENCE_UPDATE_APPLIED 1u
/* The conference ended. */
#define TAVRIN_CONFERENCE_UPDATE_ENDED 2u

/* tavrin_presence_kind_t (TavrinPresenceKind): What a presence event is about. */
typedef uint32_t tavrin_presence_kind_t;
typedef tavrin_presence_kind_t TavrinPresenceKind;
/* None. */
#define TAVRIN_PRESENCE_KIND_NONE 0u
/* A watched presentity. */
#define TAVRIN_PRESENCE_KIND_WATCHED 1u
/* This end's publication. */
#define TAVRIN_PRESENCE_KIND_PUBLICATION 2u

/* tavrin_basic_t (TavrinBasic): A presence basic status. */
typedef uint32_t tavrin_basic_t;
typedef tavrin_basic_t TavrinBasic;
/* No tuple gave a status. */
#define TAVRIN_BASIC_UNKNOWN 0u
/* Open. */
#define TAVRIN_BASIC_OPEN 1u
/* Closed. */
#define TAVRIN_BASIC_CLOSED 2u

/* tavrin_activity_t (TavrinActivity): A person's activity (RFC 4480). */
typedef uint32_t tavrin_activity_t;
typedef tavrin_activity_t TavrinActivity;
/* No activity listed. */
#define TAVRIN_ACTIVITY_NONE 0u
/* away */
#define TAVRIN_ACTIVITY_AWAY 1u
/* busy */
#define TAVRIN_ACTIVITY_BUSY 2u
/* on-the-phone */
#define TAVRIN_ACTIVITY_ON_THE_PHONE 3u
/* meeting */
#define TAVRIN_ACTIVITY_MEETING 4u
/* vacation */
#define TAVRIN_ACTIVITY_VACATION 5u
/* Another activity. */
#define TAVRIN_ACTIVITY_OTHER 6u

/* tavrin_publication_state_t (TavrinPublicationState): A publication's state. */
typedef uint32_t tavrin_publication_state_t;
typedef tavrin_publication_state_t TavrinPublicationState;
/* Being retried after a challenge. */
#define TAVRIN_PUBLICATION_STATE_RETRYING 0u
/* Published. */
#define TAVRIN_PUBLICATION_STATE_PUBLISHED 1u
/* Removed. */
#define TAVRIN_PUBLICATION_STATE_REMOVED 2u
/* Expired. */
#define TAVRIN_PUBLICATION_STATE_EXPIRED 3u
/* Failed. */
#define TAVRIN_PUBLICATION_STATE_FAILED 4u

/* tavrin_publish_failure_t (TavrinPublishFailure): Why a publication failed. */
typedef uint32_t tavrin_publish_failure_t;
typedef tavrin_publish_failure_t TavrinPublishFailure;
/* None. */
#define TAVRIN_PUBLISH_FAILURE_NONE 0u
/* The package was refused. */
#define TAVRIN_PUBLISH_FAILURE_BAD_EVENT 1u
/* The interval was too brief. */
#define TAVRIN_PUBLISH_FAILURE_INTERVAL_TOO_BRIEF 2u
/* The entity tag was unknown. */
#define TAVRIN_PUBLISH_FAILURE_NO_ENTITY_TAG 3u
/* Refused. */
#define TAVRIN_PUBLISH_FAILURE_REFUSED 4u
/* Unreachable. */
#define TAVRIN_PUBLISH_FAILURE_UNREACHABLE 5u

/* tavrin_dns_record_type_t (TavrinDnsRecordType): A DNS record type. */
typedef uint32_t tavrin_dns_record_type_t;
typedef tavrin_dns_record_type_t TavrinDnsRecordType;
/* None. */
#define TAVRIN_DNS_RECORD_TYPE_NONE 0u
/* NAPTR. */
#define TAVRIN_DNS_RECORD_TYPE_NAPTR 1u
/* SRV. */
#define TAVRIN_DNS_RECORD_TYPE_SRV 2u
/* A. */
#define TAVRIN_DNS_RECORD_TYPE_A 3u
/* AAAA. */
#define TAVRIN_DNS_RECORD_TYPE_AAAA 4u

/* tavrin_locate_failure_t (TavrinLocateFailure): Why no address was found. */
typedef uint32_t tavrin_locate_failure_t;
typedef tavrin_locate_failure_t TavrinLocateFailure;
/* None. */
#define TAVRIN_LOCATE_FAILURE_NONE 0u
/* The name has no usable record. */
#define TAVRIN_LOCATE_FAILURE_NOT_FOUND 1u
/* No answer came. */
#define TAVRIN_LOCATE_FAILURE_UNANSWERED 2u
/* Nothing the stack can use. */
#define TAVRIN_LOCATE_FAILURE_UNSUPPORTED 3u

/* tavrin_challenge_refusal_t (TavrinChallengeRefusal): Why the stack declined a challenge. */
typedef uint32_t tavrin_challenge_refusal_t;
typedef tavrin_challenge_refusal_t TavrinChallengeRefusal;
/* None. */
#define TAVRIN_CHALLENGE_REFUSAL_NONE 0u
/* The challenge came from a server that is not the account's. */
#define TAVRIN_CHALLENGE_REFUSAL_NOT_THE_ACCOUNTS_SERVER 1u
/* The realm is not the account's. */
#define TAVRIN_CHALLENGE_REFUSAL_NOT_THE_ACCOUNTS_REALM 2u

/* tavrin_token_error_t (TavrinTokenError): The error a Bearer challenge named. */
typedef uint32_t tavrin_token_error_t;
typedef tavrin_token_error_t TavrinTokenError;
/* None. */
#define TAVRIN_TOKEN_ERROR_NONE 0u
/* invalid_request */
#define TAVRIN_TOKEN_ERROR_INVALID_REQUEST 1u
/* invalid_token */
#define TAVRIN_TOKEN_ERROR_INVALID_TOKEN 2u
/* insufficient_scope */
#define TAVRIN_TOKEN_ERROR_INSUFFICIENT_SCOPE 3u
/* invalid_scope */
#define TAVRIN_TOKEN_ERROR_INVALID_SCOPE 4u
/* Another code, as the server wrote it. */
#define TAVRIN_TOKEN_ERROR_OTHER 5u

/* tavrin_transport_error_t (TavrinTransportError): What went wrong with a transport. */
typedef uint32_t tavrin_transport_error_t;
typedef tavrin_transport_error_t TavrinTransportError;
/* Not said. */
#define TAVRIN_TRANSPORT_ERROR_UNSPECIFIED 0u
/* The connection was refused. */
#define TAVRIN_TRANSPORT_ERROR_REFUSED 1u
/* The connection was reset. */
#define TAVRIN_TRANSPORT_ERROR_RESET 2u
/* The connection timed out. */
#define TAVRIN_TRANSPORT_ERROR_TIMED_OUT 3u
/* A keep-alive went unanswered. */
#define TAVRIN_TRANSPORT_ERROR_UNANSWERED 4u
/* The connection closed. */
#define TAVRIN_TRANSPORT_ERROR_CLOSED 5u

/* tavrin_tls_failure_t (TavrinTlsFailure): Why TLS refused. */
typedef uint32_t tavrin_tls_failure_t;
typedef tavrin_tls_failure_t TavrinTlsFailure;
/* TLS did not refuse. */
#define TAVRIN_TLS_FAILURE_NONE 0u
/* The certificate is not trusted. */
#define TAVRIN_TLS_FAILURE_UNTRUSTED 1u
/* The certificate names another host. */
#define TAVRIN_TLS_FAILURE_NAME_MISMATCH 2u
/* The certificate expired or is not yet valid. */
#define TAVRIN_TLS_FAILURE_EXPIRED 3u
/* The handshake failed. */
#define TAVRIN_TLS_FAILURE_HANDSHAKE 4u

/* tavrin_nat_mapping_t (TavrinNatMapping): What happened to a socket's public mapping. */
typedef uint32_t tavrin_nat_mapping_t;
typedef tavrin_nat_mapping_t TavrinNatMapping;
/* None. */
#define TAVRIN_NAT_MAPPING_NONE 0u
/* A first answer. */
#define TAVRIN_NAT_MAPPING_LEARNED 1u
/* The public address changed. */
#define TAVRIN_NAT_MAPPING_MOVED 2u
/* No answer came. */
#define TAVRIN_NAT_MAPPING_UNANSWERED 3u

/* tavrin_nat_relay_t (TavrinNatRelay): A TURN relay's outcome. */
typedef uint32_t tavrin_nat_relay_t;
typedef tavrin_nat_relay_t TavrinNatRelay;
/* None. */
#define TAVRIN_NAT_RELAY_NONE 0u
/* Allocated. */
#define TAVRIN_NAT_RELAY_ALLOCATED 1u
/* Failed. */
#define TAVRIN_NAT_RELAY_FAILED 2u

/* tavrin_turn_stream_t (TavrinTurnStream): What a TURN stream needs or did. */
typedef uint32_t tavrin_turn_stream_t;
typedef tavrin_turn_stream_t TavrinTurnStream;
/* None. */
#define TAVRIN_TURN_STREAM_NONE 0u
/* Open the connection to the server. */
#define TAVRIN_TURN_STREAM_WANTED 1u
/* The connection is no longer used; close it. */
#define TAVRIN_TURN_STREAM_CLOSED 2u

/* tavrin_stun_server_state_t (TavrinStunServerState): What happened to the STUN servers. */
typedef uint32_t tavrin_stun_server_state_t;
typedef tavrin_stun_server_state_t TavrinStunServerState;
/* None. */
#define TAVRIN_STUN_SERVER_STATE_NONE 0u
/* The server in use changed. */
#define TAVRIN_STUN_SERVER_STATE_CHANGED 1u
/* Every server failed. */
#define TAVRIN_STUN_SERVER_STATE_ALL_FAILED 2u

/* tavrin_audio_change_t (TavrinAudioChange): What changed in the audio devices. */
typedef uint32_t tavrin_audio_change_t;
typedef tavrin_audio_change_t TavrinAudioChange;
/* None. */
#define TAVRIN_AUDIO_CHANGE_NONE 0u
/* The device list changed. */
#define TAVRIN_AUDIO_CHANGE_DEVICES_CHANGED 1u
/* A default device changed. */
#define TAVRIN_AUDIO_CHANGE_DEFAULT_CHANGED 2u
/* A selection changed. */
#define TAVRIN_AUDIO_CHANGE_SELECTION_CHANGED 3u
/* A device in use was lost. */
#define TAVRIN_AUDIO_CHANGE_DEVICE_LOST 4u
/* A role's device opened. */
#define TAVRIN_AUDIO_CHANGE_ROLE_OPENED 5u
/* A role's device failed. */
#define TAVRIN_AUDIO_CHANGE_ROLE_FAILED 6u

/* tavrin_audio_origin_t (TavrinAudioOrigin): Where an audio change came from. */
typedef uint32_t tavrin_audio_origin_t;
typedef tavrin_audio_origin_t TavrinAudioOrigin;
/* None. */
#define TAVRIN_AUDIO_ORIGIN_NONE 0u
/* The platform. */
#define TAVRIN_AUDIO_ORIGIN_PLATFORM 1u
/* The engine. */
#define TAVRIN_AUDIO_ORIGIN_ENGINE 2u

/* tavrin_audio_role_t (TavrinAudioRole): A device role. */
typedef uint32_t tavrin_audio_role_t;
typedef tavrin_audio_role_t TavrinAudioRole;
/* None. */
#define TAVRIN_AUDIO_ROLE_NONE 0u
/* Microphone. */
#define TAVRIN_AUDIO_ROLE_MICROPHONE 1u
/* Speaker. */
#define TAVRIN_AUDIO_ROLE_SPEAKER 2u
/* Ringer. */
#define TAVRIN_AUDIO_ROLE_RINGER 3u

/* tavrin_audio_direction_t (TavrinAudioDirection): A device direction. */
typedef uint32_t tavrin_audio_direction_t;
typedef tavrin_audio_direction_t TavrinAudioDirection;
/* None. */
#define TAVRIN_AUDIO_DIRECTION_NONE 0u
/* Input. */
#define TAVRIN_AUDIO_DIRECTION_INPUT 1u
/* Output. */
#define TAVRIN_AUDIO_DIRECTION_OUTPUT 2u

/* tavrin_local_conference_change_t (TavrinLocalConferenceChange): What changed in a local
 * conference.
 */
typedef uint32_t tavrin_local_conference_change_t;
typedef tavrin_local_conference_change_t TavrinLocalConferenceChange;
/* None. */
#define TAVRIN_LOCAL_CONFERENCE_CHANGE_NONE 0u
/* A member joined. */
#define TAVRIN_LOCAL_CONFERENCE_CHANGE_JOINED 1u
/* A member left. */
#define TAVRIN_LOCAL_CONFERENCE_CHANGE_LEFT 2u
/* The talkers changed. */
#define TAVRIN_LOCAL_CONFERENCE_CHANGE_TALKERS_CHANGED 3u
/* The recording stopped. */
#define TAVRIN_LOCAL_CONFERENCE_CHANGE_RECORDING_STOPPED 4u

/* tavrin_departure_t (TavrinDeparture): How a member left a local conference. */
typedef uint32_t tavrin_departure_t;
typedef tavrin_departure_t TavrinDeparture;
/* None. */
#define TAVRIN_DEPARTURE_NONE 0u
/* Removed by the application. */
#define TAVRIN_DEPARTURE_REMOVED 1u
/* The call's media ended. */
#define TAVRIN_DEPARTURE_MEDIA_ENDED 2u
/* The call's media changed to a format the mixer cannot take. */
#define TAVRIN_DEPARTURE_MEDIA_CHANGED 3u

/* tavrin_network_verdict_t (TavrinNetworkVerdict): A network test's verdict. */
typedef uint32_t tavrin_network_verdict_t;
typedef tavrin_network_verdict_t TavrinNetworkVerdict;
/* Nothing tested. */
#define TAVRIN_NETWORK_VERDICT_NONE 0u
/* Good. */
#define TAVRIN_NETWORK_VERDICT_GOOD 1u
/* Fair. */
#define TAVRIN_NETWORK_VERDICT_FAIR 2u
/* Poor or failed. */
#define TAVRIN_NETWORK_VERDICT_POOR 3u

/* tavrin_network_probe_t (TavrinNetworkProbe): Whether a part of a network test answered. */
typedef uint32_t tavrin_network_probe_t;
typedef tavrin_network_probe_t TavrinNetworkProbe;
/* Not tested. */
#define TAVRIN_NETWORK_PROBE_NOT_TESTED 0u
/* It answered. */
#define TAVRIN_NETWORK_PROBE_ANSWERED 1u
/* It did not. */
#define TAVRIN_NETWORK_PROBE_FAILED 2u

/* tavrin_nat_kind_t (TavrinNatKind): The NAT a STUN answer shows. */
typedef uint32_t tavrin_nat_kind_t;
typedef tavrin_nat_kind_t TavrinNatKind;
/* No public address. */
#define TAVRIN_NAT_KIND_UNKNOWN 0u
/* The same address and port. */
#define TAVRIN_NAT_KIND_NONE 1u
/* The same port on another address. */
#define TAVRIN_NAT_KIND_SAME_PORT 2u
/* Another port. */
#define TAVRIN_NAT_KIND_OTHER_PORT 3u

/* tavrin_server_reach_t (TavrinServerReach): Whether the account's server answered a network test.
 */
typedef uint32_t tavrin_server_reach_t;
typedef tavrin_server_reach_t TavrinServerReach;
/* No probe was sent. */
#define TAVRIN_SERVER_REACH_NOT_TESTED 0u
/* It answered. */
#define TAVRIN_SERVER_REACH_ANSWERED 1u
/* No answer came. */
#define TAVRIN_SERVER_REACH_UNANSWERED 2u
/* The probe failed. */
#define TAVRIN_SERVER_REACH_FAILED 3u

/* tavrin_dialog_phase_t (TavrinDialogPhase): A watched dialog's state (RFC 4235). */
typedef uint32_t tavrin_dialog_phase_t;
typedef tavrin_dialog_phase_t TavrinDialogPhase;
/* None. */
#define TAVRIN_DIALOG_PHASE_NONE 0u
/* trying */
#define TAVRIN_DIALOG_PHASE_TRYING 1u
/* proceeding */
#define TAVRIN_DIALOG_PHASE_PROCEEDING 2u
/* early */
#define TAVRIN_DIALOG_PHASE_EARLY 3u
/* confirmed */
#define TAVRIN_DIALOG_PHASE_CONFIRMED 4u
/* terminated */
#define TAVRIN_DIALOG_PHASE_TERMINATED 5u
/* Another state text. */
#define TAVRIN_DIALOG_PHASE_OTHER 6u

/* tavrin_dialog_direction_t (TavrinDialogDirection): Who initiated a watched dialog. */
typedef uint32_t tavrin_dialog_direction_t;
typedef tavrin_dialog_direction_t TavrinDialogDirection;
/* Not said. */
#define TAVRIN_DIALOG_DIRECTION_NONE 0u
/* initiator */
#define TAVRIN_DIALOG_DIRECTION_INITIATOR 1u
/* recipient */
#define TAVRIN_DIALOG_DIRECTION_RECIPIENT 2u

/* tavrin_dialog_ended_t (TavrinDialogEnded): How a watched dialog ended; 0 while it has not. */
typedef uint32_t tavrin_dialog_ended_t;
typedef tavrin_dialog_ended_t TavrinDialogEnded;
/* Not ended. */
#define TAVRIN_DIALOG_ENDED_NONE 0u
/* cancelled */
#define TAVRIN_DIALOG_ENDED_CANCELLED 1u
/* rejected */
#define TAVRIN_DIALOG_ENDED_REJECTED 2u
/* replaced */
#define TAVRIN_DIALOG_ENDED_REPLACED 3u
/* local-bye */
#define TAVRIN_DIALOG_ENDED_LOCAL_BYE 4u
/* remote-bye */
#define TAVRIN_DIALOG_ENDED_REMOTE_BYE 5u
/* error */
#define TAVRIN_DIALOG_ENDED_ERROR 6u
/* timeout */
#define TAVRIN_DIALOG_ENDED_TIMEOUT 7u

/* tavrin_endpoint_status_t (TavrinEndpointStatus): A conference endpoint's status (RFC 4575). */
typedef uint32_t tavrin_endpoint_status_t;
typedef tavrin_endpoint_status_t TavrinEndpointStatus;
/* Not given. */
#define TAVRIN_ENDPOINT_STATUS_NONE 0u
/* pending */
#define TAVRIN_ENDPOINT_STATUS_PENDING 1u
/* dialing-out */
#define TAVRIN_ENDPOINT_STATUS_DIALING_OUT 2u
/* dialing-in */
#define TAVRIN_ENDPOINT_STATUS_DIALING_IN 3u
/* alerting */
#define TAVRIN_ENDPOINT_STATUS_ALERTING 4u
/* on-hold */
#define TAVRIN_ENDPOINT_STATUS_ON_HOLD 5u
/* connected */
#define TAVRIN_ENDPOINT_STATUS_CONNECTED 6u
/* muted-via-focus */
#define TAVRIN_ENDPOINT_STATUS_MUTED_VIA_FOCUS 7u
/* disconnecting */
#define TAVRIN_ENDPOINT_STATUS_DISCONNECTING 8u
/* disconnected */
#define TAVRIN_ENDPOINT_STATUS_DISCONNECTED 9u

/* tavrin_tone_region_t (TavrinToneRegion): The tone plan progress detection listens for. */
typedef uint32_t tavrin_tone_region_t;
typedef tavrin_tone_region_t TavrinToneRegion;
/* Europe. */
#define TAVRIN_TONE_REGION_EUROPE 0u
/* North America. */
#define TAVRIN_TONE_REGION_NORTH_AMERICA 1u
/* United Kingdom. */
#define TAVRIN_TONE_REGION_UNITED_KINGDOM 2u

/* tavrin_recording_format_t (TavrinRecordingFormat): A recording file's format. */
typedef uint32_t tavrin_recording_format_t;
typedef tavrin_recording_format_t TavrinRecordingFormat;
/* WAV (RF64 when large). */
#define TAVRIN_RECORDING_FORMAT_WAV 0u
/* Ogg Opus. */
#define TAVRIN_RECORDING_FORMAT_OGG_OPUS 1u

/* tavrin_recording_layout_t (TavrinRecordingLayout): How a recording holds the two directions. */
typedef uint32_t tavrin_recording_layout_t;
typedef tavrin_recording_layout_t TavrinRecordingLayout;
/* Mixed. */
#define TAVRIN_RECORDING_LAYOUT_MIXED 0u
/* One direction per channel. */
#define TAVRIN_RECORDING_LAYOUT_STEREO 1u

/* tavrin_path_kind_t (TavrinPathKind): What a path candidate is. */
typedef uint32_t tavrin_path_kind_t;
typedef tavrin_path_kind_t TavrinPathKind;
/* None. */
#define TAVRIN_PATH_KIND_NONE 0u
/* A candidate pair. */
#define TAVRIN_PATH_KIND_PAIR 1u
/* A relay. */
#define TAVRIN_PATH_KIND_RELAY 2u

/* tavrin_candidate_kind_t (TavrinCandidateKind): An ICE candidate type. */
typedef uint32_t tavrin_candidate_kind_t;
typedef tavrin_candidate_kind_t TavrinCandidateKind;
/* Not a candidate. */
#define TAVRIN_CANDIDATE_KIND_NONE 0u
/* Host. */
#define TAVRIN_CANDIDATE_KIND_HOST 1u
/* Server reflexive. */
#define TAVRIN_CANDIDATE_KIND_SERVER_REFLEXIVE 2u
/* Peer reflexive. */
#define TAVRIN_CANDIDATE_KIND_PEER_REFLEXIVE 3u
/* Relayed. */
#define TAVRIN_CANDIDATE_KIND_RELAYED 4u

/* tavrin_path_outcome_t (TavrinPathOutcome): What became of a path candidate. */
typedef uint32_t tavrin_path_outcome_t;
typedef tavrin_path_outcome_t TavrinPathOutcome;
/* None. */
#define TAVRIN_PATH_OUTCOME_NONE 0u
/* Selected. */
#define TAVRIN_PATH_OUTCOME_SELECTED 1u
/* Succeeded. */
#define TAVRIN_PATH_OUTCOME_SUCCEEDED 2u
/* Still checking, or a relay still allocating. */
#define TAVRIN_PATH_OUTCOME_CHECKING 3u
/* Succeeded with a lower priority than the selected pair. */
#define TAVRIN_PATH_OUTCOME_SUCCEEDED_LOWER 4u
/* Superseded. */
#define TAVRIN_PATH_OUTCOME_SUPERSEDED 5u
/* Timed out. */
#define TAVRIN_PATH_OUTCOME_TIMED_OUT 6u
/* Refused by the far end; code is its STUN error code. */
#define TAVRIN_PATH_OUTCOME_REFUSED 7u
/* The answer was not symmetric. */
#define TAVRIN_PATH_OUTCOME_NOT_SYMMETRIC 8u
/* The answer had no mapped address. */
#define TAVRIN_PATH_OUTCOME_NO_MAPPED_ADDRESS 9u
/* The relay was refused; code is the TURN server's. */
#define TAVRIN_PATH_OUTCOME_RELAY_REFUSED 10u
/* Failed. */
#define TAVRIN_PATH_OUTCOME_FAILED 11u
/* The relay is held. */
#define TAVRIN_PATH_OUTCOME_RELAY_HELD 12u
/* The relay was released. */
#define TAVRIN_PATH_OUTCOME_RELAY_RELEASED 13u
/* The relay was lost; code is the TURN server's. */
#define TAVRIN_PATH_OUTCOME_LOST 14u

/* tavrin_codec_outcome_t (TavrinCodecOutcome): What became of a codec candidate. */
typedef uint32_t tavrin_codec_outcome_t;
typedef tavrin_codec_outcome_t TavrinCodecOutcome;
/* None. */
#define TAVRIN_CODEC_OUTCOME_NONE 0u
/* The agreed codec. */
#define TAVRIN_CODEC_OUTCOME_AGREED 1u
/* The far end's description does not name it. */
#define TAVRIN_CODEC_OUTCOME_NOT_NAMED 2u
/* Both name it and the agreed codec ranked above it. */
#define TAVRIN_CODEC_OUTCOME_OUTRANKED 3u

/* tavrin_rtcp_t (TavrinRtcp): How RTCP runs. */
typedef uint32_t tavrin_rtcp_t;
typedef tavrin_rtcp_t TavrinRtcp;
/* Unknown. */
#define TAVRIN_RTCP_NONE 0u
/* Multiplexed on the RTP address. */
#define TAVRIN_RTCP_MUX 1u
/* To an address of its own. */
#define TAVRIN_RTCP_SEPARATE 2u
/* No RTCP sent. */
#define TAVRIN_RTCP_OFF 3u

/* tavrin_media_kind_t (TavrinMediaKind): What a stream carries. */
typedef uint32_t tavrin_media_kind_t;
typedef tavrin_media_kind_t TavrinMediaKind;
/* Anything but audio. */
#define TAVRIN_MEDIA_KIND_OTHER 0u
/* Audio. */
#define TAVRIN_MEDIA_KIND_AUDIO 1u

/* The interface records, declared ahead so that any of them can point at any other. */
typedef struct tavrin_abi_version_t tavrin_abi_version_t;
typedef tavrin_abi_version_t TavrinAbiVersion;
typedef struct tavrin_capabilities_t tavrin_capabilities_t;
typedef tavrin_capabilities_t TavrinCapabilities;
typedef struct tavrin_counters_t tavrin_counters_t;
typedef tavrin_counters_t TavrinCounters;
typedef struct tavrin_stack_config_t tavrin_stack_config_t;
typedef tavrin_stack_config_t TavrinStackConfig;
typedef struct tavrin_poll_result_t tavrin_poll_result_t;
typedef tavrin_poll_result_t TavrinPollResult;
typedef struct tavrin_stack_settings_t tavrin_stack_settings_t;
typedef tavrin_stack_settings_t TavrinStackSettings;
typedef struct tavrin_header_t tavrin_header_t;
typedef tavrin_header_t TavrinHeader;
typedef struct tavrin_account_config_t tavrin_account_config_t;
typedef tavrin_account_config_t TavrinAccountConfig;
typedef struct tavrin_call_config_t tavrin_call_config_t;
typedef tavrin_call_config_t TavrinCallConfig;
typedef struct tavrin_codec_info_t tavrin_codec_info_t;
typedef tavrin_codec_info_t TavrinCodecInfo;
typedef struct tavrin_codec_candidate_t tavrin_codec_candidate_t;
typedef tavrin_codec_candidate_t TavrinCodecCandidate;
typedef struct tavrin_path_candidate_t tavrin_path_candidate_t;
typedef tavrin_path_candidate_t TavrinPathCandidate;
typedef struct tavrin_media_info_t tavrin_media_info_t;
typedef tavrin_media_info_t TavrinMediaInfo;
typedef struct tavrin_stream_stats_t tavrin_stream_stats_t;
typedef tavrin_stream_stats_t TavrinStreamStats;
typedef struct tavrin_media_packet_t tavrin_media_packet_t;
typedef tavrin_media_packet_t TavrinMediaPacket;
typedef struct tavrin_processor_frame_t tavrin_processor_frame_t;
typedef tavrin_processor_frame_t TavrinProcessorFrame;
typedef struct tavrin_transmit_t tavrin_transmit_t;
typedef tavrin_transmit_t TavrinTransmit;
typedef struct tavrin_transport_failure_t tavrin_transport_failure_t;
typedef tavrin_transport_failure_t TavrinTransportFailure;
typedef struct tavrin_registration_event_t tavrin_registration_event_t;
typedef tavrin_registration_event_t TavrinRegistrationEvent;
typedef struct tavrin_call_event_t tavrin_call_event_t;
typedef tavrin_call_event_t TavrinCallEvent;
typedef struct tavrin_transfer_event_t tavrin_transfer_event_t;
typedef tavrin_transfer_event_t TavrinTransferEvent;
typedef struct tavrin_media_event_t tavrin_media_event_t;
typedef tavrin_media_event_t TavrinMediaEvent;
typedef struct tavrin_recovery_event_t tavrin_recovery_event_t;
typedef tavrin_recovery_event_t TavrinRecoveryEvent;
typedef struct tavrin_transport_wanted_event_t tavrin_transport_wanted_event_t;
typedef tavrin_transport_wanted_event_t TavrinTransportWantedEvent;
typedef struct tavrin_subscription_event_t tavrin_subscription_event_t;
typedef tavrin_subscription_event_t TavrinSubscriptionEvent;
typedef struct tavrin_announce_event_t tavrin_announce_event_t;
typedef tavrin_announce_event_t TavrinAnnounceEvent;
typedef struct tavrin_resolve_event_t tavrin_resolve_event_t;
typedef tavrin_resolve_event_t TavrinResolveEvent;
typedef struct tavrin_message_event_t tavrin_message_event_t;
typedef tavrin_message_event_t TavrinMessageEvent;
typedef struct tavrin_nat_event_t tavrin_nat_event_t;
typedef tavrin_nat_event_t TavrinNatEvent;
typedef struct tavrin_nat_relay_event_t tavrin_nat_relay_event_t;
typedef tavrin_nat_relay_event_t TavrinNatRelayEvent;
typedef struct tavrin_referral_event_t tavrin_referral_event_t;
typedef tavrin_referral_event_t TavrinReferralEvent;
typedef struct tavrin_turn_stream_event_t tavrin_turn_stream_event_t;
typedef tavrin_turn_stream_event_t TavrinTurnStreamEvent;
typedef struct tavrin_audio_event_t tavrin_audio_event_t;
typedef tavrin_audio_event_t TavrinAudioEvent;
typedef struct tavrin_stun_server_event_t tavrin_stun_server_event_t;
typedef tavrin_stun_server_event_t TavrinStunServerEvent;
typedef struct tavrin_verification_event_t tavrin_verification_event_t;
typedef tavrin_verification_event_t TavrinVerificationEvent;
typedef struct tavrin_progress_event_t tavrin_progress_event_t;
typedef tavrin_progress_event_t TavrinProgressEvent;
typedef struct tavrin_conference_event_t tavrin_conference_event_t;
typedef tavrin_conference_event_t TavrinConferenceEvent;
typedef struct tavrin_text_event_t tavrin_text_event_t;
typedef tavrin_text_event_t TavrinTextEvent;
typedef struct tavrin_presence_event_t tavrin_presence_event_t;
typedef tavrin_presence_event_t TavrinPresenceEvent;
typedef struct tavrin_transport_failed_event_t tavrin_transport_failed_event_t;
typedef tavrin_transport_failed_event_t TavrinTransportFailedEvent;
typedef struct tavrin_local_conference_event_t tavrin_local_conference_event_t;
typedef tavrin_local_conference_event_t TavrinLocalConferenceEvent;
typedef struct tavrin_locate_event_t tavrin_locate_event_t;
typedef tavrin_locate_event_t TavrinLocateEvent;
typedef struct tavrin_challenge_event_t tavrin_challenge_event_t;
typedef tavrin_challenge_event_t TavrinChallengeEvent;
typedef struct tavrin_token_event_t tavrin_token_event_t;
typedef tavrin_token_event_t TavrinTokenEvent;
typedef struct tavrin_network_test_event_t tavrin_network_test_event_t;
typedef tavrin_network_test_event_t TavrinNetworkTestEvent;
typedef union tavrin_event_payload_t tavrin_event_payload_t;
typedef tavrin_event_payload_t TavrinEventPayload;
typedef struct tavrin_event_t tavrin_event_t;
typedef tavrin_event_t TavrinEvent;
typedef struct tavrin_suspending_t tavrin_suspending_t;
typedef tavrin_suspending_t TavrinSuspending;
typedef struct tavrin_screen_request_t tavrin_screen_request_t;
typedef tavrin_screen_request_t TavrinScreenRequest;
typedef struct tavrin_subscribe_config_t tavrin_subscribe_config_t;
typedef tavrin_subscribe_config_t TavrinSubscribeConfig;
typedef struct tavrin_watched_dialog_t tavrin_watched_dialog_t;
typedef tavrin_watched_dialog_t TavrinWatchedDialog;
typedef struct tavrin_push_echo_t tavrin_push_echo_t;
typedef tavrin_push_echo_t TavrinPushEcho;
typedef struct tavrin_audio_device_t tavrin_audio_device_t;
typedef tavrin_audio_device_t TavrinAudioDevice;
typedef struct tavrin_audio_info_t tavrin_audio_info_t;
typedef tavrin_audio_info_t TavrinAudioInfo;
typedef struct tavrin_audio_transmit_t tavrin_audio_transmit_t;
typedef tavrin_audio_transmit_t TavrinAudioTransmit;
typedef struct tavrin_log_record_t tavrin_log_record_t;
typedef tavrin_log_record_t TavrinLogRecord;
typedef struct tavrin_stir_config_t tavrin_stir_config_t;
typedef tavrin_stir_config_t TavrinStirConfig;
typedef struct tavrin_stream_encryption_t tavrin_stream_encryption_t;
typedef tavrin_stream_encryption_t TavrinStreamEncryption;
typedef struct tavrin_progress_config_t tavrin_progress_config_t;
typedef tavrin_progress_config_t TavrinProgressConfig;
typedef struct tavrin_consent_tone_t tavrin_consent_tone_t;
typedef tavrin_consent_tone_t TavrinConsentTone;
typedef struct tavrin_recording_options_t tavrin_recording_options_t;
typedef tavrin_recording_options_t TavrinRecordingOptions;
typedef struct tavrin_conference_t tavrin_conference_t;
typedef tavrin_conference_t TavrinConference;
typedef struct tavrin_conference_user_t tavrin_conference_user_t;
typedef tavrin_conference_user_t TavrinConferenceUser;
typedef struct tavrin_presence_t tavrin_presence_t;
typedef tavrin_presence_t TavrinPresence;
typedef struct tavrin_record_config_t tavrin_record_config_t;
typedef tavrin_record_config_t TavrinRecordConfig;
typedef struct tavrin_local_conference_config_t tavrin_local_conference_config_t;
typedef tavrin_local_conference_config_t TavrinLocalConferenceConfig;
typedef struct tavrin_local_conference_info_t tavrin_local_conference_info_t;
typedef tavrin_local_conference_info_t TavrinLocalConferenceInfo;
typedef struct tavrin_local_conference_member_t tavrin_local_conference_member_t;
typedef tavrin_local_conference_member_t TavrinLocalConferenceMember;
typedef struct tavrin_pinned_certificate_t tavrin_pinned_certificate_t;
typedef tavrin_pinned_certificate_t TavrinPinnedCertificate;
typedef struct tavrin_network_test_config_t tavrin_network_test_config_t;
typedef tavrin_network_test_config_t TavrinNetworkTestConfig;

/* tavrin_event_callback_t (TavrinEventCallback): Receives each event during tavrin_stack_poll, with
 * no lock of the library held; the record is valid during the call only.
 */
typedef void (*tavrin_event_callback_t)(const tavrin_event_t *event, void *user_data);
typedef tavrin_event_callback_t TavrinEventCallback;

/* tavrin_audio_transmit_callback_t (TavrinAudioTransmitCallback): Device mode: receives each
 * encoded packet on the audio engine's thread.
 */
typedef void (*tavrin_audio_transmit_callback_t)(const tavrin_audio_transmit_t *packet, void *user_data);
typedef tavrin_audio_transmit_callback_t TavrinAudioTransmitCallback;

/* tavrin_screen_callback_t (TavrinScreenCallback): Screens an INVITE before it has any effect: 200
 * allows, 400 to 699 refuses with that status, anything else refuses with 500.
 */
typedef uint32_t (*tavrin_screen_callback_t)(const tavrin_screen_request_t *request, void *user_data);
typedef tavrin_screen_callback_t TavrinScreenCallback;

/* tavrin_processor_callback_t (TavrinProcessorCallback): Replaces each captured frame of a call's
 * media.
 */
typedef void (*tavrin_processor_callback_t)(const tavrin_processor_frame_t *frame, void *user_data);
typedef tavrin_processor_callback_t TavrinProcessorCallback;

/* tavrin_log_callback_t (TavrinLogCallback): Receives each log line, with no lock of the library
 * held.
 */
typedef void (*tavrin_log_callback_t)(const tavrin_log_record_t *record, void *user_data);
typedef tavrin_log_callback_t TavrinLogCallback;

/* tavrin_abi_version_t (TavrinAbiVersion, 24 bytes; an output under the size rule, oldest size
 * accepted 24): The ABI version of the library, filled by tavrin_abi_version.
 */
struct tavrin_abi_version_t {
  /* size: Bytes of the struct the library filled in. */
  size_t size;
  /* major: 1; nothing built against another major version works with this one. */
  uint32_t major;
  /* minor: 2; a higher minor has everything a lower one had. */
  uint32_t minor;
  /* patch: 0; a fix that changed no declaration. */
  uint32_t patch;
  /* reserved: 0; keeps later members off the alignment gap. */
  uint32_t reserved;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_abi_version_t) == 24, "tavrin_abi_version_t is 24 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_abi_version_t, size) == 0, "tavrin_abi_version_t.size lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_abi_version_t, major) == 8, "tavrin_abi_version_t.major lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_abi_version_t, minor) == 12, "tavrin_abi_version_t.minor lies at 12");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_abi_version_t, patch) == 16, "tavrin_abi_version_t.patch lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_abi_version_t, reserved) == 20, "tavrin_abi_version_t.reserved lies at 20");

/* tavrin_capabilities_t (TavrinCapabilities, 24 bytes; an output under the size rule, oldest size
 * accepted 24): What this build can do, filled by tavrin_capabilities; it describes the build, not
 * a stack.
 */
struct tavrin_capabilities_t {
  /* size: Bytes filled. */
  size_t size;
  /* codec_count: How many codecs the build has, as tavrin_codec_count. */
  size_t codec_count;
  /* transports: TAVRIN_TRANSPORT_BIT_* of the signalling transports the build speaks. */
  uint32_t transports;
  /* features: TAVRIN_FEATURE_* of the compiled-in features. */
  uint32_t features;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_capabilities_t) == 24, "tavrin_capabilities_t is 24 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_capabilities_t, size) == 0, "tavrin_capabilities_t.size lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_capabilities_t, codec_count) == 8, "tavrin_capabilities_t.codec_count lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_capabilities_t, transports) == 16, "tavrin_capabilities_t.transports lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_capabilities_t, features) == 20, "tavrin_capabilities_t.features lies at 20");

/* tavrin_counters_t (TavrinCounters, 232 bytes; an output under the size rule, oldest size accepted
 * 232): A stack's health counters since its creation, filled by tavrin_stack_counters; all
 * monotonic but the gauge active_calls.
 */
struct tavrin_counters_t {
  /* size: How many bytes the library filled. */
  size_t size;
  /* registrations_attempted: REGISTER requests sent, once per attempt, retries included. */
  uint64_t registrations_attempted;
  /* registrations_succeeded: Bindings the registrar granted. */
  uint64_t registrations_succeeded;
  /* registrations_failed_rejected: Refusals that will repeat for the same request. */
  uint64_t registrations_failed_rejected;
  /* registrations_failed_bad_credentials: A wrong password, or none to answer a challenge with. */
  uint64_t registrations_failed_bad_credentials;
  /* registrations_failed_unreachable: No answer, or the registrar could not serve now. */
  uint64_t registrations_failed_unreachable;
  /* registrations_failed_redirected: The registrar moved. */
  uint64_t registrations_failed_redirected;
  /* calls_ended_local_hangup: Calls this end hung up. */
  uint64_t calls_ended_local_hangup;
  /* calls_ended_remote_hangup: Calls the far end hung up. */
  uint64_t calls_ended_remote_hangup;
  /* calls_ended_refused: Calls the far end refused (busy, declined, not found). */
  uint64_t calls_ended_refused;
  /* calls_ended_cancelled: Calls given up before an answer, by either end. */
  uint64_t calls_ended_cancelled;
  /* calls_ended_unreachable: Calls to which nothing came back, or whose transport died. */
  uint64_t calls_ended_unreachable;
  /* calls_ended_fork_lost: Branches of a fork not kept because another was. */
  uint64_t calls_ended_fork_lost;
  /* calls_ended_abandoned: Branches still ringing when the answer window closed. */
  uint64_t calls_ended_abandoned;
  /* calls_ended_expired: Calls whose session timer ran out without a refresh. */
  uint64_t calls_ended_expired;
  /* media_gaps: Inbound audio stopping past the threshold while signalling was fine. */
  uint64_t media_gaps;
  /* jitter_buffer_events: Shrink or stretch adjustments of the playout buffer. */
  uint64_t jitter_buffer_events;
  /* stream_transport_wanted: Requests too big for a datagram for which a stream was asked. */
  uint64_t stream_transport_wanted;
  /* active_calls: Calls with media running now (a gauge). */
  uint64_t active_calls;
  /* events_dropped: Events dropped because the stack's event queue was full. */
  uint64_t events_dropped;
  /* farewells_dropped: RTCP goodbyes dropped, oldest first, because tavrin_stack_poll_farewell was
   * not keeping up.
   */
  uint64_t farewells_dropped;
  /* screened_refused_by_policy: INVITEs a tavrin_stack_screen policy refused. */
  uint64_t screened_refused_by_policy;
  /* screened_refused_by_rate: INVITEs refused for exceeding tavrin_stack_invite_limit. */
  uint64_t screened_refused_by_rate;
  /* screened_refused_by_crowding: INVITEs refused because every tracked source seat was taken. */
  uint64_t screened_refused_by_crowding;
  /* screened_refused_by_replaces: INVITEs refused 403 for an unauthorised Replaces. */
  uint64_t screened_refused_by_replaces;
  /* requests_retransmitted: Requests resent by timers A and E, and ACKs resent for a repeated 2xx.
   */
  uint64_t requests_retransmitted;
  /* responses_retransmitted: Responses resent. */
  uint64_t responses_retransmitted;
  /* transactions_timed_out: Transactions ended by timers B, F, H and L, or an unacknowledged
   * reliable provisional response.
   */
  uint64_t transactions_timed_out;
  /* requests_refused_at_limit: Requests answered 503 at max_server_transactions, or INVITEs at
   * max_dialogs.
   */
  uint64_t requests_refused_at_limit;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_counters_t) == 232, "tavrin_counters_t is 232 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_counters_t, size) == 0, "tavrin_counters_t.size lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_counters_t, registrations_attempted) == 8, "tavrin_counters_t.registrations_attempted lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_counters_t, registrations_succeeded) == 16, "tavrin_counters_t.registrations_succeeded lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_counters_t, registrations_failed_rejected) == 24, "tavrin_counters_t.registrations_failed_rejected lies at 24");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_counters_t, registrations_failed_bad_credentials) == 32, "tavrin_counters_t.registrations_failed_bad_credentials lies at 32");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_counters_t, registrations_failed_unreachable) == 40, "tavrin_counters_t.registrations_failed_unreachable lies at 40");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_counters_t, registrations_failed_redirected) == 48, "tavrin_counters_t.registrations_failed_redirected lies at 48");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_counters_t, calls_ended_local_hangup) == 56, "tavrin_counters_t.calls_ended_local_hangup lies at 56");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_counters_t, calls_ended_remote_hangup) == 64, "tavrin_counters_t.calls_ended_remote_hangup lies at 64");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_counters_t, calls_ended_refused) == 72, "tavrin_counters_t.calls_ended_refused lies at 72");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_counters_t, calls_ended_cancelled) == 80, "tavrin_counters_t.calls_ended_cancelled lies at 80");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_counters_t, calls_ended_unreachable) == 88, "tavrin_counters_t.calls_ended_unreachable lies at 88");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_counters_t, calls_ended_fork_lost) == 96, "tavrin_counters_t.calls_ended_fork_lost lies at 96");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_counters_t, calls_ended_abandoned) == 104, "tavrin_counters_t.calls_ended_abandoned lies at 104");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_counters_t, calls_ended_expired) == 112, "tavrin_counters_t.calls_ended_expired lies at 112");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_counters_t, media_gaps) == 120, "tavrin_counters_t.media_gaps lies at 120");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_counters_t, jitter_buffer_events) == 128, "tavrin_counters_t.jitter_buffer_events lies at 128");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_counters_t, stream_transport_wanted) == 136, "tavrin_counters_t.stream_transport_wanted lies at 136");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_counters_t, active_calls) == 144, "tavrin_counters_t.active_calls lies at 144");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_counters_t, events_dropped) == 152, "tavrin_counters_t.events_dropped lies at 152");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_counters_t, farewells_dropped) == 160, "tavrin_counters_t.farewells_dropped lies at 160");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_counters_t, screened_refused_by_policy) == 168, "tavrin_counters_t.screened_refused_by_policy lies at 168");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_counters_t, screened_refused_by_rate) == 176, "tavrin_counters_t.screened_refused_by_rate lies at 176");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_counters_t, screened_refused_by_crowding) == 184, "tavrin_counters_t.screened_refused_by_crowding lies at 184");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_counters_t, screened_refused_by_replaces) == 192, "tavrin_counters_t.screened_refused_by_replaces lies at 192");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_counters_t, requests_retransmitted) == 200, "tavrin_counters_t.requests_retransmitted lies at 200");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_counters_t, responses_retransmitted) == 208, "tavrin_counters_t.responses_retransmitted lies at 208");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_counters_t, transactions_timed_out) == 216, "tavrin_counters_t.transactions_timed_out lies at 216");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_counters_t, requests_refused_at_limit) == 224, "tavrin_counters_t.requests_refused_at_limit lies at 224");

/* tavrin_stack_config_t (TavrinStackConfig, 432 bytes; an input under the size rule, oldest size
 * accepted 368): Everything tavrin_stack_create needs. A zero member takes its documented default.
 * A caller built against the older 368-byte declaration (up to rtp_port_max) is accepted.
 */
struct tavrin_stack_config_t {
  /* size: The size of the caller's declaration. */
  size_t size;
  /* event_callback: Receives every event during tavrin_stack_poll. Required. */
  tavrin_event_callback_t event_callback;
  /* event_user_data: Handed back to the callback; never read. */
  void *event_user_data;
  /* transport: The protocol of the stack's own transport, 1 to 5. Required. */
  tavrin_transport_t transport;
  /* bind_address: The address the far end reaches this stack at, host:port with a numeric host.
   * Required.
   */
  const char *bind_address;
  /* bind_address_len: Its length. */
  size_t bind_address_len;
  /* user_agent: The User-Agent of every REGISTER and INVITE the stack originates; not given, none.
   */
  const char *user_agent;
  /* user_agent_len: Its length. */
  size_t user_agent_len;
  /* entropy: Exactly 32 bytes from the platform's random generator. Required. */
  const uint8_t *entropy;
  /* entropy_len: 32. */
  size_t entropy_len;
  /* timer_t1_ms: T1 in milliseconds; zero for 500. */
  uint64_t timer_t1_ms;
  /* timer_t2_ms: T2 in milliseconds; zero for 4000. Only over UDP. */
  uint64_t timer_t2_ms;
  /* timer_t4_ms: T4 in milliseconds; zero for 5000. Only over UDP. */
  uint64_t timer_t4_ms;
  /* codecs: The codecs to offer, comma-separated, preferred first; not given, the build's order. */
  const char *codecs;
  /* codecs_len: Its length. */
  size_t codecs_len;
  /* frame_ms: The frame length in milliseconds; zero for 20. */
  uint32_t frame_ms;
  /* offer_dtmf: Whether RFC 4733 named events are offered. On by default. */
  tavrin_toggle_t offer_dtmf;
  /* offer_rtcp_mux: Whether RFC 5761 multiplexing is asked for. Off by default. */
  tavrin_toggle_t offer_rtcp_mux;
  /* silence_suppression: Whether sending stops during silence. Off by default. */
  tavrin_toggle_t silence_suppression;
  /* media_stall_watchdog: Whether inbound audio that stops is reported. On by default. */
  tavrin_toggle_t media_stall_watchdog;
  /* media_stall_ms: How long inbound audio may stop before it is reported; zero for 10000. */
  uint64_t media_stall_ms;
  /* media_clock_unix_seconds: The wall clock at creation in seconds since 1970; zero to wait for
   * tavrin_stack_stir.
   */
  uint64_t media_clock_unix_seconds;
  /* media_seed: Exactly 32 more bytes for the media keys, different from entropy. Required. */
  const uint8_t *media_seed;
  /* media_seed_len: 32. */
  size_t media_seed_len;
  /* srtp: The default SRTP policy of every call; zero for not offered. */
  tavrin_srtp_t srtp;
  /* ice: The default ICE mode of every call; zero for off. */
  tavrin_ice_t ice;
  /* nat: Whether the stack asks a STUN server for its public mappings. */
  tavrin_nat_t nat;
  /* stun_server: The STUN server, host:port with a numeric host. Required with TAVRIN_NAT_STUN. */
  const char *stun_server;
  /* stun_server_len: Its length. */
  size_t stun_server_len;
  /* g729_annex_b: Whether G.729 Annex B is allowed. On by default. */
  tavrin_toggle_t g729_annex_b;
  /* turn_server: A TURN server, host:port with a numeric host. Only with TAVRIN_NAT_STUN. */
  const char *turn_server;
  /* turn_server_len: Its length. */
  size_t turn_server_len;
  /* turn_username: The user name of the TURN long-term credential. */
  const char *turn_username;
  /* turn_username_len: Its length. */
  size_t turn_username_len;
  /* turn_password: Its password, UTF-8; copied, wiped when the stack goes, never logged. */
  const char *turn_password;
  /* turn_password_len: Its length. */
  size_t turn_password_len;
  /* referrals: Whether an out-of-dialog REFER reaches the application. Off by default. */
  tavrin_toggle_t referrals;
  /* registrar_keepalive: Whether accounts send keep-alives to their registrar over UDP. On by
   * default.
   */
  tavrin_toggle_t registrar_keepalive;
  /* registrar_keepalive_ms: The keep-alive interval; zero for 25000; 1000 to 120000. */
  uint64_t registrar_keepalive_ms;
  /* turn_transport: How media sockets reach turn_server: zero or UDP, TCP or TLS. */
  tavrin_transport_t turn_transport;
  /* audio: Who moves audio. */
  tavrin_audio_t audio;
  /* audio_activation: When devices open in device mode. */
  tavrin_audio_activation_t audio_activation;
  /* audio_transmit_callback: Device mode: receives each encoded packet. Required with
   * TAVRIN_AUDIO_DEVICE.
   */
  tavrin_audio_transmit_callback_t audio_transmit_callback;
  /* audio_transmit_user_data: Handed back to that callback; never read. */
  void *audio_transmit_user_data;
  /* audio_probe_ms: How long a device call may block; zero for 3000. */
  uint64_t audio_probe_ms;
  /* audio_device_rate_hz: The device rate in device mode; zero for 48000. */
  uint32_t audio_device_rate_hz;
  /* max_dialogs: The most calls at once; zero for 128. The event queue holds 4096 events, and a new
   * INVITE whose "incoming call" would find it full is answered 503 with Retry-After: an
   * application that sets more than 4096 must poll between bursts of incoming calls to take them
   * all.
   */
  uint32_t max_dialogs;
  /* max_server_transactions: The most server transactions at once; zero for 256. */
  uint32_t max_server_transactions;
  /* diagnostic_decisions: Decisions each diagnostic record keeps; zero for 64. */
  uint32_t diagnostic_decisions;
  /* diagnostic_records: Calls with a diagnostic record at once; zero for 32. */
  uint32_t diagnostic_records;
  /* dtmf_detection: When a call listens for in-band keypad digits. */
  tavrin_dtmf_detection_t dtmf_detection;
  /* stun_fallbacks: Fallback STUN servers, comma-separated host:port. Only with stun_server. */
  const char *stun_fallbacks;
  /* stun_fallbacks_len: Its length. */
  size_t stun_fallbacks_len;
  /* rtp_port_min: The lowest RTP port tavrin_stack_rtp_port_reserve hands out; zero with
   * rtp_port_max for none.
   */
  uint32_t rtp_port_min;
  /* rtp_port_max: The highest port of that range. */
  uint32_t rtp_port_max;
  /* srtp_suites: The SRTP suites calls offer and accept, comma-separated, preferred first. */
  const char *srtp_suites;
  /* srtp_suites_len: Its length. */
  size_t srtp_suites_len;
  /* path_mtu: The path MTU in bytes; zero for unknown; at least 576. */
  uint32_t path_mtu;
  /* datagram_without_stream_bytes: The largest request still sent over UDP when no stream can be
   * had; zero for never.
   */
  uint32_t datagram_without_stream_bytes;
  /* pseudonym_salt: A per-installation salt of at least 16 bytes for pseudonyms. Secret; copied. */
  const uint8_t *pseudonym_salt;
  /* pseudonym_salt_len: Its length. */
  size_t pseudonym_salt_len;
  /* diagnostic_trace: Whether the SIP trace writes messages without pseudonyms. Off by default. */
  tavrin_toggle_t diagnostic_trace;
  /* reserved: Zero; not read. */
  uint32_t reserved;
  /* system_echo_cancellation: Whether device mode uses the platform's echo cancellation. On by
   * default.
   */
  tavrin_toggle_t system_echo_cancellation;
  /* reserved_35: Zero; not read. */
  uint32_t reserved_35;
  /* held_audio: What a held party is sent. */
  tavrin_held_audio_t held_audio;
  /* reserved_36: Zero; not read. */
  uint32_t reserved_36;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_stack_config_t) == 432, "tavrin_stack_config_t is 432 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, size) == 0, "tavrin_stack_config_t.size lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, event_callback) == 8, "tavrin_stack_config_t.event_callback lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, event_user_data) == 16, "tavrin_stack_config_t.event_user_data lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, transport) == 24, "tavrin_stack_config_t.transport lies at 24");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, bind_address) == 32, "tavrin_stack_config_t.bind_address lies at 32");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, bind_address_len) == 40, "tavrin_stack_config_t.bind_address_len lies at 40");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, user_agent) == 48, "tavrin_stack_config_t.user_agent lies at 48");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, user_agent_len) == 56, "tavrin_stack_config_t.user_agent_len lies at 56");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, entropy) == 64, "tavrin_stack_config_t.entropy lies at 64");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, entropy_len) == 72, "tavrin_stack_config_t.entropy_len lies at 72");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, timer_t1_ms) == 80, "tavrin_stack_config_t.timer_t1_ms lies at 80");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, timer_t2_ms) == 88, "tavrin_stack_config_t.timer_t2_ms lies at 88");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, timer_t4_ms) == 96, "tavrin_stack_config_t.timer_t4_ms lies at 96");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, codecs) == 104, "tavrin_stack_config_t.codecs lies at 104");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, codecs_len) == 112, "tavrin_stack_config_t.codecs_len lies at 112");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, frame_ms) == 120, "tavrin_stack_config_t.frame_ms lies at 120");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, offer_dtmf) == 124, "tavrin_stack_config_t.offer_dtmf lies at 124");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, offer_rtcp_mux) == 128, "tavrin_stack_config_t.offer_rtcp_mux lies at 128");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, silence_suppression) == 132, "tavrin_stack_config_t.silence_suppression lies at 132");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, media_stall_watchdog) == 136, "tavrin_stack_config_t.media_stall_watchdog lies at 136");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, media_stall_ms) == 144, "tavrin_stack_config_t.media_stall_ms lies at 144");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, media_clock_unix_seconds) == 152, "tavrin_stack_config_t.media_clock_unix_seconds lies at 152");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, media_seed) == 160, "tavrin_stack_config_t.media_seed lies at 160");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, media_seed_len) == 168, "tavrin_stack_config_t.media_seed_len lies at 168");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, srtp) == 176, "tavrin_stack_config_t.srtp lies at 176");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, ice) == 180, "tavrin_stack_config_t.ice lies at 180");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, nat) == 184, "tavrin_stack_config_t.nat lies at 184");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, stun_server) == 192, "tavrin_stack_config_t.stun_server lies at 192");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, stun_server_len) == 200, "tavrin_stack_config_t.stun_server_len lies at 200");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, g729_annex_b) == 208, "tavrin_stack_config_t.g729_annex_b lies at 208");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, turn_server) == 216, "tavrin_stack_config_t.turn_server lies at 216");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, turn_server_len) == 224, "tavrin_stack_config_t.turn_server_len lies at 224");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, turn_username) == 232, "tavrin_stack_config_t.turn_username lies at 232");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, turn_username_len) == 240, "tavrin_stack_config_t.turn_username_len lies at 240");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, turn_password) == 248, "tavrin_stack_config_t.turn_password lies at 248");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, turn_password_len) == 256, "tavrin_stack_config_t.turn_password_len lies at 256");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, referrals) == 264, "tavrin_stack_config_t.referrals lies at 264");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, registrar_keepalive) == 268, "tavrin_stack_config_t.registrar_keepalive lies at 268");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, registrar_keepalive_ms) == 272, "tavrin_stack_config_t.registrar_keepalive_ms lies at 272");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, turn_transport) == 280, "tavrin_stack_config_t.turn_transport lies at 280");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, audio) == 284, "tavrin_stack_config_t.audio lies at 284");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, audio_activation) == 288, "tavrin_stack_config_t.audio_activation lies at 288");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, audio_transmit_callback) == 296, "tavrin_stack_config_t.audio_transmit_callback lies at 296");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, audio_transmit_user_data) == 304, "tavrin_stack_config_t.audio_transmit_user_data lies at 304");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, audio_probe_ms) == 312, "tavrin_stack_config_t.audio_probe_ms lies at 312");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, audio_device_rate_hz) == 320, "tavrin_stack_config_t.audio_device_rate_hz lies at 320");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, max_dialogs) == 324, "tavrin_stack_config_t.max_dialogs lies at 324");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, max_server_transactions) == 328, "tavrin_stack_config_t.max_server_transactions lies at 328");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, diagnostic_decisions) == 332, "tavrin_stack_config_t.diagnostic_decisions lies at 332");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, diagnostic_records) == 336, "tavrin_stack_config_t.diagnostic_records lies at 336");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, dtmf_detection) == 340, "tavrin_stack_config_t.dtmf_detection lies at 340");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, stun_fallbacks) == 344, "tavrin_stack_config_t.stun_fallbacks lies at 344");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, stun_fallbacks_len) == 352, "tavrin_stack_config_t.stun_fallbacks_len lies at 352");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, rtp_port_min) == 360, "tavrin_stack_config_t.rtp_port_min lies at 360");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, rtp_port_max) == 364, "tavrin_stack_config_t.rtp_port_max lies at 364");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, srtp_suites) == 368, "tavrin_stack_config_t.srtp_suites lies at 368");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, srtp_suites_len) == 376, "tavrin_stack_config_t.srtp_suites_len lies at 376");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, path_mtu) == 384, "tavrin_stack_config_t.path_mtu lies at 384");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, datagram_without_stream_bytes) == 388, "tavrin_stack_config_t.datagram_without_stream_bytes lies at 388");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, pseudonym_salt) == 392, "tavrin_stack_config_t.pseudonym_salt lies at 392");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, pseudonym_salt_len) == 400, "tavrin_stack_config_t.pseudonym_salt_len lies at 400");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, diagnostic_trace) == 408, "tavrin_stack_config_t.diagnostic_trace lies at 408");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, reserved) == 412, "tavrin_stack_config_t.reserved lies at 412");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, system_echo_cancellation) == 416, "tavrin_stack_config_t.system_echo_cancellation lies at 416");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, reserved_35) == 420, "tavrin_stack_config_t.reserved_35 lies at 420");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, held_audio) == 424, "tavrin_stack_config_t.held_audio lies at 424");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_config_t, reserved_36) == 428, "tavrin_stack_config_t.reserved_36 lies at 428");

/* tavrin_poll_result_t (TavrinPollResult, 48 bytes; an output under the size rule, oldest size
 * accepted 48): What one tavrin_stack_poll did and when the stack is next due.
 */
struct tavrin_poll_result_t {
  /* size: Bytes of the struct the library filled in. */
  size_t size;
  /* events_delivered: Events handed to the callback during this poll. */
  size_t events_delivered;
  /* events_unclaimed: Events this interface has no kind for, counted and not delivered. */
  size_t events_unclaimed;
  /* transmits_discarded: Always 0. */
  size_t transmits_discarded;
  /* has_deadline: 1 when the stack has a deadline; 0: wait for input. */
  uint32_t has_deadline;
  /* next_poll_in_ms: Milliseconds from now_ms until the stack is due; 0: due now. */
  uint64_t next_poll_in_ms;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_poll_result_t) == 48, "tavrin_poll_result_t is 48 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_poll_result_t, size) == 0, "tavrin_poll_result_t.size lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_poll_result_t, events_delivered) == 8, "tavrin_poll_result_t.events_delivered lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_poll_result_t, events_unclaimed) == 16, "tavrin_poll_result_t.events_unclaimed lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_poll_result_t, transmits_discarded) == 24, "tavrin_poll_result_t.transmits_discarded lies at 24");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_poll_result_t, has_deadline) == 32, "tavrin_poll_result_t.has_deadline lies at 32");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_poll_result_t, next_poll_in_ms) == 40, "tavrin_poll_result_t.next_poll_in_ms lies at 40");

/* tavrin_stack_settings_t (TavrinStackSettings, 136 bytes; an output under the size rule, oldest
 * size accepted 112): What a stack runs with, defaults filled in, filled by tavrin_stack_settings.
 */
struct tavrin_stack_settings_t {
  /* size: How many bytes the library filled. */
  size_t size;
  /* transport: The stack's transport. */
  tavrin_transport_t transport;
  /* retransmits: 1 when the stack retransmits (UDP), 0 otherwise. */
  uint32_t retransmits;
  /* timer_t1_ms: T1 in milliseconds. */
  uint64_t timer_t1_ms;
  /* timer_t2_ms: T2 in milliseconds. */
  uint64_t timer_t2_ms;
  /* timer_t4_ms: T4 in milliseconds. */
  uint64_t timer_t4_ms;
  /* codec_count: How many codecs the stack offers. */
  size_t codec_count;
  /* frame_ms: The frame length. */
  uint32_t frame_ms;
  /* offer_dtmf: Whether named events are offered. */
  tavrin_toggle_t offer_dtmf;
  /* offer_rtcp_mux: Whether RTCP multiplexing is asked for. */
  tavrin_toggle_t offer_rtcp_mux;
  /* silence_suppression: Whether sending stops during silence. */
  tavrin_toggle_t silence_suppression;
  /* media_stall_ms: The stall interval; zero when the watchdog is off. */
  uint64_t media_stall_ms;
  /* g729_annex_b: Whether Annex B is allowed. */
  tavrin_toggle_t g729_annex_b;
  /* referrals: Whether an out-of-dialog REFER reaches the application. */
  tavrin_toggle_t referrals;
  /* registrar_keepalive_ms: The keep-alive interval; zero when off. */
  uint64_t registrar_keepalive_ms;
  /* max_dialogs: The dialog limit in force, which bounds the calls the stack holds at once. */
  uint32_t max_dialogs;
  /* max_server_transactions: The limit in force. */
  uint32_t max_server_transactions;
  /* diagnostic_decisions: The number in force. */
  uint32_t diagnostic_decisions;
  /* diagnostic_records: The number in force. */
  uint32_t diagnostic_records;
  /* rtp_port_min: The range as configured; both zero for none. */
  uint32_t rtp_port_min;
  /* rtp_port_max: See rtp_port_min. */
  uint32_t rtp_port_max;
  /* path_mtu: As configured; zero for unknown. */
  uint32_t path_mtu;
  /* datagram_without_stream_bytes: As configured; zero for never. */
  uint32_t datagram_without_stream_bytes;
  /* srtp_suite_count: How many SRTP suites calls use by default. */
  uint32_t srtp_suite_count;
  /* pseudonym_salted: Whether a pseudonym_salt was given; never the salt itself. */
  tavrin_toggle_t pseudonym_salted;
  /* diagnostic_trace: Whether the trace writes whole messages now. */
  tavrin_toggle_t diagnostic_trace;
  /* system_echo_cancellation: Whether the platform's echo cancellation is asked for. */
  tavrin_toggle_t system_echo_cancellation;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_stack_settings_t) == 136, "tavrin_stack_settings_t is 136 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_settings_t, size) == 0, "tavrin_stack_settings_t.size lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_settings_t, transport) == 8, "tavrin_stack_settings_t.transport lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_settings_t, retransmits) == 12, "tavrin_stack_settings_t.retransmits lies at 12");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_settings_t, timer_t1_ms) == 16, "tavrin_stack_settings_t.timer_t1_ms lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_settings_t, timer_t2_ms) == 24, "tavrin_stack_settings_t.timer_t2_ms lies at 24");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_settings_t, timer_t4_ms) == 32, "tavrin_stack_settings_t.timer_t4_ms lies at 32");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_settings_t, codec_count) == 40, "tavrin_stack_settings_t.codec_count lies at 40");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_settings_t, frame_ms) == 48, "tavrin_stack_settings_t.frame_ms lies at 48");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_settings_t, offer_dtmf) == 52, "tavrin_stack_settings_t.offer_dtmf lies at 52");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_settings_t, offer_rtcp_mux) == 56, "tavrin_stack_settings_t.offer_rtcp_mux lies at 56");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_settings_t, silence_suppression) == 60, "tavrin_stack_settings_t.silence_suppression lies at 60");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_settings_t, media_stall_ms) == 64, "tavrin_stack_settings_t.media_stall_ms lies at 64");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_settings_t, g729_annex_b) == 72, "tavrin_stack_settings_t.g729_annex_b lies at 72");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_settings_t, referrals) == 76, "tavrin_stack_settings_t.referrals lies at 76");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_settings_t, registrar_keepalive_ms) == 80, "tavrin_stack_settings_t.registrar_keepalive_ms lies at 80");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_settings_t, max_dialogs) == 88, "tavrin_stack_settings_t.max_dialogs lies at 88");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_settings_t, max_server_transactions) == 92, "tavrin_stack_settings_t.max_server_transactions lies at 92");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_settings_t, diagnostic_decisions) == 96, "tavrin_stack_settings_t.diagnostic_decisions lies at 96");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_settings_t, diagnostic_records) == 100, "tavrin_stack_settings_t.diagnostic_records lies at 100");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_settings_t, rtp_port_min) == 104, "tavrin_stack_settings_t.rtp_port_min lies at 104");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_settings_t, rtp_port_max) == 108, "tavrin_stack_settings_t.rtp_port_max lies at 108");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_settings_t, path_mtu) == 112, "tavrin_stack_settings_t.path_mtu lies at 112");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_settings_t, datagram_without_stream_bytes) == 116, "tavrin_stack_settings_t.datagram_without_stream_bytes lies at 116");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_settings_t, srtp_suite_count) == 120, "tavrin_stack_settings_t.srtp_suite_count lies at 120");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_settings_t, pseudonym_salted) == 124, "tavrin_stack_settings_t.pseudonym_salted lies at 124");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_settings_t, diagnostic_trace) == 128, "tavrin_stack_settings_t.diagnostic_trace lies at 128");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stack_settings_t, system_echo_cancellation) == 132, "tavrin_stack_settings_t.system_echo_cancellation lies at 132");

/* tavrin_header_t (TavrinHeader, 32 bytes): One extra header field an application adds to an INVITE
 * or REGISTER; an array element without a size member.
 */
struct tavrin_header_t {
  /* name: The field name; a compact form means the field it abbreviates. Required. */
  const char *name;
  /* name_len: Its length. */
  size_t name_len;
  /* value: The value as it goes after the colon; null or empty for an empty value. */
  const char *value;
  /* value_len: Its length. */
  size_t value_len;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_header_t) == 32, "tavrin_header_t is 32 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_header_t, name) == 0, "tavrin_header_t.name lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_header_t, name_len) == 8, "tavrin_header_t.name_len lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_header_t, value) == 16, "tavrin_header_t.value lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_header_t, value_len) == 24, "tavrin_header_t.value_len lies at 24");

/* tavrin_account_config_t (TavrinAccountConfig, 496 bytes; an input under the size rule, oldest
 * size accepted 392): Everything tavrin_account_add needs. A zero member means its documented
 * default.
 * A caller built against the older 392-byte declaration (up to recording_in_clear) is accepted.
 */
struct tavrin_account_config_t {
  /* size: The size of the caller's declaration. */
  size_t size;
  /* aor: The address of record, a SIP URI. Required. */
  const char *aor;
  /* aor_len: Its length. */
  size_t aor_len;
  /* registrar: Where the REGISTER is addressed, a SIP URI without a user part; not given, the
   * account never registers.
   */
  const char *registrar;
  /* registrar_len: Its length. */
  size_t registrar_len;
  /* contact: Where this endpoint is reached, a SIP URI as it goes in Contact. Required. */
  const char *contact;
  /* contact_len: Its length. */
  size_t contact_len;
  /* registrar_address: Where this account's requests go, host:port with a numeric host. */
  const char *registrar_address;
  /* registrar_address_len: Its length. */
  size_t registrar_address_len;
  /* display_name: The display name in From; not given, none. */
  const char *display_name;
  /* display_name_len: Its length. */
  size_t display_name_len;
  /* auth_user: The user name that answers a challenge; given with auth_password or not at all. */
  const char *auth_user;
  /* auth_user_len: Its length. */
  size_t auth_user_len;
  /* auth_password: The password; UTF-8 on one line; copied. */
  const char *auth_password;
  /* auth_password_len: Its length. */
  size_t auth_password_len;
  /* instance_id: The +sip.instance URN of RFC 5626; not given, none. */
  const char *instance_id;
  /* instance_id_len: Its length. */
  size_t instance_id_len;
  /* expires_seconds: The binding lifetime to ask for; zero for 3600; at most 4294967295. */
  uint64_t expires_seconds;
  /* headers: Extra header fields for every REGISTER, in order; null for none. */
  const tavrin_header_t *headers;
  /* headers_len: How many elements headers has; at most 64. */
  size_t headers_len;
  /* transport: The transport number: TAVRIN_TRANSPORT_MAIN or one tavrin_stack_transport_bind
   * bound.
   */
  uint32_t transport;
  /* push_provider: The push service to be woken through (RFC 8599); not given, no push. */
  const char *push_provider;
  /* push_provider_len: Its length. */
  size_t push_provider_len;
  /* push_prid: The device token the service issued; required with push_provider. */
  const char *push_prid;
  /* push_prid_len: Its length. */
  size_t push_prid_len;
  /* push_param: The extra value a service needs; optional. */
  const char *push_param;
  /* push_param_len: Its length. */
  size_t push_param_len;
  /* push_wakes_itself: Non-zero when the device refreshes its binding without a push. */
  uint32_t push_wakes_itself;
  /* quality_report_uri: Where end-of-call quality reports go, a SIP URI; not given, none. Each
   * report is one PUBLISH (Event vq-rtcpxr, Expires 0) to this URI through the account's server,
   * with the account's credentials (one challenge is answered); its final status or failure is
   * written to the stack's log. At most 32 reports are followed at once: one more lets the oldest
   * go, with a log line saying so.
   */
  const char *quality_report_uri;
  /* quality_report_uri_len: Its length. */
  size_t quality_report_uri_len;
  /* session_timer: How this account's calls ask for a session timer. */
  tavrin_session_timer_t session_timer;
  /* session_interval_seconds: The interval under TAVRIN_SESSION_TIMER_INTERVAL, at least 90. */
  uint64_t session_interval_seconds;
  /* privacy: TAVRIN_PRIVACY_* bits every call asks for; zero for none. */
  uint32_t privacy;
  /* trusted_peers: The peers of the RFC 3325 trust domain, comma-separated IP addresses. */
  const char *trusted_peers;
  /* trusted_peers_len: Its length. */
  size_t trusted_peers_len;
  /* srtp: The account's SRTP policy; zero for the stack's. */
  tavrin_srtp_t srtp;
  /* srtp_suites: The SRTP suites, most preferred first, comma-separated; not given, the stack's
   * order.
   */
  const char *srtp_suites;
  /* srtp_suites_len: Its length. */
  size_t srtp_suites_len;
  /* stir_verification: What to do with a received Identity header field. */
  tavrin_stir_verification_t stir_verification;
  /* stir_key: The P-256 private key this account signs calls with; not given, nothing is signed. */
  const uint8_t *stir_key;
  /* stir_key_len: Its length; at most 65536. */
  size_t stir_key_len;
  /* stir_certificate_url: Where the certificate chain of stir_key is published; required with
   * stir_key.
   */
  const char *stir_certificate_url;
  /* stir_certificate_url_len: Its length. */
  size_t stir_certificate_url_len;
  /* stir_orig: The number this account signs as; not given, the user part of aor. */
  const char *stir_orig;
  /* stir_orig_len: Its length. */
  size_t stir_orig_len;
  /* stir_origid: The origination identifier every signed call claims, a UUID; not given, drawn. */
  const char *stir_origid;
  /* stir_origid_len: Its length. */
  size_t stir_origid_len;
  /* stir_attestation: The attestation level: 0 or 1 A, 2 B, 3 C. */
  tavrin_attestation_t stir_attestation;
  /* recording_in_clear: A tavrin_toggle_t in 64 bits: whether an encrypted call recorded at a
   * recording server (tavrin_call_record_to) sends its copies there as plain RTP. On, the call's
   * audio leaves this end decrypted and anyone on the path to the server can listen to it; off (the
   * default), the copies go as SRTP keyed by SDES, whose keys travel in the INVITE to the server
   * (in clear signalling they are readable on every hop, and a warning is logged once). Leave it
   * off unless the path to the server is trusted.
   */
  uint64_t recording_in_clear;
  /* keepalive_ms: How often to keep the flow to the server open; zero defers to the stack; 1000 to
   * 120000.
   */
  uint64_t keepalive_ms;
  /* server_uri: The server as a SIP or SIPS URI located by RFC 3263, in place of registrar_address.
   */
  const char *server_uri;
  /* server_uri_len: Its length. */
  size_t server_uri_len;
  /* tls_pin_sha256: The SHA-256 fingerprint of the one TLS certificate this account trusts; not
   * given, none.
   */
  const char *tls_pin_sha256;
  /* tls_pin_sha256_len: Its length. */
  size_t tls_pin_sha256_len;
  /* server_naptr: Whether NAPTR is asked before SRV for server_uri. Off by default. */
  tavrin_toggle_t server_naptr;
  /* reserved: Zero; not read. */
  uint32_t reserved;
  /* stream_protocol: The protocol of a connection of this account's own to its server; zero for
   * none.
   */
  tavrin_transport_t stream_protocol;
  /* reserved_35: Zero; not read. */
  uint32_t reserved_35;
  /* realms: The realms the password answers, one per line; not given, the default. */
  const char *realms;
  /* realms_len: Its length. */
  size_t realms_len;
  /* websocket_host: The Host of the WebSocket handshake; not given, the server's address. */
  const char *websocket_host;
  /* websocket_host_len: Its length. */
  size_t websocket_host_len;
  /* websocket_resource: The resource the handshake asks for; not given, /ws. */
  const char *websocket_resource;
  /* websocket_resource_len: Its length. */
  size_t websocket_resource_len;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_account_config_t) == 496, "tavrin_account_config_t is 496 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, size) == 0, "tavrin_account_config_t.size lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, aor) == 8, "tavrin_account_config_t.aor lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, aor_len) == 16, "tavrin_account_config_t.aor_len lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, registrar) == 24, "tavrin_account_config_t.registrar lies at 24");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, registrar_len) == 32, "tavrin_account_config_t.registrar_len lies at 32");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, contact) == 40, "tavrin_account_config_t.contact lies at 40");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, contact_len) == 48, "tavrin_account_config_t.contact_len lies at 48");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, registrar_address) == 56, "tavrin_account_config_t.registrar_address lies at 56");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, registrar_address_len) == 64, "tavrin_account_config_t.registrar_address_len lies at 64");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, display_name) == 72, "tavrin_account_config_t.display_name lies at 72");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, display_name_len) == 80, "tavrin_account_config_t.display_name_len lies at 80");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, auth_user) == 88, "tavrin_account_config_t.auth_user lies at 88");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, auth_user_len) == 96, "tavrin_account_config_t.auth_user_len lies at 96");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, auth_password) == 104, "tavrin_account_config_t.auth_password lies at 104");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, auth_password_len) == 112, "tavrin_account_config_t.auth_password_len lies at 112");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, instance_id) == 120, "tavrin_account_config_t.instance_id lies at 120");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, instance_id_len) == 128, "tavrin_account_config_t.instance_id_len lies at 128");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, expires_seconds) == 136, "tavrin_account_config_t.expires_seconds lies at 136");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, headers) == 144, "tavrin_account_config_t.headers lies at 144");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, headers_len) == 152, "tavrin_account_config_t.headers_len lies at 152");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, transport) == 160, "tavrin_account_config_t.transport lies at 160");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, push_provider) == 168, "tavrin_account_config_t.push_provider lies at 168");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, push_provider_len) == 176, "tavrin_account_config_t.push_provider_len lies at 176");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, push_prid) == 184, "tavrin_account_config_t.push_prid lies at 184");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, push_prid_len) == 192, "tavrin_account_config_t.push_prid_len lies at 192");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, push_param) == 200, "tavrin_account_config_t.push_param lies at 200");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, push_param_len) == 208, "tavrin_account_config_t.push_param_len lies at 208");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, push_wakes_itself) == 216, "tavrin_account_config_t.push_wakes_itself lies at 216");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, quality_report_uri) == 224, "tavrin_account_config_t.quality_report_uri lies at 224");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, quality_report_uri_len) == 232, "tavrin_account_config_t.quality_report_uri_len lies at 232");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, session_timer) == 240, "tavrin_account_config_t.session_timer lies at 240");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, session_interval_seconds) == 248, "tavrin_account_config_t.session_interval_seconds lies at 248");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, privacy) == 256, "tavrin_account_config_t.privacy lies at 256");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, trusted_peers) == 264, "tavrin_account_config_t.trusted_peers lies at 264");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, trusted_peers_len) == 272, "tavrin_account_config_t.trusted_peers_len lies at 272");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, srtp) == 280, "tavrin_account_config_t.srtp lies at 280");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, srtp_suites) == 288, "tavrin_account_config_t.srtp_suites lies at 288");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, srtp_suites_len) == 296, "tavrin_account_config_t.srtp_suites_len lies at 296");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, stir_verification) == 304, "tavrin_account_config_t.stir_verification lies at 304");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, stir_key) == 312, "tavrin_account_config_t.stir_key lies at 312");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, stir_key_len) == 320, "tavrin_account_config_t.stir_key_len lies at 320");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, stir_certificate_url) == 328, "tavrin_account_config_t.stir_certificate_url lies at 328");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, stir_certificate_url_len) == 336, "tavrin_account_config_t.stir_certificate_url_len lies at 336");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, stir_orig) == 344, "tavrin_account_config_t.stir_orig lies at 344");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, stir_orig_len) == 352, "tavrin_account_config_t.stir_orig_len lies at 352");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, stir_origid) == 360, "tavrin_account_config_t.stir_origid lies at 360");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, stir_origid_len) == 368, "tavrin_account_config_t.stir_origid_len lies at 368");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, stir_attestation) == 376, "tavrin_account_config_t.stir_attestation lies at 376");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, recording_in_clear) == 384, "tavrin_account_config_t.recording_in_clear lies at 384");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, keepalive_ms) == 392, "tavrin_account_config_t.keepalive_ms lies at 392");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, server_uri) == 400, "tavrin_account_config_t.server_uri lies at 400");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, server_uri_len) == 408, "tavrin_account_config_t.server_uri_len lies at 408");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, tls_pin_sha256) == 416, "tavrin_account_config_t.tls_pin_sha256 lies at 416");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, tls_pin_sha256_len) == 424, "tavrin_account_config_t.tls_pin_sha256_len lies at 424");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, server_naptr) == 432, "tavrin_account_config_t.server_naptr lies at 432");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, reserved) == 436, "tavrin_account_config_t.reserved lies at 436");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, stream_protocol) == 440, "tavrin_account_config_t.stream_protocol lies at 440");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, reserved_35) == 444, "tavrin_account_config_t.reserved_35 lies at 444");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, realms) == 448, "tavrin_account_config_t.realms lies at 448");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, realms_len) == 456, "tavrin_account_config_t.realms_len lies at 456");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, websocket_host) == 464, "tavrin_account_config_t.websocket_host lies at 464");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, websocket_host_len) == 472, "tavrin_account_config_t.websocket_host_len lies at 472");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, websocket_resource) == 480, "tavrin_account_config_t.websocket_resource lies at 480");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_account_config_t, websocket_resource_len) == 488, "tavrin_account_config_t.websocket_resource_len lies at 488");

/* tavrin_call_config_t (TavrinCallConfig, 160 bytes; an input under the size rule, oldest size
 * accepted 152): How a call is placed, answered with media or transferred.
 * A caller built against the older 152-byte declaration (without follow_redirects) is accepted.
 */
struct tavrin_call_config_t {
  /* size: The size of the caller's declaration. */
  size_t size;
  /* target: Who to call, a SIP URI. */
  const char *target;
  /* target_len: Its length. */
  size_t target_len;
  /* sdp: The session description to offer, for a call whose audio the application runs; copied. */
  const uint8_t *sdp;
  /* sdp_len: Its length. */
  size_t sdp_len;
  /* destination: Where to send the INVITE, host:port with a numeric host; not given, the account's
   * route.
   */
  const char *destination;
  /* destination_len: Its length. */
  size_t destination_len;
  /* keep_all_forks: Non-zero keeps every branch a proxy forks the INVITE into. */
  uint32_t keep_all_forks;
  /* media_address: Where this end receives media, host:port, for a call whose audio this stack
   * runs.
   */
  const char *media_address;
  /* media_address_len: Its length. */
  size_t media_address_len;
  /* headers: Extra header fields for the INVITE, in order; null for none. */
  const tavrin_header_t *headers;
  /* headers_len: How many elements; at most 64. */
  size_t headers_len;
  /* srtp: The call's SRTP policy; zero for its account's. Read only with media_address. */
  tavrin_srtp_t srtp;
  /* transport: The transport the INVITE goes out on, read only with destination. */
  uint32_t transport;
  /* codecs: What the call offers and in what order, comma-separated codec names. */
  const char *codecs;
  /* codecs_len: Its length. */
  size_t codecs_len;
  /* ice: The call's ICE mode; zero for the stack's. Read only with media_address. */
  tavrin_ice_t ice;
  /* text_address: Where this call's real-time text arrives, host:port; not given, no text. */
  const char *text_address;
  /* text_address_len: Its length. */
  size_t text_address_len;
  /* feedback: Whether the call asks for RTCP feedback (RTP/AVPF). Off by default. */
  tavrin_toggle_t feedback;
  /* focus: 1 says this end is the focus of a conference. 0 or 1. */
  uint32_t focus;
  /* follow_redirects: 1 follows a 3xx to its Contact targets. 0 or 1. */
  uint32_t follow_redirects;
  /* reserved: Zero; not read. */
  uint32_t reserved;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_call_config_t) == 160, "tavrin_call_config_t is 160 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_config_t, size) == 0, "tavrin_call_config_t.size lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_config_t, target) == 8, "tavrin_call_config_t.target lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_config_t, target_len) == 16, "tavrin_call_config_t.target_len lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_config_t, sdp) == 24, "tavrin_call_config_t.sdp lies at 24");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_config_t, sdp_len) == 32, "tavrin_call_config_t.sdp_len lies at 32");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_config_t, destination) == 40, "tavrin_call_config_t.destination lies at 40");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_config_t, destination_len) == 48, "tavrin_call_config_t.destination_len lies at 48");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_config_t, keep_all_forks) == 56, "tavrin_call_config_t.keep_all_forks lies at 56");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_config_t, media_address) == 64, "tavrin_call_config_t.media_address lies at 64");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_config_t, media_address_len) == 72, "tavrin_call_config_t.media_address_len lies at 72");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_config_t, headers) == 80, "tavrin_call_config_t.headers lies at 80");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_config_t, headers_len) == 88, "tavrin_call_config_t.headers_len lies at 88");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_config_t, srtp) == 96, "tavrin_call_config_t.srtp lies at 96");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_config_t, transport) == 100, "tavrin_call_config_t.transport lies at 100");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_config_t, codecs) == 104, "tavrin_call_config_t.codecs lies at 104");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_config_t, codecs_len) == 112, "tavrin_call_config_t.codecs_len lies at 112");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_config_t, ice) == 120, "tavrin_call_config_t.ice lies at 120");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_config_t, text_address) == 128, "tavrin_call_config_t.text_address lies at 128");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_config_t, text_address_len) == 136, "tavrin_call_config_t.text_address_len lies at 136");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_config_t, feedback) == 144, "tavrin_call_config_t.feedback lies at 144");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_config_t, focus) == 148, "tavrin_call_config_t.focus lies at 148");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_config_t, follow_redirects) == 152, "tavrin_call_config_t.follow_redirects lies at 152");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_config_t, reserved) == 156, "tavrin_call_config_t.reserved lies at 156");

/* tavrin_codec_info_t (TavrinCodecInfo, 32 bytes; an output under the size rule, oldest size
 * accepted 32): One codec of this build, filled by tavrin_codec_at.
 */
struct tavrin_codec_info_t {
  /* size: Bytes filled. */
  size_t size;
  /* codec: The codec. */
  tavrin_codec_t codec;
  /* clock_rate: The RTP timestamp clock in hertz. */
  uint32_t clock_rate;
  /* sample_rate: The codec's own rate, which the samples crossing the interface use. */
  uint32_t sample_rate;
  /* static_payload_type: The payload type RFC 3551 assigns, when it has one, else 0. */
  uint32_t static_payload_type;
  /* has_static_payload_type: 1 when it has one. */
  uint32_t has_static_payload_type;
  /* reserved: 0; written zero, never read. */
  uint32_t reserved;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_codec_info_t) == 32, "tavrin_codec_info_t is 32 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_codec_info_t, size) == 0, "tavrin_codec_info_t.size lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_codec_info_t, codec) == 8, "tavrin_codec_info_t.codec lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_codec_info_t, clock_rate) == 12, "tavrin_codec_info_t.clock_rate lies at 12");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_codec_info_t, sample_rate) == 16, "tavrin_codec_info_t.sample_rate lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_codec_info_t, static_payload_type) == 20, "tavrin_codec_info_t.static_payload_type lies at 20");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_codec_info_t, has_static_payload_type) == 24, "tavrin_codec_info_t.has_static_payload_type lies at 24");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_codec_info_t, reserved) == 28, "tavrin_codec_info_t.reserved lies at 28");

/* tavrin_codec_candidate_t (TavrinCodecCandidate, 24 bytes; an output under the size rule, oldest
 * size accepted 24): One codec a call could have used and what became of it.
 */
struct tavrin_codec_candidate_t {
  /* size: How many bytes the library filled. */
  size_t size;
  /* codec: The candidate. */
  tavrin_codec_t codec;
  /* outcome: What became of it. */
  tavrin_codec_outcome_t outcome;
  /* outranked_by: What beat it, with TAVRIN_CODEC_OUTCOME_OUTRANKED; else TAVRIN_CODEC_UNKNOWN. */
  tavrin_codec_t outranked_by;
  /* reserved: Written zero. */
  uint32_t reserved;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_codec_candidate_t) == 24, "tavrin_codec_candidate_t is 24 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_codec_candidate_t, size) == 0, "tavrin_codec_candidate_t.size lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_codec_candidate_t, codec) == 8, "tavrin_codec_candidate_t.codec lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_codec_candidate_t, outcome) == 12, "tavrin_codec_candidate_t.outcome lies at 12");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_codec_candidate_t, outranked_by) == 16, "tavrin_codec_candidate_t.outranked_by lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_codec_candidate_t, reserved) == 20, "tavrin_codec_candidate_t.reserved lies at 20");

/* tavrin_path_candidate_t (TavrinPathCandidate, 88 bytes; an input and output under the size rule,
 * oldest size accepted 88): One path a call's ICE agent tried and what became of it. The caller
 * fills size, the two pointers and their capacities.
 */
struct tavrin_path_candidate_t {
  /* size: The caller's declaration size. */
  size_t size;
  /* priority: The pair's priority; zero for a relay. */
  uint64_t priority;
  /* kind: Pair or relay. */
  tavrin_path_kind_t kind;
  /* outcome: What became of it, 1 to 14. */
  tavrin_path_outcome_t outcome;
  /* code: The STUN or TURN error code behind a refusal or loss; zero otherwise. */
  uint32_t code;
  /* local_kind: What local is. */
  tavrin_candidate_kind_t local_kind;
  /* remote_kind: What remote is, when it is a candidate; zero otherwise. */
  tavrin_candidate_kind_t remote_kind;
  /* reserved: Written zero. */
  uint32_t reserved;
  /* local: For a pair, the candidate its checks left from; for a relay, the relayed address. */
  char *local;
  /* local_capacity: At least TAVRIN_ADDRESS_BYTES when not null. */
  size_t local_capacity;
  /* local_len: Bytes written. */
  size_t local_len;
  /* remote: For a pair, the far end's candidate; for a relay, the TURN server. */
  char *remote;
  /* remote_capacity: At least TAVRIN_ADDRESS_BYTES when not null. */
  size_t remote_capacity;
  /* remote_len: Bytes written. */
  size_t remote_len;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_path_candidate_t) == 88, "tavrin_path_candidate_t is 88 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_path_candidate_t, size) == 0, "tavrin_path_candidate_t.size lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_path_candidate_t, priority) == 8, "tavrin_path_candidate_t.priority lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_path_candidate_t, kind) == 16, "tavrin_path_candidate_t.kind lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_path_candidate_t, outcome) == 20, "tavrin_path_candidate_t.outcome lies at 20");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_path_candidate_t, code) == 24, "tavrin_path_candidate_t.code lies at 24");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_path_candidate_t, local_kind) == 28, "tavrin_path_candidate_t.local_kind lies at 28");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_path_candidate_t, remote_kind) == 32, "tavrin_path_candidate_t.remote_kind lies at 32");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_path_candidate_t, reserved) == 36, "tavrin_path_candidate_t.reserved lies at 36");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_path_candidate_t, local) == 40, "tavrin_path_candidate_t.local lies at 40");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_path_candidate_t, local_capacity) == 48, "tavrin_path_candidate_t.local_capacity lies at 48");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_path_candidate_t, local_len) == 56, "tavrin_path_candidate_t.local_len lies at 56");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_path_candidate_t, remote) == 64, "tavrin_path_candidate_t.remote lies at 64");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_path_candidate_t, remote_capacity) == 72, "tavrin_path_candidate_t.remote_capacity lies at 72");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_path_candidate_t, remote_len) == 80, "tavrin_path_candidate_t.remote_len lies at 80");

/* tavrin_media_info_t (TavrinMediaInfo, 104 bytes; an output under the size rule, oldest size
 * accepted 104): What a call's media settled on and is doing now.
 */
struct tavrin_media_info_t {
  /* size: How many bytes the library filled. */
  size_t size;
  /* codec: The codec both ends agreed. */
  tavrin_codec_t codec;
  /* payload_type: The payload type on the wire. */
  uint32_t payload_type;
  /* clock_rate: The RTP timestamp clock in hertz. */
  uint32_t clock_rate;
  /* sample_rate: The rate of the samples crossing the interface. */
  uint32_t sample_rate;
  /* frame_ms: The frame length. */
  uint32_t frame_ms;
  /* frame_samples: Samples in one frame at sample_rate. */
  size_t frame_samples;
  /* direction: The agreed direction. */
  tavrin_direction_t direction;
  /* sending: 1 when this end is meant to send. */
  uint32_t sending;
  /* receiving: 1 when this end is meant to receive. */
  uint32_t receiving;
  /* has_dtmf: 1 when RFC 4733 named events were agreed. */
  uint32_t has_dtmf;
  /* dtmf_payload_type: Their payload type, when agreed. */
  uint32_t dtmf_payload_type;
  /* rtcp: How RTCP runs. */
  tavrin_rtcp_t rtcp;
  /* secured: 1 when the stream is keyed. */
  uint32_t secured;
  /* recording: 1 while a recording runs on the call. */
  uint32_t recording;
  /* recorded_ms: Audio the recording has taken. */
  uint64_t recorded_ms;
  /* stalled: 1 while inbound audio is considered stopped. */
  uint32_t stalled;
  /* has_text: 1 when a real-time text stream was agreed. */
  uint32_t has_text;
  /* feedback: 1 when the audio stream runs RTP/AVPF. */
  uint32_t feedback;
  /* generic_nack: 1 when both agreed generic NACKs. */
  uint32_t generic_nack;
  /* reduced_size: 1 when both agreed reduced-size RTCP. */
  uint32_t reduced_size;
  /* reserved: Written zero. */
  uint32_t reserved;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_media_info_t) == 104, "tavrin_media_info_t is 104 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_media_info_t, size) == 0, "tavrin_media_info_t.size lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_media_info_t, codec) == 8, "tavrin_media_info_t.codec lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_media_info_t, payload_type) == 12, "tavrin_media_info_t.payload_type lies at 12");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_media_info_t, clock_rate) == 16, "tavrin_media_info_t.clock_rate lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_media_info_t, sample_rate) == 20, "tavrin_media_info_t.sample_rate lies at 20");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_media_info_t, frame_ms) == 24, "tavrin_media_info_t.frame_ms lies at 24");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_media_info_t, frame_samples) == 32, "tavrin_media_info_t.frame_samples lies at 32");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_media_info_t, direction) == 40, "tavrin_media_info_t.direction lies at 40");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_media_info_t, sending) == 44, "tavrin_media_info_t.sending lies at 44");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_media_info_t, receiving) == 48, "tavrin_media_info_t.receiving lies at 48");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_media_info_t, has_dtmf) == 52, "tavrin_media_info_t.has_dtmf lies at 52");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_media_info_t, dtmf_payload_type) == 56, "tavrin_media_info_t.dtmf_payload_type lies at 56");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_media_info_t, rtcp) == 60, "tavrin_media_info_t.rtcp lies at 60");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_media_info_t, secured) == 64, "tavrin_media_info_t.secured lies at 64");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_media_info_t, recording) == 68, "tavrin_media_info_t.recording lies at 68");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_media_info_t, recorded_ms) == 72, "tavrin_media_info_t.recorded_ms lies at 72");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_media_info_t, stalled) == 80, "tavrin_media_info_t.stalled lies at 80");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_media_info_t, has_text) == 84, "tavrin_media_info_t.has_text lies at 84");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_media_info_t, feedback) == 88, "tavrin_media_info_t.feedback lies at 88");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_media_info_t, generic_nack) == 92, "tavrin_media_info_t.generic_nack lies at 92");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_media_info_t, reduced_size) == 96, "tavrin_media_info_t.reduced_size lies at 96");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_media_info_t, reserved) == 100, "tavrin_media_info_t.reserved lies at 100");

/* tavrin_stream_stats_t (TavrinStreamStats, 328 bytes; an output under the size rule, oldest size
 * accepted 328): What one call's media has cost and is costing now; delays in microseconds.
 */
struct tavrin_stream_stats_t {
  /* size: Bytes filled. */
  size_t size;
  /* codec: What the call settled on. */
  tavrin_codec_t codec;
  /* has_round_trip: 1 when a round trip is known from RTCP. */
  uint32_t has_round_trip;
  /* round_trip_us: The round trip; 0 when unknown. */
  uint64_t round_trip_us;
  /* packets_sent: Packets this end put on the wire. */
  uint64_t packets_sent;
  /* octets_sent: Payload octets in them. */
  uint64_t octets_sent;
  /* packets_received: Packets taken in and held for playout. */
  uint64_t packets_received;
  /* packets_lost: Sequence numbers that came due with nothing in them. */
  uint64_t packets_lost;
  /* packets_late: Packets that arrived behind the playout point. */
  uint64_t packets_late;
  /* packets_overflowed: Packets thrown out of the window before they could be played. */
  uint64_t packets_overflowed;
  /* packets_duplicated: Packets whose sequence number was already held. */
  uint64_t packets_duplicated;
  /* packets_reordered: Packets accepted after a higher sequence number had arrived. */
  uint64_t packets_reordered;
  /* frames_shrunk: Frames dropped in a pause to bring the delay down. */
  uint64_t frames_shrunk;
  /* frames_stretched: Frames concealment invented in a pause to push the delay up. */
  uint64_t frames_stretched;
  /* delay_us: How far behind the newest packet the playout point is. */
  uint64_t delay_us;
  /* target_delay_us: What the playout buffer aims at. */
  uint64_t target_delay_us;
  /* jitter_us: Interarrival jitter (RFC 3550 section 6.4.1). */
  uint64_t jitter_us;
  /* loss_rate: Frames concealed as a fraction of frames played over about ten seconds. */
  float loss_rate;
  /* score: 100 for a flawless call, 0 for an unusable one (not a MOS). */
  float score;
  /* suffering: 1 when loss_rate is at least 0.05. */
  uint32_t suffering;
  /* silent_for_ms: Time since a packet last arrived. */
  uint64_t silent_for_ms;
  /* has_voip_metrics: 1 when an RFC 3611 VoIP Metrics block is available. */
  uint32_t has_voip_metrics;
  /* voip_loss_rate_256: Loss rate, in 256ths. */
  uint32_t voip_loss_rate_256;
  /* voip_discard_rate_256: Discard rate, in 256ths. */
  uint32_t voip_discard_rate_256;
  /* voip_burst_density_256: Burst density, in 256ths. */
  uint32_t voip_burst_density_256;
  /* voip_burst_duration_us: Mean burst duration. */
  uint64_t voip_burst_duration_us;
  /* voip_gap_density_256: Gap density, in 256ths. */
  uint32_t voip_gap_density_256;
  /* voip_gap_duration_us: Mean gap duration. */
  uint64_t voip_gap_duration_us;
  /* voip_gmin: The burst/gap threshold Gmin. */
  uint32_t voip_gmin;
  /* voip_end_system_delay_us: End-system delay (RFC 3611 section 4.7.3): the block's milliseconds x
   * 1000; 0 in practice, since it needs the sending side's delay.
   */
  uint64_t voip_end_system_delay_us;
  /* voip_jitter_buffer_nominal_us: Nominal jitter buffer delay. */
  uint64_t voip_jitter_buffer_nominal_us;
  /* voip_jitter_buffer_maximum_us: Current maximum jitter buffer delay. */
  uint64_t voip_jitter_buffer_maximum_us;
  /* voip_jitter_buffer_abs_max_us: Absolute maximum jitter buffer delay. */
  uint64_t voip_jitter_buffer_abs_max_us;
  /* has_voip_r_factor: 1 unless the block's R factor is 127. */
  uint32_t has_voip_r_factor;
  /* voip_r_factor: R factor, 0 to 100 (127 when unavailable). */
  uint32_t voip_r_factor;
  /* has_voip_mos_lq: 1 unless the block's MOS-LQ is 127. */
  uint32_t has_voip_mos_lq;
  /* voip_mos_lq_x10: Listening-quality MOS in tenths. */
  uint32_t voip_mos_lq_x10;
  /* has_voip_mos_cq: 1 unless the block's MOS-CQ is 127. */
  uint32_t has_voip_mos_cq;
  /* voip_mos_cq_x10: Conversational-quality MOS in tenths. */
  uint32_t voip_mos_cq_x10;
  /* frames_underrun: Frames played empty because the jitter buffer ran dry. */
  uint64_t frames_underrun;
  /* feedback: 1 when the stream runs RTP/AVPF. */
  uint32_t feedback;
  /* trr_interval_ms: The trr-int both ends agreed; 0 for none. */
  uint32_t trr_interval_ms;
  /* nacks_sent: Generic NACKs this end sent. */
  uint64_t nacks_sent;
  /* packets_nacked: The packets those NACKs asked for. */
  uint64_t packets_nacked;
  /* nacks_received: Generic NACKs the far end sent. */
  uint64_t nacks_received;
  /* packets_asked_for: The packets those asked this end for. */
  uint64_t packets_asked_for;
  /* early_packets: Early RTCP packets this end sent. */
  uint64_t early_packets;
  /* reduced_size_packets: Reduced-size RTCP packets this end sent. */
  uint64_t reduced_size_packets;
  /* feedback_suppressed: Feedback held back for lack of RTCP bandwidth. */
  uint64_t feedback_suppressed;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_stream_stats_t) == 328, "tavrin_stream_stats_t is 328 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stream_stats_t, size) == 0, "tavrin_stream_stats_t.size lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stream_stats_t, codec) == 8, "tavrin_stream_stats_t.codec lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stream_stats_t, has_round_trip) == 12, "tavrin_stream_stats_t.has_round_trip lies at 12");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stream_stats_t, round_trip_us) == 16, "tavrin_stream_stats_t.round_trip_us lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stream_stats_t, packets_sent) == 24, "tavrin_stream_stats_t.packets_sent lies at 24");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stream_stats_t, octets_sent) == 32, "tavrin_stream_stats_t.octets_sent lies at 32");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stream_stats_t, packets_received) == 40, "tavrin_stream_stats_t.packets_received lies at 40");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stream_stats_t, packets_lost) == 48, "tavrin_stream_stats_t.packets_lost lies at 48");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stream_stats_t, packets_late) == 56, "tavrin_stream_stats_t.packets_late lies at 56");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stream_stats_t, packets_overflowed) == 64, "tavrin_stream_stats_t.packets_overflowed lies at 64");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stream_stats_t, packets_duplicated) == 72, "tavrin_stream_stats_t.packets_duplicated lies at 72");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stream_stats_t, packets_reordered) == 80, "tavrin_stream_stats_t.packets_reordered lies at 80");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stream_stats_t, frames_shrunk) == 88, "tavrin_stream_stats_t.frames_shrunk lies at 88");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stream_stats_t, frames_stretched) == 96, "tavrin_stream_stats_t.frames_stretched lies at 96");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stream_stats_t, delay_us) == 104, "tavrin_stream_stats_t.delay_us lies at 104");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stream_stats_t, target_delay_us) == 112, "tavrin_stream_stats_t.target_delay_us lies at 112");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stream_stats_t, jitter_us) == 120, "tavrin_stream_stats_t.jitter_us lies at 120");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stream_stats_t, loss_rate) == 128, "tavrin_stream_stats_t.loss_rate lies at 128");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stream_stats_t, score) == 132, "tavrin_stream_stats_t.score lies at 132");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stream_stats_t, suffering) == 136, "tavrin_stream_stats_t.suffering lies at 136");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stream_stats_t, silent_for_ms) == 144, "tavrin_stream_stats_t.silent_for_ms lies at 144");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stream_stats_t, has_voip_metrics) == 152, "tavrin_stream_stats_t.has_voip_metrics lies at 152");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stream_stats_t, voip_loss_rate_256) == 156, "tavrin_stream_stats_t.voip_loss_rate_256 lies at 156");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stream_stats_t, voip_discard_rate_256) == 160, "tavrin_stream_stats_t.voip_discard_rate_256 lies at 160");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stream_stats_t, voip_burst_density_256) == 164, "tavrin_stream_stats_t.voip_burst_density_256 lies at 164");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stream_stats_t, voip_burst_duration_us) == 168, "tavrin_stream_stats_t.voip_burst_duration_us lies at 168");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stream_stats_t, voip_gap_density_256) == 176, "tavrin_stream_stats_t.voip_gap_density_256 lies at 176");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stream_stats_t, voip_gap_duration_us) == 184, "tavrin_stream_stats_t.voip_gap_duration_us lies at 184");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stream_stats_t, voip_gmin) == 192, "tavrin_stream_stats_t.voip_gmin lies at 192");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stream_stats_t, voip_end_system_delay_us) == 200, "tavrin_stream_stats_t.voip_end_system_delay_us lies at 200");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stream_stats_t, voip_jitter_buffer_nominal_us) == 208, "tavrin_stream_stats_t.voip_jitter_buffer_nominal_us lies at 208");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stream_stats_t, voip_jitter_buffer_maximum_us) == 216, "tavrin_stream_stats_t.voip_jitter_buffer_maximum_us lies at 216");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stream_stats_t, voip_jitter_buffer_abs_max_us) == 224, "tavrin_stream_stats_t.voip_jitter_buffer_abs_max_us lies at 224");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stream_stats_t, has_voip_r_factor) == 232, "tavrin_stream_stats_t.has_voip_r_factor lies at 232");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stream_stats_t, voip_r_factor) == 236, "tavrin_stream_stats_t.voip_r_factor lies at 236");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stream_stats_t, has_voip_mos_lq) == 240, "tavrin_stream_stats_t.has_voip_mos_lq lies at 240");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stream_stats_t, voip_mos_lq_x10) == 244, "tavrin_stream_stats_t.voip_mos_lq_x10 lies at 244");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stream_stats_t, has_voip_mos_cq) == 248, "tavrin_stream_stats_t.has_voip_mos_cq lies at 248");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stream_stats_t, voip_mos_cq_x10) == 252, "tavrin_stream_stats_t.voip_mos_cq_x10 lies at 252");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stream_stats_t, frames_underrun) == 256, "tavrin_stream_stats_t.frames_underrun lies at 256");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stream_stats_t, feedback) == 264, "tavrin_stream_stats_t.feedback lies at 264");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stream_stats_t, trr_interval_ms) == 268, "tavrin_stream_stats_t.trr_interval_ms lies at 268");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stream_stats_t, nacks_sent) == 272, "tavrin_stream_stats_t.nacks_sent lies at 272");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stream_stats_t, packets_nacked) == 280, "tavrin_stream_stats_t.packets_nacked lies at 280");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stream_stats_t, nacks_received) == 288, "tavrin_stream_stats_t.nacks_received lies at 288");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stream_stats_t, packets_asked_for) == 296, "tavrin_stream_stats_t.packets_asked_for lies at 296");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stream_stats_t, early_packets) == 304, "tavrin_stream_stats_t.early_packets lies at 304");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stream_stats_t, reduced_size_packets) == 312, "tavrin_stream_stats_t.reduced_size_packets lies at 312");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stream_stats_t, feedback_suppressed) == 320, "tavrin_stream_stats_t.feedback_suppressed lies at 320");

/* tavrin_media_packet_t (TavrinMediaPacket, 64 bytes; an input and output under the size rule,
 * oldest size accepted 64): One datagram on its way out. The caller fills size, the two pointers
 * and their capacities.
 */
struct tavrin_media_packet_t {
  /* size: The caller's declaration size. */
  size_t size;
  /* data: Where the packet goes; at least TAVRIN_MEDIA_PACKET_BYTES. */
  uint8_t *data;
  /* capacity: Room in data. */
  size_t capacity;
  /* len: Bytes written; zero means nothing to send. */
  size_t len;
  /* destination: Where to write the destination; null with capacity zero when not wanted. */
  char *destination;
  /* destination_capacity: At least TAVRIN_ADDRESS_BYTES when not null. */
  size_t destination_capacity;
  /* destination_len: Bytes written. */
  size_t destination_len;
  /* protocol: What to send it over. */
  tavrin_transport_t protocol;
  /* reserved: Zero on input; written zero. */
  uint32_t reserved;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_media_packet_t) == 64, "tavrin_media_packet_t is 64 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_media_packet_t, size) == 0, "tavrin_media_packet_t.size lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_media_packet_t, data) == 8, "tavrin_media_packet_t.data lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_media_packet_t, capacity) == 16, "tavrin_media_packet_t.capacity lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_media_packet_t, len) == 24, "tavrin_media_packet_t.len lies at 24");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_media_packet_t, destination) == 32, "tavrin_media_packet_t.destination lies at 32");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_media_packet_t, destination_capacity) == 40, "tavrin_media_packet_t.destination_capacity lies at 40");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_media_packet_t, destination_len) == 48, "tavrin_media_packet_t.destination_len lies at 48");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_media_packet_t, protocol) == 56, "tavrin_media_packet_t.protocol lies at 56");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_media_packet_t, reserved) == 60, "tavrin_media_packet_t.reserved lies at 60");

/* tavrin_processor_frame_t (TavrinProcessorFrame, 64 bytes; filled by the library for a callback,
 * size set to 64): One frame for a processor callback; the buffers are borrowed for the callback
 * only.
 */
struct tavrin_processor_frame_t {
  /* size: 64. */
  size_t size;
  /* reset: 1 to forget learned state, with all three buffers null. */
  uint32_t reset;
  /* near_end: The frame just captured. */
  const int16_t *near_end;
  /* near_end_len: Samples in it. */
  size_t near_end_len;
  /* far_end: The far-end audio played over the same span. */
  const int16_t *far_end;
  /* far_end_len: Samples in it. */
  size_t far_end_len;
  /* out: Where the callback writes the replacement for near_end. */
  int16_t *out;
  /* out_len: Samples in it. */
  size_t out_len;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_processor_frame_t) == 64, "tavrin_processor_frame_t is 64 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_processor_frame_t, size) == 0, "tavrin_processor_frame_t.size lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_processor_frame_t, reset) == 8, "tavrin_processor_frame_t.reset lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_processor_frame_t, near_end) == 16, "tavrin_processor_frame_t.near_end lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_processor_frame_t, near_end_len) == 24, "tavrin_processor_frame_t.near_end_len lies at 24");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_processor_frame_t, far_end) == 32, "tavrin_processor_frame_t.far_end lies at 32");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_processor_frame_t, far_end_len) == 40, "tavrin_processor_frame_t.far_end_len lies at 40");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_processor_frame_t, out) == 48, "tavrin_processor_frame_t.out lies at 48");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_processor_frame_t, out_len) == 56, "tavrin_processor_frame_t.out_len lies at 56");

/* tavrin_transmit_t (TavrinTransmit, 88 bytes; an input and output under the size rule, oldest size
 * accepted 88): One message on its way out. The caller fills size, the three pointers and their
 * capacities.
 */
struct tavrin_transmit_t {
  /* size: The caller's declaration size. */
  size_t size;
  /* transport: Which transport to write to. */
  uint32_t transport;
  /* protocol: What that transport speaks, per message. */
  tavrin_transport_t protocol;
  /* data: Where the message goes. */
  uint8_t *data;
  /* capacity: Room in data. */
  size_t capacity;
  /* len: How much was written, or needed after TAVRIN_STATUS_BUFFER_TOO_SMALL. */
  size_t len;
  /* destination: Where to write the destination. */
  char *destination;
  /* destination_capacity: At least TAVRIN_ADDRESS_BYTES when not null. */
  size_t destination_capacity;
  /* destination_len: Bytes written, the NUL not counted. */
  size_t destination_len;
  /* source: Where to write the address to send from. */
  char *source;
  /* source_capacity: At least TAVRIN_ADDRESS_BYTES when not null. */
  size_t source_capacity;
  /* source_len: Bytes written; zero means the transport's own address. */
  size_t source_len;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_transmit_t) == 88, "tavrin_transmit_t is 88 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_transmit_t, size) == 0, "tavrin_transmit_t.size lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_transmit_t, transport) == 8, "tavrin_transmit_t.transport lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_transmit_t, protocol) == 12, "tavrin_transmit_t.protocol lies at 12");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_transmit_t, data) == 16, "tavrin_transmit_t.data lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_transmit_t, capacity) == 24, "tavrin_transmit_t.capacity lies at 24");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_transmit_t, len) == 32, "tavrin_transmit_t.len lies at 32");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_transmit_t, destination) == 40, "tavrin_transmit_t.destination lies at 40");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_transmit_t, destination_capacity) == 48, "tavrin_transmit_t.destination_capacity lies at 48");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_transmit_t, destination_len) == 56, "tavrin_transmit_t.destination_len lies at 56");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_transmit_t, source) == 64, "tavrin_transmit_t.source lies at 64");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_transmit_t, source_capacity) == 72, "tavrin_transmit_t.source_capacity lies at 72");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_transmit_t, source_len) == 80, "tavrin_transmit_t.source_len lies at 80");

/* tavrin_transport_failure_t (TavrinTransportFailure, 40 bytes; an input under the size rule,
 * oldest size accepted 40): A failed transport and why, for tavrin_stack_transport_failed_with.
 */
struct tavrin_transport_failure_t {
  /* size: The caller's declaration size. */
  size_t size;
  /* transport: Which transport: TAVRIN_TRANSPORT_MAIN or a bound number. */
  uint32_t transport;
  /* error: What went wrong; values above 5 are refused. */
  tavrin_transport_error_t error;
  /* tls: Why TLS refused; values above 4 are refused. */
  tavrin_tls_failure_t tls;
  /* detail: The platform's own optional sentence; null with length 0 for none. */
  const char *detail;
  /* detail_len: Its length; at most TAVRIN_TRANSPORT_DETAIL_BYTES. */
  size_t detail_len;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_transport_failure_t) == 40, "tavrin_transport_failure_t is 40 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_transport_failure_t, size) == 0, "tavrin_transport_failure_t.size lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_transport_failure_t, transport) == 8, "tavrin_transport_failure_t.transport lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_transport_failure_t, error) == 12, "tavrin_transport_failure_t.error lies at 12");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_transport_failure_t, tls) == 16, "tavrin_transport_failure_t.tls lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_transport_failure_t, detail) == 24, "tavrin_transport_failure_t.detail lies at 24");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_transport_failure_t, detail_len) == 32, "tavrin_transport_failure_t.detail_len lies at 32");

/* tavrin_registration_event_t (TavrinRegistrationEvent, 40 bytes): Payload of
 * TAVRIN_EVENT_KIND_REGISTRATION_CHANGED.
 */
struct tavrin_registration_event_t {
  /* state: The account's registration state at conversion time. */
  tavrin_registration_state_t state;
  /* failure: Why it failed; 0 unless the event reports a failure. */
  tavrin_registration_failure_t failure;
  /* status_code: The registrar's status code, 0 when no response arrived. */
  uint32_t status_code;
  /* expires_ms: The binding's granted lifetime; 0 unless the binding is live. */
  uint64_t expires_ms;
  /* refresh_in_ms: Time until the refresh; 0 unless one is scheduled. */
  uint64_t refresh_in_ms;
  /* retry_in_ms: Time until the next attempt; meaningful only while retrying. */
  uint64_t retry_in_ms;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_registration_event_t) == 40, "tavrin_registration_event_t is 40 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_registration_event_t, state) == 0, "tavrin_registration_event_t.state lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_registration_event_t, failure) == 4, "tavrin_registration_event_t.failure lies at 4");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_registration_event_t, status_code) == 8, "tavrin_registration_event_t.status_code lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_registration_event_t, expires_ms) == 16, "tavrin_registration_event_t.expires_ms lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_registration_event_t, refresh_in_ms) == 24, "tavrin_registration_event_t.refresh_in_ms lies at 24");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_registration_event_t, retry_in_ms) == 32, "tavrin_registration_event_t.retry_in_ms lies at 32");

/* tavrin_call_event_t (TavrinCallEvent, 328 bytes): Payload of the call kinds. Members that do not
 * apply are zero; the identity members describe the request that created an incoming call.
 */
struct tavrin_call_event_t {
  /* state: The call's state; 0 when the stack no longer holds the call. */
  tavrin_call_state_t state;
  /* end_reason: Why the call ended; 0 while it is alive. */
  tavrin_call_end_reason_t end_reason;
  /* status_code: The status a response carried, or 0. */
  uint32_t status_code;
  /* other: The sibling of a fork, or the call that was replaced. */
  tavrin_handle_t other;
  /* held_here: Nonzero when this end has asked the far end to stop sending. */
  uint32_t held_here;
  /* held_there: Nonzero when the far end has asked this end to stop sending. */
  uint32_t held_there;
  /* local_sdp: The session description this end uses. */
  const uint8_t *local_sdp;
  /* local_sdp_len: Its length. */
  size_t local_sdp_len;
  /* remote_sdp: The far end's session description. */
  const uint8_t *remote_sdp;
  /* remote_sdp_len: Its length. */
  size_t remote_sdp_len;
  /* retry_in_ms: When a refused session change goes out again by itself; 0 when it will not. */
  uint64_t retry_in_ms;
  /* from_uri: The creating request's From URI as written; null when unavailable. */
  const uint8_t *from_uri;
  /* from_uri_len: Its length. */
  size_t from_uri_len;
  /* from_display: That From's display name, unquoted; null when none. */
  const uint8_t *from_display;
  /* from_display_len: Its length. */
  size_t from_display_len;
  /* to_uri: The creating request's To URI as written. */
  const uint8_t *to_uri;
  /* to_uri_len: Its length. */
  size_t to_uri_len;
  /* call_id: The creating request's Call-ID. */
  const uint8_t *call_id;
  /* call_id_len: Its length. */
  size_t call_id_len;
  /* digit: The digit an INFO this end sent named (kind 27), as its character. */
  uint32_t digit;
  /* cause_sip: Kind 14: the SIP cause of the far end's Reason. */
  uint32_t cause_sip;
  /* cause_q850: Kind 14: the Q.850 cause of the Reason, or 0. */
  uint32_t cause_q850;
  /* cause_text: Kind 14: the text of the first Reason value; null when none. */
  const uint8_t *cause_text;
  /* cause_text_len: Its length. */
  size_t cause_text_len;
  /* identity_trusted: Nonzero when the INVITE came from a trusted peer. */
  uint32_t identity_trusted;
  /* asserted_uri: The first P-Asserted-Identity, else a Remote-Party-ID; null when none. */
  const uint8_t *asserted_uri;
  /* asserted_uri_len: Its length. */
  size_t asserted_uri_len;
  /* asserted_display: That identity's display name; null when none. */
  const uint8_t *asserted_display;
  /* asserted_display_len: Its length. */
  size_t asserted_display_len;
  /* verstat: What the network concluded about the caller's number. */
  tavrin_verstat_t verstat;
  /* privacy: The TAVRIN_PRIVACY_* bits the caller's Privacy header asked for. */
  uint32_t privacy;
  /* diverted_from: The top-most Diversion as written; null when none. */
  const uint8_t *diverted_from;
  /* diverted_from_len: Its length. */
  size_t diverted_from_len;
  /* diversion_reason: That Diversion's reason; null when none. */
  const uint8_t *diversion_reason;
  /* diversion_reason_len: Its length. */
  size_t diversion_reason_len;
  /* diversion_count: How many Diversion values the INVITE carried. */
  uint32_t diversion_count;
  /* history_count: How many History-Info entries it carried. */
  uint32_t history_count;
  /* answer_mode: The INVITE's Answer-Mode. */
  tavrin_answer_mode_t answer_mode;
  /* answer_mode_required: Nonzero when that header said ;require. */
  uint32_t answer_mode_required;
  /* priv_answer_mode: The same for Priv-Answer-Mode, a tavrin_answer_mode_t number. */
  uint32_t priv_answer_mode;
  /* priv_answer_mode_required: Nonzero when that header said ;require. */
  uint32_t priv_answer_mode_required;
  /* has_answer_after: Nonzero when the call asked to be answered automatically. */
  uint32_t has_answer_after;
  /* answer_after_ms: After how long. */
  uint64_t answer_after_ms;
  /* ring_source: Whether the ring says the caller is internal or external. */
  tavrin_ring_source_t ring_source;
  /* alert_info: The first Alert-Info URI without angle brackets; null when none. */
  const uint8_t *alert_info;
  /* alert_info_len: Its length. */
  size_t alert_info_len;
  /* verification: This stack's own STIR verdict; 0 when not verified. */
  tavrin_verification_outcome_t verification;
  /* attestation: The level a valid SHAKEN PASSporT claimed. */
  tavrin_attestation_t attestation;
  /* verification_failure: Why the verdict did not hold. */
  tavrin_verification_failure_t verification_failure;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_call_event_t) == 328, "tavrin_call_event_t is 328 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_event_t, state) == 0, "tavrin_call_event_t.state lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_event_t, end_reason) == 4, "tavrin_call_event_t.end_reason lies at 4");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_event_t, status_code) == 8, "tavrin_call_event_t.status_code lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_event_t, other) == 16, "tavrin_call_event_t.other lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_event_t, held_here) == 24, "tavrin_call_event_t.held_here lies at 24");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_event_t, held_there) == 28, "tavrin_call_event_t.held_there lies at 28");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_event_t, local_sdp) == 32, "tavrin_call_event_t.local_sdp lies at 32");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_event_t, local_sdp_len) == 40, "tavrin_call_event_t.local_sdp_len lies at 40");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_event_t, remote_sdp) == 48, "tavrin_call_event_t.remote_sdp lies at 48");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_event_t, remote_sdp_len) == 56, "tavrin_call_event_t.remote_sdp_len lies at 56");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_event_t, retry_in_ms) == 64, "tavrin_call_event_t.retry_in_ms lies at 64");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_event_t, from_uri) == 72, "tavrin_call_event_t.from_uri lies at 72");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_event_t, from_uri_len) == 80, "tavrin_call_event_t.from_uri_len lies at 80");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_event_t, from_display) == 88, "tavrin_call_event_t.from_display lies at 88");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_event_t, from_display_len) == 96, "tavrin_call_event_t.from_display_len lies at 96");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_event_t, to_uri) == 104, "tavrin_call_event_t.to_uri lies at 104");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_event_t, to_uri_len) == 112, "tavrin_call_event_t.to_uri_len lies at 112");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_event_t, call_id) == 120, "tavrin_call_event_t.call_id lies at 120");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_event_t, call_id_len) == 128, "tavrin_call_event_t.call_id_len lies at 128");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_event_t, digit) == 136, "tavrin_call_event_t.digit lies at 136");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_event_t, cause_sip) == 140, "tavrin_call_event_t.cause_sip lies at 140");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_event_t, cause_q850) == 144, "tavrin_call_event_t.cause_q850 lies at 144");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_event_t, cause_text) == 152, "tavrin_call_event_t.cause_text lies at 152");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_event_t, cause_text_len) == 160, "tavrin_call_event_t.cause_text_len lies at 160");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_event_t, identity_trusted) == 168, "tavrin_call_event_t.identity_trusted lies at 168");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_event_t, asserted_uri) == 176, "tavrin_call_event_t.asserted_uri lies at 176");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_event_t, asserted_uri_len) == 184, "tavrin_call_event_t.asserted_uri_len lies at 184");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_event_t, asserted_display) == 192, "tavrin_call_event_t.asserted_display lies at 192");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_event_t, asserted_display_len) == 200, "tavrin_call_event_t.asserted_display_len lies at 200");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_event_t, verstat) == 208, "tavrin_call_event_t.verstat lies at 208");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_event_t, privacy) == 212, "tavrin_call_event_t.privacy lies at 212");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_event_t, diverted_from) == 216, "tavrin_call_event_t.diverted_from lies at 216");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_event_t, diverted_from_len) == 224, "tavrin_call_event_t.diverted_from_len lies at 224");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_event_t, diversion_reason) == 232, "tavrin_call_event_t.diversion_reason lies at 232");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_event_t, diversion_reason_len) == 240, "tavrin_call_event_t.diversion_reason_len lies at 240");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_event_t, diversion_count) == 248, "tavrin_call_event_t.diversion_count lies at 248");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_event_t, history_count) == 252, "tavrin_call_event_t.history_count lies at 252");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_event_t, answer_mode) == 256, "tavrin_call_event_t.answer_mode lies at 256");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_event_t, answer_mode_required) == 260, "tavrin_call_event_t.answer_mode_required lies at 260");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_event_t, priv_answer_mode) == 264, "tavrin_call_event_t.priv_answer_mode lies at 264");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_event_t, priv_answer_mode_required) == 268, "tavrin_call_event_t.priv_answer_mode_required lies at 268");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_event_t, has_answer_after) == 272, "tavrin_call_event_t.has_answer_after lies at 272");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_event_t, answer_after_ms) == 280, "tavrin_call_event_t.answer_after_ms lies at 280");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_event_t, ring_source) == 288, "tavrin_call_event_t.ring_source lies at 288");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_event_t, alert_info) == 296, "tavrin_call_event_t.alert_info lies at 296");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_event_t, alert_info_len) == 304, "tavrin_call_event_t.alert_info_len lies at 304");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_event_t, verification) == 312, "tavrin_call_event_t.verification lies at 312");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_event_t, attestation) == 316, "tavrin_call_event_t.attestation lies at 316");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_call_event_t, verification_failure) == 320, "tavrin_call_event_t.verification_failure lies at 320");

/* tavrin_transfer_event_t (TavrinTransferEvent, 24 bytes): Payload of the transfer kinds. */
struct tavrin_transfer_event_t {
  /* status_code: Kinds 11 and 12: the status of the far end's own call, or 0. */
  uint32_t status_code;
  /* attended: Kind 10: nonzero when the REFER named a dialog to replace. */
  uint32_t attended;
  /* target: Kind 10: who to call, as written in Refer-To. */
  const char *target;
  /* target_len: Its length. */
  size_t target_len;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_transfer_event_t) == 24, "tavrin_transfer_event_t is 24 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_transfer_event_t, status_code) == 0, "tavrin_transfer_event_t.status_code lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_transfer_event_t, attended) == 4, "tavrin_transfer_event_t.attended lies at 4");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_transfer_event_t, target) == 8, "tavrin_transfer_event_t.target lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_transfer_event_t, target_len) == 16, "tavrin_transfer_event_t.target_len lies at 16");

/* tavrin_media_event_t (TavrinMediaEvent, 96 bytes): Payload of the media kinds. Members that do
 * not apply are zero or null.
 */
struct tavrin_media_event_t {
  /* codec: What the negotiation settled on (kinds 17, 21, 22). */
  tavrin_codec_t codec;
  /* direction: Which way audio may flow (kinds 21, 22). */
  tavrin_direction_t direction;
  /* silent_for_ms: How long the stream has been silent (kinds 19, 23). */
  uint64_t silent_for_ms;
  /* recorded_ms: How much audio reached the file (kind 25). */
  uint64_t recorded_ms;
  /* fault: What failed (kinds 24, 25). */
  tavrin_media_fault_t fault;
  /* reason: The sentence behind fault; null when nothing failed. */
  const char *reason;
  /* reason_len: Its length. */
  size_t reason_len;
  /* statistics: Kind 17 only: the stream's totals. */
  const tavrin_stream_stats_t *statistics;
  /* digit: Kinds 26, 48: the key pressed, as its character. */
  uint32_t digit;
  /* event_code: The RFC 4733 event code behind digit. */
  uint32_t event_code;
  /* held_ms: How long the key was held. */
  uint64_t held_ms;
  /* suite: The SRTP suite in use (kinds 21, 22, 32). */
  tavrin_srtp_suite_t suite;
  /* source: Which way the digit came (kinds 26, 48). */
  tavrin_digit_source_t source;
  /* quality_report_sent: Kind 37: nonzero when the PUBLISH left this end, which says nothing of
   * whether the collector took it (its answer is in the log).
   */
  uint32_t quality_report_sent;
  /* key_exchange: How the keys were agreed (kinds 21, 22, 32). */
  tavrin_key_exchange_t key_exchange;
  /* encrypted: Nonzero when the stream is encrypted now. */
  uint32_t encrypted;
  /* authenticated: Nonzero when DTLS-SRTP checked the far end's certificate. */
  uint32_t authenticated;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_media_event_t) == 96, "tavrin_media_event_t is 96 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_media_event_t, codec) == 0, "tavrin_media_event_t.codec lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_media_event_t, direction) == 4, "tavrin_media_event_t.direction lies at 4");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_media_event_t, silent_for_ms) == 8, "tavrin_media_event_t.silent_for_ms lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_media_event_t, recorded_ms) == 16, "tavrin_media_event_t.recorded_ms lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_media_event_t, fault) == 24, "tavrin_media_event_t.fault lies at 24");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_media_event_t, reason) == 32, "tavrin_media_event_t.reason lies at 32");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_media_event_t, reason_len) == 40, "tavrin_media_event_t.reason_len lies at 40");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_media_event_t, statistics) == 48, "tavrin_media_event_t.statistics lies at 48");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_media_event_t, digit) == 56, "tavrin_media_event_t.digit lies at 56");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_media_event_t, event_code) == 60, "tavrin_media_event_t.event_code lies at 60");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_media_event_t, held_ms) == 64, "tavrin_media_event_t.held_ms lies at 64");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_media_event_t, suite) == 72, "tavrin_media_event_t.suite lies at 72");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_media_event_t, source) == 76, "tavrin_media_event_t.source lies at 76");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_media_event_t, quality_report_sent) == 80, "tavrin_media_event_t.quality_report_sent lies at 80");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_media_event_t, key_exchange) == 84, "tavrin_media_event_t.key_exchange lies at 84");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_media_event_t, encrypted) == 88, "tavrin_media_event_t.encrypted lies at 88");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_media_event_t, authenticated) == 92, "tavrin_media_event_t.authenticated lies at 92");

/* tavrin_recovery_event_t (TavrinRecoveryEvent, 16 bytes): Payload of TAVRIN_EVENT_KIND_RECOVERY.
 */
struct tavrin_recovery_event_t {
  /* state: The ladder finished or gave up. */
  tavrin_recovery_outcome_t state;
  /* rung: The last rung tried; 0 unless gave up. */
  tavrin_recovery_rung_t rung;
  /* reason: Why it gave up; 0 unless gave up. */
  tavrin_recovery_failure_t reason;
  /* unverified: Bindings the ladder never proved. */
  uint32_t unverified;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_recovery_event_t) == 16, "tavrin_recovery_event_t is 16 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_recovery_event_t, state) == 0, "tavrin_recovery_event_t.state lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_recovery_event_t, rung) == 4, "tavrin_recovery_event_t.rung lies at 4");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_recovery_event_t, reason) == 8, "tavrin_recovery_event_t.reason lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_recovery_event_t, unverified) == 12, "tavrin_recovery_event_t.unverified lies at 12");

/* tavrin_transport_wanted_event_t (TavrinTransportWantedEvent, 40 bytes): Payload of
 * TAVRIN_EVENT_KIND_TRANSPORT_WANTED: a request kept off a datagram with no stream open for it.
 */
struct tavrin_transport_wanted_event_t {
  /* protocol: What to open; 0 for an unknown one. */
  tavrin_transport_t protocol;
  /* destination: Where to, as host:port. */
  const char *destination;
  /* destination_len: Its length. */
  size_t destination_len;
  /* request_bytes: The request's size as it would go on the wire. */
  size_t request_bytes;
  /* limit_bytes: The largest size that fits a datagram. */
  uint32_t limit_bytes;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_transport_wanted_event_t) == 40, "tavrin_transport_wanted_event_t is 40 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_transport_wanted_event_t, protocol) == 0, "tavrin_transport_wanted_event_t.protocol lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_transport_wanted_event_t, destination) == 8, "tavrin_transport_wanted_event_t.destination lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_transport_wanted_event_t, destination_len) == 16, "tavrin_transport_wanted_event_t.destination_len lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_transport_wanted_event_t, request_bytes) == 24, "tavrin_transport_wanted_event_t.request_bytes lies at 24");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_transport_wanted_event_t, limit_bytes) == 32, "tavrin_transport_wanted_event_t.limit_bytes lies at 32");

/* tavrin_subscription_event_t (TavrinSubscriptionEvent, 56 bytes): Payload of
 * TAVRIN_EVENT_KIND_SUBSCRIPTION_CHANGED and TAVRIN_EVENT_KIND_NOTIFIED.
 */
struct tavrin_subscription_event_t {
  /* subscription: Which subscription. */
  tavrin_handle_t subscription;
  /* state: Its state. */
  tavrin_subscription_state_t state;
  /* reason: Why it is not live; 0 while it is. */
  tavrin_subscription_end_t reason;
  /* status_code: The SIP status a response gave for it, when one did. */
  uint32_t status_code;
  /* has_dialog_info: Kind 30: nonzero when the notification carried readable dialog state. */
  uint32_t has_dialog_info;
  /* expires_ms: What the notifier granted; 0 until it has. */
  uint64_t expires_ms;
  /* refresh_in_ms: Time until this stack refreshes it. */
  uint64_t refresh_in_ms;
  /* retry_in_ms: Time until the next attempt while retrying; 0 otherwise. */
  uint64_t retry_in_ms;
  /* forked_from: The subscription this one forked from, or TAVRIN_HANDLE_NONE. */
  tavrin_handle_t forked_from;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_subscription_event_t) == 56, "tavrin_subscription_event_t is 56 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_subscription_event_t, subscription) == 0, "tavrin_subscription_event_t.subscription lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_subscription_event_t, state) == 8, "tavrin_subscription_event_t.state lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_subscription_event_t, reason) == 12, "tavrin_subscription_event_t.reason lies at 12");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_subscription_event_t, status_code) == 16, "tavrin_subscription_event_t.status_code lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_subscription_event_t, has_dialog_info) == 20, "tavrin_subscription_event_t.has_dialog_info lies at 20");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_subscription_event_t, expires_ms) == 24, "tavrin_subscription_event_t.expires_ms lies at 24");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_subscription_event_t, refresh_in_ms) == 32, "tavrin_subscription_event_t.refresh_in_ms lies at 32");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_subscription_event_t, retry_in_ms) == 40, "tavrin_subscription_event_t.retry_in_ms lies at 40");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_subscription_event_t, forked_from) == 48, "tavrin_subscription_event_t.forked_from lies at 48");

/* tavrin_announce_event_t (TavrinAnnounceEvent, 16 bytes): Payload of
 * TAVRIN_EVENT_KIND_ANNOUNCED_CALL_MISSING and TAVRIN_EVENT_KIND_CALL_ANNOUNCED.
 */
struct tavrin_announce_event_t {
  /* announcement: Which announcement; stale once either kind was raised about it. */
  tavrin_handle_t announcement;
  /* waited_ms: Kind 20: how long the call was waited for. */
  uint64_t waited_ms;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_announce_event_t) == 16, "tavrin_announce_event_t is 16 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_announce_event_t, announcement) == 0, "tavrin_announce_event_t.announcement lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_announce_event_t, waited_ms) == 8, "tavrin_announce_event_t.waited_ms lies at 8");

/* tavrin_resolve_event_t (TavrinResolveEvent, 32 bytes): Payload of
 * TAVRIN_EVENT_KIND_RESOLVE_NEEDED.
 */
struct tavrin_resolve_event_t {
  /* dialog: The handle tavrin_stack_resolved takes. */
  tavrin_handle_t dialog;
  /* host: The host as the URI spells it; IPv6 literals keep their brackets. */
  const char *host;
  /* host_len: Its length. */
  size_t host_len;
  /* port: The URI's port, or 0 for none. */
  uint32_t port;
  /* protocol: The transport the URI names, or 0. */
  tavrin_transport_t protocol;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_resolve_event_t) == 32, "tavrin_resolve_event_t is 32 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_resolve_event_t, dialog) == 0, "tavrin_resolve_event_t.dialog lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_resolve_event_t, host) == 8, "tavrin_resolve_event_t.host lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_resolve_event_t, host_len) == 16, "tavrin_resolve_event_t.host_len lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_resolve_event_t, port) == 24, "tavrin_resolve_event_t.port lies at 24");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_resolve_event_t, protocol) == 28, "tavrin_resolve_event_t.protocol lies at 28");

/* tavrin_message_event_t (TavrinMessageEvent, 96 bytes): Payload of the message kinds; content_type
 * and body point into the event's message.
 */
struct tavrin_message_event_t {
  /* message: Kind 35: which send; stale after this event. */
  tavrin_handle_t message;
  /* subscription: Kind 36: the subscription that reported it. */
  tavrin_handle_t subscription;
  /* status_code: Kind 35: the final status. */
  uint32_t status_code;
  /* content_type: Kind 34: the body's Content-Type as written; null for none. */
  const char *content_type;
  /* content_type_len: Its length. */
  size_t content_type_len;
  /* body: Kind 34: the body; null for an empty body. */
  const uint8_t *body;
  /* body_len: Its length. */
  size_t body_len;
  /* waiting: Kind 36: 1 for yes, 0 for no. */
  uint32_t waiting;
  /* new_messages: Kind 36: new voice messages. */
  uint32_t new_messages;
  /* old_messages: Old ones. */
  uint32_t old_messages;
  /* urgent_new_messages: New ones flagged urgent. */
  uint32_t urgent_new_messages;
  /* urgent_old_messages: Old ones flagged urgent. */
  uint32_t urgent_old_messages;
  /* message_account: Kind 36: Message-Account when sent; null otherwise. */
  const char *message_account;
  /* message_account_len: Its length. */
  size_t message_account_len;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_message_event_t) == 96, "tavrin_message_event_t is 96 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_message_event_t, message) == 0, "tavrin_message_event_t.message lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_message_event_t, subscription) == 8, "tavrin_message_event_t.subscription lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_message_event_t, status_code) == 16, "tavrin_message_event_t.status_code lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_message_event_t, content_type) == 24, "tavrin_message_event_t.content_type lies at 24");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_message_event_t, content_type_len) == 32, "tavrin_message_event_t.content_type_len lies at 32");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_message_event_t, body) == 40, "tavrin_message_event_t.body lies at 40");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_message_event_t, body_len) == 48, "tavrin_message_event_t.body_len lies at 48");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_message_event_t, waiting) == 56, "tavrin_message_event_t.waiting lies at 56");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_message_event_t, new_messages) == 60, "tavrin_message_event_t.new_messages lies at 60");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_message_event_t, old_messages) == 64, "tavrin_message_event_t.old_messages lies at 64");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_message_event_t, urgent_new_messages) == 68, "tavrin_message_event_t.urgent_new_messages lies at 68");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_message_event_t, urgent_old_messages) == 72, "tavrin_message_event_t.urgent_old_messages lies at 72");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_message_event_t, message_account) == 80, "tavrin_message_event_t.message_account lies at 80");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_message_event_t, message_account_len) == 88, "tavrin_message_event_t.message_account_len lies at 88");

/* tavrin_nat_event_t (TavrinNatEvent, 64 bytes): Payload of TAVRIN_EVENT_KIND_NAT_MAPPING;
 * addresses are host:port.
 */
struct tavrin_nat_event_t {
  /* mapping: What happened to the mapping. */
  tavrin_nat_mapping_t mapping;
  /* signalling: Nonzero for a signalling socket. */
  uint32_t signalling;
  /* transport: The transport number when signalling is nonzero. */
  uint32_t transport;
  /* accounts: How many accounts' Contact moved to the public address. */
  uint32_t accounts;
  /* local: The socket as the application named it. */
  const char *local;
  /* local_len: Its length. */
  size_t local_len;
  /* mapped: The public address; empty for TAVRIN_NAT_MAPPING_UNANSWERED. */
  const char *mapped;
  /* mapped_len: Its length. */
  size_t mapped_len;
  /* previous: The old address, for TAVRIN_NAT_MAPPING_MOVED. */
  const char *previous;
  /* previous_len: Its length. */
  size_t previous_len;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_nat_event_t) == 64, "tavrin_nat_event_t is 64 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_nat_event_t, mapping) == 0, "tavrin_nat_event_t.mapping lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_nat_event_t, signalling) == 4, "tavrin_nat_event_t.signalling lies at 4");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_nat_event_t, transport) == 8, "tavrin_nat_event_t.transport lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_nat_event_t, accounts) == 12, "tavrin_nat_event_t.accounts lies at 12");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_nat_event_t, local) == 16, "tavrin_nat_event_t.local lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_nat_event_t, local_len) == 24, "tavrin_nat_event_t.local_len lies at 24");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_nat_event_t, mapped) == 32, "tavrin_nat_event_t.mapped lies at 32");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_nat_event_t, mapped_len) == 40, "tavrin_nat_event_t.mapped_len lies at 40");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_nat_event_t, previous) == 48, "tavrin_nat_event_t.previous lies at 48");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_nat_event_t, previous_len) == 56, "tavrin_nat_event_t.previous_len lies at 56");

/* tavrin_nat_relay_event_t (TavrinNatRelayEvent, 72 bytes): Payload of TAVRIN_EVENT_KIND_NAT_RELAY;
 * no text holds a credential.
 */
struct tavrin_nat_relay_event_t {
  /* outcome: Allocated or failed. */
  tavrin_nat_relay_t outcome;
  /* code: For a failure the STUN error code, or 0 when no usable answer came. */
  uint32_t code;
  /* local: The media socket as tavrin_stack_nat_map named it. */
  const char *local;
  /* local_len: Its length. */
  size_t local_len;
  /* relayed: The relayed host:port; empty when failed. */
  const char *relayed;
  /* relayed_len: Its length. */
  size_t relayed_len;
  /* mapped: Where the server saw the socket from, when it said. */
  const char *mapped;
  /* mapped_len: Its length. */
  size_t mapped_len;
  /* reason: Why there is no relay; empty when allocated. */
  const char *reason;
  /* reason_len: Its length. */
  size_t reason_len;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_nat_relay_event_t) == 72, "tavrin_nat_relay_event_t is 72 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_nat_relay_event_t, outcome) == 0, "tavrin_nat_relay_event_t.outcome lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_nat_relay_event_t, code) == 4, "tavrin_nat_relay_event_t.code lies at 4");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_nat_relay_event_t, local) == 8, "tavrin_nat_relay_event_t.local lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_nat_relay_event_t, local_len) == 16, "tavrin_nat_relay_event_t.local_len lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_nat_relay_event_t, relayed) == 24, "tavrin_nat_relay_event_t.relayed lies at 24");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_nat_relay_event_t, relayed_len) == 32, "tavrin_nat_relay_event_t.relayed_len lies at 32");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_nat_relay_event_t, mapped) == 40, "tavrin_nat_relay_event_t.mapped lies at 40");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_nat_relay_event_t, mapped_len) == 48, "tavrin_nat_relay_event_t.mapped_len lies at 48");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_nat_relay_event_t, reason) == 56, "tavrin_nat_relay_event_t.reason lies at 56");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_nat_relay_event_t, reason_len) == 64, "tavrin_nat_relay_event_t.reason_len lies at 64");

/* tavrin_referral_event_t (TavrinReferralEvent, 40 bytes): Payload of TAVRIN_EVENT_KIND_REFERRAL.
 */
struct tavrin_referral_event_t {
  /* status_code: 0 while the referral waits; on the lapse, the status answered (408). */
  uint32_t status_code;
  /* attended: Nonzero when Refer-To named a dialog to replace. */
  uint32_t attended;
  /* target: Who to call. */
  const char *target;
  /* target_len: Its length. */
  size_t target_len;
  /* referred_by: Its Referred-By, unverified; null when absent or repeated. */
  const char *referred_by;
  /* referred_by_len: Its length. */
  size_t referred_by_len;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_referral_event_t) == 40, "tavrin_referral_event_t is 40 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_referral_event_t, status_code) == 0, "tavrin_referral_event_t.status_code lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_referral_event_t, attended) == 4, "tavrin_referral_event_t.attended lies at 4");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_referral_event_t, target) == 8, "tavrin_referral_event_t.target lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_referral_event_t, target_len) == 16, "tavrin_referral_event_t.target_len lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_referral_event_t, referred_by) == 24, "tavrin_referral_event_t.referred_by lies at 24");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_referral_event_t, referred_by_len) == 32, "tavrin_referral_event_t.referred_by_len lies at 32");

/* tavrin_turn_stream_event_t (TavrinTurnStreamEvent, 40 bytes): Payload of
 * TAVRIN_EVENT_KIND_TURN_STREAM.
 */
struct tavrin_turn_stream_event_t {
  /* state: What the TURN stream needs or did. */
  tavrin_turn_stream_t state;
  /* protocol: TAVRIN_TRANSPORT_TCP or TAVRIN_TRANSPORT_TLS. */
  tavrin_transport_t protocol;
  /* local: The media socket. */
  const char *local;
  /* local_len: Its length. */
  size_t local_len;
  /* server: The TURN server, host:port. */
  const char *server;
  /* server_len: Its length. */
  size_t server_len;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_turn_stream_event_t) == 40, "tavrin_turn_stream_event_t is 40 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_turn_stream_event_t, state) == 0, "tavrin_turn_stream_event_t.state lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_turn_stream_event_t, protocol) == 4, "tavrin_turn_stream_event_t.protocol lies at 4");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_turn_stream_event_t, local) == 8, "tavrin_turn_stream_event_t.local lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_turn_stream_event_t, local_len) == 16, "tavrin_turn_stream_event_t.local_len lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_turn_stream_event_t, server) == 24, "tavrin_turn_stream_event_t.server lies at 24");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_turn_stream_event_t, server_len) == 32, "tavrin_turn_stream_event_t.server_len lies at 32");

/* tavrin_audio_event_t (TavrinAudioEvent, 20 bytes): Payload of
 * TAVRIN_EVENT_KIND_AUDIO_DEVICES_CHANGED.
 */
struct tavrin_audio_event_t {
  /* change: What changed. */
  tavrin_audio_change_t change;
  /* origin: Where the change came from. */
  tavrin_audio_origin_t origin;
  /* role: The role a change is about; 0 otherwise. */
  tavrin_audio_role_t role;
  /* direction: For TAVRIN_AUDIO_CHANGE_DEFAULT_CHANGED; 0 otherwise. */
  tavrin_audio_direction_t direction;
  /* device: The device the change is about, or 0. */
  uint32_t device;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_audio_event_t) == 20, "tavrin_audio_event_t is 20 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_audio_event_t, change) == 0, "tavrin_audio_event_t.change lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_audio_event_t, origin) == 4, "tavrin_audio_event_t.origin lies at 4");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_audio_event_t, role) == 8, "tavrin_audio_event_t.role lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_audio_event_t, direction) == 12, "tavrin_audio_event_t.direction lies at 12");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_audio_event_t, device) == 16, "tavrin_audio_event_t.device lies at 16");

/* tavrin_stun_server_event_t (TavrinStunServerEvent, 40 bytes): Payload of
 * TAVRIN_EVENT_KIND_STUN_SERVER.
 */
struct tavrin_stun_server_event_t {
  /* state: Changed, or all failed. */
  tavrin_stun_server_state_t state;
  /* server: The server in use now, or the last that failed. */
  const char *server;
  /* server_len: Its length. */
  size_t server_len;
  /* previous: For a change, the previous server; empty otherwise. */
  const char *previous;
  /* previous_len: Its length. */
  size_t previous_len;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_stun_server_event_t) == 40, "tavrin_stun_server_event_t is 40 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stun_server_event_t, state) == 0, "tavrin_stun_server_event_t.state lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stun_server_event_t, server) == 8, "tavrin_stun_server_event_t.server lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stun_server_event_t, server_len) == 16, "tavrin_stun_server_event_t.server_len lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stun_server_event_t, previous) == 24, "tavrin_stun_server_event_t.previous lies at 24");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stun_server_event_t, previous_len) == 32, "tavrin_stun_server_event_t.previous_len lies at 32");

/* tavrin_verification_event_t (TavrinVerificationEvent, 96 bytes): Payload of
 * TAVRIN_EVENT_KIND_CALLER_VERIFICATION: one half of the verification of who is calling.
 */
struct tavrin_verification_event_t {
  /* stage: The certificate is wanted, or the verdict is in. */
  tavrin_verification_stage_t stage;
  /* outcome: The verdict. */
  tavrin_verification_outcome_t outcome;
  /* failure: Why it did not hold. */
  tavrin_verification_failure_t failure;
  /* attestation: The level a valid SHAKEN PASSporT claimed. */
  tavrin_attestation_t attestation;
  /* verstat: The verstat this verdict comes to. */
  tavrin_verstat_t verstat;
  /* response_code: The response prescribed for the failure, 0 for a valid one. */
  uint32_t response_code;
  /* refused: Nonzero when the call was refused with it. */
  uint32_t refused;
  /* certificate_url: The certificate URL; null when none. At stage 1 it comes from the caller's
   * PASSporT, which nothing has authenticated yet: it is always https, and the application fetches
   * it with bounds of its own (a time limit, at most 262144 bytes, no redirect to a private,
   * loopback or link-local address).
   */
  const char *certificate_url;
  /* certificate_url_len: Its length. */
  size_t certificate_url_len;
  /* orig: The calling number a valid PASSporT was signed for. */
  const char *orig;
  /* orig_len: Its length. */
  size_t orig_len;
  /* origid: The origination identifier a valid SHAKEN PASSporT claimed. */
  const char *origid;
  /* origid_len: Its length. */
  size_t origid_len;
  /* detail: Why it did not hold, in more words, for a log. */
  const char *detail;
  /* detail_len: Its length. */
  size_t detail_len;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_verification_event_t) == 96, "tavrin_verification_event_t is 96 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_verification_event_t, stage) == 0, "tavrin_verification_event_t.stage lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_verification_event_t, outcome) == 4, "tavrin_verification_event_t.outcome lies at 4");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_verification_event_t, failure) == 8, "tavrin_verification_event_t.failure lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_verification_event_t, attestation) == 12, "tavrin_verification_event_t.attestation lies at 12");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_verification_event_t, verstat) == 16, "tavrin_verification_event_t.verstat lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_verification_event_t, response_code) == 20, "tavrin_verification_event_t.response_code lies at 20");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_verification_event_t, refused) == 24, "tavrin_verification_event_t.refused lies at 24");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_verification_event_t, certificate_url) == 32, "tavrin_verification_event_t.certificate_url lies at 32");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_verification_event_t, certificate_url_len) == 40, "tavrin_verification_event_t.certificate_url_len lies at 40");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_verification_event_t, orig) == 48, "tavrin_verification_event_t.orig lies at 48");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_verification_event_t, orig_len) == 56, "tavrin_verification_event_t.orig_len lies at 56");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_verification_event_t, origid) == 64, "tavrin_verification_event_t.origid lies at 64");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_verification_event_t, origid_len) == 72, "tavrin_verification_event_t.origid_len lies at 72");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_verification_event_t, detail) == 80, "tavrin_verification_event_t.detail lies at 80");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_verification_event_t, detail_len) == 88, "tavrin_verification_event_t.detail_len lies at 88");

/* tavrin_progress_event_t (TavrinProgressEvent, 80 bytes): Payload of
 * TAVRIN_EVENT_KIND_PROGRESS_DETECTED; what says which other members mean anything.
 */
struct tavrin_progress_event_t {
  /* what: Which detection. */
  tavrin_progress_kind_t what;
  /* tone: The tone. */
  tavrin_progress_tone_t tone;
  /* verdict: Who answered. */
  tavrin_amd_verdict_t verdict;
  /* reason: Why that verdict. */
  tavrin_amd_reason_t reason;
  /* at_ms: When. */
  uint64_t at_ms;
  /* initial_silence_ms: How long after answer the first word began. */
  uint64_t initial_silence_ms;
  /* greeting_ms: From the first word's start to the last word's end. */
  uint64_t greeting_ms;
  /* words: How many words were heard. */
  uint32_t words;
  /* frequency_hz: The beep's measured frequency. */
  uint32_t frequency_hz;
  /* length_ms: How long the beep sounded. */
  uint64_t length_ms;
  /* sit_hz_1: The special information tone's first frequency. */
  uint32_t sit_hz_1;
  /* sit_hz_2: Its second. */
  uint32_t sit_hz_2;
  /* sit_hz_3: Its third. */
  uint32_t sit_hz_3;
  /* sit_ms_1: How long the first sounded. */
  uint32_t sit_ms_1;
  /* sit_ms_2: The second. */
  uint32_t sit_ms_2;
  /* sit_ms_3: The third. */
  uint32_t sit_ms_3;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_progress_event_t) == 80, "tavrin_progress_event_t is 80 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_progress_event_t, what) == 0, "tavrin_progress_event_t.what lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_progress_event_t, tone) == 4, "tavrin_progress_event_t.tone lies at 4");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_progress_event_t, verdict) == 8, "tavrin_progress_event_t.verdict lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_progress_event_t, reason) == 12, "tavrin_progress_event_t.reason lies at 12");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_progress_event_t, at_ms) == 16, "tavrin_progress_event_t.at_ms lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_progress_event_t, initial_silence_ms) == 24, "tavrin_progress_event_t.initial_silence_ms lies at 24");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_progress_event_t, greeting_ms) == 32, "tavrin_progress_event_t.greeting_ms lies at 32");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_progress_event_t, words) == 40, "tavrin_progress_event_t.words lies at 40");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_progress_event_t, frequency_hz) == 44, "tavrin_progress_event_t.frequency_hz lies at 44");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_progress_event_t, length_ms) == 48, "tavrin_progress_event_t.length_ms lies at 48");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_progress_event_t, sit_hz_1) == 56, "tavrin_progress_event_t.sit_hz_1 lies at 56");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_progress_event_t, sit_hz_2) == 60, "tavrin_progress_event_t.sit_hz_2 lies at 60");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_progress_event_t, sit_hz_3) == 64, "tavrin_progress_event_t.sit_hz_3 lies at 64");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_progress_event_t, sit_ms_1) == 68, "tavrin_progress_event_t.sit_ms_1 lies at 68");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_progress_event_t, sit_ms_2) == 72, "tavrin_progress_event_t.sit_ms_2 lies at 72");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_progress_event_t, sit_ms_3) == 76, "tavrin_progress_event_t.sit_ms_3 lies at 76");

/* tavrin_conference_event_t (TavrinConferenceEvent, 24 bytes): Payload of
 * TAVRIN_EVENT_KIND_CONFERENCE_CHANGED.
 */
struct tavrin_conference_event_t {
  /* subscription: Which conference subscription. */
  tavrin_handle_t subscription;
  /* update: What the notification did to the picture. */
  tavrin_conference_update_t update;
  /* version: The current document version; 0 once ended. */
  uint32_t version;
  /* users: How many users the picture holds. */
  uint32_t users;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_conference_event_t) == 24, "tavrin_conference_event_t is 24 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_conference_event_t, subscription) == 0, "tavrin_conference_event_t.subscription lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_conference_event_t, update) == 8, "tavrin_conference_event_t.update lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_conference_event_t, version) == 12, "tavrin_conference_event_t.version lies at 12");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_conference_event_t, users) == 16, "tavrin_conference_event_t.users lies at 16");

/* tavrin_text_event_t (TavrinTextEvent, 24 bytes): Payload of TAVRIN_EVENT_KIND_TEXT_RECEIVED. */
struct tavrin_text_event_t {
  /* text: What the far end typed. */
  const char *text;
  /* text_len: Its length. */
  size_t text_len;
  /* missing: Unrecoverable lost blocks, each marked in text by U+FFFD. */
  uint32_t missing;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_text_event_t) == 24, "tavrin_text_event_t is 24 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_text_event_t, text) == 0, "tavrin_text_event_t.text lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_text_event_t, text_len) == 8, "tavrin_text_event_t.text_len lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_text_event_t, missing) == 16, "tavrin_text_event_t.missing lies at 16");

/* tavrin_presence_event_t (TavrinPresenceEvent, 88 bytes): Payload of
 * TAVRIN_EVENT_KIND_PRESENCE_CHANGED.
 */
struct tavrin_presence_event_t {
  /* kind: Watched presentity or this end's publication. */
  tavrin_presence_kind_t kind;
  /* subscription: Watched: which subscription. */
  tavrin_handle_t subscription;
  /* basic: Watched: open when any tuple is open. */
  tavrin_basic_t basic;
  /* activity: Watched: the first activity listed. */
  tavrin_activity_t activity;
  /* entity: Watched: the presentity as the document named it. */
  const char *entity;
  /* entity_len: Its length. */
  size_t entity_len;
  /* note: Watched: the first note; null when none. */
  const char *note;
  /* note_len: Its length. */
  size_t note_len;
  /* publication_state: Publication: its state. */
  tavrin_publication_state_t publication_state;
  /* failure: Publication: why it failed. */
  tavrin_publish_failure_t failure;
  /* status_code: Publication: the status the compositor answered with. */
  uint32_t status_code;
  /* expires_ms: Publication: the lifetime granted. */
  uint64_t expires_ms;
  /* refresh_in_ms: Publication: time until the stack refreshes it. */
  uint64_t refresh_in_ms;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_presence_event_t) == 88, "tavrin_presence_event_t is 88 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_presence_event_t, kind) == 0, "tavrin_presence_event_t.kind lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_presence_event_t, subscription) == 8, "tavrin_presence_event_t.subscription lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_presence_event_t, basic) == 16, "tavrin_presence_event_t.basic lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_presence_event_t, activity) == 20, "tavrin_presence_event_t.activity lies at 20");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_presence_event_t, entity) == 24, "tavrin_presence_event_t.entity lies at 24");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_presence_event_t, entity_len) == 32, "tavrin_presence_event_t.entity_len lies at 32");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_presence_event_t, note) == 40, "tavrin_presence_event_t.note lies at 40");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_presence_event_t, note_len) == 48, "tavrin_presence_event_t.note_len lies at 48");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_presence_event_t, publication_state) == 56, "tavrin_presence_event_t.publication_state lies at 56");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_presence_event_t, failure) == 60, "tavrin_presence_event_t.failure lies at 60");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_presence_event_t, status_code) == 64, "tavrin_presence_event_t.status_code lies at 64");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_presence_event_t, expires_ms) == 72, "tavrin_presence_event_t.expires_ms lies at 72");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_presence_event_t, refresh_in_ms) == 80, "tavrin_presence_event_t.refresh_in_ms lies at 80");

/* tavrin_transport_failed_event_t (TavrinTransportFailedEvent, 32 bytes): Payload of
 * TAVRIN_EVENT_KIND_TRANSPORT_FAILED.
 */
struct tavrin_transport_failed_event_t {
  /* transport: Which transport: TAVRIN_TRANSPORT_MAIN or a bound number. */
  uint32_t transport;
  /* protocol: What it spoke; 0 when unknown. */
  tavrin_transport_t protocol;
  /* error: What went wrong. */
  tavrin_transport_error_t error;
  /* tls: Why TLS refused, when it did. */
  tavrin_tls_failure_t tls;
  /* detail: The platform's sentence or the library's own; null for none. */
  const char *detail;
  /* detail_len: Its length. */
  size_t detail_len;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_transport_failed_event_t) == 32, "tavrin_transport_failed_event_t is 32 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_transport_failed_event_t, transport) == 0, "tavrin_transport_failed_event_t.transport lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_transport_failed_event_t, protocol) == 4, "tavrin_transport_failed_event_t.protocol lies at 4");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_transport_failed_event_t, error) == 8, "tavrin_transport_failed_event_t.error lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_transport_failed_event_t, tls) == 12, "tavrin_transport_failed_event_t.tls lies at 12");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_transport_failed_event_t, detail) == 16, "tavrin_transport_failed_event_t.detail lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_transport_failed_event_t, detail_len) == 24, "tavrin_transport_failed_event_t.detail_len lies at 24");

/* tavrin_local_conference_event_t (TavrinLocalConferenceEvent, 40 bytes): Payload of
 * TAVRIN_EVENT_KIND_LOCAL_CONFERENCE_CHANGED.
 */
struct tavrin_local_conference_event_t {
  /* conference: The conference. */
  tavrin_handle_t conference;
  /* change: What changed. */
  tavrin_local_conference_change_t change;
  /* departure: How a member left, for TAVRIN_LOCAL_CONFERENCE_CHANGE_LEFT. */
  tavrin_departure_t departure;
  /* member: Who joined or left; none otherwise. */
  tavrin_handle_t member;
  /* members: Members now, this end included. */
  uint32_t members;
  /* talkers: Members talking now. */
  uint32_t talkers;
  /* loudest: The loudest of them, or none. */
  tavrin_handle_t loudest;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_local_conference_event_t) == 40, "tavrin_local_conference_event_t is 40 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_local_conference_event_t, conference) == 0, "tavrin_local_conference_event_t.conference lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_local_conference_event_t, change) == 8, "tavrin_local_conference_event_t.change lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_local_conference_event_t, departure) == 12, "tavrin_local_conference_event_t.departure lies at 12");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_local_conference_event_t, member) == 16, "tavrin_local_conference_event_t.member lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_local_conference_event_t, members) == 24, "tavrin_local_conference_event_t.members lies at 24");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_local_conference_event_t, talkers) == 28, "tavrin_local_conference_event_t.talkers lies at 28");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_local_conference_event_t, loudest) == 32, "tavrin_local_conference_event_t.loudest lies at 32");

/* tavrin_locate_event_t (TavrinLocateEvent, 48 bytes): Payload of the locate kinds; the account is
 * the event's account.
 */
struct tavrin_locate_event_t {
  /* record: Kind 55: what to ask name for. */
  tavrin_dns_record_type_t record;
  /* failure: Kind 57: why no address was found. */
  tavrin_locate_failure_t failure;
  /* name: Kind 55: the name to ask, handed back to tavrin_account_looked_up. */
  const char *name;
  /* name_len: Its length. */
  size_t name_len;
  /* targets: Kind 56: every located address, comma-separated host:port, the one in use first. */
  const char *targets;
  /* targets_len: Its length. */
  size_t targets_len;
  /* retry_in_ms: Kind 57: time until the retry. */
  uint64_t retry_in_ms;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_locate_event_t) == 48, "tavrin_locate_event_t is 48 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_locate_event_t, record) == 0, "tavrin_locate_event_t.record lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_locate_event_t, failure) == 4, "tavrin_locate_event_t.failure lies at 4");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_locate_event_t, name) == 8, "tavrin_locate_event_t.name lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_locate_event_t, name_len) == 16, "tavrin_locate_event_t.name_len lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_locate_event_t, targets) == 24, "tavrin_locate_event_t.targets lies at 24");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_locate_event_t, targets_len) == 32, "tavrin_locate_event_t.targets_len lies at 32");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_locate_event_t, retry_in_ms) == 40, "tavrin_locate_event_t.retry_in_ms lies at 40");

/* tavrin_challenge_event_t (TavrinChallengeEvent, 40 bytes): Payload of
 * TAVRIN_EVENT_KIND_CHALLENGE_DECLINED.
 */
struct tavrin_challenge_event_t {
  /* refusal: Why the stack declined. */
  tavrin_challenge_refusal_t refusal;
  /* server: Where the challenged request went, host:port. */
  const char *server;
  /* server_len: Its length. */
  size_t server_len;
  /* realms: The challenged realms separated by line feeds. */
  const char *realms;
  /* realms_len: Its length. */
  size_t realms_len;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_challenge_event_t) == 40, "tavrin_challenge_event_t is 40 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_challenge_event_t, refusal) == 0, "tavrin_challenge_event_t.refusal lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_challenge_event_t, server) == 8, "tavrin_challenge_event_t.server lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_challenge_event_t, server_len) == 16, "tavrin_challenge_event_t.server_len lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_challenge_event_t, realms) == 24, "tavrin_challenge_event_t.realms lies at 24");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_challenge_event_t, realms_len) == 32, "tavrin_challenge_event_t.realms_len lies at 32");

/* tavrin_token_event_t (TavrinTokenEvent, 88 bytes): Payload of TAVRIN_EVENT_KIND_TOKEN_REQUIRED;
 * texts are empty when absent.
 */
struct tavrin_token_event_t {
  /* error: The error the challenge named, or 0. */
  tavrin_token_error_t error;
  /* proxy: On for a proxy's 407, off for a 401. */
  tavrin_toggle_t proxy;
  /* server: Where the challenged request went, host:port. */
  const char *server;
  /* server_len: Its length. */
  size_t server_len;
  /* realm: The protection domain. */
  const char *realm;
  /* realm_len: Its length. */
  size_t realm_len;
  /* scope: The scope the token has to carry. */
  const char *scope;
  /* scope_len: Its length. */
  size_t scope_len;
  /* authz_server: The authorization server, an https URI. */
  const char *authz_server;
  /* authz_server_len: Its length. */
  size_t authz_server_len;
  /* error_code: The error code as the server wrote it. */
  const char *error_code;
  /* error_code_len: Its length. */
  size_t error_code_len;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_token_event_t) == 88, "tavrin_token_event_t is 88 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_token_event_t, error) == 0, "tavrin_token_event_t.error lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_token_event_t, proxy) == 4, "tavrin_token_event_t.proxy lies at 4");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_token_event_t, server) == 8, "tavrin_token_event_t.server lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_token_event_t, server_len) == 16, "tavrin_token_event_t.server_len lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_token_event_t, realm) == 24, "tavrin_token_event_t.realm lies at 24");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_token_event_t, realm_len) == 32, "tavrin_token_event_t.realm_len lies at 32");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_token_event_t, scope) == 40, "tavrin_token_event_t.scope lies at 40");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_token_event_t, scope_len) == 48, "tavrin_token_event_t.scope_len lies at 48");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_token_event_t, authz_server) == 56, "tavrin_token_event_t.authz_server lies at 56");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_token_event_t, authz_server_len) == 64, "tavrin_token_event_t.authz_server_len lies at 64");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_token_event_t, error_code) == 72, "tavrin_token_event_t.error_code lies at 72");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_token_event_t, error_code_len) == 80, "tavrin_token_event_t.error_code_len lies at 80");

/* tavrin_network_test_event_t (TavrinNetworkTestEvent, 104 bytes): Payload of
 * TAVRIN_EVENT_KIND_NETWORK_TEST; the event's account and call are the probed account and the echo
 * call.
 */
struct tavrin_network_test_event_t {
  /* test: The number tavrin_stack_network_test gave the test. */
  uint32_t test;
  /* verdict: The worst of the parts tested. */
  tavrin_network_verdict_t verdict;
  /* stun: Whether a STUN server answered. */
  tavrin_network_probe_t stun;
  /* nat: The NAT kind, from that answer. */
  tavrin_nat_kind_t nat;
  /* turn: Whether a TURN relay was allocated. */
  tavrin_network_probe_t turn;
  /* turn_protocol: What the TURN server was reached over, or 0. */
  tavrin_transport_t turn_protocol;
  /* server: Whether the account's server answered. */
  tavrin_server_reach_t server;
  /* server_status: The status it answered with, or 0. */
  uint32_t server_status;
  /* server_round_trip_ms: From sending the OPTIONS to its answer. */
  uint32_t server_round_trip_ms;
  /* echo: Whether echo audio came back. */
  tavrin_network_probe_t echo;
  /* echo_verdict: The verdict for the echo alone. */
  tavrin_network_verdict_t echo_verdict;
  /* loss_percent: Packets lost or too late, as a percentage of those due. */
  float loss_percent;
  /* jitter_ms: Interarrival jitter. */
  float jitter_ms;
  /* has_round_trip: Nonzero when RTCP brought a round trip back in time. */
  uint32_t has_round_trip;
  /* round_trip_ms: That round trip. */
  uint32_t round_trip_ms;
  /* one_way_delay_ms: Half the round trip plus the jitter buffer delay. */
  uint32_t one_way_delay_ms;
  /* r_factor: The G.107 transmission rating R, 0 to 100. */
  uint32_t r_factor;
  /* mos: Conversational MOS estimated from R. */
  float mos;
  /* local: The socket the STUN answer was about. */
  const char *local;
  /* local_len: Its length. */
  size_t local_len;
  /* mapped: Where the STUN server saw it; empty without an answer. */
  const char *mapped;
  /* mapped_len: Its length. */
  size_t mapped_len;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_network_test_event_t) == 104, "tavrin_network_test_event_t is 104 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_network_test_event_t, test) == 0, "tavrin_network_test_event_t.test lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_network_test_event_t, verdict) == 4, "tavrin_network_test_event_t.verdict lies at 4");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_network_test_event_t, stun) == 8, "tavrin_network_test_event_t.stun lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_network_test_event_t, nat) == 12, "tavrin_network_test_event_t.nat lies at 12");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_network_test_event_t, turn) == 16, "tavrin_network_test_event_t.turn lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_network_test_event_t, turn_protocol) == 20, "tavrin_network_test_event_t.turn_protocol lies at 20");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_network_test_event_t, server) == 24, "tavrin_network_test_event_t.server lies at 24");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_network_test_event_t, server_status) == 28, "tavrin_network_test_event_t.server_status lies at 28");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_network_test_event_t, server_round_trip_ms) == 32, "tavrin_network_test_event_t.server_round_trip_ms lies at 32");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_network_test_event_t, echo) == 36, "tavrin_network_test_event_t.echo lies at 36");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_network_test_event_t, echo_verdict) == 40, "tavrin_network_test_event_t.echo_verdict lies at 40");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_network_test_event_t, loss_percent) == 44, "tavrin_network_test_event_t.loss_percent lies at 44");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_network_test_event_t, jitter_ms) == 48, "tavrin_network_test_event_t.jitter_ms lies at 48");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_network_test_event_t, has_round_trip) == 52, "tavrin_network_test_event_t.has_round_trip lies at 52");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_network_test_event_t, round_trip_ms) == 56, "tavrin_network_test_event_t.round_trip_ms lies at 56");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_network_test_event_t, one_way_delay_ms) == 60, "tavrin_network_test_event_t.one_way_delay_ms lies at 60");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_network_test_event_t, r_factor) == 64, "tavrin_network_test_event_t.r_factor lies at 64");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_network_test_event_t, mos) == 68, "tavrin_network_test_event_t.mos lies at 68");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_network_test_event_t, local) == 72, "tavrin_network_test_event_t.local lies at 72");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_network_test_event_t, local_len) == 80, "tavrin_network_test_event_t.local_len lies at 80");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_network_test_event_t, mapped) == 88, "tavrin_network_test_event_t.mapped lies at 88");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_network_test_event_t, mapped_len) == 96, "tavrin_network_test_event_t.mapped_len lies at 96");

/* tavrin_event_payload_t (TavrinEventPayload, 328 bytes): The payload of an event: the arm its kind
 * names; every byte outside that arm is zero.
 */
union tavrin_event_payload_t {
  /* registration: TAVRIN_EVENT_KIND_REGISTRATION_CHANGED. */
  tavrin_registration_event_t registration;
  /* call: The call kinds. */
  tavrin_call_event_t call;
  /* transfer: The transfer kinds. */
  tavrin_transfer_event_t transfer;
  /* media: The media kinds. */
  tavrin_media_event_t media;
  /* recovery: TAVRIN_EVENT_KIND_RECOVERY. */
  tavrin_recovery_event_t recovery;
  /* transport_wanted: TAVRIN_EVENT_KIND_TRANSPORT_WANTED. */
  tavrin_transport_wanted_event_t transport_wanted;
  /* subscription: The subscription kinds. */
  tavrin_subscription_event_t subscription;
  /* announce: The announced-call kinds. */
  tavrin_announce_event_t announce;
  /* resolve: TAVRIN_EVENT_KIND_RESOLVE_NEEDED. */
  tavrin_resolve_event_t resolve;
  /* message: The message kinds. */
  tavrin_message_event_t message;
  /* nat: TAVRIN_EVENT_KIND_NAT_MAPPING. */
  tavrin_nat_event_t nat;
  /* relay: TAVRIN_EVENT_KIND_NAT_RELAY. */
  tavrin_nat_relay_event_t relay;
  /* referral: TAVRIN_EVENT_KIND_REFERRAL. */
  tavrin_referral_event_t referral;
  /* turn_stream: TAVRIN_EVENT_KIND_TURN_STREAM. */
  tavrin_turn_stream_event_t turn_stream;
  /* audio: TAVRIN_EVENT_KIND_AUDIO_DEVICES_CHANGED. */
  tavrin_audio_event_t audio;
  /* stun_server: TAVRIN_EVENT_KIND_STUN_SERVER. */
  tavrin_stun_server_event_t stun_server;
  /* verification: TAVRIN_EVENT_KIND_CALLER_VERIFICATION. */
  tavrin_verification_event_t verification;
  /* progress: TAVRIN_EVENT_KIND_PROGRESS_DETECTED. */
  tavrin_progress_event_t progress;
  /* conference: TAVRIN_EVENT_KIND_CONFERENCE_CHANGED. */
  tavrin_conference_event_t conference;
  /* text: TAVRIN_EVENT_KIND_TEXT_RECEIVED. */
  tavrin_text_event_t text;
  /* presence: TAVRIN_EVENT_KIND_PRESENCE_CHANGED. */
  tavrin_presence_event_t presence;
  /* transport_failed: TAVRIN_EVENT_KIND_TRANSPORT_FAILED. */
  tavrin_transport_failed_event_t transport_failed;
  /* local_conference: TAVRIN_EVENT_KIND_LOCAL_CONFERENCE_CHANGED. */
  tavrin_local_conference_event_t local_conference;
  /* locate: The locate kinds. */
  tavrin_locate_event_t locate;
  /* challenge: TAVRIN_EVENT_KIND_CHALLENGE_DECLINED. */
  tavrin_challenge_event_t challenge;
  /* token: TAVRIN_EVENT_KIND_TOKEN_REQUIRED. */
  tavrin_token_event_t token;
  /* network_test: TAVRIN_EVENT_KIND_NETWORK_TEST. */
  tavrin_network_test_event_t network_test;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_event_payload_t) == 328, "tavrin_event_payload_t is 328 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_event_payload_t, registration) == 0, "tavrin_event_payload_t.registration lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_event_payload_t, call) == 0, "tavrin_event_payload_t.call lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_event_payload_t, transfer) == 0, "tavrin_event_payload_t.transfer lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_event_payload_t, media) == 0, "tavrin_event_payload_t.media lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_event_payload_t, recovery) == 0, "tavrin_event_payload_t.recovery lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_event_payload_t, transport_wanted) == 0, "tavrin_event_payload_t.transport_wanted lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_event_payload_t, subscription) == 0, "tavrin_event_payload_t.subscription lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_event_payload_t, announce) == 0, "tavrin_event_payload_t.announce lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_event_payload_t, resolve) == 0, "tavrin_event_payload_t.resolve lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_event_payload_t, message) == 0, "tavrin_event_payload_t.message lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_event_payload_t, nat) == 0, "tavrin_event_payload_t.nat lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_event_payload_t, relay) == 0, "tavrin_event_payload_t.relay lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_event_payload_t, referral) == 0, "tavrin_event_payload_t.referral lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_event_payload_t, turn_stream) == 0, "tavrin_event_payload_t.turn_stream lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_event_payload_t, audio) == 0, "tavrin_event_payload_t.audio lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_event_payload_t, stun_server) == 0, "tavrin_event_payload_t.stun_server lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_event_payload_t, verification) == 0, "tavrin_event_payload_t.verification lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_event_payload_t, progress) == 0, "tavrin_event_payload_t.progress lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_event_payload_t, conference) == 0, "tavrin_event_payload_t.conference lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_event_payload_t, text) == 0, "tavrin_event_payload_t.text lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_event_payload_t, presence) == 0, "tavrin_event_payload_t.presence lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_event_payload_t, transport_failed) == 0, "tavrin_event_payload_t.transport_failed lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_event_payload_t, local_conference) == 0, "tavrin_event_payload_t.local_conference lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_event_payload_t, locate) == 0, "tavrin_event_payload_t.locate lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_event_payload_t, challenge) == 0, "tavrin_event_payload_t.challenge lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_event_payload_t, token) == 0, "tavrin_event_payload_t.token lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_event_payload_t, network_test) == 0, "tavrin_event_payload_t.network_test lies at 0");

/* tavrin_event_t (TavrinEvent, 384 bytes; filled by the library for a callback, size set to 384):
 * One event for the application, handed to the event callback during tavrin_stack_poll.
 * The library owns it and everything its pointers reach; they are valid during the callback only.
 */
struct tavrin_event_t {
  /* size: How many bytes of the record are meaningful; 384 in this version. */
  size_t size;
  /* stack: The stack the event is about. */
  tavrin_handle_t stack;
  /* kind: What it is; selects the payload arm. */
  tavrin_event_kind_t kind;
  /* account: The account it is about, or TAVRIN_HANDLE_NONE. */
  tavrin_handle_t account;
  /* call: The call it is about, or TAVRIN_HANDLE_NONE. */
  tavrin_handle_t call;
  /* message: The SIP message behind the event, whole and unparsed, or null. */
  const uint8_t *message;
  /* message_len: Its length in bytes, 0 with a null message. */
  size_t message_len;
  /* payload: The arm kind names; every other byte of the union is zero. */
  tavrin_event_payload_t payload;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_event_t) == 384, "tavrin_event_t is 384 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_event_t, size) == 0, "tavrin_event_t.size lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_event_t, stack) == 8, "tavrin_event_t.stack lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_event_t, kind) == 16, "tavrin_event_t.kind lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_event_t, account) == 24, "tavrin_event_t.account lies at 24");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_event_t, call) == 32, "tavrin_event_t.call lies at 32");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_event_t, message) == 40, "tavrin_event_t.message lies at 40");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_event_t, message_len) == 48, "tavrin_event_t.message_len lies at 48");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_event_t, payload) == 56, "tavrin_event_t.payload lies at 56");

/* tavrin_suspending_t (TavrinSuspending, 32 bytes; an output under the size rule, oldest size
 * accepted 32): What was standing when a suspend was announced, filled by tavrin_stack_suspending;
 * counts only.
 */
struct tavrin_suspending_t {
  /* size: How many bytes the library filled. */
  size_t size;
  /* unverified: Bindings that read as live and no longer do. */
  size_t unverified;
  /* subscriptions: Subscriptions whose last notification stopped being evidence. */
  size_t subscriptions;
  /* calls: Calls that were up and are left untouched. */
  size_t calls;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_suspending_t) == 32, "tavrin_suspending_t is 32 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_suspending_t, size) == 0, "tavrin_suspending_t.size lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_suspending_t, unverified) == 8, "tavrin_suspending_t.unverified lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_suspending_t, subscriptions) == 16, "tavrin_suspending_t.subscriptions lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_suspending_t, calls) == 24, "tavrin_suspending_t.calls lies at 24");

/* tavrin_screen_request_t (TavrinScreenRequest, 48 bytes; filled by the library for a callback,
 * size set to 48): One INVITE before it has had any effect, for the screening callback; valid
 * during the callback only.
 */
struct tavrin_screen_request_t {
  /* size: 48. */
  size_t size;
  /* stack: The stack the INVITE arrived on. */
  tavrin_handle_t stack;
  /* source: The far end of the bytes, host:port; null for a stream bound without naming it. */
  const char *source;
  /* source_len: Its length. */
  size_t source_len;
  /* message: The INVITE, whole and unparsed; tavrin_message_header reads it. */
  const uint8_t *message;
  /* message_len: Its length. */
  size_t message_len;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_screen_request_t) == 48, "tavrin_screen_request_t is 48 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_screen_request_t, size) == 0, "tavrin_screen_request_t.size lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_screen_request_t, stack) == 8, "tavrin_screen_request_t.stack lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_screen_request_t, source) == 16, "tavrin_screen_request_t.source lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_screen_request_t, source_len) == 24, "tavrin_screen_request_t.source_len lies at 24");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_screen_request_t, message) == 32, "tavrin_screen_request_t.message lies at 32");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_screen_request_t, message_len) == 40, "tavrin_screen_request_t.message_len lies at 40");

/* tavrin_subscribe_config_t (TavrinSubscribeConfig, 88 bytes; an input under the size rule, oldest
 * size accepted 88): A subscription to an event package, for tavrin_account_subscribe.
 */
struct tavrin_subscribe_config_t {
  /* size: The caller's declaration size. */
  size_t size;
  /* target: What to watch, a SIP URI. Required. */
  const char *target;
  /* target_len: Its length. */
  size_t target_len;
  /* package: The event package token, sent exactly as written. Required. */
  const char *package;
  /* package_len: Its length. */
  size_t package_len;
  /* accept: The Accept value when the package's default body type is not wanted. */
  const char *accept;
  /* accept_len: Its length. */
  size_t accept_len;
  /* expires_seconds: Seconds to ask for; zero for 3600. */
  uint32_t expires_seconds;
  /* destination: Where to send the SUBSCRIBE, host:port; not given, the account's route. */
  const char *destination;
  /* destination_len: Its length. */
  size_t destination_len;
  /* transport: The transport for destination; non-zero without destination is refused. */
  uint32_t transport;
  /* reserved: Zero; not read. */
  uint32_t reserved;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_subscribe_config_t) == 88, "tavrin_subscribe_config_t is 88 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_subscribe_config_t, size) == 0, "tavrin_subscribe_config_t.size lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_subscribe_config_t, target) == 8, "tavrin_subscribe_config_t.target lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_subscribe_config_t, target_len) == 16, "tavrin_subscribe_config_t.target_len lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_subscribe_config_t, package) == 24, "tavrin_subscribe_config_t.package lies at 24");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_subscribe_config_t, package_len) == 32, "tavrin_subscribe_config_t.package_len lies at 32");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_subscribe_config_t, accept) == 40, "tavrin_subscribe_config_t.accept lies at 40");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_subscribe_config_t, accept_len) == 48, "tavrin_subscribe_config_t.accept_len lies at 48");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_subscribe_config_t, expires_seconds) == 56, "tavrin_subscribe_config_t.expires_seconds lies at 56");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_subscribe_config_t, destination) == 64, "tavrin_subscribe_config_t.destination lies at 64");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_subscribe_config_t, destination_len) == 72, "tavrin_subscribe_config_t.destination_len lies at 72");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_subscribe_config_t, transport) == 80, "tavrin_subscribe_config_t.transport lies at 80");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_subscribe_config_t, reserved) == 84, "tavrin_subscribe_config_t.reserved lies at 84");

/* tavrin_watched_dialog_t (TavrinWatchedDialog, 32 bytes; an output under the size rule, oldest
 * size accepted 32): One dialog a dialog subscription was told about.
 */
struct tavrin_watched_dialog_t {
  /* size: How many bytes the library filled. */
  size_t size;
  /* phase: The dialog's state as the notifier reported it. */
  tavrin_dialog_phase_t phase;
  /* direction: Who initiated it. */
  tavrin_dialog_direction_t direction;
  /* ended: How it ended; zero while it has not. */
  tavrin_dialog_ended_t ended;
  /* status_code: The SIP status behind how it ended, or zero. */
  uint32_t status_code;
  /* duration_ms: How long it has been up, or zero. */
  uint64_t duration_ms;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_watched_dialog_t) == 32, "tavrin_watched_dialog_t is 32 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_watched_dialog_t, size) == 0, "tavrin_watched_dialog_t.size lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_watched_dialog_t, phase) == 8, "tavrin_watched_dialog_t.phase lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_watched_dialog_t, direction) == 12, "tavrin_watched_dialog_t.direction lies at 12");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_watched_dialog_t, ended) == 16, "tavrin_watched_dialog_t.ended lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_watched_dialog_t, status_code) == 20, "tavrin_watched_dialog_t.status_code lies at 20");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_watched_dialog_t, duration_ms) == 24, "tavrin_watched_dialog_t.duration_ms lies at 24");

/* tavrin_push_echo_t (TavrinPushEcho, 24 bytes; an output under the size rule, oldest size accepted
 * 24): What the registrar said about push in its 2xx to a REGISTER that asked for it.
 */
struct tavrin_push_echo_t {
  /* size: How many bytes the library filled. */
  size_t size;
  /* accepted: Whether the network promised pushes of the requested type. */
  uint32_t accepted;
  /* has_refresh_lead: Whether a refresh lead was sent at all. */
  uint32_t has_refresh_lead;
  /* refresh_lead_ms: How long before expiry the network wants a refresh; zero when not sent. */
  uint64_t refresh_lead_ms;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_push_echo_t) == 24, "tavrin_push_echo_t is 24 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_push_echo_t, size) == 0, "tavrin_push_echo_t.size lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_push_echo_t, accepted) == 8, "tavrin_push_echo_t.accepted lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_push_echo_t, has_refresh_lead) == 12, "tavrin_push_echo_t.has_refresh_lead lies at 12");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_push_echo_t, refresh_lead_ms) == 16, "tavrin_push_echo_t.refresh_lead_ms lies at 16");

/* tavrin_audio_device_t (TavrinAudioDevice, 32 bytes; an output under the size rule, oldest size
 * accepted 32): One audio device the engine knows.
 */
struct tavrin_audio_device_t {
  /* size: How many bytes the library filled. */
  size_t size;
  /* id: The engine's name for the device: stable, never reused, never zero. */
  uint32_t id;
  /* input_channels: Channels it captures; zero for a device that is no microphone. */
  uint32_t input_channels;
  /* output_channels: Channels it plays; zero likewise. */
  uint32_t output_channels;
  /* default_input: 1 when the system records from it by default. */
  uint32_t default_input;
  /* default_output: 1 when the system plays to it by default. */
  uint32_t default_output;
  /* present: 1 when the last refresh found it. */
  uint32_t present;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_audio_device_t) == 32, "tavrin_audio_device_t is 32 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_audio_device_t, size) == 0, "tavrin_audio_device_t.size lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_audio_device_t, id) == 8, "tavrin_audio_device_t.id lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_audio_device_t, input_channels) == 12, "tavrin_audio_device_t.input_channels lies at 12");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_audio_device_t, output_channels) == 16, "tavrin_audio_device_t.output_channels lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_audio_device_t, default_input) == 20, "tavrin_audio_device_t.default_input lies at 20");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_audio_device_t, default_output) == 24, "tavrin_audio_device_t.default_output lies at 24");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_audio_device_t, present) == 28, "tavrin_audio_device_t.present lies at 28");

/* tavrin_audio_info_t (TavrinAudioInfo, 48 bytes; an output under the size rule, oldest size
 * accepted 48): The audio device engine's state.
 */
struct tavrin_audio_info_t {
  /* size: How many bytes the library filled. */
  size_t size;
  /* active: 1 while the devices are open and the pump runs. */
  uint32_t active;
  /* system_echo_cancellation: 1 when the platform's echo processing sits behind the microphone. */
  uint32_t system_echo_cancellation;
  /* render_delay_ms: The loudspeaker-to-microphone delay the devices report. */
  uint64_t render_delay_ms;
  /* microphone_rate_hz: The microphone's rate, or zero. */
  uint32_t microphone_rate_hz;
  /* speaker_rate_hz: The loudspeaker's rate, or zero. */
  uint32_t speaker_rate_hz;
  /* microphone: The device id the microphone runs on, or zero. */
  uint32_t microphone;
  /* speaker: The device id the loudspeaker runs on, or zero. */
  uint32_t speaker;
  /* ringer: The device id the ringer runs on, or zero. */
  uint32_t ringer;
  /* reserved: Written zero. */
  uint32_t reserved;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_audio_info_t) == 48, "tavrin_audio_info_t is 48 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_audio_info_t, size) == 0, "tavrin_audio_info_t.size lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_audio_info_t, active) == 8, "tavrin_audio_info_t.active lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_audio_info_t, system_echo_cancellation) == 12, "tavrin_audio_info_t.system_echo_cancellation lies at 12");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_audio_info_t, render_delay_ms) == 16, "tavrin_audio_info_t.render_delay_ms lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_audio_info_t, microphone_rate_hz) == 24, "tavrin_audio_info_t.microphone_rate_hz lies at 24");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_audio_info_t, speaker_rate_hz) == 28, "tavrin_audio_info_t.speaker_rate_hz lies at 28");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_audio_info_t, microphone) == 32, "tavrin_audio_info_t.microphone lies at 32");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_audio_info_t, speaker) == 36, "tavrin_audio_info_t.speaker lies at 36");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_audio_info_t, ringer) == 40, "tavrin_audio_info_t.ringer lies at 40");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_audio_info_t, reserved) == 44, "tavrin_audio_info_t.reserved lies at 44");

/* tavrin_audio_transmit_t (TavrinAudioTransmit, 56 bytes; filled by the library for a callback,
 * size set to 56): One encoded packet of device mode, for the audio transmit callback.
 */
struct tavrin_audio_transmit_t {
  /* size: 56. */
  size_t size;
  /* call: The call whose socket it leaves from. */
  tavrin_handle_t call;
  /* protocol: UDP is a datagram; TCP and TLS are bytes on the socket's TURN connection. */
  tavrin_transport_t protocol;
  /* reserved: Written zero. */
  uint32_t reserved;
  /* destination: Where to send it, host:port, not NUL-terminated. */
  const char *destination;
  /* destination_len: Its length. */
  size_t destination_len;
  /* payload: The octets. */
  const uint8_t *payload;
  /* payload_len: How many. */
  size_t payload_len;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_audio_transmit_t) == 56, "tavrin_audio_transmit_t is 56 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_audio_transmit_t, size) == 0, "tavrin_audio_transmit_t.size lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_audio_transmit_t, call) == 8, "tavrin_audio_transmit_t.call lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_audio_transmit_t, protocol) == 16, "tavrin_audio_transmit_t.protocol lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_audio_transmit_t, reserved) == 20, "tavrin_audio_transmit_t.reserved lies at 20");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_audio_transmit_t, destination) == 24, "tavrin_audio_transmit_t.destination lies at 24");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_audio_transmit_t, destination_len) == 32, "tavrin_audio_transmit_t.destination_len lies at 32");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_audio_transmit_t, payload) == 40, "tavrin_audio_transmit_t.payload lies at 40");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_audio_transmit_t, payload_len) == 48, "tavrin_audio_transmit_t.payload_len lies at 48");

/* tavrin_log_record_t (TavrinLogRecord, 64 bytes; filled by the library for a callback, size set to
 * 64): One log line for the log callback; valid during the call only.
 */
struct tavrin_log_record_t {
  /* size: 64. */
  size_t size;
  /* stack: The stack the line is about. */
  tavrin_handle_t stack;
  /* level: The record's level, never 0. */
  tavrin_log_level_t level;
  /* target: The target text, UTF-8, not NUL-terminated. */
  const char *target;
  /* target_len: Its length. */
  size_t target_len;
  /* message: The redacted line; a level-5 line may hold line breaks. */
  const char *message;
  /* message_len: Its length. */
  size_t message_len;
  /* suppressed: Lines dropped by the rate limit or the queue since the previous line. */
  uint64_t suppressed;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_log_record_t) == 64, "tavrin_log_record_t is 64 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_log_record_t, size) == 0, "tavrin_log_record_t.size lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_log_record_t, stack) == 8, "tavrin_log_record_t.stack lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_log_record_t, level) == 16, "tavrin_log_record_t.level lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_log_record_t, target) == 24, "tavrin_log_record_t.target lies at 24");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_log_record_t, target_len) == 32, "tavrin_log_record_t.target_len lies at 32");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_log_record_t, message) == 40, "tavrin_log_record_t.message lies at 40");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_log_record_t, message_len) == 48, "tavrin_log_record_t.message_len lies at 48");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_log_record_t, suppressed) == 56, "tavrin_log_record_t.suppressed lies at 56");

/* tavrin_stir_config_t (TavrinStirConfig, 56 bytes; an input under the size rule, oldest size
 * accepted 56): Verification of received identities for the whole stack, and the wall clock, for
 * tavrin_stack_stir.
 */
struct tavrin_stir_config_t {
  /* size: The size of the caller's declaration. */
  size_t size;
  /* anchors: Trust anchors, PEM or DER, concatenated; null for none. */
  const uint8_t *anchors;
  /* anchors_len: Their length. */
  size_t anchors_len;
  /* freshness_seconds: The allowed skew of iat either way; zero for 60. */
  uint64_t freshness_seconds;
  /* certificate_wait_ms: How long a call waits for its certificate; zero for 4000. */
  uint64_t certificate_wait_ms;
  /* unix_seconds: The wall clock at the call's now_ms; zero keeps the previous one. */
  uint64_t unix_seconds;
  /* accept_service_provider_codes: Whether a service provider code covers every calling number. Off
   * by default.
   */
  tavrin_toggle_t accept_service_provider_codes;
  /* reserved: Zero; not read. */
  uint32_t reserved;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_stir_config_t) == 56, "tavrin_stir_config_t is 56 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stir_config_t, size) == 0, "tavrin_stir_config_t.size lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stir_config_t, anchors) == 8, "tavrin_stir_config_t.anchors lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stir_config_t, anchors_len) == 16, "tavrin_stir_config_t.anchors_len lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stir_config_t, freshness_seconds) == 24, "tavrin_stir_config_t.freshness_seconds lies at 24");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stir_config_t, certificate_wait_ms) == 32, "tavrin_stir_config_t.certificate_wait_ms lies at 32");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stir_config_t, unix_seconds) == 40, "tavrin_stir_config_t.unix_seconds lies at 40");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stir_config_t, accept_service_provider_codes) == 48, "tavrin_stir_config_t.accept_service_provider_codes lies at 48");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stir_config_t, reserved) == 52, "tavrin_stir_config_t.reserved lies at 52");

/* tavrin_stream_encryption_t (TavrinStreamEncryption, 32 bytes; an output under the size rule,
 * oldest size accepted 32): How one stream of a call is protected.
 */
struct tavrin_stream_encryption_t {
  /* size: How many bytes the library filled. */
  size_t size;
  /* media: What the stream carries. */
  tavrin_media_kind_t media;
  /* encrypted: 1 when encrypted now. */
  uint32_t encrypted;
  /* key_exchange: How its keys were exchanged. */
  tavrin_key_exchange_t key_exchange;
  /* suite: The transform it runs, once it runs one. */
  tavrin_srtp_suite_t suite;
  /* authenticated: 1 when the key exchange authenticated the far end. */
  uint32_t authenticated;
  /* awaiting_keys: 1 when agreed to be encrypted and still waiting for keys. */
  uint32_t awaiting_keys;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_stream_encryption_t) == 32, "tavrin_stream_encryption_t is 32 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stream_encryption_t, size) == 0, "tavrin_stream_encryption_t.size lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stream_encryption_t, media) == 8, "tavrin_stream_encryption_t.media lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stream_encryption_t, encrypted) == 12, "tavrin_stream_encryption_t.encrypted lies at 12");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stream_encryption_t, key_exchange) == 16, "tavrin_stream_encryption_t.key_exchange lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stream_encryption_t, suite) == 20, "tavrin_stream_encryption_t.suite lies at 20");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stream_encryption_t, authenticated) == 24, "tavrin_stream_encryption_t.authenticated lies at 24");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_stream_encryption_t, awaiting_keys) == 28, "tavrin_stream_encryption_t.awaiting_keys lies at 28");

/* tavrin_progress_config_t (TavrinProgressConfig, 72 bytes; an input under the size rule, oldest
 * size accepted 72): What tavrin_call_detect_progress listens for; a zero member is its default.
 */
struct tavrin_progress_config_t {
  /* size: The caller's declaration size. */
  size_t size;
  /* listen: On (the default) listens; off stops listening. */
  tavrin_toggle_t listen;
  /* region: The tone plan. */
  tavrin_tone_region_t region;
  /* answering_machine: Whether to decide who answered. On by default. */
  tavrin_toggle_t answering_machine;
  /* beep: Whether to listen for the beep after a machine verdict. On by default. */
  tavrin_toggle_t beep;
  /* beep_window_ms: How long after the verdict to listen for the beep; 30000 by default. */
  uint32_t beep_window_ms;
  /* max_initial_silence_ms: The longest silence after answer; 3000 by default. */
  uint32_t max_initial_silence_ms;
  /* max_greeting_ms: The longest greeting a person gives; 1600 by default. */
  uint32_t max_greeting_ms;
  /* silence_after_greeting_ms: The silence after a greeting that says a person waits; 700 by
   * default.
   */
  uint32_t silence_after_greeting_ms;
  /* max_words: The most words of a person's greeting; 4 by default. */
  uint32_t max_words;
  /* min_word_ms: The shortest run of speech that is a word; 120 by default. */
  uint32_t min_word_ms;
  /* min_word_gap_ms: The shortest silence between two words; 60 by default. */
  uint32_t min_word_gap_ms;
  /* max_decision_ms: The longest the decision may take; 6000 by default. */
  uint32_t max_decision_ms;
  /* min_speech_above_floor_db: How far above the noise floor speech is; 6 by default. */
  uint32_t min_speech_above_floor_db;
  /* beep_min_ms: The shortest beep; 120 by default. */
  uint32_t beep_min_ms;
  /* beep_max_ms: The longest beep; the detector's own default when zero. */
  uint32_t beep_max_ms;
  /* tone_cycles: Cadence cycles heard before a tone is reported, 1 to 4; 1 by default. */
  uint32_t tone_cycles;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_progress_config_t) == 72, "tavrin_progress_config_t is 72 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_progress_config_t, size) == 0, "tavrin_progress_config_t.size lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_progress_config_t, listen) == 8, "tavrin_progress_config_t.listen lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_progress_config_t, region) == 12, "tavrin_progress_config_t.region lies at 12");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_progress_config_t, answering_machine) == 16, "tavrin_progress_config_t.answering_machine lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_progress_config_t, beep) == 20, "tavrin_progress_config_t.beep lies at 20");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_progress_config_t, beep_window_ms) == 24, "tavrin_progress_config_t.beep_window_ms lies at 24");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_progress_config_t, max_initial_silence_ms) == 28, "tavrin_progress_config_t.max_initial_silence_ms lies at 28");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_progress_config_t, max_greeting_ms) == 32, "tavrin_progress_config_t.max_greeting_ms lies at 32");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_progress_config_t, silence_after_greeting_ms) == 36, "tavrin_progress_config_t.silence_after_greeting_ms lies at 36");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_progress_config_t, max_words) == 40, "tavrin_progress_config_t.max_words lies at 40");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_progress_config_t, min_word_ms) == 44, "tavrin_progress_config_t.min_word_ms lies at 44");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_progress_config_t, min_word_gap_ms) == 48, "tavrin_progress_config_t.min_word_gap_ms lies at 48");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_progress_config_t, max_decision_ms) == 52, "tavrin_progress_config_t.max_decision_ms lies at 52");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_progress_config_t, min_speech_above_floor_db) == 56, "tavrin_progress_config_t.min_speech_above_floor_db lies at 56");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_progress_config_t, beep_min_ms) == 60, "tavrin_progress_config_t.beep_min_ms lies at 60");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_progress_config_t, beep_max_ms) == 64, "tavrin_progress_config_t.beep_max_ms lies at 64");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_progress_config_t, tone_cycles) == 68, "tavrin_progress_config_t.tone_cycles lies at 68");

/* tavrin_consent_tone_t (TavrinConsentTone, 32 bytes; an input under the size rule, oldest size
 * accepted 32): The recording consent tone of tavrin_call_consent_tone; a zero member is its
 * default.
 */
struct tavrin_consent_tone_t {
  /* size: The caller's declaration size. */
  size_t size;
  /* enabled: On (the default) beeps; off plays no tone. */
  tavrin_toggle_t enabled;
  /* frequency_hz: 300 to 3400 Hz; 1400 by default. */
  uint32_t frequency_hz;
  /* attenuation_db: How far below 0 dBm0, 3 to 40 dB; 18 by default. */
  uint32_t attenuation_db;
  /* length_ms: Each beep's length, 50 to 2000 ms; 200 by default. */
  uint32_t length_ms;
  /* interval_ms: Start to start; 15000 by default. */
  uint32_t interval_ms;
  /* local: Whether this end hears it too. On by default. */
  tavrin_toggle_t local;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_consent_tone_t) == 32, "tavrin_consent_tone_t is 32 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_consent_tone_t, size) == 0, "tavrin_consent_tone_t.size lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_consent_tone_t, enabled) == 8, "tavrin_consent_tone_t.enabled lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_consent_tone_t, frequency_hz) == 12, "tavrin_consent_tone_t.frequency_hz lies at 12");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_consent_tone_t, attenuation_db) == 16, "tavrin_consent_tone_t.attenuation_db lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_consent_tone_t, length_ms) == 20, "tavrin_consent_tone_t.length_ms lies at 20");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_consent_tone_t, interval_ms) == 24, "tavrin_consent_tone_t.interval_ms lies at 24");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_consent_tone_t, local) == 28, "tavrin_consent_tone_t.local lies at 28");

/* tavrin_recording_options_t (TavrinRecordingOptions, 32 bytes; an input under the size rule,
 * oldest size accepted 32): How a recording file is written; all zero but size is a plain WAV
 * recording.
 */
struct tavrin_recording_options_t {
  /* size: The caller's declaration size. */
  size_t size;
  /* format: WAV or Ogg Opus. */
  tavrin_recording_format_t format;
  /* layout: Mixed or stereo. */
  tavrin_recording_layout_t layout;
  /* sample_rate: The file's rate in hertz; zero for the call codec's rate. */
  uint32_t sample_rate;
  /* bitrate: An Ogg Opus recording's bitrate; zero for the encoder's choice. */
  uint32_t bitrate;
  /* checkpoint_ms: How often the file is made to survive a crash; zero for 5000. */
  uint32_t checkpoint_ms;
  /* reserved: Zero; not read. */
  uint32_t reserved;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_recording_options_t) == 32, "tavrin_recording_options_t is 32 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_recording_options_t, size) == 0, "tavrin_recording_options_t.size lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_recording_options_t, format) == 8, "tavrin_recording_options_t.format lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_recording_options_t, layout) == 12, "tavrin_recording_options_t.layout lies at 12");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_recording_options_t, sample_rate) == 16, "tavrin_recording_options_t.sample_rate lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_recording_options_t, bitrate) == 20, "tavrin_recording_options_t.bitrate lies at 20");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_recording_options_t, checkpoint_ms) == 24, "tavrin_recording_options_t.checkpoint_ms lies at 24");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_recording_options_t, reserved) == 28, "tavrin_recording_options_t.reserved lies at 28");

/* tavrin_conference_t (TavrinConference, 32 bytes; an output under the size rule, oldest size
 * accepted 32): A conference as a conference subscription holds it.
 */
struct tavrin_conference_t {
  /* size: How many bytes the library filled. */
  size_t size;
  /* version: The version of the last document merged. */
  uint32_t version;
  /* users: Users held. */
  uint32_t users;
  /* has_user_count: Whether user-count was sent. */
  uint32_t has_user_count;
  /* user_count: That count, when sent. */
  uint32_t user_count;
  /* active: The document's active: 1 true, 2 false, 0 not said. */
  uint32_t active;
  /* locked: Its locked, the same way. */
  uint32_t locked;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_conference_t) == 32, "tavrin_conference_t is 32 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_conference_t, size) == 0, "tavrin_conference_t.size lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_conference_t, version) == 8, "tavrin_conference_t.version lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_conference_t, users) == 12, "tavrin_conference_t.users lies at 12");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_conference_t, has_user_count) == 16, "tavrin_conference_t.has_user_count lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_conference_t, user_count) == 20, "tavrin_conference_t.user_count lies at 20");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_conference_t, active) == 24, "tavrin_conference_t.active lies at 24");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_conference_t, locked) == 28, "tavrin_conference_t.locked lies at 28");

/* tavrin_conference_user_t (TavrinConferenceUser, 24 bytes; an output under the size rule, oldest
 * size accepted 24): One user of a conference.
 */
struct tavrin_conference_user_t {
  /* size: How many bytes the library filled. */
  size_t size;
  /* endpoints: How many endpoints the user joined from. */
  uint32_t endpoints;
  /* status: The status of the first endpoint. */
  tavrin_endpoint_status_t status;
  /* media: Media streams of the first endpoint. */
  uint32_t media;
  /* reserved: Zero. */
  uint32_t reserved;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_conference_user_t) == 24, "tavrin_conference_user_t is 24 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_conference_user_t, size) == 0, "tavrin_conference_user_t.size lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_conference_user_t, endpoints) == 8, "tavrin_conference_user_t.endpoints lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_conference_user_t, status) == 12, "tavrin_conference_user_t.status lies at 12");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_conference_user_t, media) == 16, "tavrin_conference_user_t.media lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_conference_user_t, reserved) == 20, "tavrin_conference_user_t.reserved lies at 20");

/* tavrin_presence_t (TavrinPresence, 32 bytes; an input under the size rule, oldest size accepted
 * 32): This end's presence, for tavrin_account_publish_presence.
 */
struct tavrin_presence_t {
  /* size: The caller's declaration size. */
  size_t size;
  /* basic: Open or closed. Required. */
  tavrin_basic_t basic;
  /* activity: The person's activity; none publishes no person element. */
  tavrin_activity_t activity;
  /* note: A note shown beside the name; not given, none. */
  const char *note;
  /* note_len: Its length. */
  size_t note_len;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_presence_t) == 32, "tavrin_presence_t is 32 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_presence_t, size) == 0, "tavrin_presence_t.size lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_presence_t, basic) == 8, "tavrin_presence_t.basic lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_presence_t, activity) == 12, "tavrin_presence_t.activity lies at 12");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_presence_t, note) == 16, "tavrin_presence_t.note lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_presence_t, note_len) == 24, "tavrin_presence_t.note_len lies at 24");

/* tavrin_record_config_t (TavrinRecordConfig, 80 bytes; an input under the size rule, oldest size
 * accepted 80): Recording a call to a recording server, for tavrin_call_record_to.
 */
struct tavrin_record_config_t {
  /* size: The caller's declaration size. */
  size_t size;
  /* server: The recording server's SIP URI. Required. */
  const char *server;
  /* server_len: Its length. */
  size_t server_len;
  /* destination: host:port to send the INVITE to; not given, the call's account route. */
  const char *destination;
  /* destination_len: Its length. */
  size_t destination_len;
  /* transport: The transport for destination; read only with destination. */
  uint32_t transport;
  /* this_end: The bound socket for this end's audio. Required. */
  const char *this_end;
  /* this_end_len: Its length. */
  size_t this_end_len;
  /* far_end: A distinct bound socket for the far end's audio. Required. */
  const char *far_end;
  /* far_end_len: Its length. */
  size_t far_end_len;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_record_config_t) == 80, "tavrin_record_config_t is 80 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_record_config_t, size) == 0, "tavrin_record_config_t.size lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_record_config_t, server) == 8, "tavrin_record_config_t.server lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_record_config_t, server_len) == 16, "tavrin_record_config_t.server_len lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_record_config_t, destination) == 24, "tavrin_record_config_t.destination lies at 24");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_record_config_t, destination_len) == 32, "tavrin_record_config_t.destination_len lies at 32");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_record_config_t, transport) == 40, "tavrin_record_config_t.transport lies at 40");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_record_config_t, this_end) == 48, "tavrin_record_config_t.this_end lies at 48");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_record_config_t, this_end_len) == 56, "tavrin_record_config_t.this_end_len lies at 56");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_record_config_t, far_end) == 64, "tavrin_record_config_t.far_end lies at 64");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_record_config_t, far_end_len) == 72, "tavrin_record_config_t.far_end_len lies at 72");

/* tavrin_local_conference_config_t (TavrinLocalConferenceConfig, 24 bytes; an input under the size
 * rule, oldest size accepted 24): A local conference, for tavrin_local_conference_create.
 */
struct tavrin_local_conference_config_t {
  /* size: The caller's declaration size. */
  size_t size;
  /* max_members: Most members at once, this end included; zero for 16, at most 1024. */
  uint32_t max_members;
  /* local: Whether this end takes part; on unless off. */
  tavrin_toggle_t local;
  /* sample_rate: This end's frame rate: 8000, 16000, 32000 or 48000; zero for 16000. */
  uint32_t sample_rate;
  /* reserved: Zero; not read. */
  uint32_t reserved;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_local_conference_config_t) == 24, "tavrin_local_conference_config_t is 24 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_local_conference_config_t, size) == 0, "tavrin_local_conference_config_t.size lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_local_conference_config_t, max_members) == 8, "tavrin_local_conference_config_t.max_members lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_local_conference_config_t, local) == 12, "tavrin_local_conference_config_t.local lies at 12");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_local_conference_config_t, sample_rate) == 16, "tavrin_local_conference_config_t.sample_rate lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_local_conference_config_t, reserved) == 20, "tavrin_local_conference_config_t.reserved lies at 20");

/* tavrin_local_conference_info_t (TavrinLocalConferenceInfo, 56 bytes; an output under the size
 * rule, oldest size accepted 56): A local conference's state.
 */
struct tavrin_local_conference_info_t {
  /* size: How many bytes the library filled. */
  size_t size;
  /* members: Members, this end included. */
  uint32_t members;
  /* capacity: The most it holds. */
  uint32_t capacity;
  /* talkers: Members talking in the last tick. */
  uint32_t talkers;
  /* local: 1 when this end takes part. */
  uint32_t local;
  /* sample_rate: The rate of this end's frames. */
  uint32_t sample_rate;
  /* frame_samples: Samples in one of this end's frames. */
  uint32_t frame_samples;
  /* recording: 1 while the conference is recorded. */
  uint32_t recording;
  /* recorded_ms: Recorded so far. */
  uint64_t recorded_ms;
  /* packets_dropped: Packets dropped because nobody polled for them in time. */
  uint64_t packets_dropped;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_local_conference_info_t) == 56, "tavrin_local_conference_info_t is 56 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_local_conference_info_t, size) == 0, "tavrin_local_conference_info_t.size lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_local_conference_info_t, members) == 8, "tavrin_local_conference_info_t.members lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_local_conference_info_t, capacity) == 12, "tavrin_local_conference_info_t.capacity lies at 12");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_local_conference_info_t, talkers) == 16, "tavrin_local_conference_info_t.talkers lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_local_conference_info_t, local) == 20, "tavrin_local_conference_info_t.local lies at 20");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_local_conference_info_t, sample_rate) == 24, "tavrin_local_conference_info_t.sample_rate lies at 24");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_local_conference_info_t, frame_samples) == 28, "tavrin_local_conference_info_t.frame_samples lies at 28");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_local_conference_info_t, recording) == 32, "tavrin_local_conference_info_t.recording lies at 32");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_local_conference_info_t, recorded_ms) == 40, "tavrin_local_conference_info_t.recorded_ms lies at 40");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_local_conference_info_t, packets_dropped) == 48, "tavrin_local_conference_info_t.packets_dropped lies at 48");

/* tavrin_local_conference_member_t (TavrinLocalConferenceMember, 40 bytes; an output under the size
 * rule, oldest size accepted 40): One member of a local conference.
 */
struct tavrin_local_conference_member_t {
  /* size: How many bytes the library filled. */
  size_t size;
  /* member: The call, or the conference's own handle for this end. */
  tavrin_handle_t member;
  /* talking: 1 when it talked in the last tick. */
  uint32_t talking;
  /* muted_input: 1 when nobody hears it. */
  uint32_t muted_input;
  /* muted_output: 1 when it hears nothing. */
  uint32_t muted_output;
  /* gain_input: The level of what it says (256 is unity). */
  uint32_t gain_input;
  /* gain_output: The level of what it hears. */
  uint32_t gain_output;
  /* reserved: Written zero. */
  uint32_t reserved;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_local_conference_member_t) == 40, "tavrin_local_conference_member_t is 40 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_local_conference_member_t, size) == 0, "tavrin_local_conference_member_t.size lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_local_conference_member_t, member) == 8, "tavrin_local_conference_member_t.member lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_local_conference_member_t, talking) == 16, "tavrin_local_conference_member_t.talking lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_local_conference_member_t, muted_input) == 20, "tavrin_local_conference_member_t.muted_input lies at 20");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_local_conference_member_t, muted_output) == 24, "tavrin_local_conference_member_t.muted_output lies at 24");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_local_conference_member_t, gain_input) == 28, "tavrin_local_conference_member_t.gain_input lies at 28");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_local_conference_member_t, gain_output) == 32, "tavrin_local_conference_member_t.gain_output lies at 32");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_local_conference_member_t, reserved) == 36, "tavrin_local_conference_member_t.reserved lies at 36");

/* tavrin_pinned_certificate_t (TavrinPinnedCertificate, 40 bytes; an output under the size rule,
 * oldest size accepted 40): What tavrin_account_check_certificate found about a server certificate.
 */
struct tavrin_pinned_certificate_t {
  /* size: How many bytes the library filled. */
  size_t size;
  /* not_before: The certificate's notBefore in seconds since 1970; zero when unreadable. */
  uint64_t not_before;
  /* not_after: Its notAfter, the same way. */
  uint64_t not_after;
  /* pinned: 1: the account has a pin and the certificate matches it. */
  uint32_t pinned;
  /* expired: 1 when the current time is past not_after. */
  uint32_t expired;
  /* not_yet_valid: 1 when the current time is before not_before. */
  uint32_t not_yet_valid;
  /* reserved: Zero. */
  uint32_t reserved;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_pinned_certificate_t) == 40, "tavrin_pinned_certificate_t is 40 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_pinned_certificate_t, size) == 0, "tavrin_pinned_certificate_t.size lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_pinned_certificate_t, not_before) == 8, "tavrin_pinned_certificate_t.not_before lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_pinned_certificate_t, not_after) == 16, "tavrin_pinned_certificate_t.not_after lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_pinned_certificate_t, pinned) == 24, "tavrin_pinned_certificate_t.pinned lies at 24");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_pinned_certificate_t, expired) == 28, "tavrin_pinned_certificate_t.expired lies at 28");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_pinned_certificate_t, not_yet_valid) == 32, "tavrin_pinned_certificate_t.not_yet_valid lies at 32");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_pinned_certificate_t, reserved) == 36, "tavrin_pinned_certificate_t.reserved lies at 36");

/* tavrin_network_test_config_t (TavrinNetworkTestConfig, 48 bytes; an input under the size rule,
 * oldest size accepted 48): A network test, for tavrin_stack_network_test; a zero member leaves its
 * part out or takes its default.
 */
struct tavrin_network_test_config_t {
  /* size: The caller's declaration size. */
  size_t size;
  /* account: The account whose server to probe, or TAVRIN_HANDLE_NONE. */
  tavrin_handle_t account;
  /* probe_socket: A UDP socket the application bound for the test, host:port. */
  const char *probe_socket;
  /* probe_socket_len: Its length. */
  size_t probe_socket_len;
  /* echo_call: A call to an echo service, or TAVRIN_HANDLE_NONE. */
  tavrin_handle_t echo_call;
  /* echo_ms: How long the echo is measured; zero for 8000. */
  uint32_t echo_ms;
  /* timeout_ms: The test's deadline; zero for 30000. */
  uint32_t timeout_ms;
};
TAVRIN_STATIC_ASSERT(sizeof(tavrin_network_test_config_t) == 48, "tavrin_network_test_config_t is 48 bytes");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_network_test_config_t, size) == 0, "tavrin_network_test_config_t.size lies at 0");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_network_test_config_t, account) == 8, "tavrin_network_test_config_t.account lies at 8");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_network_test_config_t, probe_socket) == 16, "tavrin_network_test_config_t.probe_socket lies at 16");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_network_test_config_t, probe_socket_len) == 24, "tavrin_network_test_config_t.probe_socket_len lies at 24");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_network_test_config_t, echo_call) == 32, "tavrin_network_test_config_t.echo_call lies at 32");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_network_test_config_t, echo_ms) == 40, "tavrin_network_test_config_t.echo_ms lies at 40");
TAVRIN_STATIC_ASSERT(offsetof(tavrin_network_test_config_t, timeout_ms) == 44, "tavrin_network_test_config_t.timeout_ms lies at 44");

/* ---- end of generated interface records ---- */

/*
 * tavrin_abi_check: whether this library serves a caller built against ABI
 * `major`.`minor` (pass TAVRIN_ABI_VERSION_MAJOR and TAVRIN_ABI_VERSION_MINOR).
 *
 * Statuses:
 *   TAVRIN_STATUS_OK                   `major` is 1 and `minor` is at most 2.
 *   TAVRIN_STATUS_UNSUPPORTED_VERSION  anything else; the last-error text says
 *                                      which version this library provides.
 *   TAVRIN_STATUS_PANIC                an internal fault (as for every
 *                                      function that answers a status, but
 *                                      tavrin_last_error_message).
 * Any thread, any time.
 */
TAVRIN_EXPORT uint32_t tavrin_abi_check(uint32_t major, uint32_t minor);

/*
 * tavrin_abi_version: fills `out` with the library's ABI version (1.2.0).
 *
 * The caller sets `out->size` to sizeof(tavrin_abi_version_t) first; the
 * library fills at most that many bytes and sets `size` to what it filled.
 * Statuses: TAVRIN_STATUS_INVALID_ARGUMENT for a null `out`;
 * TAVRIN_STATUS_UNSUPPORTED_VERSION for a `size` below 24 or above 65536;
 * TAVRIN_STATUS_PANIC. `out` is written only on TAVRIN_STATUS_OK.
 * Any thread, any time.
 */
TAVRIN_EXPORT uint32_t tavrin_abi_version(tavrin_abi_version_t *out);

/*
 * tavrin_abi_struct_size: the size in this build of the interface record whose
 * C name is `name` (such as "tavrin_stack_config_t"), compared case-sensitively.
 *
 * `name` is `name_len` bytes of UTF-8, not NUL-terminated. Statuses:
 * TAVRIN_STATUS_INVALID_ARGUMENT for a null `out_size`, a `name` that is
 * empty, not text, or names no record; TAVRIN_STATUS_PANIC. `out_size` is
 * written only on TAVRIN_STATUS_OK. Any thread, any time.
 */
TAVRIN_EXPORT uint32_t tavrin_abi_struct_size(const char *name, size_t name_len, size_t *out_size);

/*
 * tavrin_abi_versioned_count: how many interface records begin with a `size`
 * member (41). TAVRIN_STATUS_INVALID_ARGUMENT for a null `out_count`;
 * TAVRIN_STATUS_PANIC. Any thread, any time.
 */
TAVRIN_EXPORT uint32_t tavrin_abi_versioned_count(size_t *out_count);

/*
 * tavrin_capabilities: fills `out` with what this build can do: its codec
 * count, the signalling transports it speaks (TAVRIN_TRANSPORT_BIT_*) and its
 * features (TAVRIN_FEATURE_*). It describes the build, not a stack.
 *
 * The caller sets `out->size` first. Statuses: TAVRIN_STATUS_INVALID_ARGUMENT
 * for a null `out`; TAVRIN_STATUS_UNSUPPORTED_VERSION for a `size` below 24 or
 * above 65536; TAVRIN_STATUS_PANIC. `out` is written only on TAVRIN_STATUS_OK.
 * Any thread, any time.
 */
TAVRIN_EXPORT uint32_t tavrin_capabilities(tavrin_capabilities_t *out);

/*
 * tavrin_codec_count: stores in `out_count` how many codecs this build has
 * (7). TAVRIN_STATUS_INVALID_ARGUMENT for a null `out_count`;
 * TAVRIN_STATUS_PANIC. Any thread, any time.
 */
TAVRIN_EXPORT uint32_t tavrin_codec_count(size_t *out_count);

/*
 * tavrin_codec_at: fills `out` with the codec at `index` (0 is opus, then
 * G722, PCMU, PCMA, G729, L16/16000, L16/8000).
 *
 * The caller sets `out->size` first. Statuses: TAVRIN_STATUS_INVALID_ARGUMENT
 * for an `index` of 7 or more (checked before `out`) or a null `out`;
 * TAVRIN_STATUS_UNSUPPORTED_VERSION for a `size` below 32 or above 65536;
 * TAVRIN_STATUS_PANIC. `out` is written only on TAVRIN_STATUS_OK.
 */
TAVRIN_EXPORT uint32_t tavrin_codec_at(size_t index, tavrin_codec_info_t *out);

/*
 * tavrin_codec_name: the name of a tavrin_codec_t, such as "PCMU" or
 * "L16/16000": a static NUL-terminated text, or NULL for a number that names
 * no codec. Sets no last-error text; any thread, any time.
 */
TAVRIN_EXPORT const char *tavrin_codec_name(uint32_t codec);

/*
 * tavrin_event_kind_name: the name of an event kind, such as "incoming call":
 * a static NUL-terminated text, or NULL for 0, 16, 44 and anything above 60.
 * Sets no last-error text; any thread, any time, inside callbacks too.
 */
TAVRIN_EXPORT const char *tavrin_event_kind_name(uint32_t kind);

/*
 * tavrin_advertised_address: the address to advertise for the socket the
 * application bound at `bound`, as the peer at `peer` will see it. Both are
 * "host:port" texts (an IPv6 host in square brackets), a pointer and a length.
 *
 * A specified address that is not loopback is answered as it is. An
 * unspecified one (0.0.0.0, ::) takes the source address of the route to
 * `peer`, learned from a short-lived UDP socket connected to it (nothing is
 * sent), with the port of `bound`. The answer is written into `buffer` as
 * "host:port" with a NUL; `out_len`, when not NULL, receives its length plus
 * one, also when the buffer is too small.
 *
 * Statuses:
 *   TAVRIN_STATUS_INVALID_ARGUMENT     `bound` or `peer` is not an address and
 *                                      a port; `buffer` is NULL with a capacity.
 *   TAVRIN_STATUS_TRANSPORT_DOWN       no route to the peer.
 *   TAVRIN_STATUS_UNREACHABLE_ADDRESS  the address is loopback and the peer
 *                                      is not.
 *   TAVRIN_STATUS_BUFFER_TOO_SMALL     `capacity` is below the length plus one;
 *                                      a NULL buffer with capacity 0 asks for it.
 *   TAVRIN_STATUS_PANIC                an internal fault.
 * `buffer` is written only on TAVRIN_STATUS_OK. Blocks only in the platform's socket calls; any thread, any time.
 */
TAVRIN_EXPORT uint32_t tavrin_advertised_address(const char *bound, size_t bound_len, const char *peer,
                                                 size_t peer_len, char *buffer, size_t capacity, size_t *out_len);

/*
 * tavrin_message_header: finds the `index`-th header field (from 0, in wire
 * order) of the SIP message in `message` whose name names the same header as
 * `name`, and stores the offset of its value from the first byte of `message`
 * in `out_offset` and the value's length in `out_len`.
 *
 * `name` may be a full or compact form ("Call-ID" and "i" find the same
 * fields); names compare with ASCII letter case ignored. A value is trimmed of
 * whitespace at both ends; a folded value keeps its inner line breaks. The
 * message is parsed afresh on every call and need not be UTF-8; it is the
 * caller's, and the answer points into it.
 *
 * TAVRIN_STATUS_INVALID_ARGUMENT (nothing written): a null out pointer; an
 * absent or oversized message; a name that is absent, not text or not a
 * token; bytes that are not a SIP message; fewer matching fields than `index`
 * + 1. TAVRIN_STATUS_PANIC for an internal fault. Any thread, any time, also
 * inside the event and screening callbacks.
 */
TAVRIN_EXPORT uint32_t tavrin_message_header(const uint8_t *message, size_t message_len, const char *name,
                                             size_t name_len, size_t index, size_t *out_offset, size_t *out_len);

/*
 * tavrin_message_header_count: stores in `out_count` how many header fields of
 * `message` carry `name` (0 is a success). Refusals as tavrin_message_header.
 */
TAVRIN_EXPORT uint32_t tavrin_message_header_count(const uint8_t *message, size_t message_len, const char *name,
                                                   size_t name_len, size_t *out_count);

/*
 * tavrin_message_header_element: as tavrin_message_header, for the
 * `index`-th comma-separated element of the fields that carry `name`, taken
 * field by field in wire order and left to right within a field. Commas inside
 * double quotes or angle brackets do not split; each element is trimmed; a
 * field with an empty value holds one empty element.
 */
TAVRIN_EXPORT uint32_t tavrin_message_header_element(const uint8_t *message, size_t message_len, const char *name,
                                                     size_t name_len, size_t index, size_t *out_offset,
                                                     size_t *out_len);

/*
 * tavrin_message_header_element_count: stores in `out_count` how many elements
 * the fields of `message` that carry `name` hold together (0 is a success).
 * Refusals as tavrin_message_header.
 */
TAVRIN_EXPORT uint32_t tavrin_message_header_element_count(const uint8_t *message, size_t message_len,
                                                           const char *name, size_t name_len, size_t *out_count);

/*
 * tavrin_stack_log: sets how much `stack` logs and where its log records go.
 *
 * A record of level n (TAVRIN_LOG_LEVEL_ERROR 1 to TAVRIN_LOG_LEVEL_TRACE 5)
 * is made only while `level` is at least n. Records are queued as the stack
 * works (at most 1024 waiting; at most 200 in a burst and 100 a second after
 * it, the rest counted in the next record's `suppressed`) and handed to
 * `callback`, one tavrin_log_record_t each, at the end of the export or poll
 * that made them, on that thread, with no lock of the library held: the
 * callback may call into the library, and records made meanwhile wait for the
 * next flush. Every message is redacted before it is queued: credentials and
 * keys are removed, and unless the stack's diagnostic trace is on, names and
 * IP addresses are replaced by keyed pseudonyms. Level 5 adds a SIP trace
 * line for every message received or sent, holding the whole message.
 *
 * A `callback` of NULL or a `level` of TAVRIN_LOG_LEVEL_OFF stops logging and
 * drops the queued records; otherwise the callback and `user_data` replace
 * any earlier pair. The library keeps `user_data` without reading it until
 * the callback is replaced or the stack is destroyed.
 *
 * Statuses:
 *   TAVRIN_STATUS_INVALID_ARGUMENT  `level` is above 5; nothing changes.
 *   TAVRIN_STATUS_INVALID_HANDLE    `stack` is not a stack of this library.
 *   TAVRIN_STATUS_STALE_HANDLE      the stack is gone.
 *   TAVRIN_STATUS_BUSY              another thread is inside the stack, or
 *                                   this thread is inside a frame of one of
 *                                   its calls' media.
 *   TAVRIN_STATUS_PANIC             an internal fault; the stack's lock is
 *                                   then poisoned but still taken by later calls.
 * These four handle statuses and their meanings hold for every function that
 * takes a stack; the lists below name them only. Any thread; also from
 * inside the log callback.
 */
TAVRIN_EXPORT uint32_t tavrin_stack_log(tavrin_handle_t stack, tavrin_log_level_t level,
                                        tavrin_log_callback_t callback, void *user_data);

/*
 * tavrin_stack_codec_order: the codec numbers (tavrin_codec_t) the stack's
 * calls offer, most preferred first, copied into `out_codecs`; `out_count`,
 * when not NULL, receives how many there are, also when they do not fit.
 * Statuses:
 *   TAVRIN_STATUS_INVALID_ARGUMENT  `out_codecs` is NULL with a capacity.
 *   TAVRIN_STATUS_BUFFER_TOO_SMALL  `capacity` (in elements) is below the
 *                                   count; nothing is copied. NULL with 0
 *                                   asks for the count.
 *   TAVRIN_STATUS_INVALID_HANDLE, _STALE_HANDLE, _BUSY, _PANIC.
 * Any thread, also from inside the event callback.
 */
TAVRIN_EXPORT uint32_t tavrin_stack_codec_order(tavrin_handle_t stack, uint32_t *out_codecs, size_t capacity,
                                                size_t *out_count);

/*
 * tavrin_stack_settings: what the stack runs with now, defaults filled in
 * (not the configuration as it was given, and not what the build can do,
 * which tavrin_capabilities answers). `settings->size` is set by the caller;
 * an old record of 112 bytes gets the members through `rtp_port_max`, a
 * larger one than this build's has its tail zeroed. `max_dialogs` is the
 * endpoint's dialog limit, which bounds the calls the stack holds at once.
 * Statuses:
 *   TAVRIN_STATUS_INVALID_ARGUMENT     `settings` is NULL.
 *   TAVRIN_STATUS_UNSUPPORTED_VERSION  `settings->size` below 112 or above
 *                                      65536.
 *   TAVRIN_STATUS_INVALID_HANDLE, _STALE_HANDLE, _BUSY, _PANIC.
 * Nothing in the stack changes; a refused call writes nothing. Any thread,
 * also from inside the event callback.
 */
TAVRIN_EXPORT uint32_t tavrin_stack_settings(tavrin_handle_t stack, tavrin_stack_settings_t *settings);

/*
 * tavrin_stack_srtp_suite_order: the SRTP suites (tavrin_srtp_suite_t) calls
 * use by default, most preferred first, copied into `out_suites`: those the
 * stack configuration named, else AEAD_AES_256_GCM then
 * AES_CM_128_HMAC_SHA1_80. `out_count`, when not NULL, receives how many
 * there are, also when they do not fit. Statuses as for
 * tavrin_stack_codec_order.
 */
TAVRIN_EXPORT uint32_t tavrin_stack_srtp_suite_order(tavrin_handle_t stack, uint32_t *out_suites, size_t capacity,
                                                     size_t *out_count);

/*
 * tavrin_stack_stir: what verifying callers (STIR/SHAKEN) needs that the
 * library cannot find for itself: the trust anchors, the wall clock at
 * `now_ms` (`unix_seconds`; the first call must give it, later ones may give
 * 0 to keep it), the freshness window, the certificate wait and whether a
 * service provider code covers every calling number. Each call replaces the
 * settings; the cache of verdicts survives. Unless the stack was created with
 * `media_clock_unix_seconds`, the media sessions date their RTCP sender
 * reports by this clock too.
 * Statuses:
 *   TAVRIN_STATUS_INVALID_ARGUMENT     `config` NULL; `anchors` NULL with a
 *                                      length or over 4194304 bytes (both
 *                                      before the stack is looked at);
 *                                      anchors that do not read ("anchors:
 *                                      ..."); a toggle above 2; `now_ms`
 *                                      beyond any clock.
 *   TAVRIN_STATUS_UNSUPPORTED_VERSION  `config->size` below 56 or above 65536.
 *   TAVRIN_STATUS_NOT_SUPPORTED        bytes past this build's record that
 *                                      are not zero.
 *   TAVRIN_STATUS_WRONG_STATE          `unix_seconds` 0 before any wall clock.
 *   TAVRIN_STATUS_CLOCK_BEHIND, _INVALID_HANDLE, _STALE_HANDLE, _BUSY, _PANIC.
 * A refused call changes nothing: the previous settings and clock stay.
 */
TAVRIN_EXPORT uint32_t tavrin_stack_stir(tavrin_handle_t stack, const tavrin_stir_config_t *config, uint64_t now_ms);

/*
 * tavrin_stack_screen: installs `callback` as the screen every new incoming
 * INVITE passes after the rate limit and before it has any effect (NULL
 * removes it). The callback runs inside the input call that brought the
 * INVITE in, with the stack held: calling into the same stack from it gives
 * TAVRIN_STATUS_BUSY. Its answer: 200 lets the INVITE go on, 400 to 699
 * refuse it with that status, anything else refuses it with 500. The request
 * and the bytes it points to are valid during the call only. `user_data` is
 * passed back unchanged and stays the application's to free; replacing or
 * removing the screen calls nothing. Statuses: TAVRIN_STATUS_INVALID_HANDLE,
 * _STALE_HANDLE, _BUSY, _PANIC.
 */
TAVRIN_EXPORT uint32_t tavrin_stack_screen(tavrin_handle_t stack, tavrin_screen_callback_t callback,
                                           void *user_data);

/*
 * tavrin_stack_counters: the stack's health counters since its creation, all
 * of one moment. `counters->size` is set by the caller; at most that many
 * bytes are filled (232 in this build), `size` is set to them and any bytes
 * beyond 232 are zeroed.
 * Statuses:
 *   TAVRIN_STATUS_INVALID_ARGUMENT     `counters` is NULL.
 *   TAVRIN_STATUS_UNSUPPORTED_VERSION  `size` below 232 or above 65536.
 *   TAVRIN_STATUS_INVALID_HANDLE, _STALE_HANDLE, _BUSY, _PANIC.
 * Written only on TAVRIN_STATUS_OK. Any thread, also from inside the event callback.
 */
TAVRIN_EXPORT uint32_t tavrin_stack_counters(tavrin_handle_t stack, tavrin_counters_t *counters);

/*
 * tavrin_stack_diagnostic_trace: with `on` TAVRIN_TOGGLE_ON, trace and log
 * lines carry whole SIP messages with only secrets removed and addresses in
 * clear; with TAVRIN_TOGGLE_OFF (the default) names and addresses are
 * pseudonymised. TAVRIN_TOGGLE_DEFAULT changes nothing.
 * Statuses: TAVRIN_STATUS_INVALID_ARGUMENT (`on` above 2, before the stack is
 * looked at), TAVRIN_STATUS_INVALID_HANDLE, _STALE_HANDLE, _BUSY, _PANIC:
 * the handle is checked for every `on`. Any thread, also from inside the
 * event callback.
 */
TAVRIN_EXPORT uint32_t tavrin_stack_diagnostic_trace(tavrin_handle_t stack, tavrin_toggle_t on);

/*
 * tavrin_stack_diagnostics_json: the stack's diagnostic records as one
 * compact JSON object, {"records_dropped":N,"records":[...]}, the stack's own
 * record first and then one per call, copied with a NUL into `buffer`;
 * `out_len`, when not NULL, receives the length plus one, also when it does
 * not fit. The document is made afresh on every call.
 * Statuses:
 *   TAVRIN_STATUS_INVALID_ARGUMENT  `buffer` is NULL with a non-zero capacity.
 *   TAVRIN_STATUS_BUFFER_TOO_SMALL  `capacity` is below the length plus one;
 *                                   NULL with capacity 0 asks for it.
 *   TAVRIN_STATUS_INVALID_HANDLE, _STALE_HANDLE, _BUSY, _PANIC.
 * Any thread, also from inside the event callback.
 */
TAVRIN_EXPORT uint32_t tavrin_stack_diagnostics_json(tavrin_handle_t stack, char *buffer, size_t capacity,
                                                     size_t *out_len);

/*
 * tavrin_stack_invite_limit: incoming INVITEs from one source (one IP
 * address, whatever its port) may come `burst` at once and then one every
 * `interval_ms`; the rest are answered 480 before the screening callback sees
 * them and counted in `screened_refused_by_rate`. Takes effect from the next
 * INVITE; a new stack allows 10 at once and then one every 2 seconds.
 * Statuses: TAVRIN_STATUS_INVALID_ARGUMENT for a `burst` of 0, then for an
 * `interval_ms` of 0 (both before the stack is looked at);
 * TAVRIN_STATUS_INVALID_HANDLE, _STALE_HANDLE, _BUSY, _PANIC.
 * Any thread, also from inside the event callback.
 */
TAVRIN_EXPORT uint32_t tavrin_stack_invite_limit(tavrin_handle_t stack, uint64_t interval_ms, uint32_t burst);

/*
 * tavrin_stack_poll: the stack's heartbeat. Call it with `now_ms` whenever
 * input arrived or the deadline the previous poll reported has passed.
 *
 * It fires every expired timer of the stack, gathers what happened since the
 * last poll as tavrin_event_t records and hands them, one call each and in
 * order, to the stack's event callback on this thread, with no lock of the
 * library held: the callback may call any export, this stack's included.
 * Events are queued first (at most 4096 wait; more are dropped and counted in
 * the stack's `events_dropped`, except an "incoming call": room is kept for
 * the event of every call the stack took, and an INVITE that would find none
 * is answered 503, see `max_dialogs`). Only one poll delivers at a time: a
 * poll made from inside the callback, or on another thread while one
 * delivers, queues its events and returns without delivering them, and the
 * delivering poll then reports the stack due at once. An event record and
 * everything it points to live until its callback returns.
 *
 * `result`, when not NULL, has its `size` set by the caller to the size of
 * its declaration; it is read once, before anything runs. On success the
 * first min(`size`, 48) bytes are filled, `size` is set to that number and
 * any bytes beyond 48 up to the caller's `size` are zeroed: `events_delivered`
 * counts the callback calls of this poll, `events_unclaimed` the internal
 * events this interface has no kind for, and `has_deadline` with
 * `next_poll_in_ms` say when to poll again (`has_deadline` 0: wait for
 * input; `next_poll_in_ms` 0: at once).
 *
 * Statuses:
 *   TAVRIN_STATUS_UNSUPPORTED_VERSION  `result->size` is below 48 or above
 *                                      65536; nothing ran.
 *   TAVRIN_STATUS_INVALID_HANDLE       `stack` is not a stack of this library.
 *   TAVRIN_STATUS_STALE_HANDLE         the stack is gone.
 *   TAVRIN_STATUS_BUSY                 another thread is inside the stack, or
 *                                      this thread is inside a frame of one
 *                                      of its calls' media.
 *   TAVRIN_STATUS_CLOCK_BEHIND         `now_ms` is more than 50 ms behind the
 *                                      largest value the stack was given.
 *   TAVRIN_STATUS_INVALID_ARGUMENT     `now_ms` is above 2^53, which no
 *                                      monotonic millisecond clock gives.
 *   TAVRIN_STATUS_PANIC                an internal fault; the events made
 *                                      before it stay queued for the next poll.
 * A refused poll writes nothing into `result` and leaves the queue as it was.
 * Any thread; also from inside the event callback (see above).
 */
TAVRIN_EXPORT uint32_t tavrin_stack_poll(tavrin_handle_t stack, uint64_t now_ms, tavrin_poll_result_t *result);

/*
 * tavrin_stack_create: makes a stack from `config` and writes its handle
 * through `out_stack`. Nothing is sent and no thread is started; the stack's
 * clock starts now: every later `now_ms` counts milliseconds from this call.
 * `now_ms` is a reading of a monotonic millisecond clock and is at most 2^53
 * (9007199254740992, some 285,000 years): every function taking `now_ms`
 * refuses a larger value (UINT64_MAX standing for "no time", say) with
 * TAVRIN_STATUS_INVALID_ARGUMENT ("now_ms is ..., which is further ahead
 * than a clock reaches"), and the stack's clock stays where it was.
 *
 * `config` is read during the call only; its texts and seeds are copied.
 * `entropy` and `media_seed` must be 32 bytes each from the platform's
 * generator and differ. Statuses:
 *   TAVRIN_STATUS_INVALID_ARGUMENT     `out_stack` or `config` is NULL, or a
 *                                      member is missing, malformed, out of
 *                                      range or inconsistent (the last-error
 *                                      text names it).
 *   TAVRIN_STATUS_UNSUPPORTED_VERSION  `config->size` is below 368 or above 65536.
 *   TAVRIN_STATUS_NOT_SUPPORTED        bytes beyond this build's layout are
 *                                      set; device audio mode; `srtp` a
 *                                      DTLS-SRTP policy (not built yet).
 *   TAVRIN_STATUS_EXHAUSTED            256 stacks already exist (a destroyed
 *                                      stack's slot is free once no poll on
 *                                      it is still running).
 *   TAVRIN_STATUS_PANIC                an internal fault.
 * On failure nothing is written through `out_stack` and nothing of a stack
 * remains. Any thread.
 */
TAVRIN_EXPORT uint32_t tavrin_stack_create(const tavrin_stack_config_t *config, tavrin_handle_t *out_stack);

/*
 * tavrin_stack_destroy: removes the stack's handle; the stack, with its
 * accounts, calls and queues, is released when the last call running on it
 * returns, its secrets wiped. It sends nothing and raises no event: to tell
 * a registrar, unregister and poll the datagrams out first.
 *
 * Statuses: TAVRIN_STATUS_INVALID_HANDLE (not a stack handle),
 * TAVRIN_STATUS_STALE_HANDLE (already destroyed), TAVRIN_STATUS_BUSY (this
 * thread is inside a media frame of one of the stack's calls),
 * TAVRIN_STATUS_PANIC. It never
 * waits for the stack: any thread, also from inside the stack's own event
 * callback (the delivering poll finishes and returns normally).
 */
TAVRIN_EXPORT uint32_t tavrin_stack_destroy(tavrin_handle_t stack);

/*
 * tavrin_stack_poll_transmit: hands out the next SIP message (or WebSocket
 * frame, or keep-alive) the stack wants sent. Call it until `len` is 0.
 *
 * The caller sets `size`, `data` with `capacity`, and optionally
 * `destination` and `source` buffers of at least TAVRIN_ADDRESS_BYTES. The
 * library fills `len`, `transport` (the number to write on, 0 being
 * TAVRIN_TRANSPORT_MAIN), `protocol`, and the destination and source as
 * NUL-terminated "host:port" texts with their lengths (an empty text when
 * the connection already knows its far end or the source is the
 * transport's own). Statuses:
 *   TAVRIN_STATUS_BUFFER_TOO_SMALL  the message is longer than `capacity`:
 *                                   `len` holds its length and it stays
 *                                   queued; the next call with room takes
 *                                   it (nothing else comes out before it).
 *                                   Also an address buffer under 64 bytes,
 *                                   before anything is taken.
 *   TAVRIN_STATUS_INVALID_ARGUMENT  `transmit` is NULL, or `data` is NULL
 *                                   with a non-zero `capacity`.
 *   TAVRIN_STATUS_UNSUPPORTED_VERSION, _NOT_SUPPORTED: the size rule.
 *   TAVRIN_STATUS_INVALID_HANDLE, _STALE_HANDLE, _BUSY, _PANIC.
 * On any other refusal nothing is taken from the queue and the caller's
 * buffers are left as they were. Any thread, also from inside the event callback.
 *
 * What waits here comes out in the order it was queued. Responses the stack
 * writes without a transaction (the 503 that refuses a request at
 * max_server_transactions or max_dialogs, the 400 to a request it cannot
 * take) wait at most 1024 at a time: past that the oldest of them is
 * dropped unsent, and the state text counts it ("stateless answers
 * dropped"). Nothing else is dropped: requests, ACKs, keep-alives and the
 * responses of transactions wait until taken, bounded by the stack's own
 * work (its transactions, at most max_server_transactions of them serving
 * the network, and what the application sends), so an application that
 * polls but leaves this queue undrained under a flood holds at most the
 * 1024 answers beyond that.
 */
TAVRIN_EXPORT uint32_t tavrin_stack_poll_transmit(tavrin_handle_t stack, tavrin_transmit_t *transmit);

/*
 * tavrin_stack_poll_stun: hands out the next STUN or TURN datagram of a
 * media socket, as tavrin_stack_poll_transmit does; `transport` is 0. The
 * NAT prober's Binding requests come first, then the TURN relays' traffic
 * and what the calls' ICE answers or checks before their media runs (on
 * every stack). `protocol` TCP or TLS: bytes for the socket's connection
 * to the TURN server, never a datagram. Statuses as for
 * tavrin_stack_poll_transmit.
 */
TAVRIN_EXPORT uint32_t tavrin_stack_poll_stun(tavrin_handle_t stack, tavrin_transmit_t *transmit);

/*
 * tavrin_stack_poll_farewell: hands out the next RTCP BYE of an ended call
 * into `packet` (its `data` at least TAVRIN_MEDIA_PACKET_BYTES, a
 * `destination` buffer at least TAVRIN_ADDRESS_BYTES when given) and the
 * call's handle through `out_call`; with nothing waiting, `len` 0 and
 * TAVRIN_HANDLE_NONE. Statuses: TAVRIN_STATUS_INVALID_ARGUMENT (`out_call`
 * or `packet` NULL), TAVRIN_STATUS_BUFFER_TOO_SMALL (a buffer under its
 * least size), TAVRIN_STATUS_UNSUPPORTED_VERSION and _NOT_SUPPORTED (the size
 * rule), _INVALID_HANDLE, _STALE_HANDLE, _BUSY, _PANIC; nothing is taken then.
 */
TAVRIN_EXPORT uint32_t tavrin_stack_poll_farewell(tavrin_handle_t stack, tavrin_handle_t *out_call,
                                                  tavrin_media_packet_t *packet);

/*
 * tavrin_stack_receive_datagram: one UDP datagram that arrived on a
 * signalling socket. `transport` is the number it arrived on (0 for the main
 * transport); `from` is the sender; `to` the local socket, or length 0 for
 * the main transport's bound address. The bytes are read during the call
 * only. Nothing is delivered here: events come out of the next poll and
 * answers out of tavrin_stack_poll_transmit. Statuses:
 *   TAVRIN_STATUS_INVALID_ARGUMENT  `data` NULL, 0 or over 65535 bytes; `from`
 *                                   or `to` not an address; an unknown
 *                                   transport number; bytes the stack could
 *                                   neither take nor answer ("malformed
 *                                   message: ...").
 *   TAVRIN_STATUS_WRONG_STATE       the transport is retired: the stack
 *                                   ended it (a stream of no SIP, a missing
 *                                   pong) and the application has not yet
 *                                   reported its connection closed, or the
 *                                   application did and no poll has come
 *                                   since. After that poll the number is
 *                                   unknown (TAVRIN_STATUS_INVALID_ARGUMENT).
 *   TAVRIN_STATUS_CLOCK_BEHIND         `now_ms` more than 50 ms behind the
 *                                      stack's latest reading.
 *   TAVRIN_STATUS_INVALID_HANDLE, _STALE_HANDLE, _BUSY, _PANIC.
 */
TAVRIN_EXPORT uint32_t tavrin_stack_receive_datagram(tavrin_handle_t stack, uint32_t transport, const uint8_t *data,
                                                     size_t data_len, const char *from, size_t from_len,
                                                     const char *to, size_t to_len, uint64_t now_ms);

/*
 * tavrin_stack_receive_stream: bytes read from a bound TCP, TLS or WebSocket
 * connection, any amount from 1 to 65535 (messages may be split anywhere).
 * Bytes no SIP message starts with answer TAVRIN_STATUS_INVALID_ARGUMENT
 * and the next poll raises "transport failed" for the transport: close it,
 * and report it with tavrin_stack_stream_closed, which lets the stack
 * forget the number.
 * Other statuses as for tavrin_stack_receive_datagram.
 */
TAVRIN_EXPORT uint32_t tavrin_stack_receive_stream(tavrin_handle_t stack, uint32_t transport, const uint8_t *data,
                                                   size_t data_len, uint64_t now_ms);

/*
 * tavrin_stack_receive_stun: a datagram the application recognised as STUN
 * (or TURN) on a media or signalling socket `to` (required): for the
 * stack's TURN relays and NAT prober, then for the calls on that socket.
 * When nobody takes it: TAVRIN_STATUS_WRONG_STATE on a stack created
 * without TAVRIN_NAT_STUN, else TAVRIN_STATUS_INVALID_ARGUMENT naming the
 * source and then the socket. Other statuses as for
 * tavrin_stack_receive_datagram.
 * What a call's running media session takes is answered through
 * tavrin_media_poll_transmit of that call; what the calls' ICE answers before
 * their media runs comes out of tavrin_stack_poll_stun.
 */
/*
 * tavrin_stack_receive_stun for calls whose media has not started: a
 * connectivity check to the ICE credentials of a call that is answered but
 * has no running media yet is taken and held (at most 16 per socket, the
 * oldest dropped first; a retransmission replaces its earlier copy). It is
 * answered once the call's media starts, through tavrin_media_poll_transmit
 * of that call, unless it arrived 39.5 s or more before.
 * The calls' relays over a TCP or TLS connection: bytes given to
 * tavrin_stack_turn_receive that no relay of the stack's reads go to the
 * call on that socket whose ICE reaches its TURN server over the
 * connection; bytes no call's relay reads are dropped with success.
 */
TAVRIN_EXPORT uint32_t tavrin_stack_receive_stun(tavrin_handle_t stack, const uint8_t *data, size_t data_len,
                                                 const char *from, size_t from_len, const char *to, size_t to_len,
                                                 uint64_t now_ms);

/*
 * ---- NAT mapping and TURN streams ----
 *
 * On a stack created with `nat` = TAVRIN_NAT_STUN the stack asks its STUN
 * servers where each UDP signalling socket (while bound) and each media
 * socket named to tavrin_stack_nat_map is seen from; with a TURN server it
 * also holds a relay for each such media socket. The answers come as events
 * of the poll (TAVRIN_EVENT_KIND_NAT_MAPPING, _NAT_RELAY, _TURN_STREAM); the
 * datagrams to send come out of tavrin_stack_poll_transmit (signalling
 * sockets) and tavrin_stack_poll_stun (media sockets). `local` is the media
 * socket as "host:port". Every function here answers TAVRIN_STATUS_WRONG_STATE
 * on a stack created without TAVRIN_NAT_STUN.
 *
 * tavrin_stack_nat_map: keeps the socket mapped (a socket mapped again keeps
 *   its one entry) and starts its relay, or, with turn_transport TCP or TLS,
 *   asks for a connection to the TURN server with a TURN_STREAM event (state
 *   1). A signalling socket of the stack is refused (INVALID_ARGUMENT).
 * tavrin_stack_nat_unmap: stops mapping the socket and releases its relay;
 *   success for a socket never mapped.
 * tavrin_stack_turn_connected: the connection asked for `local` is open; the
 *   relay's allocation starts over it. INVALID_ARGUMENT when none was asked.
 * tavrin_stack_turn_receive: bytes read from that connection (1 to 65535).
 *   INVALID_ARGUMENT without an open connection; TAVRIN_STATUS_STREAM_BROKEN
 *   when the bytes cannot be TURN messages: close the connection, its relay
 *   is lost. What the stack writes on it comes out of tavrin_stack_poll_stun
 *   with `protocol` TCP or TLS.
 * tavrin_stack_turn_closed: the connection closed. One that closed before it
 *   was reported connected ends as a failed relay at the next poll; a socket
 *   the stack does not know is no error.
 */
TAVRIN_EXPORT uint32_t tavrin_stack_nat_map(tavrin_handle_t stack, const char *local, size_t local_len,
                                            uint64_t now_ms);
TAVRIN_EXPORT uint32_t tavrin_stack_nat_unmap(tavrin_handle_t stack, const char *local, size_t local_len,
                                              uint64_t now_ms);
TAVRIN_EXPORT uint32_t tavrin_stack_turn_connected(tavrin_handle_t stack, const char *local, size_t local_len,
                                                   uint64_t now_ms);
TAVRIN_EXPORT uint32_t tavrin_stack_turn_receive(tavrin_handle_t stack, const uint8_t *data, size_t data_len,
                                                 const char *local, size_t local_len, uint64_t now_ms);
TAVRIN_EXPORT uint32_t tavrin_stack_turn_closed(tavrin_handle_t stack, const char *local, size_t local_len,
                                                uint64_t now_ms);

/*
 * tavrin_stack_transport_bind: tells the stack that transport number
 * `transport` stands for a socket or connection with local address `local`
 * and, for a connection, far address `remote` (length 0 for none; never with
 * UDP). `protocol` is a TavrinTransport, or 0 to keep a known number's. Binding
 * 0 again moves the main transport. The number is written through
 * `out_transport` when it is not NULL. Statuses: TAVRIN_STATUS_INVALID_ARGUMENT
 * (an address that does not read, a protocol change, a new number without a
 * protocol, a far address with UDP), TAVRIN_STATUS_WRONG_STATE (a stack with
 * no user agent), _CLOCK_BEHIND, _INVALID_HANDLE, _STALE_HANDLE, _BUSY,
 * _PANIC. `out_transport` is written only on TAVRIN_STATUS_OK.
 */
TAVRIN_EXPORT uint32_t tavrin_stack_transport_bind(tavrin_handle_t stack, uint32_t transport, uint32_t protocol,
                                                   const char *local, size_t local_len, const char *remote,
                                                   size_t remote_len, uint64_t now_ms, uint32_t *out_transport);

/*
 * tavrin_stack_stream_closed: the connection of a bound transport closed. The
 * next poll raises "transport failed" with TAVRIN_TRANSPORT_ERROR_CLOSED
 * and then forgets the number, with everything the stack kept for it
 * (unless it was bound again before that poll), so that an application
 * taking a fresh number for each connection holds no memory for the ones
 * it closed. Transport 0, TAVRIN_TRANSPORT_MAIN, is never forgotten.
 * Statuses: TAVRIN_STATUS_INVALID_ARGUMENT (a number never bound, or one
 * already forgotten), _CLOCK_BEHIND, _INVALID_HANDLE, _STALE_HANDLE, _BUSY,
 * _PANIC.
 */
TAVRIN_EXPORT uint32_t tavrin_stack_stream_closed(tavrin_handle_t stack, uint32_t transport, uint64_t now_ms);

/*
 * tavrin_stack_transport_failed: a transport failed for `error` (a
 * TavrinTransportError, at most 5). Also the answer to a "transport wanted"
 * that cannot be met, before any number was bound. The next poll raises
 * "transport failed" and forgets a bound number other than 0, as
 * tavrin_stack_stream_closed does. Statuses: TAVRIN_STATUS_INVALID_ARGUMENT (an `error`
 * above 5, before the stack is looked at; an unknown number while nothing
 * waits for a stream), _CLOCK_BEHIND, _INVALID_HANDLE, _STALE_HANDLE, _BUSY,
 * _PANIC.
 */
TAVRIN_EXPORT uint32_t tavrin_stack_transport_failed(tavrin_handle_t stack, uint32_t transport, uint32_t error,
                                                     uint64_t now_ms);

/*
 * tavrin_stack_transport_failed_with: the same, with a TLS reason (only for a
 * transport speaking TLS or WSS) and the platform's own sentence (at most
 * TAVRIN_TRANSPORT_DETAIL_BYTES), both passed on in the event. Statuses as
 * for tavrin_stack_transport_failed, and: TAVRIN_STATUS_INVALID_ARGUMENT for
 * a NULL `failure`, an unknown TLS reason, a detail over the limit or not
 * text, or a TLS reason for a transport that speaks no TLS;
 * TAVRIN_STATUS_UNSUPPORTED_VERSION and _NOT_SUPPORTED (the size rule).
 */
TAVRIN_EXPORT uint32_t tavrin_stack_transport_failed_with(tavrin_handle_t stack,
                                                          const tavrin_transport_failure_t *failure, uint64_t now_ms);

/*
 * tavrin_stack_resolved: the application's answer to a "resolve needed" event
 * for `dialog` (the handle the event carried). `addresses` is a
 * comma-separated list of numeric socket addresses, most preferred first,
 * each exactly "a.b.c.d:port" or "[v6]:port" (a zone after '%' allowed) with
 * no space around the commas. `transport` is a TavrinTransport, or 0 to keep
 * the protocol of the dialog's current next hop. The first address a bound
 * transport of that protocol serves becomes the next hop; the ones after it
 * are tried in order when sending there fails. The text is read during the
 * call only.
 *
 * TAVRIN_STATUS_OK does not say that the next hop changed: a dialog that has
 * ended, or a list no transport serves, leaves everything as it was.
 * Statuses:
 *   TAVRIN_STATUS_INVALID_ARGUMENT  `addresses` absent, not text, with an empty
 *                                   element or one that is not an address and
 *                                   a port (the text names its position); a
 *                                   `transport` above 5. All before the stack
 *                                   is looked at.
 *   TAVRIN_STATUS_INVALID_HANDLE    `stack` or `dialog` is not a handle of
 *                                   that kind from this stack.
 *   TAVRIN_STATUS_STALE_HANDLE      the stack, or the dialog's handle, is gone.
 *   TAVRIN_STATUS_BUSY, _PANIC.
 * Any thread, also from inside the event callback.
 */
TAVRIN_EXPORT uint32_t tavrin_stack_resolved(tavrin_handle_t stack, tavrin_handle_t dialog, const char *addresses,
                                             size_t addresses_len, uint32_t transport);

/*
 * tavrin_stack_suspending: call it just before the platform freezes the
 * application. Nothing is sent and no call is touched: live registrations
 * turn unverified (an event each, at the next poll), subscriptions stop
 * counting their last notification as evidence, keep-alives stop. `out`
 * (its `size` set by the caller) receives how much stood: bindings marked,
 * subscriptions, calls left up.
 * Statuses:
 *   TAVRIN_STATUS_INVALID_ARGUMENT     `out` is NULL; `now_ms` beyond any clock.
 *   TAVRIN_STATUS_UNSUPPORTED_VERSION  `out->size` below 32 or above 65536.
 *   TAVRIN_STATUS_CLOCK_BEHIND, _INVALID_HANDLE, _STALE_HANDLE, _BUSY, _PANIC.
 * A refused call changes nothing and writes nothing into `out`. Any thread,
 * also from inside the event callback.
 */
TAVRIN_EXPORT uint32_t tavrin_stack_suspending(tavrin_handle_t stack, uint64_t now_ms, tavrin_suspending_t *out);

/*
 * tavrin_stack_resumed: call it after the thaw (a resume without a suspend is
 * allowed). The stack starts its recovery ladder: bindings are proved or made
 * again and subscriptions renewed over the following polls, whose requests
 * leave through tavrin_stack_poll_transmit; the ladder's end is the event
 * "recovery". Calling it again restarts the ladder.
 * Statuses: TAVRIN_STATUS_INVALID_ARGUMENT (`now_ms` beyond any clock),
 * TAVRIN_STATUS_CLOCK_BEHIND, _INVALID_HANDLE, _STALE_HANDLE, _BUSY, _PANIC.
 * Any thread, also from inside the event callback.
 */
TAVRIN_EXPORT uint32_t tavrin_stack_resumed(tavrin_handle_t stack, uint64_t now_ms);

/*
 * tavrin_stack_cold_start: call it once the process starts cold. Nothing is
 * sent; every account's next successful registration measures its time to
 * ready from `now_ms` (a second cold start replaces the first).
 * tavrin_stack_interface_lost: the network interface went away; the stack
 * stops trusting its bindings and waits for a network.
 * tavrin_stack_name_resolution_lost: names no longer resolve; the stack
 * starts its ladder of locating servers again and re-registering.
 * Statuses of the three: TAVRIN_STATUS_INVALID_ARGUMENT (`now_ms` beyond any
 * clock), TAVRIN_STATUS_CLOCK_BEHIND, _INVALID_HANDLE, _STALE_HANDLE, _BUSY,
 * _PANIC. The events they cause come with the next poll. Any thread, also
 * from inside the event callback.
 */
TAVRIN_EXPORT uint32_t tavrin_stack_cold_start(tavrin_handle_t stack, uint64_t now_ms);
TAVRIN_EXPORT uint32_t tavrin_stack_interface_lost(tavrin_handle_t stack, uint64_t now_ms);
TAVRIN_EXPORT uint32_t tavrin_stack_name_resolution_lost(tavrin_handle_t stack, uint64_t now_ms);

/*
 * tavrin_stack_network_changed: the machine went from one network (`from_*`)
 * to another (`to_*`). Each side is a TAVRIN_LINK, an address (an IPv4 or
 * IPv6 literal; a length of 0 means none, whatever the pointer), an
 * interface name (a length of 0 means none) and whether the application
 * found it usable (0 no, anything else yes). The stack reacts, and writes the
 * reaction to `out_reaction` when it is not NULL:
 *   1  unchanged: the same address, interface and link kind, both usable;
 *      nothing starts.
 *   2  link changed: the same address and interface, `to` usable but the
 *      link kind differs or `from` was not usable; bindings are proved again.
 *   4  moved: another address or interface; the stack finds its transports
 *      and addresses again and re-registers, and each call with a dialog that
 *      is not ending gets an event "call address wanted", in call order.
 *   5  name resolution lost: the same address and interface, `to` unusable.
 *   6  interface lost: `to_link` is TAVRIN_LINK_NONE, whatever else is given.
 * Statuses:
 *   TAVRIN_STATUS_INVALID_ARGUMENT  a link kind above TAVRIN_LINK_OTHER, an
 *                                   address that is no literal, a text that
 *                                   is NULL with a length, longer than 65536
 *                                   bytes, not UTF-8 or with a control byte
 *                                   (checked `from` then `to`, before the
 *                                   stack is looked at); `now_ms` beyond any
 *                                   clock.
 *   TAVRIN_STATUS_CLOCK_BEHIND, _INVALID_HANDLE, _STALE_HANDLE, _BUSY, _PANIC.
 * A refused call changes nothing and leaves `out_reaction` as it was. Any
 * thread, also from inside the event callback.
 */
TAVRIN_EXPORT uint32_t tavrin_stack_network_changed(tavrin_handle_t stack, uint32_t from_link,
                                                    const char *from_address, size_t from_address_len,
                                                    const char *from_interface, size_t from_interface_len,
                                                    uint32_t from_usable, uint32_t to_link, const char *to_address,
                                                    size_t to_address_len, const char *to_interface,
                                                    size_t to_interface_len, uint32_t to_usable, uint64_t now_ms,
                                                    uint32_t *out_reaction);

/*
 * tavrin_stack_rtp_port_reserve: reserves a free pair of the stack's RTP port
 * range (rtp_port_min to rtp_port_max of its configuration) and writes its
 * even port, for RTP, through `out_port`; RTCP goes on the port above. Pairs
 * are handed out in rotation and never one a call's media uses. A pair stays
 * reserved until released, or, once a call used it, until no call does.
 * Statuses:
 *   TAVRIN_STATUS_INVALID_ARGUMENT  `out_port` is NULL.
 *   TAVRIN_STATUS_WRONG_STATE       the stack has no range: the application
 *                                   chooses its own ports.
 *   TAVRIN_STATUS_EXHAUSTED         every pair of the range is in use.
 *   TAVRIN_STATUS_INVALID_HANDLE, _STALE_HANDLE, _BUSY, _PANIC.
 * `out_port` is written only on TAVRIN_STATUS_OK. Any thread, also from inside
 * the event callback.
 */
TAVRIN_EXPORT uint32_t tavrin_stack_rtp_port_reserve(tavrin_handle_t stack, uint32_t *out_port);

/*
 * tavrin_stack_rtp_port_release: gives back a port tavrin_stack_rtp_port_reserve
 * handed out. Statuses: TAVRIN_STATUS_INVALID_ARGUMENT for a port this stack
 * does not hold reserved (never reserved, already released, or above 65535),
 * TAVRIN_STATUS_INVALID_HANDLE, _STALE_HANDLE, _BUSY, _PANIC.
 */
TAVRIN_EXPORT uint32_t tavrin_stack_rtp_port_release(tavrin_handle_t stack, uint32_t port);

/*
 * tavrin_stack_recording_start: starts recording everything the stack is
 * given (polls, datagrams, stream bytes, transport changes, with their times)
 * from a fresh seed of its identifier generator, so that the run can be
 * replayed. `note` (optional, one line of text) is written at its top. A
 * recording already running is dropped unfinished, and one waiting to be
 * taken is dropped. Received input is recorded verbatim, keys and
 * credentials of far ends included: treat the recording as a secret.
 * Statuses: TAVRIN_STATUS_INVALID_ARGUMENT (`note` NULL with a length, not
 * UTF-8, over 65536 bytes or with a control byte), _INVALID_HANDLE,
 * _STALE_HANDLE, _BUSY, _PANIC. A note that passes these checks but is not
 * one line of text does not fail here: tavrin_stack_recording_stop reports it.
 */
TAVRIN_EXPORT uint32_t tavrin_stack_recording_start(tavrin_handle_t stack, const char *note, size_t note_len);

/*
 * tavrin_stack_recording_stop: ends the recording and copies its text, with a
 * NUL, into `buffer`; `out_len`, when not NULL, receives the text's length
 * plus one. A recording that did not fit waits for the next stop.
 * Statuses:
 *   TAVRIN_STATUS_WRONG_STATE       no recording is running or waiting; or the
 *                                   recording could not be produced (a note
 *                                   that is not one line, input that is not
 *                                   text): it is dropped, the text says why.
 *   TAVRIN_STATUS_INVALID_ARGUMENT  `buffer` is NULL with a non-zero capacity.
 *   TAVRIN_STATUS_BUFFER_TOO_SMALL  `capacity` is below the length plus one;
 *                                   NULL with capacity 0 asks for it.
 *   TAVRIN_STATUS_INVALID_HANDLE, _STALE_HANDLE, _BUSY, _PANIC.
 * Any thread, also from inside the event callback.
 */
TAVRIN_EXPORT uint32_t tavrin_stack_recording_stop(tavrin_handle_t stack, char *buffer, size_t capacity,
                                                   size_t *out_len);

/*
 * tavrin_stack_state_text: a report of the stack's state for a person
 * (transports, queues, counters, RTP ports, the log, recent refusals,
 * accounts and calls), with names and addresses pseudonymised, copied with a
 * NUL into `buffer`; `out_len` as for tavrin_stack_recording_stop. It never
 * waits: while another thread holds the stack it answers, with status OK,
 * the snapshot the last poll kept, under a first line that says so.
 * Statuses: TAVRIN_STATUS_INVALID_ARGUMENT (`buffer` NULL with a capacity),
 * TAVRIN_STATUS_BUFFER_TOO_SMALL, TAVRIN_STATUS_INVALID_HANDLE,
 * _STALE_HANDLE, _PANIC. Its refusals are not kept among the stack's recent
 * refusals. Any thread, also inside callbacks and media frames.
 */
TAVRIN_EXPORT uint32_t tavrin_stack_state_text(tavrin_handle_t stack, char *buffer, size_t capacity,
                                               size_t *out_len);

/*
 * tavrin_account_add: adds an account to the stack from `config` and writes
 * its handle through `out_account`. Nothing is sent: tavrin_account_register
 * starts the registration. `config` is read during the call only; the
 * password is copied into memory the library wipes when released, and never
 * appears in a last-error text. Statuses:
 *   TAVRIN_STATUS_INVALID_ARGUMENT     `out_account` or `config` NULL, or a
 *                                      member missing, malformed or
 *                                      inconsistent (the text names it).
 *   TAVRIN_STATUS_UNSUPPORTED_VERSION  `config->size` below 392 or above 65536.
 *   TAVRIN_STATUS_NOT_SUPPORTED        bytes beyond this build's layout set;
 *                                      `srtp` a DTLS-SRTP policy (DTLS-SRTP
 *                                      keying of calls is not built yet).
 *   TAVRIN_STATUS_WRONG_STATE          an account that signs (`stir_key`)
 *                                      before tavrin_stack_stir gave the
 *                                      wall clock its PASSporTs carry.
 *   TAVRIN_STATUS_EXHAUSTED            no room for another account.
 *   TAVRIN_STATUS_INVALID_HANDLE, _STALE_HANDLE, _BUSY, _PANIC.
 * A refused account leaves no trace and `out_account` is left as it was.
 */
TAVRIN_EXPORT uint32_t tavrin_account_add(tavrin_handle_t stack, const tavrin_account_config_t *config,
                                          tavrin_handle_t *out_account);

/*
 * tavrin_account_register: starts registering the account: the REGISTER goes
 * out now (take it with tavrin_stack_poll_transmit), or once its server is
 * located or its own connection bound. Challenges are answered with the
 * account's credentials, and the binding is refreshed before it lapses, as
 * long as the application polls. Statuses: TAVRIN_STATUS_INVALID_ARGUMENT
 * (the account has no registrar), TAVRIN_STATUS_STALE_HANDLE (the account is
 * gone), TAVRIN_STATUS_TRANSPORT_DOWN, _LIMIT_REACHED, _NOT_SENT (the
 * REGISTER could not be sent), TAVRIN_STATUS_UNREACHABLE_ADDRESS (the server
 * address cannot be reached from the transport's), TAVRIN_STATUS_CLOCK_BEHIND,
 * TAVRIN_STATUS_INVALID_HANDLE (stack or account), _BUSY, _PANIC.
 */
TAVRIN_EXPORT uint32_t tavrin_account_register(tavrin_handle_t stack, tavrin_handle_t account, uint64_t now_ms);

/*
 * tavrin_account_unregister: sends a REGISTER with Expires 0 for the
 * account's binding; the statuses of tavrin_account_register.
 */
TAVRIN_EXPORT uint32_t tavrin_account_unregister(tavrin_handle_t stack, tavrin_handle_t account, uint64_t now_ms);

/*
 * tavrin_account_registration_state: writes the account's
 * TavrinRegistrationState through `out_state` (0 when it has no
 * registration record). TAVRIN_STATUS_INVALID_ARGUMENT for a NULL
 * `out_state`, before the stack is looked at; TAVRIN_STATUS_INVALID_HANDLE,
 * _STALE_HANDLE, _BUSY, _PANIC. `out_state` is written only on success.
 */
TAVRIN_EXPORT uint32_t tavrin_account_registration_state(tavrin_handle_t stack, tavrin_handle_t account,
                                                         uint32_t *out_state);

/*
 * tavrin_account_remove: takes the account and everything hanging on it out
 * of the stack; its handle is stale from then on. It sends nothing: call
 * tavrin_account_unregister first to remove the binding at the registrar.
 * Statuses: TAVRIN_STATUS_INVALID_HANDLE, _STALE_HANDLE (also for an account
 * already removed), _BUSY, _PANIC.
 */
TAVRIN_EXPORT uint32_t tavrin_account_remove(tavrin_handle_t stack, tavrin_handle_t account);

/*
 * tavrin_account_retarget: points the account's requests at another server
 * address ("host:port", numeric); a registration under way or standing is
 * sent there again at once. The same address changes nothing. Statuses:
 * TAVRIN_STATUS_INVALID_ARGUMENT (an address that does not read, before the
 * stack is looked at) and those of tavrin_account_register.
 */
TAVRIN_EXPORT uint32_t tavrin_account_retarget(tavrin_handle_t stack, tavrin_handle_t account,
                                               const char *registrar_address, size_t registrar_address_len,
                                               uint64_t now_ms);

/*
 * tavrin_account_set_access_token: gives the account an OAuth bearer token
 * (RFC 6750 b64token: letters, digits, - . _ ~ + / and trailing =) for
 * Bearer challenges, or clears it with length 0. The token is kept in wiped
 * memory and never appears in a last-error text. Statuses:
 * TAVRIN_STATUS_INVALID_ARGUMENT (a token NULL with a length, over 65536
 * bytes or outside the grammar, before the stack is looked at),
 * TAVRIN_STATUS_INVALID_HANDLE, _STALE_HANDLE, _BUSY, _PANIC.
 */
TAVRIN_EXPORT uint32_t tavrin_account_set_access_token(tavrin_handle_t stack, tavrin_handle_t account,
                                                       const char *token, size_t token_len);

/*
 * tavrin_account_rebind: moves the account to another transport and Contact,
 * after the application opened a socket on a new local address, say:
 * `transport` is the number its requests go over from now on (0 is
 * TAVRIN_TRANSPORT_MAIN, any other must have been bound with
 * tavrin_stack_transport_bind), `remote` the server address ("host:port",
 * numeric) and `contact` the new Contact URI (sip: or sips:). An account with
 * a stream protocol of its own whose protocol the transport does not carry
 * goes over a connection of that protocol to `remote`, and asks for one when
 * there is none. A registration under way or standing is sent again at once
 * from the new place (a recovery after a network change that waits for a
 * transport goes on instead and sends it). Statuses:
 *   TAVRIN_STATUS_INVALID_ARGUMENT  `remote` missing or not an address and a
 *                                   port, `contact` missing or not a SIP URI
 *                                   (before the stack is looked at); a
 *                                   `transport` this stack does not have
 *                                   (nothing of the account changes).
 *   TAVRIN_STATUS_STALE_HANDLE      the account is gone.
 *   The REGISTER's statuses of tavrin_account_register (the account has
 *   moved all the same), TAVRIN_STATUS_CLOCK_BEHIND, _INVALID_HANDLE, _BUSY,
 *   _PANIC.
 */
TAVRIN_EXPORT uint32_t tavrin_account_rebind(tavrin_handle_t stack, tavrin_handle_t account, uint32_t transport,
                                             const char *remote, size_t remote_len, const char *contact,
                                             size_t contact_len, uint64_t now_ms);

/*
 * tavrin_account_looked_up: the application's answer to a "lookup wanted"
 * event of an account located by `server_uri`. `name` is the name asked
 * (as the event gave it); `record` the type asked (1 NAPTR, 2 SRV, 3 A,
 * 4 AAAA); `answer` 1 for records, 2 for "no such records", 3 for a
 * resolver that failed. `records` holds up to 64 comma-separated records,
 * each of whitespace-separated fields with the time-to-live in seconds first:
 *   NAPTR: ttl order preference flags services replacement (quotes dropped)
 *   SRV:   ttl priority weight port target
 *   A, AAAA: ttl address
 * e.g. "300 10 60 5060 sip1.example.net, 300 20 0 5060 sip2.example.net".
 * A malformed record refuses the whole answer with
 * TAVRIN_STATUS_INVALID_ARGUMENT before the stack is touched. An answer for
 * an account added with `registrar_address` is taken and changes nothing.
 * Other statuses as for tavrin_account_register.
 */
TAVRIN_EXPORT uint32_t tavrin_account_looked_up(tavrin_handle_t stack, tavrin_handle_t account, const char *name,
                                                size_t name_len, uint32_t record, uint32_t answer,
                                                const char *records, size_t records_len, uint64_t now_ms);

/*
 * tavrin_account_refresh_binding: sends a REGISTER for the account's binding
 * now (after a network change, say), resetting the retry backoff. It does
 * nothing and succeeds while a REGISTER of the account is in flight or when
 * its registration has failed. Statuses as for tavrin_account_register.
 */
TAVRIN_EXPORT uint32_t tavrin_account_refresh_binding(tavrin_handle_t stack, tavrin_handle_t account,
                                                      uint64_t now_ms);

/*
 * tavrin_account_message: sends an instant message (a SIP MESSAGE, RFC 3428)
 * outside any dialog from the account to `target` (a SIP URI), through the
 * account's server, with `body` (any bytes, at most 65536, need not be
 * UTF-8; length 0 for none) under `content_type`. On success `out_message`
 * holds a handle of kind 7 naming this send; the event "message sent" names
 * it with the final status (the answer's, 408 when none came, 503 when the
 * transport was lost, the challenge's when the credentials could not answer
 * it, 513 when the stream transport the message needed never opened), and
 * the handle is stale after that event. A received MESSAGE is answered by
 * the stack (200, or 415 for a type other than text/plain, 413 above 32768
 * bytes) and reported as "message received".
 * Statuses, in the order checked: TAVRIN_STATUS_INVALID_ARGUMENT (a null
 * `out_message`, a missing or unreadable `target`, a missing `content_type`,
 * a body over 65536 bytes or null with a length: all before the stack is
 * looked at; a body over 1300 bytes from an account that does not send over
 * TCP, TLS, WS or WSS), TAVRIN_STATUS_INVALID_HANDLE, _BUSY, _CLOCK_BEHIND,
 * _STALE_HANDLE (the account is gone), TAVRIN_STATUS_BUSY also for an
 * earlier message to the same target still waiting for its final answer,
 * TAVRIN_STATUS_WRONG_STATE (the account's server is not located yet),
 * _TRANSPORT_DOWN, _LIMIT_REACHED, _NOT_SENT (the endpoint refused it),
 * TAVRIN_STATUS_EXHAUSTED (no handle left: nothing was sent), _PANIC. The
 * pointers are read during the call only.
 */
TAVRIN_EXPORT uint32_t tavrin_account_message(tavrin_handle_t stack, tavrin_handle_t account, const char *target,
                                              size_t target_len, const char *content_type, size_t content_type_len,
                                              const uint8_t *body, size_t body_len, tavrin_handle_t *out_message,
                                              uint64_t now_ms);

/*
 * tavrin_account_publish_presence: publishes this end's presence for the
 * account (PUBLISH, RFC 3903) as a PIDF document (RFC 3863): the account's
 * address of record as entity, one tuple "t1" with `basic` and the note, and
 * a person "p1" with the activity when one is given. The first call makes
 * the account's publication; later calls change the published document.
 * Outcomes arrive as "publication" events: published (with the entity tag,
 * the lifetime granted and the time until the stack refreshes it), removed,
 * expired, failed (why, and the status when an answer came). The stack
 * refreshes the state before it runs out. `presence->size` is set by the
 * caller and follows the record size rule.
 * Statuses, in the order checked: TAVRIN_STATUS_INVALID_ARGUMENT (a null
 * `presence`), TAVRIN_STATUS_UNSUPPORTED_VERSION, TAVRIN_STATUS_NOT_SUPPORTED
 * (the size rule: all before the stack is looked at),
 * TAVRIN_STATUS_INVALID_HANDLE, _BUSY, _CLOCK_BEHIND, _STALE_HANDLE (the
 * account is gone), TAVRIN_STATUS_INVALID_ARGUMENT (`basic` not open or
 * closed, an activity this ABI does not know, an unreadable note, a
 * document that cannot be written), _PANIC. The pointers are read during
 * the call only.
 */
TAVRIN_EXPORT uint32_t tavrin_account_publish_presence(tavrin_handle_t stack, tavrin_handle_t account,
                                                       const tavrin_presence_t *presence, uint64_t now_ms);

/*
 * tavrin_account_unpublish_presence: withdraws the presence the account
 * published (a PUBLISH with Expires 0, after the one in flight when there
 * is one); the event "publication" reports it removed. A publication with
 * nothing published is removed at once.
 * Statuses: TAVRIN_STATUS_INVALID_HANDLE, _BUSY, _CLOCK_BEHIND,
 * _STALE_HANDLE (the account is gone), TAVRIN_STATUS_WRONG_STATE (the
 * account has published no presence), _PANIC.
 */
TAVRIN_EXPORT uint32_t tavrin_account_unpublish_presence(tavrin_handle_t stack, tavrin_handle_t account,
                                                         uint64_t now_ms);

/*
 * tavrin_account_announce: tells the stack that a call from `caller` (a
 * URI, as a push notification named it) is coming on the account. When such
 * a call arrived within the last 20 s and no announcement claimed it,
 * `out_call` holds that call's handle (the one its "incoming call" event
 * carries) and `out_announcement` TAVRIN_HANDLE_NONE; the event "call
 * announced" comes just before "incoming call" when that has not been
 * delivered yet. Otherwise `out_announcement` holds a handle of kind 5 and
 * `out_call` TAVRIN_HANDLE_NONE: the first incoming call of the account from
 * that caller within 20 s raises "call announced" just before its "incoming
 * call"; when none comes, "announced call missing" with `waited_ms` 20000.
 * The handle is stale after either event. Callers compare by user part
 * (percent-decoded) and host (names ignoring case), nothing else. The From
 * URI is all that is compared, and any caller can write it: an announcement
 * does not authenticate the caller. Only the STIR verdict (`verification`
 * of the call event) or the trust domain (`identity_trusted`, from the
 * account's `trusted_peers`) says whether the caller is who it claims to be.
 * Either way the account's binding is refreshed at once, as by
 * tavrin_account_refresh_binding; its refusal does not fail this call.
 * Statuses, in the order checked: TAVRIN_STATUS_INVALID_ARGUMENT (a null
 * out-pointer, a missing `caller` or one that is not a URI: before the stack
 * is looked at), TAVRIN_STATUS_INVALID_HANDLE, _BUSY, _CLOCK_BEHIND,
 * _STALE_HANDLE (the account is gone), TAVRIN_STATUS_EXHAUSTED (no
 * announcement or call handle left: nothing was recorded, no call was
 * claimed and the binding was not refreshed), _PANIC. The pointers are read
 * during the call only.
 */
TAVRIN_EXPORT uint32_t tavrin_account_announce(tavrin_handle_t stack, tavrin_handle_t account, const char *caller,
                                               size_t caller_len, tavrin_handle_t *out_announcement,
                                               tavrin_handle_t *out_call, uint64_t now_ms);

/*
 * tavrin_announcement_forget: withdraws an announcement made by
 * tavrin_account_announce; no event is raised about it, and its handle goes
 * stale at the next tavrin_stack_poll (as it does once "call announced" or
 * "announced call missing" was raised about it). Statuses:
 * TAVRIN_STATUS_INVALID_HANDLE (no announcement handle of this stack), _BUSY,
 * _STALE_HANDLE, TAVRIN_STATUS_WRONG_STATE (the announcement was already
 * answered by a call or ran out of time, or was forgotten since the last
 * poll), _PANIC.
 */
TAVRIN_EXPORT uint32_t tavrin_announcement_forget(tavrin_handle_t stack, tavrin_handle_t announcement);

/* ---- Subscriptions: subscribing, ending, and what a subscription holds ---- */

/*
 * tavrin_account_subscribe: subscribes from the account to an event package
 * (RFC 6665) at `config->target`: "presence", "dialog" (a busy lamp, RFC
 * 4235), "message-summary", "conference" (RFC 4575) or any other token, sent
 * as written. `config->size` is set by the caller and follows the record
 * size rule. On success `out_subscription` holds a handle of kind 4; the
 * events "subscription changed" and "notified" name it, and it is stale once
 * the subscription has ended. The stack refreshes the subscription before
 * it runs out. When the SUBSCRIBE forks, each further notifier makes a
 * sibling subscription with a handle of its own, announced by "subscription
 * changed" with `forked_from` naming this one; at most 16 siblings of one
 * subscription live at a time, and a NOTIFY from one more notifier is
 * answered 481.
 * Statuses, in the order checked: TAVRIN_STATUS_INVALID_ARGUMENT (a null
 * `out_subscription` or `config`), TAVRIN_STATUS_UNSUPPORTED_VERSION,
 * TAVRIN_STATUS_NOT_SUPPORTED (the size rule: all before the stack is looked
 * at), TAVRIN_STATUS_INVALID_HANDLE, _BUSY, _CLOCK_BEHIND, _STALE_HANDLE
 * (the account is gone), TAVRIN_STATUS_INVALID_ARGUMENT (a missing target or
 * one that is not a URI, a missing package or one that is not one token, an
 * unreadable accept or destination, a transport without a destination, a
 * transport that does not exist), TAVRIN_STATUS_EXHAUSTED (no handle left:
 * nothing was started), _PANIC. The pointers are read during the call only.
 */
TAVRIN_EXPORT uint32_t tavrin_account_subscribe(tavrin_handle_t stack, tavrin_handle_t account,
                                                const tavrin_subscribe_config_t *config,
                                                tavrin_handle_t *out_subscription, uint64_t now_ms);

/*
 * tavrin_subscription_end: unsubscribes. A subscription with a dialog sends
 * SUBSCRIBE with Expires 0 and ends with the notifier's final NOTIFY (or
 * when none comes); one without a dialog ends at once. "subscription
 * changed" reports the end. Statuses: TAVRIN_STATUS_INVALID_HANDLE, _BUSY,
 * _CLOCK_BEHIND (nothing was sent), _STALE_HANDLE (the subscription is
 * gone), _PANIC.
 */
TAVRIN_EXPORT uint32_t tavrin_subscription_end(tavrin_handle_t stack, tavrin_handle_t subscription, uint64_t now_ms);

/*
 * tavrin_subscription_state: the subscription's TavrinSubscriptionState into
 * `out_state`. A handle that names no subscription of this stack, whatever
 * the reason, reads as TAVRIN_SUBSCRIPTION_STATE_NONE with status OK.
 * Statuses: TAVRIN_STATUS_INVALID_ARGUMENT (a null `out_state`),
 * TAVRIN_STATUS_INVALID_HANDLE and _STALE_HANDLE (the stack), _BUSY, _PANIC.
 */
TAVRIN_EXPORT uint32_t tavrin_subscription_state(tavrin_handle_t stack, tavrin_handle_t subscription,
                                                 uint32_t *out_state);

/*
 * The views of a "dialog" subscription, while it is pending or active: the
 * busy lamp (the most advanced of trying, proceeding, early and confirmed
 * among its dialogs, TAVRIN_DIALOG_PHASE_NONE when none is), the number of
 * dialogs it has been told about, one dialog by index, and one of its texts
 * by `which`: 1 id, 2 Call-ID, 3 local identity, 4 local display name,
 * 5 remote identity, 6 remote display name, 7 local target, 8 remote target
 * (empty when the document gave none).
 * The views of a "conference" subscription, while it is pending or active
 * and a document has named the conference: the conference, one user by
 * index, and a text by `which`: 1 the conference's entity, 2 its subject,
 * 3 its display text, and of the user at `index`: 4 its entity, 5 its
 * display text, 6 the entity of its first endpoint.
 * Records follow the output size rule (`size` set by the caller; the tail
 * of a larger record is zeroed). A text is copied with a terminating zero
 * byte; the length needed (the text's plus one) goes to `out_len` when it is
 * not NULL, also when it does not fit; a NULL `buffer` with `capacity` 0
 * asks for it.
 * Statuses, in the order checked: TAVRIN_STATUS_INVALID_ARGUMENT (a null
 * out-pointer or record, a `which` out of range), _UNSUPPORTED_VERSION (the
 * record's size), TAVRIN_STATUS_INVALID_HANDLE, _BUSY, _STALE_HANDLE,
 * TAVRIN_STATUS_NOT_SUPPORTED (the subscription holds no such state: another
 * package, nothing told yet, or no longer live), TAVRIN_STATUS_INVALID_ARGUMENT
 * (an index out of range, a NULL `buffer` with a capacity),
 * TAVRIN_STATUS_BUFFER_TOO_SMALL, _PANIC.
 */
TAVRIN_EXPORT uint32_t tavrin_subscription_lamp(tavrin_handle_t stack, tavrin_handle_t subscription,
                                                uint32_t *out_phase);
TAVRIN_EXPORT uint32_t tavrin_subscription_dialog_count(tavrin_handle_t stack, tavrin_handle_t subscription,
                                                        size_t *out_count);
TAVRIN_EXPORT uint32_t tavrin_subscription_dialog_at(tavrin_handle_t stack, tavrin_handle_t subscription,
                                                     size_t index, tavrin_watched_dialog_t *out);
TAVRIN_EXPORT uint32_t tavrin_subscription_dialog_text(tavrin_handle_t stack, tavrin_handle_t subscription,
                                                       size_t index, uint32_t which, char *buffer, size_t capacity,
                                                       size_t *out_len);
TAVRIN_EXPORT uint32_t tavrin_subscription_conference(tavrin_handle_t stack, tavrin_handle_t subscription,
                                                      tavrin_conference_t *out);
TAVRIN_EXPORT uint32_t tavrin_subscription_conference_user_at(tavrin_handle_t stack, tavrin_handle_t subscription,
                                                              size_t index, tavrin_conference_user_t *out);
TAVRIN_EXPORT uint32_t tavrin_subscription_conference_text(tavrin_handle_t stack, tavrin_handle_t subscription,
                                                           size_t index, uint32_t which, char *buffer,
                                                           size_t capacity, size_t *out_len);

/* ---- end of the subscription section ---- */

/*
 * tavrin_account_push_echo: what the registrar answered about push
 * notifications (RFC 8599): `accepted`, and the refresh lead it asked for.
 * `out->size` is set by the caller and follows the record size rule.
 * TAVRIN_STATUS_NOT_SUPPORTED when the account never asked for pushes or no
 * binding stands that the answer could be about; TAVRIN_STATUS_INVALID_ARGUMENT
 * for a NULL `out`; TAVRIN_STATUS_UNSUPPORTED_VERSION for a `size` below 24
 * or above 65536; TAVRIN_STATUS_INVALID_HANDLE, _STALE_HANDLE, _BUSY, _PANIC.
 * `out` is written only on TAVRIN_STATUS_OK.
 */
TAVRIN_EXPORT uint32_t tavrin_account_push_echo(tavrin_handle_t stack, tavrin_handle_t account,
                                                tavrin_push_echo_t *out);

/*
 * tavrin_account_time_to_ready: how long the account took after a cold start
 * to become usable: `out_has_value` 1 and `out_ms`, or 0 and 0 when that is
 * not known (yet). TAVRIN_STATUS_INVALID_ARGUMENT when either pointer is NULL;
 * TAVRIN_STATUS_INVALID_HANDLE, _STALE_HANDLE, _BUSY, _PANIC. Neither is
 * written on a refusal.
 */
TAVRIN_EXPORT uint32_t tavrin_account_time_to_ready(tavrin_handle_t stack, tavrin_handle_t account,
                                                    uint32_t *out_has_value, uint64_t *out_ms);

/*
 * tavrin_account_freeze: writes the account's standing binding down as a
 * registration snapshot (a big-endian record beginning "TVRG"), so that a
 * later process can thaw it and refresh the same binding instead of
 * registering anew. The record holds no secret.
 *
 * `now_ms` is the reading the remaining lifetime is measured at; it is not
 * checked against the stack's clock and does not move it. `out_len`, when
 * not NULL, receives the record's length, also when `buffer` is too small.
 * Statuses:
 *   TAVRIN_STATUS_WRONG_STATE       the account has no binding worth writing
 *                                   down (never registered, never will, or
 *                                   the binding is gone).
 *   TAVRIN_STATUS_INVALID_ARGUMENT  `buffer` is NULL with a non-zero
 *                                   `capacity`; `now_ms` beyond any clock.
 *   TAVRIN_STATUS_BUFFER_TOO_SMALL  `capacity` is below the length; nothing is
 *                                   copied. NULL with capacity 0 asks for it.
 *   TAVRIN_STATUS_INVALID_HANDLE, _STALE_HANDLE (stack or account), _BUSY,
 *   _PANIC.
 * The account is never changed. Any thread, also from inside the event callback.
 */
TAVRIN_EXPORT uint32_t tavrin_account_freeze(tavrin_handle_t stack, tavrin_handle_t account, uint8_t *buffer,
                                             size_t capacity, size_t *out_len, uint64_t now_ms);

/*
 * tavrin_account_thaw: restores a binding from a snapshot tavrin_account_freeze
 * wrote `age_ms` milliseconds ago (as the application measured it). The
 * account then reads as restored and refreshes the binding with the same
 * Call-ID and the next CSeq. The bytes are read during the call only.
 * Statuses:
 *   TAVRIN_STATUS_INVALID_ARGUMENT     `snapshot` empty, NULL with a length or
 *                                      over 65536 bytes (before the stack is
 *                                      looked at); bytes that are not a
 *                                      snapshot, are cut short or belong to
 *                                      another address of record.
 *   TAVRIN_STATUS_UNSUPPORTED_VERSION  a snapshot version this build does not read.
 *   TAVRIN_STATUS_NOT_SUPPORTED        the account never registers.
 *   TAVRIN_STATUS_CLOCK_BEHIND, _INVALID_HANDLE, _STALE_HANDLE, _BUSY, _PANIC.
 * A refused thaw changes nothing. Any thread, also from inside the event callback.
 */
TAVRIN_EXPORT uint32_t tavrin_account_thaw(tavrin_handle_t stack, tavrin_handle_t account, const uint8_t *snapshot,
                                           size_t snapshot_len, uint64_t age_ms, uint64_t now_ms);

/*
 * tavrin_account_check_certificate: the verdict on the certificate the
 * account's TLS server presented (`certificate`: its leaf's DER bytes), for an
 * application whose certificate verifier asks the library, at `now_seconds`
 * (the application's wall clock, seconds since 1970; the stack's clock is not
 * touched).
 *
 * `pinned` is the verdict. For an account added with `tls_pin_sha256`, the
 * SHA-256 fingerprint of the bytes is the whole check: a match answers
 * TAVRIN_STATUS_OK with `pinned` 1, whatever the dates say; `not_before` and
 * `not_after` are the certificate's dates (0 when the DER could not be read
 * that far) and `expired` and `not_yet_valid` flag them for a warning. For an
 * account without a pin, TAVRIN_STATUS_OK with every member 0 means nothing
 * was checked (the bytes are not even parsed): the platform's own checks decide.
 *
 * `result->size` is set by the caller and follows the record size rule.
 * Statuses:
 *   TAVRIN_STATUS_CERTIFICATE_REFUSED  the account pins another certificate.
 *   TAVRIN_STATUS_INVALID_ARGUMENT     `result` NULL; `certificate` empty, NULL
 *                                      with a length, or over 65536 bytes.
 *   TAVRIN_STATUS_UNSUPPORTED_VERSION  `result->size` below 40 or above 65536.
 *   TAVRIN_STATUS_NOT_SUPPORTED        bytes of `result` beyond 40 are set.
 *   TAVRIN_STATUS_INVALID_HANDLE, _STALE_HANDLE, _BUSY, _PANIC.
 * `result` is written only on TAVRIN_STATUS_OK. The stack is held only while
 * the pin is read. Any thread, also from inside the event callback.
 */
TAVRIN_EXPORT uint32_t tavrin_account_check_certificate(tavrin_handle_t stack, tavrin_handle_t account,
                                                        const uint8_t *certificate, size_t certificate_len,
                                                        uint64_t now_seconds, tavrin_pinned_certificate_t *result);

/*
 * The call family. Every tavrin_call_* function takes the stack first, then
 * the call's handle (tavrin_call_place: an account's), its own arguments,
 * its outputs and, where present, `now_ms`. All of them share these
 * statuses, besides their own:
 *   TAVRIN_STATUS_INVALID_HANDLE  `stack` or `call` is not a handle from this
 *                                 library, names another kind of object, or
 *                                 (the call) was minted by another stack.
 *   TAVRIN_STATUS_STALE_HANDLE    the stack is destroyed, or the call ended
 *                                 and its handle was let go.
 *   TAVRIN_STATUS_BUSY            another thread holds the stack (never
 *                                 waited for), or this thread is inside a
 *                                 frame of one of the stack's calls' media.
 *   TAVRIN_STATUS_CLOCK_BEHIND    `now_ms` is more than 50 ms behind the
 *                                 largest reading an export accepted.
 *   TAVRIN_STATUS_PANIC           an internal fault was caught.
 * A refusal found once the stack is held (from the clock check on) is kept
 * among the stack's recent refusals and logged with target "api"; argument
 * refusals before it are not. Outputs are written only on TAVRIN_STATUS_OK.
 * Any thread may call them, also from inside the event callback.
 */

/*
 * tavrin_call_place: places a call of `account` to `config->target` and
 * writes its handle through `out_call`. The call is described one of two
 * ways, fixed for its life:
 *   - by the application: the INVITE carries `config->sdp`, the
 *     application's offer, and the application runs the audio;
 *   - by the stack: `config->media_address` names the socket where this end
 *     receives RTP (RTCP on the port above it), and the stack writes the
 *     offer (o= version 1) from the account's media settings (the stack's
 *     codec order and SRTP policy with the account's) with the call's
 *     `codecs` (the list, in its order), `srtp`, `ice` and `feedback` over
 *     them, and `text_address` for a real-time text stream; a public
 *     mapping the NAT part learned for the socket is described instead of
 *     it. The stack answers the far end's later offers itself and runs the
 *     call's media; the "session offered" event is not raised for such a
 *     call. Its port must fit the stack's
 *     RTP range when one is configured (an even port with the odd one above
 *     it inside the range; tavrin_stack_rtp_port_reserve gives one).
 * Its progress comes as events (call progress, call confirmed, call ended).
 * The INVITE goes out with the next tavrin_stack_poll_transmit, to
 * `config->destination` when given, else to the account's server. An
 * account that signs signs the call (RFC 8224, RFC 8588): after the stack's
 * other header fields the INVITE carries Date (the wall clock of
 * tavrin_stack_stir plus the whole seconds since, unless `config->headers`
 * hold a Date of the application's) and Identity, the PASSporT of that
 * second; an INVITE sent again for the same call (after a 422) carries the
 * same two. `config` and everything it points to are read during the call
 * only. Statuses:
 *   TAVRIN_STATUS_INVALID_ARGUMENT     `out_call` or `config` NULL; a member
 *                                      refused (the text names it): no
 *                                      target, no offer, both `sdp` and
 *                                      `media_address`, a bad address,
 *                                      header field, toggle or transport,
 *                                      `text_address` without
 *                                      `media_address`, a `media_address`
 *                                      port outside the RTP range; a
 *                                      PASSporT that could not be signed (an
 *                                      Identity past 8192 bytes).
 *   TAVRIN_STATUS_UNSUPPORTED_VERSION  `config->size` below 152 or above 65536.
 *   TAVRIN_STATUS_NOT_SUPPORTED        bytes of `config` beyond 160 are set;
 *                                      an unknown codec name; `srtp` a
 *                                      DTLS-SRTP policy (not built yet).
 *   TAVRIN_STATUS_SECURITY_POLICY      `srtp` asks for less than the
 *                                      account requires.
 *   TAVRIN_STATUS_WRONG_STATE          the account's server is not located
 *                                      yet; the NAT part still waits for the
 *                                      STUN server's mapping of
 *                                      `media_address`, for the TURN stream
 *                                      the application is to open, or for
 *                                      the TURN server's relay (the text
 *                                      names the event to wait for).
 *   TAVRIN_STATUS_NOT_SENT, _TRANSPORT_DOWN, _LIMIT_REACHED  the INVITE could
 *                                      not be sent.
 *   TAVRIN_STATUS_EXHAUSTED            no room for another call handle (the
 *                                      call is placed all the same).
 * Not from inside a media processor callback or a local conference's tick
 * (TAVRIN_STATUS_BUSY).
 */
TAVRIN_EXPORT uint32_t tavrin_call_place(tavrin_handle_t stack, tavrin_handle_t account,
                                         const tavrin_call_config_t *config, tavrin_handle_t *out_call,
                                         uint64_t now_ms);

/*
 * Incoming calls left ringing. Each incoming call takes one of the stack's
 * `max_dialogs` places, and its INVITE one of `max_server_transactions`,
 * until the INVITE has a final response and the call ends. The stack ends
 * an unanswered call by itself only when the caller gives it up (CANCEL, or
 * BYE in the early dialog) or when the INVITE's Expires header field passes;
 * in each case the INVITE is answered 487 (Request Terminated) and the
 * "call ended" event follows. An INVITE without Expires from a caller that
 * never gives up rings for as long as the application lets it: an
 * application that lets calls ring must reject them itself after its own
 * no-answer time (tavrin_call_reject, with 480 say), or such calls keep
 * their places and later INVITEs are refused at `max_dialogs`.
 */

/*
 * tavrin_call_ring: a 180 Ringing to an incoming call, or with `sdp` (this
 * end's description, bytes, may be empty) a 183 Session Progress carrying
 * it; reliable when the caller offered 100rel. Statuses:
 *   TAVRIN_STATUS_INVALID_ARGUMENT  `sdp` NULL with a length or over 65536
 *                                   bytes.
 *   TAVRIN_STATUS_WRONG_STATE       the call is not an unanswered incoming one.
 *   TAVRIN_STATUS_NOT_SENT          the response could not be sent.
 */
TAVRIN_EXPORT uint32_t tavrin_call_ring(tavrin_handle_t stack, tavrin_handle_t call, const uint8_t *sdp,
                                        size_t sdp_len, uint64_t now_ms);

/*
 * tavrin_call_answer: answers an incoming call with a 200 carrying `sdp`,
 * this end's description; the call is confirmed when the caller's ACK
 * arrives (the call confirmed event). Statuses: those of tavrin_call_ring,
 * and TAVRIN_STATUS_INVALID_ARGUMENT for an empty `sdp`.
 */
TAVRIN_EXPORT uint32_t tavrin_call_answer(tavrin_handle_t stack, tavrin_handle_t call, const uint8_t *sdp,
                                          size_t sdp_len, uint64_t now_ms);

/*
 * Answering and ringing with the stack's own description. The three
 * functions below answer or ring an unanswered incoming call with a
 * description the stack writes for a media socket the application names
 * (`media_address`, "host:port" with a numeric host; RTCP on the port
 * above it): the answer to the INVITE's offer, or an offer when the INVITE
 * had none, from the stack's codec order and SRTP policy with the call's
 * account's. From then on the call is stack-described, as one placed with
 * `media_address` (tavrin_call_place): the stack answers the far end's later
 * offers itself (no "session offered" event) and runs the call's media.
 * Before the first description the socket is checked as for
 * tavrin_call_place: its port must fit the stack's RTP range, and the NAT
 * part must wait for no STUN or TURN answer about it; a public mapping it
 * learned is described instead of the socket. A refusal leaves the call
 * unanswered, so it may be answered again (after the awaited NAT event, say).
 * The response goes out with the next tavrin_stack_poll_transmit. Pointers
 * are read during the call only. Statuses, besides those of the family:
 *   TAVRIN_STATUS_INVALID_ARGUMENT  (before the stack is looked at) the text
 *                                   names what was refused; (inside it) the
 *                                   port is outside the RTP range.
 *   TAVRIN_STATUS_WRONG_STATE       the call is not an unanswered incoming
 *                                   one, the stack keeps no media record
 *                                   for it or it offered no session
 *                                   (ringing), or the NAT part still waits
 *                                   for the socket's STUN mapping, TURN
 *                                   stream or TURN relay (the text names
 *                                   the event to wait for).
 *   TAVRIN_STATUS_SECURITY_POLICY   the INVITE's offer is not secure and the
 *                                   call's policy requires SRTP (the stack
 *                                   refuses the INVITE with 488); with a
 *                                   configuration, `srtp` asks for less than
 *                                   the account requires.
 *   TAVRIN_STATUS_NOT_SENT          the response could not be sent, or the
 *                                   offer's keys cannot be used (the stack
 *                                   refuses the INVITE with 488).
 *   TAVRIN_STATUS_NOT_SUPPORTED     (with a configuration) an unknown codec
 *                                   name or `srtp` a DTLS-SRTP policy.
 * With a configuration, `focus` 1 marks this end as the call's conference
 * focus (";isfocus" on its Contact from this response on, as
 * tavrin_call_set_focus does) once the SRTP policy is accepted; the mark
 * stays when a later check refuses.
 * Any thread, also from inside the event callback; not from inside a media
 * processor callback or a local conference's tick (TAVRIN_STATUS_BUSY).
 */

/*
 * tavrin_call_answer_media: answers the incoming call with a 200 carrying a
 * description the stack writes for `media_address` (required: NULL or empty
 * is refused with "media_address is required and was not given"), with the
 * call's own media settings; a call this end already described (rung with
 * media) is answered with the description it sent. Statuses: those above.
 */
TAVRIN_EXPORT uint32_t tavrin_call_answer_media(tavrin_handle_t stack, tavrin_handle_t call,
                                                const char *media_address, size_t media_address_len,
                                                uint64_t now_ms);

/*
 * tavrin_call_answer_with: tavrin_call_answer_media with the media members of
 * `config` (a tavrin_call_config_t under the size rule): `media_address`
 * (required), and, as for tavrin_call_place, `srtp`, `codecs`, `ice`,
 * `feedback`, `text_address` and `focus`. The members that place a call
 * (`target`, `sdp`, `destination`, `transport`, `keep_all_forks`,
 * `headers`) must be 0: the first set is refused, naming it;
 * `follow_redirects` is not read. Statuses: those above, and
 * TAVRIN_STATUS_UNSUPPORTED_VERSION for `config->size` below 152 or above
 * 65536, TAVRIN_STATUS_NOT_SUPPORTED for bytes of `config` beyond 160 set.
 */
TAVRIN_EXPORT uint32_t tavrin_call_answer_with(tavrin_handle_t stack, tavrin_handle_t call,
                                               const tavrin_call_config_t *config, uint64_t now_ms);

/*
 * tavrin_call_ring_media: tavrin_call_answer_with, but the description goes
 * out in a 183 Session Progress (reliable when the caller offered 100rel)
 * and the call's early media starts at once; a later
 * tavrin_call_answer_media or tavrin_call_answer_with answers with the same
 * description. The INVITE must carry an offer. Statuses: those of
 * tavrin_call_answer_with.
 */
TAVRIN_EXPORT uint32_t tavrin_call_ring_media(tavrin_handle_t stack, tavrin_handle_t call,
                                              const tavrin_call_config_t *config, uint64_t now_ms);

/*
 * tavrin_call_reject: refuses an unanswered incoming call with
 * `status_code` (300 to 699) and the call's extra header fields, and ends
 * it. Statuses: TAVRIN_STATUS_INVALID_ARGUMENT for a status outside 300 to
 * 699 (a provisional or 2xx response refuses nothing: ring or answer the
 * call instead); TAVRIN_STATUS_WRONG_STATE for a call this end placed;
 * TAVRIN_STATUS_NOT_SENT for a call already answered, or a response that
 * could not be sent.
 */
TAVRIN_EXPORT uint32_t tavrin_call_reject(tavrin_handle_t stack, tavrin_handle_t call, uint32_t status_code,
                                          uint64_t now_ms);

/*
 * tavrin_call_redirect: answers an unanswered incoming call with
 * `status_code` (300 to 399), one Contact naming `targets` (a
 * comma-separated list of sip: or sips: URIs, blank pieces skipped; only a
 * 380 may name none) and, with a `reason`, a Diversion naming the called
 * address; then ends the call. Statuses: TAVRIN_STATUS_INVALID_ARGUMENT for
 * a status outside 300 to 399, a target that is not a URI or a bad text,
 * before the stack is looked at, and for no targets; the others of
 * tavrin_call_reject.
 */
TAVRIN_EXPORT uint32_t tavrin_call_redirect(tavrin_handle_t stack, tavrin_handle_t call, uint32_t status_code,
                                            const char *targets, size_t targets_len, const char *reason,
                                            size_t reason_len, uint64_t now_ms);

/*
 * tavrin_call_hangup: ends a call the way its state asks: a CANCEL of an
 * unanswered outgoing call, a 486 to an unanswered incoming one, a BYE once
 * it is up; with the call's extra header fields. A call already ending
 * succeeds with nothing sent. The call ended event follows. Statuses:
 * TAVRIN_STATUS_STALE_HANDLE for a call the stack no longer holds;
 * TAVRIN_STATUS_NOT_SENT, _TRANSPORT_DOWN when the request could not go.
 */
TAVRIN_EXPORT uint32_t tavrin_call_hangup(tavrin_handle_t stack, tavrin_handle_t call, uint64_t now_ms);

/*
 * tavrin_call_hangup_for: tavrin_call_hangup with a Reason header field:
 * `sip_cause` and `q850_cause` (0 for none, each up to 65535) give a SIP and
 * a Q.850 value, SIP first; `text` (optional) goes on the first of them.
 * Both 0 is tavrin_call_hangup. Statuses: those of tavrin_call_hangup, and
 * TAVRIN_STATUS_INVALID_ARGUMENT for a cause above 65535 or a `text` NULL
 * with a length, not UTF-8, with a control byte or over 65536 bytes,
 * refused before the stack is looked at.
 */
TAVRIN_EXPORT uint32_t tavrin_call_hangup_for(tavrin_handle_t stack, tavrin_handle_t call, uint32_t sip_cause,
                                              uint32_t q850_cause, const char *text, size_t text_len,
                                              uint64_t now_ms);

/*
 * tavrin_call_state: writes the call's TavrinCallState through `out_state`;
 * TAVRIN_CALL_STATE_TERMINATED for a call the stack has ended but still
 * names. Statuses: TAVRIN_STATUS_INVALID_ARGUMENT for a NULL `out_state`,
 * before the stack is looked at; TAVRIN_STATUS_WRONG_STATE for the handle
 * of a referral (a request to place a call, which has no state of a call:
 * nothing is written).
 */
TAVRIN_EXPORT uint32_t tavrin_call_state(tavrin_handle_t stack, tavrin_handle_t call, uint32_t *out_state);

/*
 * tavrin_call_set_headers: replaces the extra header fields the call's
 * later requests and responses carry (its BYE, CANCEL, refusal) with
 * `headers` in order; `headers_len` 0 clears them. `headers` is read during
 * the call only. Statuses: TAVRIN_STATUS_INVALID_ARGUMENT for more than 64
 * fields, `headers` NULL with a length, or a field refused (not a token
 * name, a value over one line or with a control byte, a field the stack
 * writes itself): nothing changes then.
 */
TAVRIN_EXPORT uint32_t tavrin_call_set_headers(tavrin_handle_t stack, tavrin_handle_t call,
                                               const tavrin_header_t *headers, size_t headers_len);

/*
 * Transfers (RFC 3515 REFER, RFC 3891 Replaces, RFC 3892 Referred-By,
 * RFC 4488 Refer-Sub). As the transferor, tavrin_call_transfer sends a REFER
 * naming a target (a blind transfer); tavrin_call_consult places a second
 * call tied to the first, and tavrin_call_transfer_to sends a REFER whose
 * target replaces another call of this end (an attended transfer). The far
 * end's progress comes back as the "transfer progress" and "transfer done"
 * events; after a success that ends the subscription the stack hangs the
 * call up. One REFER of this end is in flight per call.
 *
 * As the transferee, a REFER in a call's dialog raises "transfer requested"
 * on that call; a REFER outside any dialog (when the stack's `referrals`
 * toggle is on) raises "referral" under a call handle of its own, the
 * referral's handle, which is not a call: tavrin_call_state refuses it. The
 * REFER waits, unanswered, until tavrin_call_accept_transfer (the stack
 * places the call it names), tavrin_call_accept_transfer_placed (the
 * application placed one itself; calls only) or tavrin_call_reject_transfer;
 * a second answer is refused with TAVRIN_STATUS_WRONG_STATE ("the call is
 * <state>"). An unanswered referral lapses after 64 times T1 (answered 408,
 * the "referral" event with status 408). Accepting or refusing a referral
 * releases its handle: it reads as gone (TAVRIN_STATUS_STALE_HANDLE) from
 * then on. The stack reports the placed call's progress to the far end in
 * sipfrag NOTIFYs.
 *
 * Pointers are read during the call only; outputs are written on success
 * only. Any thread, also from inside the event callback; not from inside a
 * media processor callback or a local conference's tick (TAVRIN_STATUS_BUSY).
 * Besides the statuses named below, each gives those of the call family (a
 * bad or stale handle, the clock reading), TAVRIN_STATUS_NOT_SENT or
 * TAVRIN_STATUS_TRANSPORT_DOWN when a message could not go.
 */

/*
 * tavrin_call_transfer: sends a REFER on the call whose Refer-To is
 * `target` (a sip:, sips: or tel: URI) and whose Referred-By is this end's
 * own address of the call. Statuses:
 *   TAVRIN_STATUS_INVALID_ARGUMENT  `target` empty, NULL with a length, not
 *                                   UTF-8, with a control byte, or not a URI.
 *   TAVRIN_STATUS_WRONG_STATE       the call is not up (confirmed or
 *                                   consulting), has no dialog, or a REFER of
 *                                   this end is already in flight on it.
 */
TAVRIN_EXPORT uint32_t tavrin_call_transfer(tavrin_handle_t stack, tavrin_handle_t call, const char *target,
                                            size_t target_len, uint64_t now_ms);

/*
 * tavrin_call_transfer_to: sends a REFER on `call` whose Refer-To names the
 * far end of `other` (another call of this stack, usually its consultation)
 * with the Replaces of `other`'s dialog, so that the far end of `call`
 * replaces it. Statuses: TAVRIN_STATUS_WRONG_STATE for `other` not up or
 * without a dialog tag of its far end, and those of tavrin_call_transfer
 * for `call`.
 */
TAVRIN_EXPORT uint32_t tavrin_call_transfer_to(tavrin_handle_t stack, tavrin_handle_t call, tavrin_handle_t other,
                                               uint64_t now_ms);

/*
 * tavrin_call_consult: places the consultation call of an attended transfer
 * on the account of `call` (which must be up), as tavrin_call_place with
 * `config`, tied to `call`; its handle is written through
 * `out_consultation`. It becomes TAVRIN_CALL_STATE_CONSULTING when
 * answered. The consultation is described by the application (`sdp`
 * required). Statuses:
 *   TAVRIN_STATUS_INVALID_ARGUMENT  `out_consultation` NULL, `text_address`
 *                                   set, the configuration readers' refusals
 *                                   (as tavrin_call_place), no `sdp`.
 *   TAVRIN_STATUS_NOT_SUPPORTED     `media_address` set: a consultation runs
 *                                   its audio in the application.
 *   TAVRIN_STATUS_WRONG_STATE       `call` is not up, or already consults or
 *                                   is consulted.
 *   TAVRIN_STATUS_EXHAUSTED         no room for another call's handle (the
 *                                   call stays placed without one).
 */
TAVRIN_EXPORT uint32_t tavrin_call_consult(tavrin_handle_t stack, tavrin_handle_t call,
                                           const tavrin_call_config_t *config, tavrin_handle_t *out_consultation,
                                           uint64_t now_ms);

/*
 * tavrin_call_accept_transfer: accepts the REFER waiting on `call` (a call
 * or a referral's handle) with 202 and places the call it names, carrying
 * the REFER's Replaces and Referred-By after `config`'s header fields; the
 * new call's handle is written through `out_placed`. `config` as for
 * tavrin_call_place without `target` and `focus` (the REFER names the
 * target): with `sdp` the application describes the call; with
 * `media_address` the stack does and runs its media (the account's media
 * settings, or the stack's for a referral without one, with `codecs`,
 * `srtp`, `ice`, `feedback`, `text_address` over them). When the call
 * cannot be placed the far end hears 503 in the final NOTIFY. Statuses:
 *   TAVRIN_STATUS_INVALID_ARGUMENT  `out_placed` NULL, `target` given,
 *                                   `focus` 1, the configuration readers'
 *                                   refusals, neither `sdp` nor
 *                                   `media_address`, a header field refused
 *                                   (Replaces and Referred-By among them).
 *   TAVRIN_STATUS_WRONG_STATE       no REFER waits on the call (or it was
 *                                   answered already).
 *   TAVRIN_STATUS_STALE_HANDLE      a referral already answered or gone, an
 *                                   account gone.
 *   TAVRIN_STATUS_SECURITY_POLICY   `srtp` asks for less than the account.
 *   TAVRIN_STATUS_EXHAUSTED         no room for the new call's handle (the
 *                                   call stays placed without one).
 */
TAVRIN_EXPORT uint32_t tavrin_call_accept_transfer(tavrin_handle_t stack, tavrin_handle_t call,
                                                   const tavrin_call_config_t *config, tavrin_handle_t *out_placed,
                                                   uint64_t now_ms);

/*
 * tavrin_call_accept_transfer_placed: accepts the REFER waiting on `call`
 * with `placed`, a call the application placed itself: 202, and the far
 * end hears `placed`'s progress in NOTIFYs (200 at once when it is up
 * already). Statuses: TAVRIN_STATUS_WRONG_STATE for a referral's handle as
 * `call` (take it with tavrin_call_accept_transfer), no REFER waiting, or
 * `placed` being `call` itself, ended or tied to another transfer.
 */
TAVRIN_EXPORT uint32_t tavrin_call_accept_transfer_placed(tavrin_handle_t stack, tavrin_handle_t call,
                                                          tavrin_handle_t placed, uint64_t now_ms);

/*
 * tavrin_call_reject_transfer: refuses the REFER waiting on `call` (a call
 * or a referral's handle) with `status_code`. Statuses:
 *   TAVRIN_STATUS_INVALID_ARGUMENT  `status_code` outside 100 to 699, or
 *                                   below 300 (it refuses nothing).
 *   TAVRIN_STATUS_WRONG_STATE       no REFER waits on the call.
 *   TAVRIN_STATUS_STALE_HANDLE      a referral already answered or gone.
 */
TAVRIN_EXPORT uint32_t tavrin_call_reject_transfer(tavrin_handle_t stack, tavrin_handle_t call,
                                                   uint32_t status_code, uint64_t now_ms);

/*
 * Session changes of a call that is up (or early, where the far end takes
 * UPDATE). On a call whose descriptions the application writes (placed,
 * answered or rung with `sdp`), the far end's new offer arrives as the
 * "session offered" event and the application answers it with
 * tavrin_call_accept_session or tavrin_call_reject_session. On a call whose
 * descriptions the stack writes (placed, answered or rung with
 * `media_address`), the stack answers the far end's offers itself, and the
 * application offers changes of this end with tavrin_call_change_codecs,
 * tavrin_call_restart_ice and tavrin_call_media_readdress. A change this end
 * offered ends later with the "session changed" event (the far end's answer
 * applied) or "session change failed"; while one runs, a second is refused
 * with TAVRIN_STATUS_WRONG_STATE ("a session change is already running").
 * A refused call leaves the call, its descriptions and its media as they
 * were. Pointers are read during the call only. Any thread, also from
 * inside the event callback; not from inside a media processor callback or a
 * local conference's tick (TAVRIN_STATUS_BUSY). Besides the statuses named
 * below, each gives those of the call family (a bad or stale handle, the
 * clock reading), and TAVRIN_STATUS_NOT_SENT or TAVRIN_STATUS_TRANSPORT_DOWN
 * when the message could not go.
 */

/*
 * tavrin_call_accept_session: answers the far end's pending offer with
 * `sdp`, this end's description (bytes, up to 65536; line breaks allowed).
 * Statuses:
 *   TAVRIN_STATUS_INVALID_ARGUMENT  `sdp` NULL with a length, over 65536
 *                                   bytes, empty (an offer is answered with
 *                                   a description), or not readable as SDP.
 *   TAVRIN_STATUS_WRONG_STATE       the call is stack-described (the stack
 *                                   answered already), or no offer of the
 *                                   far end is pending ("the call is
 *                                   <state>").
 *   TAVRIN_STATUS_STALE_HANDLE      the stack no longer holds the call.
 */
TAVRIN_EXPORT uint32_t tavrin_call_accept_session(tavrin_handle_t stack, tavrin_handle_t call, const uint8_t *sdp,
                                                  size_t sdp_len, uint64_t now_ms);

/*
 * tavrin_call_reject_session: refuses the far end's pending offer with
 * `status_code` (300 to 699); the call keeps its previous session. A 488
 * carries `Warning: 399 tavrin "the session description could not be
 * read"`. Statuses: TAVRIN_STATUS_INVALID_ARGUMENT for a value that is no
 * SIP status code (outside 100 to 699) and for 100 to 299, which refuse
 * nothing (nothing is sent); the others of tavrin_call_accept_session.
 */
TAVRIN_EXPORT uint32_t tavrin_call_reject_session(tavrin_handle_t stack, tavrin_handle_t call, uint32_t status_code,
                                                  uint64_t now_ms);

/*
 * tavrin_call_change_codecs: re-offers the stack-described call's audio with
 * `codecs`, a comma-separated list of codec names in the new order of
 * preference (as tavrin_codec_name spells them, ASCII case ignored). Each
 * dynamic payload type keeps the codec the call first bound it to; a codec
 * new to the call takes the lowest number not yet used on it. The media
 * changes codec (same SSRC) when the answer arrives. Statuses:
 *   TAVRIN_STATUS_INVALID_ARGUMENT  (before the stack is looked at) `codecs`
 *                                   empty, NULL with a length, not UTF-8,
 *                                   with a control byte, over 65536 bytes,
 *                                   with a stray comma or a name twice.
 *   TAVRIN_STATUS_NOT_SUPPORTED     a name this build has no codec for (the
 *                                   text lists those it has).
 *   TAVRIN_STATUS_EXHAUSTED         every dynamic payload type (96 to 127)
 *                                   already names another codec on the call.
 *   TAVRIN_STATUS_WRONG_STATE       the call is described by the
 *                                   application, nothing is agreed yet, a
 *                                   change is already running, or the call
 *                                   is not up and the far end takes no
 *                                   UPDATE.
 */
TAVRIN_EXPORT uint32_t tavrin_call_change_codecs(tavrin_handle_t stack, tavrin_handle_t call, const char *codecs,
                                                 size_t codecs_len, uint64_t now_ms);

/*
 * tavrin_call_restart_ice: re-offers the stack-described call with new ICE
 * credentials and the same candidates; the running ICE agent answers checks
 * for them at once, and the restart completes with the answer. Statuses:
 * TAVRIN_STATUS_WRONG_STATE for a call described by the application, a call
 * that runs no ICE agent (its policy offered none, or the far end answered
 * without it), nothing agreed yet, or a change already running.
 */
TAVRIN_EXPORT uint32_t tavrin_call_restart_ice(tavrin_handle_t stack, tavrin_handle_t call, uint64_t now_ms);

/*
 * tavrin_call_media_readdress: moves the stack-described call's media to
 * the socket `media_address` ("host:port", numeric host, required), which
 * the application has bound, and re-offers it described at `public_address`
 * (optional "host:port"; NULL or empty: the media address itself). A call
 * keyed by SDES gets a fresh key when the described address changes;
 * sections refused with port 0 stay so; the call runs without ICE from then
 * on. Statuses:
 *   TAVRIN_STATUS_INVALID_ARGUMENT  (before the stack is looked at) either
 *                                   text is not an address and a port;
 *                                   (inside it) the port is not one the
 *                                   stack's RTP range hands out (even, with
 *                                   the odd port above it in the range).
 *   TAVRIN_STATUS_WRONG_STATE       the call is described by the
 *                                   application, runs ICE (which moves by
 *                                   tavrin_call_restart_ice), has described
 *                                   nothing yet, or a change is already
 *                                   running.
 */
TAVRIN_EXPORT uint32_t tavrin_call_media_readdress(tavrin_handle_t stack, tavrin_handle_t call,
                                                   const char *media_address, size_t media_address_len,
                                                   const char *public_address, size_t public_address_len,
                                                   uint64_t now_ms);

/*
 * tavrin_call_hold: puts the call on hold: a re-offer of this end's
 * description in which each stream asks the far end to stop sending
 * (sendonly; inactive where the stream was recvonly or inactive), the same
 * for calls whose descriptions the application writes and calls whose
 * media the stack runs. The held state changes when the far end answers
 * ("session changed", with the hold flags). While a session change of the
 * call runs, the request waits and goes out when it ends (a later
 * tavrin_call_resume replaces it); holding a call already held here sends
 * nothing. Statuses:
 *   TAVRIN_STATUS_STALE_HANDLE      the stack no longer holds the call.
 *   TAVRIN_STATUS_WRONG_STATE       this end has described nothing yet, or
 *                                   the call is not up and the far end takes
 *                                   no UPDATE.
 *   TAVRIN_STATUS_NOT_SENT          the offer could not be sent.
 * Threads and callbacks as for the session changes above.
 */
TAVRIN_EXPORT uint32_t tavrin_call_hold(tavrin_handle_t stack, tavrin_handle_t call, uint64_t now_ms);

/*
 * tavrin_call_resume: takes the call off hold: a re-offer with each stream's
 * own direction again (sendrecv unless the call had made it otherwise).
 * Waiting, answers and statuses as for tavrin_call_hold.
 */
TAVRIN_EXPORT uint32_t tavrin_call_resume(tavrin_handle_t stack, tavrin_handle_t call, uint64_t now_ms);

/*
 * tavrin_call_hold_state: writes 1 or 0 through `out_held_here` (this end
 * asked the far end to stop sending, and the far end answered) and
 * `out_held_there` (the far end's description asks this end to stop
 * sending); a NULL output is skipped. A hold or resume not yet answered
 * leaves the old values. Takes no clock reading. Statuses:
 * TAVRIN_STATUS_WRONG_STATE for a call that has described nothing yet
 * (neither output is written then).
 */
TAVRIN_EXPORT uint32_t tavrin_call_hold_state(tavrin_handle_t stack, tavrin_handle_t call, uint32_t *out_held_here,
                                              uint32_t *out_held_there);

/*
 * Keypad digits, in-band detection and the recording consent tone.
 *
 * The four tavrin_call_* functions below run like the other call functions
 * (the stack's lock taken, never waited for: TAVRIN_STATUS_BUSY while another
 * thread holds it; TAVRIN_STATUS_INVALID_HANDLE and TAVRIN_STATUS_STALE_HANDLE
 * for the handles; refused inside a media frame of the stack). Refusals of
 * their own arguments that need no stack (the method, the mode, the records)
 * are neither recorded among the stack's recent refusals nor logged; the
 * others are. tavrin_call_dtmf_detection, tavrin_call_detect_progress and
 * tavrin_call_consent_tone take only a call whose media this stack runs
 * (placed, answered or rung with a media address): any other call is refused
 * with TAVRIN_STATUS_WRONG_STATE ("this call's media is not this stack's:
 * ..."). Their settings are kept with the call and apply to its media
 * whenever it runs, also media that starts later. None of the four takes a
 * clock reading but tavrin_call_send_dtmf.
 */

/*
 * tavrin_call_send_dtmf: sends the keys of `digits` (UTF-8, `digits_len`
 * bytes; each character one of 0-9 * # A-D, a-d taken as A-D) on the call,
 * each held `tone_ms` milliseconds (0: 100; 40 to 10000), by `method`:
 *   1  through the media: RFC 4733 named events (volume 10) when the call
 *      agreed them, else tones in the audio as for 4;
 *   2  one SIP INFO per key with an application/dtmf-relay body, each sent
 *      when the previous one was answered with 2xx ("dtmf sent" reports
 *      each answer);
 *   3  the same with an application/dtmf body;
 *   4  dual tones replacing the audio sent, at -10 dBm0 each, with 60 ms of
 *      silence after each key.
 * Media digits wait in the call's media session (32 at most per way) and
 * leave one per frame captured; INFO digits wait in the stack (64 at most
 * per call, the one in flight included). Nothing is queued on a refusal.
 * Statuses:
 *   TAVRIN_STATUS_INVALID_ARGUMENT  (before the stack is looked at) `method`
 *                                   is not 1 to 4; (inside it) `digits` is
 *                                   NULL, empty or not a text, a character
 *                                   is no key ("digit N is not one of the
 *                                   sixteen a keypad has", N counted from 0
 *                                   in characters), `tone_ms` is out of range.
 *   TAVRIN_STATUS_WRONG_STATE       methods 1 and 4: the call has no media
 *                                   session of this stack, or its media has
 *                                   not started yet; methods 2 and 3: the
 *                                   call has no dialog yet.
 *   TAVRIN_STATUS_EXHAUSTED         too many digits are already waiting to be
 *                                   sent (the same text for every method).
 *   TAVRIN_STATUS_NOT_SENT          the INFO could not be sent.
 */
TAVRIN_EXPORT uint32_t tavrin_call_send_dtmf(tavrin_handle_t stack, tavrin_handle_t call, const char *digits,
                                             size_t digits_len, uint32_t method, uint32_t tone_ms, uint64_t now_ms);

/*
 * tavrin_call_dtmf_detection: when the call listens for keypad digits in the
 * audio it receives ("in-band digit" events): TAVRIN_DTMF_DETECTION_AUTO only
 * while the call agreed no RFC 4733 named events, _OFF never, _ALWAYS always.
 * A digit the far end signals as a named event is reported once, as "digit
 * received", and the same digit heard in the audio is dropped. Statuses:
 * TAVRIN_STATUS_INVALID_ARGUMENT (before the stack) for a `mode` above 2;
 * TAVRIN_STATUS_WRONG_STATE as above.
 */
TAVRIN_EXPORT uint32_t tavrin_call_dtmf_detection(tavrin_handle_t stack, tavrin_handle_t call,
                                                  tavrin_dtmf_detection_t mode);

/*
 * tavrin_call_detect_progress: listens in the received audio for the
 * call-progress tones of `config`'s region (ringback, busy, congestion,
 * special information; "progress" events with their cadence), decides after
 * the answer whether a person or a machine answered, and listens for the
 * machine's beep; `listen` off stops listening (nothing else is read then).
 * `config` is read under the size rule and copied; the caller keeps it.
 * Statuses: TAVRIN_STATUS_INVALID_ARGUMENT, TAVRIN_STATUS_UNSUPPORTED_VERSION
 * and TAVRIN_STATUS_NOT_SUPPORTED (unknown bytes set) for the record (before the stack);
 * TAVRIN_STATUS_WRONG_STATE as above.
 */
TAVRIN_EXPORT uint32_t tavrin_call_detect_progress(tavrin_handle_t stack, tavrin_handle_t call,
                                                   const tavrin_progress_config_t *config);

/*
 * tavrin_call_consent_tone: sets the beep that tells both parties the call
 * is being recorded: while a local recording of the call runs, the far end
 * hears it, and this end too when `local` is on; `enabled` off removes it.
 * Bounds: 300 to 3400 Hz, 3 to 40 dB below 0 dBm0, beeps of 50 to 2000 ms,
 * an interval longer than a beep and at most 600000 ms. `tone` is read under
 * the size rule and copied. Statuses: TAVRIN_STATUS_INVALID_ARGUMENT ("consent
 * tone: ..." for the bounds), TAVRIN_STATUS_UNSUPPORTED_VERSION and
 * TAVRIN_STATUS_NOT_SUPPORTED (unknown bytes set) for the record (before the stack);
 * TAVRIN_STATUS_WRONG_STATE as above.
 */
TAVRIN_EXPORT uint32_t tavrin_call_consent_tone(tavrin_handle_t stack, tavrin_handle_t call,
                                                const tavrin_consent_tone_t *tone);

/*
 * tavrin_media_dialling: writes through `out_dialling` 1 while digits sent
 * through the media are still going out (a named event under way, a tone or
 * the 60 ms of silence after it, or digits waiting), else 0, and through
 * `out_pending` how many digits wait (the one under way not counted). Either
 * pointer may be NULL; nothing is written on a refusal. A media function:
 * it never takes the stack (see the media family below).
 */
TAVRIN_EXPORT uint32_t tavrin_media_dialling(tavrin_handle_t media, uint32_t *out_dialling, size_t *out_pending);

/*
 * tavrin_media_stop_dialling: drops every digit waiting or under way in the
 * call's media, named events and tones alike; a named event under way ends
 * where it stands, with its three end packets. A media function.
 */
TAVRIN_EXPORT uint32_t tavrin_media_stop_dialling(tavrin_handle_t media);

/*
 * ---- Joined calls ----
 *
 * Two calls of one stack can be joined into a pair, for an application that
 * bridges them: each call is in one pair at most, and a call in a pair is in
 * no local conference of the stack (and a member of one joins no pair). A
 * join only records the pair and keeps both calls out of local conferences
 * while it lasts; it moves no audio (tavrin_media_mix mixes any two calls,
 * joined or not). The pair ends with tavrin_call_leave on either call, or
 * when either call ends: then the other call gets the event
 * TAVRIN_EVENT_KIND_MEDIA_UNJOINED ("media unjoined", payload
 * tavrin_media_event_t) from a later tavrin_stack_poll. Neither call nor its
 * media is kept alive by the pair.
 *
 * Both functions run like the other call functions: the stack's lock is
 * taken, never waited for (TAVRIN_STATUS_BUSY while another thread holds it,
 * or this one is inside a media frame of the stack or the application's tick
 * of one of its local conferences);
 * TAVRIN_STATUS_INVALID_HANDLE and TAVRIN_STATUS_STALE_HANDLE for the
 * handles. Neither takes a clock reading. Their refusals are recorded among
 * the stack's recent refusals and logged. Any thread, also from inside the
 * event callback.
 */

/*
 * tavrin_call_join: joins `call` and `other`, two calls of `stack` whose
 * audio can be mixed without resampling: both have media this stack runs,
 * decode at one sample rate (8000 for PCMU, PCMA, G.729 and L16/8000,
 * 16000 for G.722 and L16/16000, 48000 for opus) and cut frames of one
 * length. The checks run in this order and a refusal changes nothing:
 *   TAVRIN_STATUS_WRONG_STATE       `call`, then `other`, is a member of a
 *                                   local conference of this stack ("this
 *                                   call is already joined to another").
 *   TAVRIN_STATUS_INVALID_ARGUMENT  `call` and `other` are the same call ("a
 *                                   call cannot be joined to itself").
 *   TAVRIN_STATUS_WRONG_STATE       either is already in a pair ("this call
 *                                   is already joined to another"); either
 *                                   has no media of this stack, or its media
 *                                   has ended ("no such call"); they decode
 *                                   at different rates or cut frames of
 *                                   different lengths ("the two calls decode
 *                                   at different sample rates, or cut audio
 *                                   into frames of different lengths, so
 *                                   they cannot be mixed without
 *                                   resampling").
 *   TAVRIN_STATUS_BUSY              this thread is inside a step of a local
 *                                   conference of this stack that its audio
 *                                   devices drive ("this thread is inside a
 *                                   tick of this conference, further down its
 *                                   own call stack"): the conference is not
 *                                   waited for.
 * The stack's conferences are each locked in turn, then both calls' media
 * together while they are compared.
 */
TAVRIN_EXPORT uint32_t tavrin_call_join(tavrin_handle_t stack, tavrin_handle_t call, tavrin_handle_t other);

/*
 * tavrin_call_leave: parts the pair `call` is in; either call of the pair
 * may be named, no event is raised, and both calls can be joined again.
 * Statuses: TAVRIN_STATUS_WRONG_STATE when the call is in no pair ("this
 * call is not currently joined to another"), also after its partner ended.
 */
TAVRIN_EXPORT uint32_t tavrin_call_leave(tavrin_handle_t stack, tavrin_handle_t call);

/* ---- end of the joined calls section ---- */

/* ---- Call diagnostic record ---- */

/*
 * tavrin_call_record_json: copies the call's diagnostic record (the
 * decisions the stack took and the messages it exchanged under the call's
 * Call-ID, as tavrin_stack_diagnostics_json writes each record) into
 * `buffer` as NUL-terminated UTF-8 JSON:
 * {"call_id":...,"dropped":N,"decisions":[...]}. The stack keeps
 * `diagnostic_records` records (tavrin_stack_config_t), dropping the least
 * recently used; a call whose record was dropped, or that never had one,
 * reads as "{}" with status OK. The record holds no message text, only the
 * Call-ID, methods, statuses, lengths and peer addresses.
 * `out_len`, when not NULL, receives the document's length plus one for the
 * terminating zero, also when `capacity` is too small; a NULL `buffer` with
 * `capacity` 0 asks for it. The document is taken while the stack is held
 * and copied once it is released, so a refused copy is not recorded among
 * the stack's recent refusals; the next call takes the document afresh.
 * Statuses:
 *   TAVRIN_STATUS_INVALID_HANDLE, _STALE_HANDLE, _BUSY  the frame's, as for
 *                                   every call function.
 *   TAVRIN_STATUS_WRONG_STATE       the handle names a referral, or a call
 *                                   with no request the stack could read
 *                                   yet ("this call has no diagnostic
 *                                   identity yet").
 *   TAVRIN_STATUS_INVALID_ARGUMENT  `buffer` NULL with a nonzero `capacity`.
 *   TAVRIN_STATUS_BUFFER_TOO_SMALL  `capacity` below the length: nothing is
 *                                   copied.
 *   TAVRIN_STATUS_PANIC.
 * Takes no clock reading. Any thread, also from inside the event callback.
 */
TAVRIN_EXPORT uint32_t tavrin_call_record_json(tavrin_handle_t stack, tavrin_handle_t call, char *buffer,
                                               size_t capacity, size_t *out_len);

/* ---- end of the call diagnostic record section ---- */

/* ---- Conference focus of a call ---- */

/*
 * A call can have a conference focus (RFC 4579) at either end: the far end
 * says so with isfocus on its Contact, this end with ";isfocus" on its own
 * (`focus` in tavrin_call_config_t, or tavrin_call_set_focus). The far end's
 * mark follows the last Contact the stack read from it: a later Contact
 * without isfocus takes it away. These functions run like the other call
 * functions (the stack's lock taken, never waited for; refusals once the
 * stack is held recorded among its recent refusals and logged). Any thread,
 * also from inside the event callback.
 */

/*
 * tavrin_call_conference_uri: copies the conference URI the far end named
 * (the URI of its Contact with isfocus), as it wrote it, into `buffer` as
 * NUL-terminated text. `out_len`, when not NULL, receives its length plus
 * one, also when `capacity` is too small; a NULL `buffer` with `capacity` 0
 * asks for it. Statuses:
 *   TAVRIN_STATUS_NOT_A_FOCUS       the far end did not say it is a focus,
 *                                   or the handle names a referral ("the far
 *                                   end of the call did not say it is a
 *                                   conference focus").
 *   TAVRIN_STATUS_INVALID_ARGUMENT  `buffer` NULL with a nonzero `capacity`.
 *   TAVRIN_STATUS_BUFFER_TOO_SMALL  `capacity` below the length: nothing is
 *                                   copied.
 *   TAVRIN_STATUS_INVALID_HANDLE, _STALE_HANDLE, _BUSY, _PANIC.
 * Takes no clock reading.
 */
TAVRIN_EXPORT uint32_t tavrin_call_conference_uri(tavrin_handle_t stack, tavrin_handle_t call, char *buffer,
                                                  size_t capacity, size_t *out_len);

/*
 * tavrin_call_set_focus: with `focus` 1 this end says it is the focus of a
 * conference: ";isfocus" goes on the Contact of the call's later requests
 * and responses (a re-INVITE, an UPDATE, their answers); with 0 it comes
 * off. Nothing is sent now. Setting the mark twice leaves one ";isfocus";
 * clearing what is not set changes nothing. The mark lasts for the call.
 * Statuses: TAVRIN_STATUS_INVALID_ARGUMENT for `focus` above 1 ("focus is
 * <n>, and it is one or zero"), before the stack is looked at;
 * TAVRIN_STATUS_STALE_HANDLE for a call the stack no longer holds or a
 * referral ("no such call"); TAVRIN_STATUS_INVALID_HANDLE, _BUSY, _PANIC.
 * Takes no clock reading.
 */
TAVRIN_EXPORT uint32_t tavrin_call_set_focus(tavrin_handle_t stack, tavrin_handle_t call, uint32_t focus);

/*
 * tavrin_call_subscribe_conference: subscribes the call's account to the
 * conference event package (RFC 4575) at the far end's conference URI, as
 * tavrin_account_subscribe does with package "conference" and Accept
 * application/conference-info+xml; the SUBSCRIBE goes out with the next
 * tavrin_stack_poll_transmit. On success `out_subscription` holds a handle
 * of kind 4, named by the "subscription changed" and "notified" events and
 * read with the conference views (tavrin_subscription_conference and the
 * functions beside it). The subscription is an ordinary one: it is
 * refreshed, outlives the call, and ends with tavrin_subscription_end or
 * when the focus ends it. Statuses, in the order checked:
 *   TAVRIN_STATUS_INVALID_ARGUMENT  a NULL `out_subscription`, before the
 *                                   stack is looked at.
 *   TAVRIN_STATUS_INVALID_HANDLE, _BUSY, _CLOCK_BEHIND, _STALE_HANDLE
 *                                   the frame's.
 *   TAVRIN_STATUS_EXHAUSTED         no subscription handle left ("this stack
 *                                   has handed out every subscription handle
 *                                   it has room for"): nothing is sent.
 *   TAVRIN_STATUS_STALE_HANDLE      the call is gone, or the handle names a
 *                                   referral ("no such call"); the call
 *                                   belongs to no account ("no such
 *                                   account").
 *   TAVRIN_STATUS_NOT_A_FOCUS       the far end did not say it is a focus
 *                                   ("the far end of the call did not say it
 *                                   is a conference focus"): nothing is sent.
 *   TAVRIN_STATUS_NOT_SENT, _PANIC.
 * `out_subscription` is written only on TAVRIN_STATUS_OK.
 */
TAVRIN_EXPORT uint32_t tavrin_call_subscribe_conference(tavrin_handle_t stack, tavrin_handle_t call,
                                                        tavrin_handle_t *out_subscription, uint64_t now_ms);

/* ---- end of the conference focus section ---- */

/*
 * The media family (tavrin_media_*): a call's media session, reached through
 * a media handle.
 *
 * A media handle names the media of one call whose audio this stack runs (a
 * call placed or answered with a `media_address`). tavrin_call_media mints
 * one; each call to it mints another, and every handle is released on its own
 * with tavrin_media_release. A media handle's life is independent of the
 * call's and the stack's: once the call is over or the stack destroyed, every
 * media function refuses it with TAVRIN_STATUS_WRONG_STATE ("this call's media
 * has ended: ..."), and only tavrin_media_release still succeeds. Release each
 * handle you minted; the registry behind them holds at most 2^24 at once.
 *
 * The media functions never take the stack. Each resolves its handle, waits
 * for the one call's media lock (held by another thread for one frame's or one
 * datagram's work at most), works, and returns, so a real-time audio thread
 * can drive a call while another thread is inside tavrin_stack_poll. They
 * record nothing among the stack's recent refusals and log nothing. Their
 * `now_ms` is the application's monotonic clock, the stack's clock, and is
 * not compared with the stack's last reading.
 *
 * Threads: any thread may call any media function, also while another thread
 * is inside the same stack; calls on one call's media are serialised by its
 * lock. None may be called from inside a processor callback or a local
 * conference's tick of the same stack: there every media function but
 * tavrin_media_release answers TAVRIN_STATUS_BUSY ("this thread is inside a
 * frame of a call's media ..."), and so does every stack and call function
 * of that stack ("this thread is inside a frame of a call on this stack ...").
 *
 * Refusals every media function but tavrin_media_release shares, besides its
 * own:
 *   TAVRIN_STATUS_INVALID_HANDLE  `media` is not a media handle of this
 *                                 library (TAVRIN_HANDLE_NONE, altered bits,
 *                                 a handle of another kind).
 *   TAVRIN_STATUS_STALE_HANDLE    `media` was released.
 *   TAVRIN_STATUS_BUSY            this thread is inside a media frame (a
 *                                 processor callback, a local conference's
 *                                 tick), or already inside this call's media
 *                                 further down its own call stack.
 *   TAVRIN_STATUS_WRONG_STATE     the call's media has ended, or its stack
 *                                 was destroyed.
 *   TAVRIN_STATUS_INVALID_ARGUMENT  (those with `now_ms`) `now_ms` above 2^53
 *                                 or beyond what the clock reaches.
 *   TAVRIN_STATUS_PANIC           the library failed inside the call.
 * A function that fails writes none of its outputs (the one exception is
 * tavrin_media_playback's `out_frame_samples`) and leaves the caller's
 * tavrin_media_packet_t byte for byte as it was.
 *
 * Packets out: the functions that hand a datagram out take a
 * tavrin_media_packet_t with `size` set, `data` of at least
 * TAVRIN_MEDIA_PACKET_BYTES (1500) and `capacity` its room, and either a
 * `destination` of at least TAVRIN_ADDRESS_BYTES (64) with its capacity or a
 * null `destination`. On success `len` is the datagram's length (0: nothing to
 * send), `protocol` the transport to send it over (TAVRIN_TRANSPORT_UDP from
 * the call's media socket; TAVRIN_TRANSPORT_TCP on the connection to the
 * call's TURN server for relayed traffic), and, with a `destination`, the
 * address to send to as "host:port" with a NUL, `destination_len` its length
 * without the NUL. Each datagram is handed out once. Their refusals:
 *   TAVRIN_STATUS_INVALID_ARGUMENT    `packet` is NULL.
 *   TAVRIN_STATUS_UNSUPPORTED_VERSION `packet->size` below 64 or above 65536.
 *   TAVRIN_STATUS_NOT_SUPPORTED       bytes of `packet` past 64 are set.
 *   TAVRIN_STATUS_BUFFER_TOO_SMALL    `data` NULL or `capacity` below 1500, or
 *                                     `destination_capacity` below 64 with a
 *                                     `destination` (checked before anything is
 *                                     taken from the call); a datagram longer
 *                                     than `capacity`, or a destination that
 *                                     does not fit (that datagram is lost).
 * The library writes at most `capacity` bytes into `data` and
 * `destination_capacity` into `destination`; both stay the caller's.
 */

/*
 * tavrin_call_media: mints a new media handle for the media of `call` on
 * `stack` and writes it to `*out_media`.
 *
 * Runs like the call functions (the stack is taken and never waited for).
 * Every call mints a handle of its own, also for a call that has one; each
 * works alone and is released with tavrin_media_release. Statuses:
 *   TAVRIN_STATUS_INVALID_ARGUMENT  `out_media` is NULL.
 *   TAVRIN_STATUS_INVALID_HANDLE, _STALE_HANDLE  `stack` or `call` does not
 *                                   name a live stack or a call of it.
 *   TAVRIN_STATUS_BUSY              another thread is inside the stack, or
 *                                   this one is inside a media frame of it.
 *   TAVRIN_STATUS_WRONG_STATE       "this call has no media: ...": the call
 *                                   was not placed or answered with a media
 *                                   address, or its negotiation has not
 *                                   settled yet; `*out_media` is untouched.
 *   TAVRIN_STATUS_EXHAUSTED         2^24 media handles are alive.
 *   TAVRIN_STATUS_PANIC             the library failed inside the call.
 */
TAVRIN_EXPORT uint32_t tavrin_call_media(tavrin_handle_t stack, tavrin_handle_t call, tavrin_handle_t *out_media);

/*
 * tavrin_media_release: frees a media handle. The call, its media and the
 * stack are not touched; other handles of the same call keep working.
 *
 * It takes no lock of the call's media and may be called from anywhere, also
 * from inside a processor callback, and after the call or the stack is gone.
 * Statuses:
 *   TAVRIN_STATUS_INVALID_HANDLE  not a media handle of this library
 *                                 (TAVRIN_HANDLE_NONE, altered bits, another
 *                                 kind of handle).
 *   TAVRIN_STATUS_STALE_HANDLE    the handle was released before.
 *   TAVRIN_STATUS_PANIC           the library failed inside the call.
 */
TAVRIN_EXPORT uint32_t tavrin_media_release(tavrin_handle_t media);

/*
 * tavrin_media_capture: hands one frame of captured audio to the call and
 * fills `packet` with the RTP packet to send, if any.
 *
 * `samples` holds `samples_len` signed 16-bit mono samples at the
 * application rate (tavrin_media_set_app_rate; by default the codec's decode
 * rate: 8000 Hz for G.711, 16000 for G.722, 48000 for opus), exactly one frame:
 * 160 for 20 ms of PCMU. tavrin_media_playback's `out_frame_samples` tells the
 * frame length. `len` comes back 0 when nothing is to be sent (silence
 * suppressed, on hold, no ICE path yet). `samples` is read during the call
 * only. Statuses, besides the shared ones and the packet refusals:
 *   TAVRIN_STATUS_INVALID_ARGUMENT  `samples` is NULL; `samples_len` is not
 *                                   the call's frame length.
 *   TAVRIN_STATUS_BUFFER_TOO_SMALL  the encoded packet does not fit.
 */
TAVRIN_EXPORT uint32_t tavrin_media_capture(tavrin_handle_t media, uint64_t now_ms, const int16_t *samples,
                                            size_t samples_len, tavrin_media_packet_t *packet);

/*
 * tavrin_media_playback: writes one frame of the call's audio to play into
 * `samples`: decoded, concealed, comfort noise or silence.
 *
 * Exactly one frame (the call's frame length, at the application rate) is
 * written at the start of `samples`; samples past it keep their content.
 * `*out_frame_samples`, when not NULL, receives the frame length, also when
 * the call then refuses for want of room: a NULL `samples` with a
 * `samples_capacity` of 0 asks for it. `*out_kind`, when not NULL, receives
 * what the frame is: 1 decoded from a received packet, 2 concealed (a packet
 * lost or late), 3 comfort noise, 4 silence. Statuses, besides the shared
 * ones:
 *   TAVRIN_STATUS_INVALID_ARGUMENT  `samples` NULL with a `samples_capacity`
 *                                   above 0.
 *   TAVRIN_STATUS_BUFFER_TOO_SMALL  `samples_capacity` below the frame length
 *                                   ("a frame is 160 samples and there is room
 *                                   for 0"); nothing played.
 */
TAVRIN_EXPORT uint32_t tavrin_media_playback(tavrin_handle_t media, int16_t *samples, size_t samples_capacity,
                                             size_t *out_frame_samples, uint32_t *out_kind);

/*
 * tavrin_media_set_app_rate: the sample rate at which the call's frames
 * cross tavrin_media_capture and tavrin_media_playback: 8000, 16000, 24000 or
 * 48000 Hz, or 0 for the codec's decode rate.
 *
 * Frames are converted to and from the decode rate from the next capture or
 * playback on; the frame length scales with the rate (20 ms of PCMU at 16000 Hz
 * is 320 samples). The rate lasts until changed or the call's media ends;
 * setting the rate in force changes nothing. Statuses, besides the shared
 * ones:
 *   TAVRIN_STATUS_INVALID_ARGUMENT  another rate (12000, 32000, ...); the
 *                                   rate in force stays.
 *   TAVRIN_STATUS_WRONG_STATE       the stack runs its audio in device mode,
 *                                   where the audio engine takes the frames.
 */
TAVRIN_EXPORT uint32_t tavrin_media_set_app_rate(tavrin_handle_t media, uint32_t rate);

/*
 * tavrin_media_receive: hands the call one datagram that arrived on its media
 * socket (RTP, RTCP, STUN of ICE, DTLS) from `from` ("host:port").
 *
 * `*out_outcome`, when not NULL, receives what the datagram was: 0 a STUN
 * message the call's ICE took; 1 an RTP packet taken for playout; 2 not taken
 * (an RTP packet refused: malformed, an unknown payload type, not from the far
 * end, in probation, duplicate or late, a failed SRTP check, a telephone
 * event handled apart; a STUN message ICE refused; an unexpected DTLS record);
 * 3 an RTCP packet read; 4 an RTCP packet with a BYE of the far end; 5 an
 * RTCP packet refused; 6 a DTLS record of the call's handshake; 7 SRTP or
 * SRTCP before the keys were known. Whatever the bytes hold, once the
 * arguments pass the call succeeds. `data` and `from` are read during the call
 * only. Statuses, besides the shared ones:
 *   TAVRIN_STATUS_INVALID_ARGUMENT  `data` NULL; `data_len` 0 or above the
 *                                   longest datagram: 8192 bytes when the
 *                                   second byte masked with 0x60 is 0x40
 *                                   (RTCP), else 1500; `from` missing or not
 *                                   an address and port.
 */
TAVRIN_EXPORT uint32_t tavrin_media_receive(tavrin_handle_t media, const uint8_t *data, size_t data_len,
                                            const char *from, size_t from_len, uint64_t now_ms,
                                            uint32_t *out_outcome);

/*
 * tavrin_media_poll_transmit: the call's next datagram of ICE (checks,
 * answers, TURN) or of the DTLS handshake, into `packet`; `len` 0 when none
 * waits. Poll until `len` comes back 0. Refusals: the shared ones and the
 * packet refusals.
 */
TAVRIN_EXPORT uint32_t tavrin_media_poll_transmit(tavrin_handle_t media, uint64_t now_ms,
                                                  tavrin_media_packet_t *packet);

/*
 * tavrin_media_poll_rtcp: the call's next compound RTCP packet when its
 * report interval has passed at `now_ms`, into `packet`; `len` 0 otherwise.
 * Refusals: the shared ones and the packet refusals.
 */
TAVRIN_EXPORT uint32_t tavrin_media_poll_rtcp(tavrin_handle_t media, uint64_t now_ms, tavrin_media_packet_t *packet);

/*
 * tavrin_media_send_text: queues real-time text (RFC 4103) for the far end;
 * it leaves through tavrin_media_poll_text.
 *
 * `text` is `text_len` bytes of UTF-8, read during the call only. CR, LF and
 * CR LF each become one LINE SEPARATOR (U+2028), also a CR LF split between
 * two calls. Statuses, besides the shared ones:
 *   TAVRIN_STATUS_INVALID_ARGUMENT  `text` NULL or `text_len` 0 ("text is
 *                                   empty"); bytes that are not UTF-8.
 *   TAVRIN_STATUS_NOT_NEGOTIATED    the call agreed no real-time text.
 *   TAVRIN_STATUS_EXHAUSTED         more characters than the sender has room
 *                                   for; nothing is queued.
 */
TAVRIN_EXPORT uint32_t tavrin_media_send_text(tavrin_handle_t media, const uint8_t *text, size_t text_len);

/*
 * tavrin_media_receive_text: hands the call one datagram that arrived on its
 * text socket from `from` ("host:port").
 *
 * `*out_taken`, when not NULL, receives 1 when the datagram was taken as the
 * call's text, 0 otherwise (no text stream, another source, not a text
 * packet). The text itself arrives with a later tavrin_stack_poll as the event
 * TAVRIN_EVENT_KIND_TEXT_RECEIVED (tavrin_text_event_t; erase, new line, bell
 * and lost text as U+0008, U+2028, U+0007 and U+FFFD). `data` and `from` are
 * read during the call only. Statuses, besides the shared ones:
 *   TAVRIN_STATUS_INVALID_ARGUMENT  `data` NULL, `data_len` 0 or above 1500;
 *                                   `from` missing or not an address and port.
 */
TAVRIN_EXPORT uint32_t tavrin_media_receive_text(tavrin_handle_t media, const uint8_t *data, size_t data_len,
                                                 const char *from, size_t from_len, uint64_t now_ms,
                                                 uint32_t *out_taken);

/*
 * tavrin_media_poll_text: the call's next real-time text packet once the
 * sender's buffering time has passed at `now_ms`, into `packet`; `len` 0
 * otherwise, and always on a call without text. Refusals: the shared ones
 * and the packet refusals.
 */
TAVRIN_EXPORT uint32_t tavrin_media_poll_text(tavrin_handle_t media, uint64_t now_ms, tavrin_media_packet_t *packet);

/*
 * tavrin_media_mix: one frame of a local three-way call of this end with the
 * two calls `a` and `b`: this end hears both calls, and each call hears this
 * end and the other call.
 *
 * Both calls' far ends are played out one frame each; `local` receives half
 * of each (each sample scaled by one half, rounded half away from zero, the
 * sum limited to the 16-bit range); `a` is sent half of `mic` and half of
 * b's far end, and `b` half of `mic` and half of a's far end, each through
 * its capture path (processor, tones, encoder, SRTP), a's first. The calls
 * need not be joined. `packet_a` and `packet_b` receive the two RTP packets
 * (`len` 0 for a call with nothing to send), as tavrin_media_capture's
 * `packet` does.
 *
 * The two calls are mixed at their codecs' own rate: both decode at one rate
 * and cut frames of one length, neither has an application rate of its own
 * (tavrin_media_set_app_rate 0 or the decode rate), and `mic_len` and
 * `local_len` are that frame length (160 for 20 ms of PCMU). Calls at
 * different rates belong in a local conference. `mic` (read) and `local`
 * (written) are the caller's and used during the call only; `a` and `b` may
 * be any two media handles, each of its own stack.
 *
 * Both calls' media are held for the frame, always in the same order
 * whichever order the handles name them in and whichever handles name them,
 * so two threads mixing the same two calls as (a, b) and (b, a) do not wait
 * on each other for ever. Statuses, besides the shared ones (for either
 * handle) and the packet refusals (for `packet_a`, then `packet_b`):
 *   TAVRIN_STATUS_INVALID_ARGUMENT  `mic` or `local` NULL with a length above
 *                                   0; the two calls' frame lengths, `mic_len`
 *                                   and `local_len` are not all one length
 *                                   ("a frame of this pair is 160 samples, mic
 *                                   was 159 and local 160, ..."); `now_ms`
 *                                   beyond what a's clock reaches.
 *   TAVRIN_STATUS_BUSY              `a` and `b` name the same call ("this
 *                                   thread is already inside this call's
 *                                   media, ...").
 *   TAVRIN_STATUS_WRONG_STATE       either call has an application rate of its
 *                                   own ("a pair is mixed at its codec's rate,
 *                                   ..."); the calls decode at different rates
 *                                   although their frames are as long (40 ms
 *                                   of PCMU and 20 ms of G.722: "the two calls
 *                                   decode at different sample rates, ...").
 *   TAVRIN_STATUS_BUFFER_TOO_SMALL  an encoded packet, or either datagram,
 *                                   does not fit its buffer: both datagrams
 *                                   are lost and neither record is written.
 * Once both far ends were played (every refusal above but the capture's and
 * the buffers' comes before), a refusal leaves `local` holding the mixed
 * frame and both calls' playout one frame on.
 */
TAVRIN_EXPORT uint32_t tavrin_media_mix(tavrin_handle_t a, tavrin_handle_t b, uint64_t now_ms, const int16_t *mic,
                                        size_t mic_len, int16_t *local, size_t local_len,
                                        tavrin_media_packet_t *packet_a, tavrin_media_packet_t *packet_b);

/*
 * tavrin_media_attach_processor: puts the application's own audio processing
 * (echo cancellation, noise suppression, gain control) into the call's
 * capture path, replacing a processor attached before (which is dropped
 * without being told).
 *
 * From then on every captured frame that reaches the capture path (through
 * tavrin_media_capture or tavrin_media_mix; a frame dropped because ICE has no
 * path yet is not) is handed to `callback` with a tavrin_processor_frame_t,
 * before mute, tones, silence detection, the encoder and recordings: `reset`
 * 0, `near_end` the frame just captured, `far_end` the audio played out over
 * the same span (the echo reference: zeros until a frame's worth has been
 * played since the attach or the last reset), `out` a buffer for the
 * replacement of `near_end`, all three `near_end_len` samples long: one frame
 * at the codec's decode rate (160 for 20 ms of PCMU), whatever the
 * application rate. What the callback leaves in `out` is the frame from then
 * on; samples it does not write keep the previous frame's output (zeros on
 * the first frame and after a change of frame length). A frame with `reset`
 * 1 and all three buffers NULL tells the callback to forget what it has
 * learned (tavrin_media_reset_processor, and each time the call's media
 * restarts with another codec). The buffers are the library's and valid
 * during the callback only; the callback reads `size` first and keeps no
 * pointer. `user_data` is passed back untouched and never read or freed.
 *
 * The callback runs on the thread that drives the capture, with the call's
 * media held: there every media function but tavrin_media_release answers
 * TAVRIN_STATUS_BUSY, and so does every stack and call function of the
 * call's stack (tavrin_call_hangup included). The processor stays until
 * detached, replaced, or the call's media ends (it is then dropped, the
 * callback not told). Statuses, besides the shared ones:
 *   TAVRIN_STATUS_INVALID_ARGUMENT  `callback` is NULL ("callback is null:
 *                                   there is nothing to attach").
 */
TAVRIN_EXPORT uint32_t tavrin_media_attach_processor(tavrin_handle_t media, tavrin_processor_callback_t callback,
                                                     void *user_data);

/*
 * tavrin_media_detach_processor: removes the call's processor, without
 * telling its callback; captured frames go on unprocessed. `*out_attached`,
 * when not NULL, receives 1 when a processor was attached and 0 otherwise.
 * Statuses: the shared ones.
 */
TAVRIN_EXPORT uint32_t tavrin_media_detach_processor(tavrin_handle_t media, uint32_t *out_attached);

/*
 * tavrin_media_reset_processor: delivers a reset frame to the call's
 * processor (see tavrin_media_attach_processor) and empties the echo
 * reference, so `far_end` is zeros again until a frame's worth has been
 * played. Nothing is called when none is attached. `*out_attached`, when not
 * NULL, receives 1 when a processor was attached and 0 otherwise. Statuses:
 * the shared ones.
 */
TAVRIN_EXPORT uint32_t tavrin_media_reset_processor(tavrin_handle_t media, uint32_t *out_attached);

/*
 * The media views: what a call's media settled on and does now. None changes
 * the call's media; each copies what it reads while holding the call's media
 * for a moment, so they may be called at a display's frame rate, also while
 * another thread is inside the stack. A record they fill is an output under
 * the size rule: the caller sets `size`; the record is checked before anything
 * else (also before the handle: a NULL record with a handle that names
 * nothing gives TAVRIN_STATUS_INVALID_ARGUMENT), the library writes the
 * smaller of `size` and its own size, sets `size` to that, and zeroes the
 * caller's bytes past its own size. Their record refusals:
 *   TAVRIN_STATUS_INVALID_ARGUMENT    the record is NULL ("<name> is null").
 *   TAVRIN_STATUS_UNSUPPORTED_VERSION `size` below the record's size in this
 *                                     build, or above 65536.
 * A count function writes how many entries a list has now, and the matching
 * _at function copies the entry at a 0-based index; each call reads the list
 * afresh, so a list may have changed between the two. `out_count` NULL gives
 * TAVRIN_STATUS_INVALID_ARGUMENT ("out_count is null"); an index at or past
 * the end gives TAVRIN_STATUS_INVALID_ARGUMENT with a text naming the index
 * and the count. On every refusal nothing is written, `*out_count` included.
 */

/*
 * tavrin_media_info: fills `*info` (tavrin_media_info_t, 104 bytes) with the
 * agreed codec, its payload type and RTP clock, the application sample rate,
 * the frame in milliseconds and in samples at that rate, the direction
 * (1 sendrecv, 2 sendonly, 3 recvonly, 4 inactive) with `sending` and
 * `receiving`, the telephone events (`dtmf_payload_type` 0 without them), the
 * RTCP mode (1 multiplexed on the RTP address, 2 to an address of its own,
 * 3 none), the local recording and its length, the stall flag, real-time
 * text and the RTCP feedback options (`generic_nack` and `reduced_size` 0
 * without feedback).
 *
 * `secured` is 1 when the stream's keying is SDES or DTLS-SRTP: it reports
 * the keying chosen, and reads 1 while a DTLS-SRTP handshake is still under
 * way. Whether packets are protected now is what tavrin_media_encryption_at
 * tells (`encrypted`, `awaiting_keys`). Statuses: the shared ones and the
 * record refusals.
 */
TAVRIN_EXPORT uint32_t tavrin_media_info(tavrin_handle_t media, tavrin_media_info_t *info);

/*
 * Local recording of a call (tavrin_media_record_*): the call's audio, what
 * this end sends and what the far end sends, written by the library into a
 * file at the application's path: WAV with 16-bit samples (RF64 once the data
 * passes 0xFFFFFFB6 bytes) or Ogg Opus, both directions mixed into one
 * channel or in stereo (this end left, the far end right). Each runs in the
 * media frame like every tavrin_media_* function (statuses 2, 3, 6 and 9 for
 * the handle, the frame and an ended call) and holds the session's lock
 * while it runs, so the file is created and its header written on the
 * caller's thread.
 *
 * Who can read the file: it is created, or truncated when it exists, with
 * mode 0600 whatever the process's umask, and an existing file's mode is set
 * to 0600 as it is truncated: only the owner of the process (and root) can
 * read or write it. A recording holds the call's audio in the clear, even of
 * an encrypted call; give others access deliberately (chmod) if they need it.
 *
 * The recording writes as the call's media runs (on the thread that captures
 * and plays, under the session's lock) and makes the file playable every
 * checkpoint (5 s by default). It ends with tavrin_media_record_stop, with
 * the call, or by itself when a write fails: then the poll reports event kind
 * 25 "recording stopped" with the audio that reached the file (`recorded_ms`)
 * and the failure's text; the call goes on.
 *
 * tavrin_media_record_start: a WAV recording, mixed, at the rate the call's
 * codec decodes at. `path` (UTF-8, at most 65536 bytes, no control byte, not
 * NUL-terminated: `path_len` counts its bytes) is opened relative to the
 * working directory. Statuses: 1 for a path that is missing ("path is
 * required and was not given") or is no acceptable text, and for a file that
 * cannot be opened ("path is "<path>", which cannot be written: <reason> (os
 * error <n>)"), a directory or a missing directory among them; 9 "this call
 * is already being recorded" (the file at `path` is not touched); 19
 * "recording: <reason>" when the file's first bytes cannot be written.
 *
 * tavrin_media_record_start_with: as tavrin_media_record_start with
 * `*options` (tavrin_recording_options_t, read under the size rule; 1
 * "tavrin_recording_options is null"). `format` and `layout` are checked
 * first ("format is <n>; it is 0 for WAV or 1 for Ogg Opus", "layout is <n>;
 * it is 0 for mixed or 1 for stereo"), then the rate and the bitrate, all
 * before the handle is looked at: Ogg Opus takes 6000 to 510000 bit/s ("an Ogg
 * Opus recording cannot be written at <n> bit/s") and 8000, 12000, 16000,
 * 24000 or 48000 Hz; WAV takes 8000 to 48000 Hz and ignores the bitrate ("a
 * recording in this format cannot be written at <n> Hz", status 1). Without
 * a rate Ogg Opus takes the call's rate when it is one of its rates below
 * 48000 and 48000 otherwise; a rate the resampler cannot reach from the
 * call's is refused with the same text once the file exists (it then holds
 * at most the header). `checkpoint_ms` 0 means 5000.
 *
 * tavrin_media_record_state: `*out_running` 1 while a recording runs, and
 * `*out_recorded_ms` the audio it has written (0 when none runs); either
 * pointer may be NULL, and a refusal writes neither.
 *
 * tavrin_media_record_stop: finishes the file (the last Ogg page, or the WAV
 * header with the final size) and closes it. 9 "nothing is being recorded on
 * this call"; 19 "recording: <reason>" when the finish fails (the recording
 * is gone all the same).
 */
TAVRIN_EXPORT uint32_t tavrin_media_record_start(tavrin_handle_t media, const char *path, size_t path_len);
TAVRIN_EXPORT uint32_t tavrin_media_record_start_with(tavrin_handle_t media, const char *path, size_t path_len,
                                                      const tavrin_recording_options_t *options);
TAVRIN_EXPORT uint32_t tavrin_media_record_state(tavrin_handle_t media, uint32_t *out_running,
                                                 uint64_t *out_recorded_ms);
TAVRIN_EXPORT uint32_t tavrin_media_record_stop(tavrin_handle_t media);

/*
 * tavrin_media_statistics: fills `*stats` (tavrin_stream_stats_t, 328 bytes)
 * with what the call's stream has cost and is costing at `now_ms`: the same
 * record the event "media statistics" carries at the call's end. Statuses:
 * the shared ones (`now_ms` is not compared with the stack's last reading)
 * and the record refusals.
 */
TAVRIN_EXPORT uint32_t tavrin_media_statistics(tavrin_handle_t media, uint64_t now_ms,
                                               tavrin_stream_stats_t *stats);

/*
 * tavrin_media_codec_candidate_count, tavrin_media_codec_candidate_at: the
 * codecs of the call's catalogue in its order and what became of each when
 * the description in force was agreed: TAVRIN_CODEC_OUTCOME 1 the agreed
 * codec, 2 the far end did not name it, TAVRIN_CODEC_OUTCOME_OUTRANKED both
 * named it and the agreed codec, given in `outranked_by`, ranked above it
 * (`outranked_by` is TAVRIN_CODEC_UNKNOWN for the other two). The list is
 * empty when the far end's description had no audio section, and changes
 * only when a new description is agreed. `*candidate` is a
 * tavrin_codec_candidate_t (24 bytes). Statuses: the shared ones, the record
 * refusals, and TAVRIN_STATUS_INVALID_ARGUMENT for `index` past the list
 * ("there is no candidate 5; this call had 3 in the running").
 */
TAVRIN_EXPORT uint32_t tavrin_media_codec_candidate_count(tavrin_handle_t media, size_t *out_count);
TAVRIN_EXPORT uint32_t tavrin_media_codec_candidate_at(tavrin_handle_t media, size_t index,
                                                       tavrin_codec_candidate_t *candidate);

/*
 * tavrin_media_encryption_count, tavrin_media_encryption_at: how each of the
 * call's streams is protected now, built from the call's live state at each
 * call; one entry in this build, the audio stream (`media` 1). `key_exchange`
 * is 0 none, 1 SDES, 2 DTLS-SRTP; `encrypted` is 1 while SRTP protects the
 * stream's packets, and `suite` then the transform it runs (1 to 7, see
 * TavrinSrtpSuite; 0 while none runs); `authenticated` is 1 when the key
 * exchange checked the far end (DTLS-SRTP with its fingerprint; never SDES);
 * `awaiting_keys` is 1 while the stream is agreed to be encrypted and its
 * keys are not there yet (a DTLS-SRTP handshake under way). A plain call's
 * entry is all zeros but `media`. `*encryption` is a
 * tavrin_stream_encryption_t (32 bytes). Statuses: the shared ones, the
 * record refusals, and TAVRIN_STATUS_INVALID_ARGUMENT for `index` past the
 * list ("index 1 is past the 1 streams there are").
 */
TAVRIN_EXPORT uint32_t tavrin_media_encryption_count(tavrin_handle_t media, size_t *out_count);
TAVRIN_EXPORT uint32_t tavrin_media_encryption_at(tavrin_handle_t media, size_t index,
                                                  tavrin_stream_encryption_t *encryption);

/*
 * tavrin_media_path_candidate_count, tavrin_media_path_candidate_at: the ICE
 * paths the call tried and what became of each, rebuilt from the ICE agent's
 * report at each call (it may grow between a count and an _at): none for a
 * call without ICE; for ICE lite, the pair in use once known; for full ICE,
 * each candidate pair (`kind` 1, with its priority) and then each TURN relay
 * (`kind` 2, `remote` the TURN server). `outcome` 1 to 14 is
 * TavrinPathOutcome; `code` is the STUN error of a refused check
 * (TAVRIN_PATH_OUTCOME_REFUSED) or the TURN error behind a refused or lost
 * relay, 0 otherwise.
 *
 * `*path` (tavrin_path_candidate_t, 88 bytes) is read and written: the caller
 * sets `size` (bytes past 88 must be zero: TAVRIN_STATUS_NOT_SUPPORTED),
 * `local` and `remote`, each NULL or a buffer of at least
 * TAVRIN_ADDRESS_BYTES (64) with its capacity, checked before the handle
 * (TAVRIN_STATUS_BUFFER_TOO_SMALL, "an address buffer is at least 64 bytes
 * and local has room for 63"). Each address is written as "host:port" with a
 * NUL, an absent one as a lone NUL, its length without the NUL in
 * `local_len` or `remote_len` (0 for a NULL buffer); the pointers and
 * capacities come back as given. Statuses: the shared ones, the record
 * refusals, TAVRIN_STATUS_INVALID_ARGUMENT for `index` past the list ("there
 * is no path 0; this call's agent tried 0"), and
 * TAVRIN_STATUS_BUFFER_TOO_SMALL for an address that prints as 64 bytes or
 * more.
 */
TAVRIN_EXPORT uint32_t tavrin_media_path_candidate_count(tavrin_handle_t media, size_t *out_count);
TAVRIN_EXPORT uint32_t tavrin_media_path_candidate_at(tavrin_handle_t media, size_t index,
                                                      tavrin_path_candidate_t *path);

/*
 * tavrin_status_name: the English name of a status, such as "ok", "busy" or
 * "not supported in this build".
 *
 * Returns a pointer to a static NUL-terminated text that the caller must not
 * free, or NULL for 17 and for any value above 26. Sets no last-error text.
 * Any thread may call it at any time, inside callbacks too.
 */
TAVRIN_EXPORT const char *tavrin_status_name(uint32_t status);

/*
 * tavrin_last_error_message: copies the calling thread's last-error text into
 * `buffer` with a terminating NUL.
 *
 * `needed`, when not NULL, receives the text's length plus one in every case
 * but the first below. Statuses:
 *   TAVRIN_STATUS_INVALID_ARGUMENT  `buffer` is NULL and `capacity` is not 0;
 *                                   nothing is written.
 *   TAVRIN_STATUS_BUFFER_TOO_SMALL  `capacity` is below the length plus one;
 *                                   nothing is written into `buffer`. A
 *                                   capacity of 0 is the way to ask for the length.
 *   TAVRIN_STATUS_OK                the text and its NUL were copied.
 * The text is empty after a call that succeeded. This is the only function
 * that leaves the text as it was, so it can be read again. The caller owns
 * `buffer`; the library writes at most `capacity` bytes. Any thread, any time.
 */
TAVRIN_EXPORT uint32_t tavrin_last_error_message(char *buffer, size_t capacity, size_t *needed);

/*
 * The audio family (tavrin_audio_*): a device-mode stack's audio engine.
 * Each resolves `stack` through the registry alone and waits for the
 * engine's own mutex, never the stack's lock, so none returns
 * TAVRIN_STATUS_BUSY; any thread may call them, also from the event callback,
 * but not from audio_transmit_callback (TAVRIN_STATUS_WRONG_STATE). Common
 * statuses: TAVRIN_STATUS_INVALID_HANDLE and TAVRIN_STATUS_STALE_HANDLE for
 * `stack`; TAVRIN_STATUS_WRONG_STATE on a stack in application mode (after
 * the function's own argument checks); TAVRIN_STATUS_INVALID_ARGUMENT for a
 * direction other than 1 or 2, a role other than 1 to 3, or a required output
 * pointer that is NULL; TAVRIN_STATUS_DEVICE_UNUSABLE and
 * TAVRIN_STATUS_DEVICE_TIMED_OUT where a device is opened or listed (each
 * platform call waits at most audio_probe_ms). Gains are steps of 1/256 (256
 * unity), stored as at most 1024; levels are peaks of 0 to 32768. The per-call
 * functions answer TAVRIN_STATUS_WRONG_STATE for a call whose media the
 * engine does not carry. Refusals only set the thread's last-error text.
 */
TAVRIN_EXPORT uint32_t tavrin_audio_activate(tavrin_handle_t stack);
TAVRIN_EXPORT uint32_t tavrin_audio_deactivate(tavrin_handle_t stack);
TAVRIN_EXPORT uint32_t tavrin_audio_device_count(tavrin_handle_t stack, size_t *out_count);
/* `buffer` receives the display name and a NUL; `out_len` (may be NULL) its need. */
TAVRIN_EXPORT uint32_t tavrin_audio_device_at(tavrin_handle_t stack, size_t index, tavrin_audio_device_t *device,
                                              char *buffer, size_t capacity, size_t *out_len);
TAVRIN_EXPORT uint32_t tavrin_audio_info(tavrin_handle_t stack, tavrin_audio_info_t *info);
TAVRIN_EXPORT uint32_t tavrin_audio_refresh(tavrin_handle_t stack, size_t *out_count);
/* `device` 0 is the system default; TAVRIN_STATUS_NO_SUCH_DEVICE for an unknown id. */
TAVRIN_EXPORT uint32_t tavrin_audio_select(tavrin_handle_t stack, uint32_t role, uint32_t device);
TAVRIN_EXPORT uint32_t tavrin_audio_selection(tavrin_handle_t stack, uint32_t role, uint32_t *out_selected,
                                              uint32_t *out_running);
/* The tone is copied. */
TAVRIN_EXPORT uint32_t tavrin_audio_ring(tavrin_handle_t stack, const int16_t *samples, size_t count,
                                         uint32_t sample_rate_hz, uint32_t repeat);
TAVRIN_EXPORT uint32_t tavrin_audio_stop_ringing(tavrin_handle_t stack);
TAVRIN_EXPORT uint32_t tavrin_audio_set_system_echo_cancellation(tavrin_handle_t stack, tavrin_toggle_t on);
TAVRIN_EXPORT uint32_t tavrin_audio_gain(tavrin_handle_t stack, uint32_t direction, uint32_t *out_gain);
TAVRIN_EXPORT uint32_t tavrin_audio_set_gain(tavrin_handle_t stack, uint32_t direction, uint32_t gain);
TAVRIN_EXPORT uint32_t tavrin_audio_muted(tavrin_handle_t stack, uint32_t direction, uint32_t *out_muted);
TAVRIN_EXPORT uint32_t tavrin_audio_set_muted(tavrin_handle_t stack, uint32_t direction, uint32_t muted);
TAVRIN_EXPORT uint32_t tavrin_audio_level(tavrin_handle_t stack, uint32_t direction, uint32_t *out_peak);
TAVRIN_EXPORT uint32_t tavrin_audio_call_gain(tavrin_handle_t stack, tavrin_handle_t call, uint32_t direction,
                                              uint32_t *out_gain);
TAVRIN_EXPORT uint32_t tavrin_audio_call_set_gain(tavrin_handle_t stack, tavrin_handle_t call, uint32_t direction,
                                                  uint32_t gain);
TAVRIN_EXPORT uint32_t tavrin_audio_call_muted(tavrin_handle_t stack, tavrin_handle_t call, uint32_t direction,
                                               uint32_t *out_muted);
TAVRIN_EXPORT uint32_t tavrin_audio_call_set_muted(tavrin_handle_t stack, tavrin_handle_t call, uint32_t direction,
                                                   uint32_t muted);
TAVRIN_EXPORT uint32_t tavrin_audio_call_level(tavrin_handle_t stack, tavrin_handle_t call, uint32_t direction,
                                               uint32_t *out_peak);

/*
 * Recording a call at a recording server (RFC 7866, SIPREC).
 *
 * tavrin_call_record_to: records `call` (a call whose media this stack runs)
 * at the recording server `config` names, by placing a second call to it,
 * the recording call, whose handle `*out_recording` receives. Its INVITE
 * (with "Require: siprec") offers two sendonly streams with the call's
 * codec, a=label 1 carrying this end's audio from `config->this_end` and
 * a=label 2 the far end's from `config->far_end`, with RFC 7865 metadata
 * naming the call's two parties. An encrypted call's streams are RTP/SAVP
 * with one a=crypto line per suite of the account's order at least as strong
 * as the call's own; the keys travel in that INVITE (readable on every hop
 * of clear signalling: a warning is logged once, and an account that takes
 * SDES over TLS only refuses). With the account's recording_in_clear on
 * (off by default) the copies of an encrypted call go as plain RTP/AVP.
 * Once the server answers, both directions of the call's RTP are copied,
 * each rewritten into its stream's own SSRC and numbering and protected with
 * its own SRTP context; take the copies with tavrin_media_poll_recording. The
 * metadata follows holds and an attended transfer of the call; the
 * recording ends with either call, with tavrin_call_stop_recording_to, or
 * with tavrin_call_hangup on the recording call, and the copies stop at once.
 * The INVITE with its metadata is usually larger than 1300 bytes: over UDP
 * it goes only when the stack's path_mtu says it fits, otherwise it needs a
 * stream transport to the server (`destination` with `transport`).
 * `config` is read during the call only; `*out_recording` is written only on
 * success. Statuses, besides the shared ones of the call exports:
 *   TAVRIN_STATUS_INVALID_ARGUMENT  `out_recording` or `config` NULL; no
 *                                   `server`, or not a URI; `destination`,
 *                                   `this_end` or `far_end` not an address and
 *                                   port; `transport` without `destination`
 *                                   or not one the stack has; `this_end` and
 *                                   `far_end` the same socket.
 *   TAVRIN_STATUS_UNSUPPORTED_VERSION, TAVRIN_STATUS_NOT_SUPPORTED  the size rule of `config`.
 *   TAVRIN_STATUS_WRONG_STATE       the call is already recorded at a server;
 *                                   no session description agreed yet; no
 *                                   such call.
 *   TAVRIN_STATUS_NOT_SENT          the keys would travel in signalling that
 *                                   is not encrypted, and the account takes
 *                                   SDES over TLS only; or the agent could
 *                                   not send the INVITE.
 *   TAVRIN_STATUS_EXHAUSTED         no room for the recording call's handle
 *                                   (the recording is in place without one).
 */
TAVRIN_EXPORT uint32_t tavrin_call_record_to(tavrin_handle_t stack, tavrin_handle_t call,
                                             const tavrin_record_config_t *config, tavrin_handle_t *out_recording,
                                             uint64_t now_ms);

/*
 * tavrin_call_stop_recording_to: stops recording `call` at its server: the
 * copies stop at once and the recording call is ended (BYE, or CANCEL before
 * the answer). TAVRIN_STATUS_WRONG_STATE "nothing is being recorded on this
 * call" when it is not recorded; besides that, the shared statuses.
 */
TAVRIN_EXPORT uint32_t tavrin_call_stop_recording_to(tavrin_handle_t stack, tavrin_handle_t call, uint64_t now_ms);

/*
 * tavrin_media_poll_recording: the oldest copy of the call's RTP waiting for
 * the recording server, into `packet` by the packet convention, with the
 * server's address in its destination and `protocol` always
 * TAVRIN_TRANSPORT_UDP; send it from `this_end` when `*out_far_end` is 0 and
 * from `far_end` when it is 1. `len` 0 (and `*out_far_end` 0) when none waits
 * or the call is not recorded. At most 100 copies wait: a new one beyond that
 * drops the oldest, so poll at least as often as the call sends packets.
 * TAVRIN_STATUS_INVALID_ARGUMENT `out_far_end` NULL (checked first); then the
 * packet refusals (a copy that does not fit is lost) and the shared media
 * statuses. Nothing is written on a refusal.
 */
TAVRIN_EXPORT uint32_t tavrin_media_poll_recording(tavrin_handle_t media, tavrin_media_packet_t *packet,
                                                   uint32_t *out_far_end);

/*
 * ---- STUN servers and the network test ----
 *
 * tavrin_stack_stun_servers: replaces the stack's STUN servers. `servers` is
 * a comma-separated list of numeric "host:port" addresses (IPv6 in square
 * brackets), white space around each entry ignored; the first is asked
 * first, the others are fallbacks in order, an address named twice is kept
 * at its first place. NULL or length 0 is the empty list. On a stack that
 * asks STUN, a list replaces the servers: a server kept keeps its failure
 * count and skip time, every mapped socket asks again at once toward the
 * first usable listed server of its family, and a socket whose family the
 * list no longer serves stops asking (reported unanswered by the next poll
 * when it never learned an address). On a stack that asks no STUN server, a
 * list turns STUN on (no TURN relays) and maps the bound UDP signalling
 * sockets. The empty list turns STUN off: the accounts whose Contact names
 * a learned public address go back to the socket's own address (and
 * register again); on a stack that asks no STUN server it changes nothing.
 * Host names are not resolved. Statuses: TAVRIN_STATUS_INVALID_ARGUMENT
 * (an entry that is not an address and a port, naming its index from 0 and
 * the entry in double quotes, an empty one left by a stray comma too; the
 * empty list on a stack with a TURN server, whose relays need STUN),
 * _CLOCK_BEHIND, _INVALID_HANDLE, _STALE_HANDLE, _BUSY, _PANIC. Every
 * refusal leaves the servers and mappings as they were. Not from inside an
 * event callback of the same stack (_BUSY); any thread.
 */
TAVRIN_EXPORT uint32_t tavrin_stack_stun_servers(tavrin_handle_t stack, const char *servers, size_t servers_len,
                                                 uint64_t now_ms);

/*
 * tavrin_stack_network_test: starts a network test described by `config`
 * (read during the call only) and writes its number through `out_test`
 * (numbers count from 0 per stack). The polls advance it and raise one
 * TAVRIN_EVENT_KIND_NETWORK_TEST event when every part is over or at its
 * deadline (`timeout_ms` from `now_ms`, 30000 when 0), whichever comes
 * first. With `probe_socket` the stack maps that UDP socket (and holds a
 * relay for it with a TURN server) for the test and releases both at its
 * end; a socket the application mapped itself with tavrin_stack_nat_map
 * stays mapped, relay and all, and one that two running tests use stays
 * mapped until the last of them ends. Without it the tested socket is the
 * main transport's, when the stack maps it. With `account` an OPTIONS goes
 * to the account's server; with `echo_call` the call's audio is measured
 * for `echo_ms` (8000 when 0) and the call hung up. Statuses:
 * TAVRIN_STATUS_INVALID_ARGUMENT (`out_test` or `config` NULL, a
 * `probe_socket` that is not an address and a port), _UNSUPPORTED_VERSION
 * and _NOT_SUPPORTED (the size rule), _WRONG_STATE (a `probe_socket` on a
 * stack created without TAVRIN_NAT_STUN), _INVALID_HANDLE and _STALE_HANDLE
 * (for the stack, `account` and `echo_call`), the account's refusals of the
 * OPTIONS (then a socket mapped for the test is released again),
 * _CLOCK_BEHIND, _BUSY, _PANIC. `out_test` is written only on
 * TAVRIN_STATUS_OK. Not from inside an event callback of the same stack;
 * any thread.
 */
TAVRIN_EXPORT uint32_t tavrin_stack_network_test(tavrin_handle_t stack, const tavrin_network_test_config_t *config,
                                                 uint64_t now_ms, uint32_t *out_test);
/* ---- end of the STUN servers and network test section ---- */

/* ---- Caller identity: what an incoming INVITE said about its caller, and the STIR certificate ---- */

/*
 * tavrin_call_identity_count: writes through `out_count` how many texts of
 * `kind` (a TavrinIdentityText, 1 to 15) the call's identity record holds:
 * one per asserted identity (kinds 1, 2), per Remote-Party-ID party (3, 4),
 * per Diversion (5 to 7), per History-Info entry with an index (8, 9), per
 * Alert-Info URI (10), per alert name (11); for kinds 12 to 15, 1 when the
 * call was verified and the verdict carries that member, else 0. Asserted
 * identities and Remote-Party-ID parties are read only from a peer the
 * account trusts (`trusted_peers`). The record is read once from the INVITE
 * (a call this stack placed holds its own From, target and Call-ID) and only
 * the verdict joins it later, so a kind's count and its texts agree.
 * Statuses, in the order checked: TAVRIN_STATUS_INVALID_ARGUMENT ("out_count
 * is null"; "<kind> is not a TAVRIN_IDENTITY_TEXT this library names"), both
 * before the stack is looked at; TAVRIN_STATUS_INVALID_HANDLE, _STALE_HANDLE,
 * _BUSY; TAVRIN_STATUS_WRONG_STATE ("this call has no identity read yet: it
 * is a referral, or its request could not be read"); _PANIC. Nothing is
 * written on a refusal. Any thread, also from inside the event callback.
 */
TAVRIN_EXPORT uint32_t tavrin_call_identity_count(tavrin_handle_t stack, tavrin_handle_t call, uint32_t kind,
                                                  uint64_t *out_count);

/*
 * tavrin_call_identity_text: copies the text at `index` (0-based) of `kind`
 * (note the order: the index comes before the kind) into `buffer`, UTF-8
 * and NUL-terminated. A display name or Diversion reason the INVITE did not
 * give is an empty text. `out_len`, when not NULL, receives the text's
 * length plus one, also when it does not fit; a `capacity` of 0 with a NULL
 * `buffer` asks for that length. Statuses, in the order checked:
 * TAVRIN_STATUS_INVALID_ARGUMENT for a kind outside 1 to 15 (before the
 * stack is looked at, so a bad stack handle still gets this text);
 * TAVRIN_STATUS_INVALID_HANDLE, _STALE_HANDLE, _BUSY;
 * TAVRIN_STATUS_WRONG_STATE as for tavrin_call_identity_count;
 * TAVRIN_STATUS_INVALID_ARGUMENT ("index <index> is past the <count> entries
 * there are"; "buffer is null and capacity is not zero");
 * TAVRIN_STATUS_BUFFER_TOO_SMALL ("<needed> bytes are needed to hold this
 * and <capacity> were given": the buffer is untouched); _PANIC. Refusals
 * after the handles are resolved are kept among the stack's recent refusals.
 * Any thread, also from inside the event callback.
 */
TAVRIN_EXPORT uint32_t tavrin_call_identity_text(tavrin_handle_t stack, tavrin_handle_t call, uint64_t index,
                                                 uint32_t kind, char *buffer, size_t capacity, size_t *out_len);

/*
 * tavrin_call_stir_certificate: hands in the certificate chain (PEM or DER,
 * leaf first, as fetched from the `certificate_url` of the "caller
 * verification" event of stage TAVRIN_VERIFICATION_STAGE_CERTIFICATE_WANTED)
 * a call is waiting for. The stack verifies the INVITE's PASSporT against it
 * and its trust anchors (tavrin_stack_stir): a later poll raises "caller
 * verification" with the verdict, then "incoming call", or the INVITE is
 * refused when the account refuses what does not verify. A `chain_len` of 0
 * (`chain` is not read) says the certificate could not be fetched: the
 * verdict is then that it was not fetched. Either way the wait ends; a wait
 * nobody answers ends the same way at its deadline (`certificate_wait_ms`).
 * Statuses, in the order checked: TAVRIN_STATUS_INVALID_ARGUMENT ("chain is
 * <length> bytes, and this ABI takes at most 4194304"; "chain is null and
 * says it is <length> bytes long"), both before the stack is looked at;
 * TAVRIN_STATUS_INVALID_HANDLE, _BUSY, _CLOCK_BEHIND; _STALE_HANDLE for a
 * call that is gone, and also ("no such call") for a call that is not
 * waiting for a certificate, or a referral's handle; _PANIC. The chain is read
 * during the call only. Any thread, also from inside the event callback.
 */
TAVRIN_EXPORT uint32_t tavrin_call_stir_certificate(tavrin_handle_t stack, tavrin_handle_t call, const uint8_t *chain,
                                                    size_t chain_len, uint64_t now_ms);

/* ---- end of the caller identity section ---- */

/* ---- Local conferences ---- */

/*
 * A local conference mixes several calls of one stack, and this end's own
 * audio when it takes part, into one n-way mix at 8000, 16000, 32000 or
 * 48000 Hz in steps of 20 ms: every member hears the others and not itself.
 * A conference is named by a handle of its own ("a local conference") that
 * outlives the stack that created it until tavrin_local_conference_destroy.
 * Members are named by handle: a call by its call handle, this end by the
 * conference's own handle. The stack's poll reports membership, talker and
 * recording changes as event kind 54 "local conference changed".
 *
 * On a stack without an audio device engine (application mode) the
 * application steps the conference with tavrin_local_conference_tick every
 * 20 ms and takes the members' packets with
 * tavrin_local_conference_poll_transmit; on a stack with one (device mode)
 * the engine's audio thread does both and the tick is refused.
 *
 * Create, add, remove and destroy take the stack (try-locked: status 6
 * "this stack is in use by a call on another thread" while another thread
 * holds it) and may not be called from inside a frame of that stack (a media
 * function, a processor callback, a tick of one of its conferences: status
 * 6). The other nine take only the conference's own lock, waiting for it, so
 * they can run while the stack is busy elsewhere; they remember and log no
 * refusal. Called from inside a tick of the same conference (a processor
 * callback of a member's media) every function but create, add and remove
 * answers TAVRIN_STATUS_BUSY "this thread is inside a tick of this
 * conference, further down its own call stack" (destroy: "this thread is
 * inside a tick of this conference"); another conference may be used there.
 *
 * Shared statuses of every function taking a conference handle: 2 "not a
 * handle from this library", or "this handle names <kind>, and that is not
 * what was asked for here" for a handle of another kind; 3 "what the handle
 * named is gone" once the conference was destroyed. A refusal writes no
 * output, except where a function says otherwise. Any thread may call them.
 */

/*
 * tavrin_local_conference_create: a new conference on `stack`, its handle
 * into `*out_conference` (written on success only). `*config` is read under
 * the size rule (1 "tavrin_local_conference_config is null", 4 and 11 for
 * its size and unknown bytes): `max_members` 0 means 16 and counts this end;
 * `local` TAVRIN_TOGGLE_OFF leaves this end out, any other value puts it in
 * (as the first member, announced by the next poll); `sample_rate` 0 means
 * 16000 and is read only with this end in (without it the conference runs at
 * 16000 Hz). Statuses: 1 "out_conference is null"; 23 "the conference holds
 * <n> members and has no place left" for more than 1024, and "a conference
 * mixes 8, 16, 32 and 48 kHz with frames of up to 60 ms, and this is <n> Hz
 * with frames of 0 samples" for another rate; 7 "no room for another
 * conference"; 14 "the audio engine could not open its devices for the
 * conference" in device mode; and the stack's statuses.
 */
TAVRIN_EXPORT uint32_t tavrin_local_conference_create(tavrin_handle_t stack,
                                                      const tavrin_local_conference_config_t *config,
                                                      tavrin_handle_t *out_conference);

/*
 * tavrin_local_conference_destroy: ends the conference: its handle goes, a
 * recording of the mix is finished (errors dropped), queued packets and
 * unpolled changes are dropped. The members' media sessions are left as they
 * are: in application mode the media functions drive them again, in device
 * mode the audio engine takes each back. Works after the stack was
 * destroyed. Statuses: the shared handle statuses (3 for a second destroy);
 * 6 from inside a tick of this conference or a frame of its stack, or while
 * another thread holds the stack.
 */
TAVRIN_EXPORT uint32_t tavrin_local_conference_destroy(tavrin_handle_t conference);

/*
 * tavrin_local_conference_add: makes `call`, a call of the conference's
 * stack with media of its own, a member: the conference then drives the
 * call's media (its received audio is mixed, the mix without itself is what
 * it sends). It starts at unity gain, unmuted. Statuses: 23 "this call is
 * already in a conference or joined into a pair, which drives it"; 9 "this
 * call has no media: it was not placed or answered with a media address of
 * its own, or its negotiation has not settled yet", and "no such call" when
 * its media ended meanwhile; 23 "the conference holds <n> members and has no
 * place left", and "a conference mixes 8, 16, 32 and 48 kHz with frames of up
 * to 60 ms, and this is <hertz> Hz with frames of <n> samples" for a call
 * whose frames cannot be mixed; the call-handle statuses; and the stack's
 * (2 or 3 once the stack was destroyed).
 */
TAVRIN_EXPORT uint32_t tavrin_local_conference_add(tavrin_handle_t conference, tavrin_handle_t call);

/*
 * tavrin_local_conference_remove: takes `call` out of the mix; its media is
 * the application's (or, in device mode, the audio engine's) again, and it
 * may be added again later. Statuses: 9 "that member is not in the
 * conference"; the call-handle and stack statuses as for add.
 */
TAVRIN_EXPORT uint32_t tavrin_local_conference_remove(tavrin_handle_t conference, tavrin_handle_t call);

/*
 * tavrin_local_conference_info: the conference's state into `*info`
 * (tavrin_local_conference_info_t, an output under the size rule; 1
 * "tavrin_local_conference_info is null", 4 for its size, both before the
 * handle): members and capacity (this end counted), talkers of the last
 * tick, whether this end takes part, the rate and the 20 ms frame of this
 * end's frames, the recording state with the milliseconds written, and the
 * packets dropped because nobody polled them in time.
 */
TAVRIN_EXPORT uint32_t tavrin_local_conference_info(tavrin_handle_t conference,
                                                    tavrin_local_conference_info_t *info);

/*
 * tavrin_local_conference_member_at: the member at `index` into `*member`
 * (tavrin_local_conference_member_t, an output under the size rule; 1
 * "tavrin_local_conference_member is null", 4 for its size, both before the
 * handle). This end, when it takes part, is at 0; the calls follow in the
 * order they were added. `gain_input` and `gain_output` are in steps of 256
 * for unity. Status 1 "index is <i> and there are <n> members" past the end.
 */
TAVRIN_EXPORT uint32_t tavrin_local_conference_member_at(tavrin_handle_t conference, size_t index,
                                                         tavrin_local_conference_member_t *member);

/*
 * tavrin_local_conference_talker_at: the handle of the member at `index` of
 * the last tick's talker list (loudest first) into `*out_member`. Statuses:
 * 1 "out_member is null" (before the handle); 1 "index is <i> and <n>
 * members are talking" past the end.
 */
TAVRIN_EXPORT uint32_t tavrin_local_conference_talker_at(tavrin_handle_t conference, size_t index,
                                                         tavrin_handle_t *out_member);

/*
 * tavrin_local_conference_set_gain: the level of what `member` says
 * (`direction` 1, input) or hears (2, output), in steps of 256 for unity; a
 * gain above 1024 acts as 1024, and 0 is silence (the member stays unmuted).
 * tavrin_local_conference_set_muted: mutes (`muted` not 0) or unmutes the
 * same. Both apply from the next tick. Statuses: 1 "direction is <n>; it is
 * 1 for input or 2 for output" (before the handle); 9 "that member is not in
 * this conference" for a handle that names no member now, and "that member
 * is not in the conference" for the conference's own handle when this end
 * does not take part.
 */
TAVRIN_EXPORT uint32_t tavrin_local_conference_set_gain(tavrin_handle_t conference, tavrin_handle_t member,
                                                        uint32_t direction, uint32_t gain);
TAVRIN_EXPORT uint32_t tavrin_local_conference_set_muted(tavrin_handle_t conference, tavrin_handle_t member,
                                                         uint32_t direction, uint32_t muted);

/*
 * tavrin_local_conference_poll_transmit: the oldest packet a member's media
 * made during the ticks, into `packet` by the packet convention, with the
 * member's call handle into `*out_call`; `len` 0 and TAVRIN_HANDLE_NONE when
 * none waits. Poll until `len` is 0 after each tick: at most 1024 packets
 * wait, and a new one beyond that drops the oldest (counted in the info's
 * `packets_dropped`). In device mode the audio engine takes them and this
 * returns what is left. Statuses: 1 "out_call is null" and the packet
 * refusals, all before the handle; 5 for a packet that does not fit (it is
 * lost).
 */
TAVRIN_EXPORT uint32_t tavrin_local_conference_poll_transmit(tavrin_handle_t conference, tavrin_handle_t *out_call,
                                                             tavrin_media_packet_t *packet);

/*
 * tavrin_local_conference_record_start: records the mix, one channel, into
 * the file at `path` (UTF-8, `path_len` bytes, created with mode 0666 before
 * the umask, truncated) as `*options` says (tavrin_recording_options_t,
 * required, read under the size rule). Without a `sample_rate` WAV is written
 * at the conference's rate and Ogg Opus at it, or at 48000 Hz for a 32 kHz
 * conference. Statuses, before the handle: 1 "path is required and was not
 * given" and the path's text refusals; 1 "tavrin_recording_options is null",
 * 4 and 11 for its size and unknown bytes; 1 for a bad format, layout, rate
 * or bitrate (the texts of tavrin_media_record_start_with); 1 "a conference
 * is recorded as one mix, in one channel, not in stereo". After it: 9 "this
 * conference is already being recorded"; 1 "path is "<path>", which cannot
 * be written: <reason>"; 19 "recording: <reason>". A recording ends with
 * tavrin_local_conference_record_stop, with destroy, or when a write fails
 * (then the poll reports a "local conference changed" event).
 */
TAVRIN_EXPORT uint32_t tavrin_local_conference_record_start(tavrin_handle_t conference, const char *path,
                                                            size_t path_len,
                                                            const tavrin_recording_options_t *options);

/*
 * tavrin_local_conference_record_stop: finishes and closes the recording.
 * Statuses: 9 "nothing is being recorded on this call"; 19 "recording:
 * <reason>" when finishing fails (the recording is gone all the same).
 */
TAVRIN_EXPORT uint32_t tavrin_local_conference_record_stop(tavrin_handle_t conference);

/*
 * tavrin_local_conference_tick: one 20 ms step in application mode at
 * `now_ms` (counted from the stack's creation, like every now_ms; never
 * compared with the stack's last reading). `mic` holds this end's frame:
 * exactly one frame when this end takes part, ignored otherwise. `speaker`
 * receives one frame of the mix for this end (zeros when this end does not
 * take part). `*out_frame_samples` (may be NULL) receives the frame length
 * (160, 320, 640 or 960) as soon as it is known, also when a later check
 * refuses. Statuses: 1 "mic is null" or "speaker is null" for a NULL buffer
 * with a length; 9 "the audio engine ticks a conference on a stack in device
 * mode"; 1 "now_ms is <n>, which is further ahead than a clock reaches"; 5
 * "a frame is <n> samples and there is room for <m>"; 1 "this end's frame in
 * a conference is <n> samples, and <m> were given" (nothing is mixed then).
 * The members' media runs inside the tick: their processor callbacks are
 * called from here, with the stack's and the conference's handles on this
 * thread's frame list.
 */
TAVRIN_EXPORT uint32_t tavrin_local_conference_tick(tavrin_handle_t conference, uint64_t now_ms, const int16_t *mic,
                                                    size_t mic_len, int16_t *speaker, size_t speaker_capacity,
                                                    size_t *out_frame_samples);

/* ---- end of the local conference section ---- */

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_H */
