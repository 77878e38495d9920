// The receive path: datagrams and stream bytes in, framing, parsing with the
// endpoint's limits, stateless answers to what does not parse, and the
// address a response goes to.
#include <algorithm>
#include <memory>

#include "core/endpoint/endpoint.hpp"
#include "core/endpoint/stateless_answer.hpp"
#include "core/sip/header_kind.hpp"
#include "core/sip/params.hpp"
#include "core/sip/via.hpp"
#include "core/transaction/client_key.hpp"

namespace tavrin::endpoint {

namespace {

sip::LineEndings line_endings_of(const EndpointConfig& config) {
  return config.strict_line_endings ? sip::LineEndings::Strict : sip::LineEndings::Lenient;
}

// Not unspecified, not multicast (224.0.0.0/4, ff00::/8) and not the IPv4
// broadcast address, also inside an IPv4-mapped IPv6 address.
bool is_unicast(const util::IpAddress& address) {
  if (address.is_unspecified()) return false;
  const uint8_t* bytes = address.octets();
  // For a native IPv6 address the first byte decides: 0xff marks multicast, and IPv6 has no
  // broadcast address.
  if (address.is_v6() && !address.is_v4_mapped()) return bytes[0] != 0xff;
  // A mapped address carries its IPv4 part in the last four of its sixteen bytes, so the tests
  // below serve both forms.
  const uint8_t* v4 = address.is_v6() ? bytes + 12 : bytes;
  bool multicast = v4[0] >= 224 && v4[0] <= 239;
  bool broadcast = v4[0] == 255 && v4[1] == 255 && v4[2] == 255 && v4[3] == 255;
  // The first test looks at the whole address, and the mapped form of the IPv4 zero address is not
  // all zero, so the four bytes are tested again here.
  bool unspecified = v4[0] == 0 && v4[1] == 0 && v4[2] == 0 && v4[3] == 0;
  return !multicast && !broadcast && !unspecified;
}

bool is_stream_protocol(sip::TransportProtocol protocol) {
  return protocol == sip::TransportProtocol::Tcp || protocol == sip::TransportProtocol::Tls;
}

// A malformed request is answered only when it is not an ACK and its first
// Via value is within the value limit with a top element that reads.
bool answerable(const sip::RawMessage& head, const sip::ParseLimits& limits) {
  // A method that cannot be read does not prevent an answer; only a readable ACK does, because SIP
  // never answers an ACK.
  auto method = head.request_method();
  if (method && method->is(sip::Method::Ack)) return false;
  auto first_via = sip::first_header_value(head, sip::HeaderKind::Via);
  // The lenient head parse is given only the header count limit, so the length of the Via value is
  // checked here, before its elements are read.
  if (!first_via || first_via->size() > limits.max_value_bytes) return false;
  sip::HeaderElements vias(head, sip::HeaderKind::Via);
  auto top = vias.next();
  return top && sip::parse_via(*top);
}

}  // namespace

std::string_view transport_failure_name(TransportFailure failure) {
  switch (failure) {
    case TransportFailure::Refused: return "refused";
    case TransportFailure::Reset: return "reset";
    case TransportFailure::Unreachable: return "unreachable";
    case TransportFailure::TimedOut: return "timed-out";
    case TransportFailure::Closed: return "closed";
    case TransportFailure::Other: break;
  }
  return "other";
}

std::string InputError::text() const {
  switch (kind_) {
    case NoSuchTransport: return "no such transport";
    case WrongTransport: return "wrong kind of transport";
    case Malformed: return "malformed message: " + framing_.text();
  }
  return "";
}

// Takes in one transport event. The time is stored first because dispatch and the steps behind it
// read now_ rather than a parameter. Only datagrams and stream bytes can report an error; a closed
// and a failed transport are treated alike, as a dead flow.
std::expected<void, InputError> Endpoint::handle_input(const TransportInput& input, util::Instant now) {
  now_ = now;
  if (const auto* datagram = std::get_if<input::Datagram>(&input)) return receive_datagram(*datagram);
  if (const auto* stream = std::get_if<input::Stream>(&input)) return receive_stream(*stream);
  if (const auto* bound = std::get_if<input::Bound>(&input)) {
    bind_transport(*bound);
  } else if (const auto* closed = std::get_if<input::Closed>(&input)) {
    flow_died(closed->transport);
  } else if (const auto* failed = std::get_if<input::Failed>(&input)) {
    flow_died(failed->transport);
  }
  return {};
}

std::expected<void, InputError> Endpoint::receive_datagram(const input::Datagram& datagram) {
  auto found = transports_.find(datagram.transport);
  if (found == transports_.end()) return std::unexpected(InputError::NoSuchTransport);
  sip::TransportProtocol protocol = found->second.protocol;
  // Stream transports must come through receive_stream, which keeps bytes between calls; a
  // datagram has to hold a whole message.
  if (is_stream_protocol(protocol)) return std::unexpected(InputError::WrongTransport);

  auto message = sip::RawMessage::parse_copy(datagram.bytes, config_.parse_limits, line_endings_of(config_), scratch_);
  if (!message) {
    // The sender may get a stateless answer, and the caller is still told that the input was
    // malformed.
    reject_malformed(datagram.bytes, message.error(), datagram.from, datagram.to, datagram.transport, protocol);
    return std::unexpected(InputError::malformed(message.error()));
  }
  dispatch(std::move(*message), datagram.transport, datagram.from, datagram.to, protocol);
  return {};
}

// Adds the bytes to the transport's framing state, hands on every message that is complete, and
// then answers keep-alives. Handling a message can change the transport table, so the id, protocol
// and far end are copied first and the transport is looked up again afterwards.
std::expected<void, InputError> Endpoint::receive_stream(const input::Stream& stream) {
  auto found = transports_.find(stream.transport);
  if (found == transports_.end()) return std::unexpected(InputError::NoSuchTransport);
  // The framing state is absent while an outer call is working on this stream, so a nested call
  // for it is refused here.
  if (!is_stream_protocol(found->second.protocol) || !found->second.stream) {
    return std::unexpected(InputError::WrongTransport);
  }
  const TransportId id = stream.transport;
  const sip::TransportProtocol protocol = found->second.protocol;
  const util::SocketAddress far_end = found->second.far_end();
  // The framing state leaves the transport while messages are handed on.
  StreamFraming framing = std::move(*found->second.stream);
  // Moving the value out leaves the optional engaged, so it is emptied explicitly to show that the
  // state is away.
  found->second.stream.reset();

  framing.append(stream.bytes);
  // Too much buffered data is fatal before any message is cut, and the loop below is then skipped.
  std::optional<sip::FramingError> fatal = framing.check_size();
  while (!fatal) {
    SplitResult result = split_stream_message(framing, line_endings_of(config_), scratch_);
    if (std::holds_alternative<framing::NeedMore>(result)) break;
    if (auto* unrecoverable = std::get_if<framing::Unrecoverable>(&result)) {
      fatal = unrecoverable->error;
      break;
    }
    // Here the framing still knows where the next message starts, so the loop goes on after the
    // answer; an unrecoverable error ends it.
    if (auto* answerable = std::get_if<framing::Answerable>(&result)) {
      reject_malformed(answerable->bytes, answerable->error, far_end, std::nullopt, id, protocol);
      continue;
    }
    auto& cut = std::get<framing::Message>(result);
    // The trace drops its oldest message once it is full. The bytes are copied before dispatch
    // takes the message away.
    if (trace_) {
      if (trace_->size() >= kTraceCapacity) trace_->pop_front();
      trace_->push_back(CapturedMessage{far_end, std::string(cut.message.bytes()), id});
    }
    dispatch(std::move(cut.message), id, far_end, std::nullopt, protocol);
  }

  // Keep-alive answers: one CRLF per ping; a pong shows the far end answers pings.
  uint64_t pings = framing.pings;
  uint64_t pongs = framing.pongs;
  const uint64_t stray = framing.stray_dropped;
  // The counters restart at zero before the state goes back, so the next call sees only its own
  // pings, pongs and stray line endings.
  framing.pings = 0;
  framing.pongs = 0;
  framing.stray_dropped = 0;
  if (stray > 0) {
    // The total saturates: if it is 2 below the maximum and 5 more arrive, only 2 are added.
    stray_line_endings_dropped_ += std::min(stray, UINT64_MAX - stray_line_endings_dropped_);
    record_unreadable(nullptr, stray, sip::FramingError::malformed_start_line(0), far_end, protocol);
  }
  // A message handled above may have ended this flow. Then no ping is answered and the framing
  // state is dropped with the rest.
  auto transport = transports_.find(id);
  if (transport != transports_.end()) {
    if (pings > 0) {
      std::string crlfs;
      // Three pings give one transmit of six bytes. The space reserved up front is capped at 2
      // MiB, whatever the count, and a larger answer grows in the loop.
      crlfs.reserve(static_cast<size_t>(std::min<uint64_t>(pings, 1u << 20)) * 2);
      for (uint64_t i = 0; i < pings; ++i) crlfs += "\r\n";
      push_transmit(Transmit{far_end, std::nullopt, std::make_shared<const std::string>(std::move(crlfs)), id,
                             protocol});
    }
    if (pongs > 0) {
      // Any pong, however many arrived, ends the wait that pong_timer stands for.
      transport->second.answers_pings = true;
      if (transport->second.pong_timer) {
        timer_queue_.cancel(*transport->second.pong_timer);
        transport->second.pong_timer.reset();
      }
    }
    // The bytes of an unfinished message go back with the state, and the next call continues from
    // them.
    transport->second.stream = std::move(framing);
  }
  // The fatal error is handled last, so messages cut before it have been dispatched and pings
  // answered by the time the flow is given up.
  if (fatal) {
    record_unreadable(nullptr, std::nullopt, *fatal, far_end, protocol);
    flow_died(id);
    return std::unexpected(InputError::malformed(*fatal));
  }
  return {};
}

void Endpoint::dispatch(sip::RawMessage message, TransportId transport, const util::SocketAddress& from,
                        std::optional<util::SocketAddress> to, sip::TransportProtocol protocol) {
  // A response is matched by its content and transport; the address to answer to is worked out
  // only for requests.
  if (message.is_response()) {
    handle_response(message, transport);
    return;
  }
  // The top Via is read once, for the response address and the server key.
  const auto via = transaction::top_via(message);
  const RequestTarget target = response_address(message, transport, from, to, protocol, via);
  handle_request(message, via, target, now_.value_or(util::Instant::origin()), transport);
}

void Endpoint::reject_malformed(std::string_view bytes, const sip::FramingError& error,
                                const util::SocketAddress& from, std::optional<util::SocketAddress> to,
                                TransportId transport, sip::TransportProtocol protocol) {
  // The strict parse has already failed, so only the head is read again, leniently, to find what
  // an answer must copy.
  auto head = sip::RawMessage::parse_request_head_lenient(std::make_shared<const std::string>(bytes),
                                                          config_.parse_limits.max_headers, scratch_);
  // What cannot be answered is recorded without a head, and nothing is sent back.
  if (!head || !answerable(*head, config_.parse_limits)) {
    record_unreadable(nullptr, bytes.size(), error, from, protocol);
    return;
  }

  StatelessReason reason = stateless_reason(error, bytes);
  auto answer = build_stateless_answer(*head, reason, [this] { return rng_.new_tag(); });
  if (!answer) return;
  RequestTarget target = response_address(*head, transport, from, to, protocol);
  push_stateless_answer(Transmit{target.destination, target.source, answer->shared_bytes(), transport, protocol});
  record_unreadable(&*head, bytes.size(), error, from, protocol);
}

RequestTarget Endpoint::response_address(const sip::RawMessage& message, TransportId transport,
                                         const util::SocketAddress& from, std::optional<util::SocketAddress> to,
                                         sip::TransportProtocol protocol) {
  // Only a request is answered: a response's Via is not read for an
  // address nobody uses, nor a stream's, whose answers go back on the stream.
  if (message.is_response() || protocol != sip::TransportProtocol::Udp) {
    return RequestTarget{from, to, transport, protocol};
  }
  return response_address(message, transport, from, to, protocol, transaction::top_via(message));
}

// Chooses where a UDP response goes, starting from the request's source. A usable maddr replaces
// address and port, an rport keeps the source as it is, and otherwise only the port changes to the
// one in the Via, or 5060. For a request from port 40000 with sent-by port 5070, the response goes
// to 40000 with rport and to 5070 without it.
RequestTarget Endpoint::response_address(const sip::RawMessage& request, TransportId transport,
                                         const util::SocketAddress& from, std::optional<util::SocketAddress> to,
                                         sip::TransportProtocol protocol,
                                         const std::expected<sip::Via, sip::HeaderError>& via) {
  RequestTarget target{from, to, transport, protocol};
  // An unreadable Via leaves the response at the address the request came from.
  if (request.is_response() || protocol != sip::TransportProtocol::Udp || !via) return target;
  uint16_t sent_by_port = via->port.value_or(5060);
  // One walk over the parameters finds what Via::maddr() and Via::rport()
  // would each walk for: the first maddr, and whether any rport stands
  // there (any rport, well formed or not, leaves the received port alone).
  std::optional<sip::Param> maddr_param;
  bool has_rport = false;
  {
    std::string_view remaining = via->params();
    while (auto param = sip::next_param(remaining)) {
      // The walk can stop at the first maddr, because rport has no say once a maddr is present.
      if (sip::header_name_equals(param->name, "maddr")) {
        maddr_param = param;
        break;
      }
      if (!has_rport && sip::header_name_equals(param->name, "rport")) has_rport = true;
    }
  }
  if (maddr_param) {
    const sip::MaybeOwned maddr = sip::unquoted_value(*maddr_param);
    const std::string_view maddr_text = maddr.view();
    auto address = util::IpAddress::parse(maddr_text);
    // An IPv6 address may stand in brackets, which the first attempt did not accept. The length
    // test leaves out an empty pair.
    if (!address && maddr_text.size() > 2 && maddr_text.front() == '[' && maddr_text.back() == ']') {
      address = util::IpAddress::parse(maddr_text.substr(1, maddr_text.size() - 2));
    }
    // A unicast endpoint never answers to a group, broadcast or unspecified
    // address: such a maddr leaves the response at the received address.
    if (address && is_unicast(*address)) target.destination = util::SocketAddress{*address, sent_by_port, 0, 0};
    // Any maddr ends the choice here, even one that was not used: with a host name as its value
    // the response keeps both the received address and the received port.
    return target;
  }
  if (has_rport) return target;
  // Without rport the response goes to the port the sender named in its Via, at the address the
  // request really came from.
  target.destination.port = sent_by_port;
  return target;
}

}  // namespace tavrin::endpoint
