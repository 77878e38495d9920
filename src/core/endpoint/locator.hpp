// Locator: server location by RFC 3263 from DNS answers the application
// supplies. The library resolves no names itself: a Locator asks for each
// look-up it needs as a Query (NAPTR when asked for, then SRV with the RFC 2782
// ordering and weighted pick, then A or AAAA), takes the answers back through
// locate_server, and ends with an ordered list of socket addresses or a
// LocateFailure. The weighted pick draws from an xorshift64 state seeded by
// the caller, so the same seed and the same answers give the same order.
//
// Every step is finite: NAPTR yields at most one list of SRV names, each SRV
// name is asked once, each target once, and a locator ignores answers once it
// has its outcome, so no answer can make it loop or ask without end.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/sip/transport.hpp"
#include "core/sip/uri.hpp"
#include "util/ip_address.hpp"
#include "util/time.hpp"

namespace tavrin::endpoint {

// The record types a look-up asks for. The C interface numbers them 1 to 4.
enum class DnsRecordType : uint8_t { Naptr = 0, Srv = 1, A = 2, Aaaa = 3 };

// One look-up wanted: the name to ask and the record type.
struct Query {
  std::shared_ptr<const std::string> name;
  DnsRecordType record = DnsRecordType::A;

  std::string_view name_text() const { return name ? std::string_view(*name) : std::string_view(); }
  friend bool operator==(const Query& a, const Query& b) {
    return a.record == b.record && a.name_text() == b.name_text();
  }
};

struct NaptrRecord {
  util::Instant expires;
  uint16_t order = 0;
  uint16_t preference = 0;
  std::string flags;
  std::string services;
  std::string replacement;
};

struct SrvRecord {
  util::Instant expires;
  std::string target;
  uint16_t priority = 0;
  uint16_t weight = 0;
  uint16_t port = 0;
};

struct AddressRecord {
  util::Instant expires;
  util::IpAddress address;
};

using DnsRecord = std::variant<NaptrRecord, SrvRecord, AddressRecord>;

// The answer to one Query: records, "the name has no such records", or "the
// application's resolver failed".
struct DnsAnswer {
  enum class Kind : uint8_t { Records, NotFound, Failed };
  Kind kind = Kind::NotFound;
  std::vector<DnsRecord> records;

  static DnsAnswer not_found() { return {Kind::NotFound, {}}; }
  static DnsAnswer failed() { return {Kind::Failed, {}}; }
  static DnsAnswer of(std::vector<DnsRecord> records) { return {Kind::Records, std::move(records)}; }
};

enum class LocateFailure : uint8_t {
  // Nothing usable was found, the one SRV record said the service is not
  // available, the URI's host could not be read, or an IP literal of the
  // other address family.
  NotFound = 0,
  // Nothing was found and at least one look-up failed in the resolver.
  ResolverFailed = 1,
  // A WS or WSS server without a port: not located through DNS.
  NotApplicable = 2,
};

// "not found", "resolver failed", "not applicable".
std::string_view locate_failure_name(LocateFailure failure);

// What a finished location produced: the ordered addresses, or a failure;
// with the earliest expiry of the records it rests on (none when it rests on
// no record, as for an IP literal).
struct LocateOutcome {
  std::variant<std::vector<util::SocketAddress>, LocateFailure> result;
  std::optional<util::Instant> expires;

  bool located() const { return result.index() == 0; }
  const std::vector<util::SocketAddress>* targets() const { return std::get_if<0>(&result); }
  std::optional<LocateFailure> failure() const {
    if (const auto* f = std::get_if<1>(&result)) return *f;
    return std::nullopt;
  }
};

// The port RFC 3263 falls back to: 5060 for UDP and TCP, 5061 for TLS, none
// for WS and WSS.
std::optional<uint16_t> default_port(sip::TransportProtocol protocol);
// The NAPTR service of a protocol: "SIP+D2U", "SIP+D2T", "SIPS+D2T"; empty for WS and WSS.
std::string_view naptr_service(sip::TransportProtocol protocol);
// The SRV prefix of a protocol: "_sip._udp.", "_sip._tcp.", "_sips._tcp."; empty for WS and WSS.
std::string_view srv_prefix(sip::TransportProtocol protocol);

// A URI's host as an IP address (an IPv4 literal, an IPv6 reference, or a
// name that reads as an address) or as its name; none for a URI that has no
// SIP host.
std::optional<std::variant<util::IpAddress, std::shared_ptr<const std::string>>> host_address(const sip::SipUri& uri);

class Locator {
 public:
  enum class Step : uint8_t { Idle, Naptr, Srv, Addresses };

  // A locator that has its outcome already (IP literal, unreadable host,
  // WS/WSS without port) or has queued its first query.
  static Locator start(const sip::SipUri& uri, sip::TransportProtocol protocol, bool ipv6, bool naptr, uint64_t seed);

  // The next query to hand out, oldest first.
  std::optional<Query> poll_lookup();
  // Takes the outcome once it is there; afterwards the slot is empty.
  std::optional<LocateOutcome> take_outcome();

  Step step() const { return step_; }
  bool finished() const { return outcome_.has_value() || outcome_taken_; }
  std::optional<util::Instant> expires() const { return expires_; }
  bool resolver_failed() const { return resolver_failed_; }
  size_t pending_queries() const { return pending_.size(); }
  uint64_t rng_state() const { return rng_state_; }

  // The body of locate_server below.
  bool take_answer(const Query& query, const DnsAnswer& answer);

 private:
  struct Pair {
    std::shared_ptr<const std::string> target;
    uint16_t port = 0;
    enum class State : uint8_t { Pending, Found, Empty, Failed } state = State::Pending;
    std::vector<util::IpAddress> addresses;
  };

  Locator(sip::TransportProtocol protocol, bool ipv6, uint64_t seed);

  void start_srv(std::vector<std::shared_ptr<const std::string>> names);
  void next_srv_name();
  void start_addresses(std::vector<std::pair<std::shared_ptr<const std::string>, uint16_t>> targets);
  void finish_addresses();
  void fail(LocateFailure failure);
  void note_expiry(util::Instant expires);
  DnsRecordType address_type() const { return ipv6_ ? DnsRecordType::Aaaa : DnsRecordType::A; }

  sip::TransportProtocol protocol_;
  bool ipv6_ = false;
  std::shared_ptr<const std::string> host_;
  std::deque<Query> pending_;
  Step step_ = Step::Idle;
  std::deque<std::shared_ptr<const std::string>> srv_names_;
  std::vector<Pair> pairs_;
  std::optional<LocateOutcome> outcome_;
  bool outcome_taken_ = false;
  std::optional<util::Instant> expires_;
  bool resolver_failed_ = false;
  uint64_t rng_state_ = 1;
};

// The order RFC 2782 gives SRV records: by priority ascending (stable), and
// within each priority by repeated weighted draws from the xorshift64 state
// (x ^= x << 13; x ^= x >> 7; x ^= x << 17), records of weight 0 put first so
// that they are chosen only on a draw of 0 or when last. Returns indices into
// `records`; `state` advances by one step per draw and must not be zero.
std::vector<size_t> order_srv_records(std::span<const SrvRecord* const> records, uint64_t& state);

// Hands one answer to the locator: true when it was taken and advanced the
// machine; false, with nothing changed, when its record type and name are not
// what the current step waits for (or the locator is idle).
inline bool locate_server(Locator& locator, const Query& query, const DnsAnswer& answer) {
  return locator.take_answer(query, answer);
}

}  // namespace tavrin::endpoint
