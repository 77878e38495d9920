// The RFC 3263 locator: start, the NAPTR, SRV and address steps, and the
// RFC 2782 weighted order.
#include "core/endpoint/locator.hpp"

#include <algorithm>
#include <bit>

#include "util/text.hpp"

namespace tavrin::endpoint {

namespace {

using SharedName = std::shared_ptr<const std::string>;

// Turns a SIP URI into an ordered list of socket addresses by way of a small state machine.
// Locator::start settles IP literals at once and otherwise queues a first query; the caller then
// polls queries and hands back answers, and take_answer moves from NAPTR to SRV to addresses,
// skipping what the URI makes needless. The steps share the earliest expiry seen, a
// resolver-failure flag that stays set, and the random state for weighted ordering. Both fail and
// finish_addresses end the run by storing the outcome and going idle.
SharedName share(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

bool is_stream_websocket(sip::TransportProtocol protocol) {
  return protocol == sip::TransportProtocol::Ws || protocol == sip::TransportProtocol::Wss;
}

// The root name of RFC 2782 ("."): a target made of nothing but dots.
bool is_root_target(std::string_view target) {
  // An empty target counts as the root too, since all_of holds for an empty range.
  return std::all_of(target.begin(), target.end(), [](char c) { return c == '.'; });
}

// A state of 0 would stay 0 for good, so callers must supply a nonzero one. From 1 the three steps
// give 8193, 8257 and 1082269761.
uint64_t xorshift64(uint64_t& state) {
  uint64_t x = state;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  state = x;
  return x;
}

// Picks records of one priority run in RFC 2782's weighted order. A Fenwick
// tree over the weights finds the first remaining record whose running sum
// reaches the draw in logarithmic time, so a hostile answer of thousands of
// records costs n log n, not n squared.
void order_run(std::span<const SrvRecord* const> records, std::vector<size_t>& run, uint64_t& state,
               std::vector<size_t>& out) {
  // Weight 0 goes to the front so that first_left meets those records before the others; being
  // stable, the partition keeps the given order within both groups.
  std::stable_partition(run.begin(), run.end(), [&](size_t i) { return records[i]->weight == 0; });
  const size_t n = run.size();
  std::vector<uint64_t> tree(n + 1, 0);
  auto add = [&](size_t position, int64_t delta) {
    // Adding the lowest set bit leads to the next node that covers this position: from 6 (binary
    // 110) the walk goes to 8. A negative delta works because unsigned addition wraps, so adding
    // the cast value subtracts the weight.
    for (size_t i = position + 1; i <= n; i += i & (~i + 1)) tree[i] += static_cast<uint64_t>(delta);
  };
  uint64_t sum = 0;
  for (size_t i = 0; i < n; ++i) {
    add(i, records[run[i]]->weight);
    sum += records[run[i]]->weight;
  }
  std::vector<bool> taken(n, false);
  size_t first_left = 0;
  size_t zeros_left = static_cast<size_t>(
      std::count_if(run.begin(), run.end(), [&](size_t i) { return records[i]->weight == 0; }));
  const size_t top = n == 0 ? 0 : std::bit_floor(n);
  for (size_t left = n; left > 0; --left) {
    // A draw of 0 picks the first record left, which is one of weight 0 while
    // any remains. Once none remains the draw runs from 1 to the sum, so each
    // record's chance is exactly its weight over the sum.
    uint64_t x = xorshift64(state);
    // With weights 0 and 3 the draw is x % 4, so the zero record comes first one time in four.
    // Once it is taken the draw is 1 + x % 3, which cannot be 0.
    uint64_t r = zeros_left > 0 || sum == 0 ? x % (sum + 1) : 1 + x % sum;
    size_t pick;
    if (r == 0) {
      while (taken[first_left]) ++first_left;
      pick = first_left;
    } else {
      // The smallest position whose prefix sum is at least r; r <= sum, so one exists.
      size_t position = 0;
      uint64_t rest = r;
      // Walks down the tree by halving steps, moving on while the block's sum is still below what
      // is left of r. For weights 0, 1, 3 the nodes 1 to 3 hold 0, 1, 3. With r = 2, step 2 moves
      // to position 2 and leaves 1; step 1 sees 3 and stays, so index 2 is picked. The strict
      // comparison carries the walk past records whose weight is 0 or already removed.
      for (size_t step = top; step > 0; step >>= 1) {
        if (position + step <= n && tree[position + step] < rest) {
          position += step;
          rest -= tree[position];
        }
      }
      pick = std::min(position, n - 1);
    }
    // Two marks retire a record: the flag hides it from draws of 0, and taking its weight out of
    // the tree and the sum hides it from the others.
    taken[pick] = true;
    uint16_t weight = records[run[pick]]->weight;
    if (weight == 0) --zeros_left;
    add(pick, -static_cast<int64_t>(weight));
    sum -= weight;
    out.push_back(run[pick]);
  }
}

}  // namespace

std::string_view locate_failure_name(LocateFailure failure) {
  switch (failure) {
    case LocateFailure::NotFound: return "not found";
    case LocateFailure::ResolverFailed: return "resolver failed";
    case LocateFailure::NotApplicable: return "not applicable";
  }
  return "not found";
}

std::optional<uint16_t> default_port(sip::TransportProtocol protocol) {
  switch (protocol) {
    case sip::TransportProtocol::Udp:
    case sip::TransportProtocol::Tcp: return 5060;
    case sip::TransportProtocol::Tls: return 5061;
    default: return std::nullopt;
  }
}

std::string_view naptr_service(sip::TransportProtocol protocol) {
  switch (protocol) {
    case sip::TransportProtocol::Udp: return "SIP+D2U";
    case sip::TransportProtocol::Tcp: return "SIP+D2T";
    case sip::TransportProtocol::Tls: return "SIPS+D2T";
    default: return {};
  }
}

std::string_view srv_prefix(sip::TransportProtocol protocol) {
  switch (protocol) {
    case sip::TransportProtocol::Udp: return "_sip._udp.";
    case sip::TransportProtocol::Tcp: return "_sip._tcp.";
    case sip::TransportProtocol::Tls: return "_sips._tcp.";
    default: return {};
  }
}

std::optional<std::variant<util::IpAddress, std::shared_ptr<const std::string>>> host_address(const sip::SipUri& uri) {
  auto parts = uri.parts();
  if (!parts) return std::nullopt;
  const sip::HostView& host = parts->host;
  switch (host.kind) {
    case sip::HostKind::Ipv4: return util::IpAddress::v4({host.address[0], host.address[1], host.address[2], host.address[3]});
    case sip::HostKind::Ipv6: return util::IpAddress::v6(host.address);
    case sip::HostKind::Name: break;
  }
  // An empty name yields no host, which Locator::start reports as NotFound.
  if (host.name.empty()) return std::nullopt;
  if (auto address = util::IpAddress::parse(host.name)) return *address;
  return share(std::string(host.name));
}

// Sorts indices rather than records, then hands each stretch of equal priority to order_run.
// Priorities 20, 10, 10 sort to indices 1, 2, 0, giving the runs {1, 2} and {0}. A run of one
// record still uses up a draw, so the state moves on by the number of records.
std::vector<size_t> order_srv_records(std::span<const SrvRecord* const> records, uint64_t& state) {
  std::vector<size_t> by_priority(records.size());
  for (size_t i = 0; i < records.size(); ++i) by_priority[i] = i;
  std::stable_sort(by_priority.begin(), by_priority.end(),
                   [&](size_t a, size_t b) { return records[a]->priority < records[b]->priority; });
  std::vector<size_t> out;
  out.reserve(records.size());
  std::vector<size_t> run;
  for (size_t i = 0; i < by_priority.size();) {
    size_t end = i;
    while (end < by_priority.size() && records[by_priority[end]]->priority == records[by_priority[i]]->priority) ++end;
    run.assign(by_priority.begin() + static_cast<ptrdiff_t>(i), by_priority.begin() + static_cast<ptrdiff_t>(end));
    order_run(records, run, state, out);
    i = end;
  }
  return out;
}

// Setting the lowest bit keeps the xorshift state away from 0; as a result seeds 4 and 5 give the
// same order.
Locator::Locator(sip::TransportProtocol protocol, bool ipv6, uint64_t seed)
    : protocol_(protocol), ipv6_(ipv6), rng_state_(seed | 1) {}

Locator Locator::start(const sip::SipUri& uri, sip::TransportProtocol protocol, bool ipv6, bool naptr,
                       uint64_t seed) {
  Locator locator(protocol, ipv6, seed);
  auto parts = uri.parts();
  auto host = host_address(uri);
  if (!parts || !host) {
    locator.fail(LocateFailure::NotFound);
    return locator;
  }
  // The default port serves IP literals here. Host names test parts->port instead, because an
  // explicit port decides whether SRV is asked at all.
  std::optional<uint16_t> port = parts->port ? parts->port : default_port(protocol);
  if (const auto* address = std::get_if<util::IpAddress>(&*host)) {
    // The address family is checked before the port, so a literal of the wrong family is NotFound
    // even for a WebSocket URI without a port.
    if (address->is_v6() != ipv6) {
      locator.fail(LocateFailure::NotFound);
    } else if (!port) {
      locator.fail(LocateFailure::NotApplicable);
    } else {
      locator.outcome_ = LocateOutcome{std::vector<util::SocketAddress>{{*address, *port}}, std::nullopt};
    }
    return locator;
  }
  locator.host_ = std::get<SharedName>(*host);
  // An explicit port skips NAPTR and SRV and goes straight to the address look-up.
  if (parts->port) {
    locator.start_addresses({{locator.host_, *parts->port}});
  } else if (naptr && !is_stream_websocket(protocol)) {
    locator.step_ = Step::Naptr;
    locator.pending_.push_back(Query{locator.host_, DnsRecordType::Naptr});
  } else {
    // A WebSocket protocol also lands here, and start_srv turns it into NotApplicable without
    // queuing a query.
    locator.start_srv({});
  }
  return locator;
}

// Handing out a query does not change the step; the machine moves on when take_answer accepts the
// answer.
std::optional<Query> Locator::poll_lookup() {
  if (pending_.empty()) return std::nullopt;
  Query query = std::move(pending_.front());
  pending_.pop_front();
  return query;
}

std::optional<LocateOutcome> Locator::take_outcome() {
  if (!outcome_) return std::nullopt;
  std::optional<LocateOutcome> out = std::move(outcome_);
  // Moving from an optional leaves it engaged, so it is reset by hand. The flag then keeps
  // finished() true although the slot is empty.
  outcome_.reset();
  outcome_taken_ = true;
  return out;
}

// Dropping the queued queries and going idle means nothing more is asked and later answers are
// refused. The expiry is copied in, so callers must note a record's expiry before failing because
// of it.
void Locator::fail(LocateFailure failure) {
  step_ = Step::Idle;
  pending_.clear();
  srv_names_.clear();
  pairs_.clear();
  outcome_ = LocateOutcome{failure, expires_};
}

void Locator::note_expiry(util::Instant expires) {
  if (!expires_ || expires < *expires_) expires_ = expires;
}

// An empty list means that no NAPTR choice exists, so the name is built from the protocol's
// prefix: for UDP and example.com, "_sip._udp.example.com". Just the first name is queued; the
// rest wait in order until the ones before them have yielded no records.
void Locator::start_srv(std::vector<SharedName> names) {
  if (names.empty()) {
    if (is_stream_websocket(protocol_)) {
      fail(LocateFailure::NotApplicable);
      return;
    }
    names.push_back(share(std::string(srv_prefix(protocol_)) + *host_));
  }
  step_ = Step::Srv;
  srv_names_.assign(names.begin(), names.end());
  pending_.push_back(Query{srv_names_.front(), DnsRecordType::Srv});
}

// Expects the answered name to be off the list already. When no names are left, it falls back to
// the host itself with the default port, such as 5061 for TLS.
void Locator::next_srv_name() {
  if (!srv_names_.empty()) {
    pending_.push_back(Query{srv_names_.front(), DnsRecordType::Srv});
    return;
  }
  std::optional<uint16_t> port = default_port(protocol_);
  if (!port) {
    fail(LocateFailure::NotApplicable);
    return;
  }
  start_addresses({{host_, *port}});
}

// Keeps the given order while dropping repeats of the same target and port, and asks for each name
// once. Targets a:5060, A:5060 and a:5070 become two pairs, a:5060 and a:5070, with a single query
// for a.
void Locator::start_addresses(std::vector<std::pair<SharedName, uint16_t>> targets) {
  step_ = Step::Addresses;
  pairs_.clear();
  for (auto& [target, port] : targets) {
    bool repeated = std::any_of(pairs_.begin(), pairs_.end(), [&](const Pair& pair) {
      return pair.port == port && util::equals_ignore_case(*pair.target, *target);
    });
    if (repeated) continue;
    bool asked = std::any_of(pairs_.begin(), pairs_.end(),
                             [&](const Pair& pair) { return util::equals_ignore_case(*pair.target, *target); });
    if (!asked) pending_.push_back(Query{target, address_type()});
    // The move must come after the query has taken its own copy of the shared name.
    pairs_.push_back(Pair{std::move(target), port, Pair::State::Pending, {}});
  }
}

void Locator::finish_addresses() {
  std::vector<util::SocketAddress> targets;
  // Addresses follow the order of the pairs, not the order in which the answers arrived.
  for (const Pair& pair : pairs_) {
    for (const util::IpAddress& address : pair.addresses) targets.push_back({address, pair.port});
  }
  if (targets.empty()) {
    // The flag may stem from an earlier SRV look-up: if that failed and the address look-up then
    // found nothing, the result is ResolverFailed.
    fail(resolver_failed_ ? LocateFailure::ResolverFailed : LocateFailure::NotFound);
    return;
  }
  step_ = Step::Idle;
  pending_.clear();
  pairs_.clear();
  outcome_ = LocateOutcome{std::move(targets), expires_};
}

// An answer is matched by the step, the record type and the name. NAPTR and SRV names are compared
// with exact case, so the query should come back as it was polled.
bool Locator::take_answer(const Query& query, const DnsAnswer& answer) {
  switch (step_) {
    case Step::Idle: return false;

    case Step::Naptr: {
      if (query.record != DnsRecordType::Naptr || query.name_text() != *host_) return false;
      std::vector<const NaptrRecord*> kept;
      // With NotFound or Failed nothing is kept, and start_srv then builds the SRV name itself.
      if (answer.kind == DnsAnswer::Kind::Records) {
        std::string_view service = naptr_service(protocol_);
        for (const DnsRecord& record : answer.records) {
          const auto* naptr = std::get_if<NaptrRecord>(&record);
          if (!naptr) continue;
          bool flag_s = naptr->flags == "s" || naptr->flags == "S";
          if (flag_s && util::equals_ignore_case(naptr->services, service)) kept.push_back(naptr);
        }
      }
      // Lower order wins and preference breaks ties: (10, 50), (10, 20), (5, 90) become (5, 90),
      // (10, 20), (10, 50).
      std::stable_sort(kept.begin(), kept.end(), [](const NaptrRecord* a, const NaptrRecord* b) {
        return a->order != b->order ? a->order < b->order : a->preference < b->preference;
      });
      std::vector<SharedName> names;
      for (const NaptrRecord* naptr : kept) {
        note_expiry(naptr->expires);
        names.push_back(share(naptr->replacement));
      }
      start_srv(std::move(names));
      return true;
    }

    case Step::Srv: {
      if (query.record != DnsRecordType::Srv || srv_names_.empty() || query.name_text() != *srv_names_.front()) {
        return false;
      }
      // Removed before anything else, or next_srv_name would ask for the same name again.
      srv_names_.pop_front();
      std::vector<const SrvRecord*> records;
      if (answer.kind == DnsAnswer::Kind::Failed) resolver_failed_ = true;
      if (answer.kind == DnsAnswer::Kind::Records) {
        for (const DnsRecord& record : answer.records) {
          if (const auto* srv = std::get_if<SrvRecord>(&record)) records.push_back(srv);
        }
      }
      // Records of other types do not count, so an answer without SRV records moves on like
      // NotFound.
      if (records.empty()) {
        next_srv_name();
        return true;
      }
      // A lone root target ends the search at once, with neither the remaining SRV names nor the
      // plain host tried.
      if (records.size() == 1 && is_root_target(records.front()->target)) {
        note_expiry(records.front()->expires);
        fail(LocateFailure::NotFound);
        return true;
      }
      for (const SrvRecord* srv : records) note_expiry(srv->expires);
      std::vector<std::pair<SharedName, uint16_t>> targets;
      targets.reserve(records.size());
      for (size_t index : order_srv_records(records, rng_state_)) {
        targets.emplace_back(share(records[index]->target), records[index]->port);
      }
      // The first name that yields records decides; names of lower rank are dropped unasked.
      srv_names_.clear();
      start_addresses(std::move(targets));
      return true;
    }

    case Step::Addresses: {
      if (query.record != address_type()) return false;
      bool matched = false;
      for (Pair& pair : pairs_) {
        // One answer settles each waiting pair with this name, since pairs that differ in port
        // share a query. Settled pairs are skipped, so a second answer for the name matches
        // nothing and is refused.
        if (pair.state != Pair::State::Pending || !util::equals_ignore_case(*pair.target, query.name_text())) continue;
        matched = true;
        switch (answer.kind) {
          case DnsAnswer::Kind::Failed:
            pair.state = Pair::State::Failed;
            resolver_failed_ = true;
            break;
          case DnsAnswer::Kind::NotFound: pair.state = Pair::State::Empty; break;
          case DnsAnswer::Kind::Records:
            pair.state = Pair::State::Found;
            for (const DnsRecord& record : answer.records) {
              const auto* address = std::get_if<AddressRecord>(&record);
              // Addresses of the other family are passed over. A pair may thus be Found yet hold
              // no address, which finish_addresses treats like an empty one.
              if (!address || address->address.is_v6() != ipv6_) continue;
              pair.addresses.push_back(address->address);
              note_expiry(address->expires);
            }
            break;
        }
      }
      if (!matched) return false;
      bool pending = std::any_of(pairs_.begin(), pairs_.end(),
                                 [](const Pair& pair) { return pair.state == Pair::State::Pending; });
      // The outcome waits for the last pending pair, even when addresses are already known,
      // because the list has to keep its priority order.
      if (!pending) finish_addresses();
      return true;
    }
  }
  return false;
}

}  // namespace tavrin::endpoint
