// The publication's state machine: changes, the PUBLISHes they queue, the
// answers to them, the deadlines, and the ring of events for the agent.
#include "ua/publication.hpp"
#include "ua/registrar_answer.hpp"

#include <algorithm>

#include "core/sip/lexical.hpp"
#include "util/text.hpp"

namespace tavrin::ua {

namespace {

constexpr size_t kLongestEntityTag = 128;
constexpr std::string_view kIfMatch = "SIP-If-Match";
constexpr std::string_view kEntityTag = "SIP-ETag";

std::optional<uint32_t> decimal_field(const sip::RawMessage& message, const sip::HeaderKind& kind) {
  std::optional<std::string_view> value = message.header(kind);
  if (!value) return std::nullopt;
  auto number = sip::parse_decimal_u32(*value);
  if (!number || !number->fits) return std::nullopt;
  return number->value;
}

}  // namespace

void PublishRequest::write_headers(sip::OutgoingRequest& request) const {
  request = std::move(request)
                .header(sip::HeaderKind::Event, event)
                .header(sip::HeaderKind::Expires, std::to_string(std::min<uint64_t>(expires.secs(), UINT32_MAX)));
  if (if_match) request = std::move(request).header(sip::HeaderKind::other(kIfMatch), *if_match);
  if (body) request = std::move(request).with_body(body->content_type, body->bytes);
}

std::optional<std::string> usable_entity_tag(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string_view tag = *value;
  constexpr std::string_view kSpace = " \t\r\n";
  size_t first = tag.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return std::nullopt;
  tag = tag.substr(first, tag.find_last_not_of(kSpace) - first + 1);
  if (tag.size() > kLongestEntityTag || !util::is_token(tag)) return std::nullopt;
  return std::string(tag);
}

util::Duration publication_refresh_in(util::Duration granted) {
  // The registration's rule with its 30 s lead, and never less than 1 s.
  return util::Duration::from_secs(std::max<uint64_t>(refresh_in_seconds(granted.secs(), std::nullopt), 1));
}

void Publication::push_event(PublicationEvent event) {
  if (events.size() >= kMaxEvents) events.pop_front();
  events.push_back(std::move(event));
}

PublicationEvent publication_event(PublicationEvent::Kind kind) {
  PublicationEvent event;
  event.kind = kind;
  return event;
}

void Publication::push_failed(PublishFailure reason, std::optional<uint16_t> status) {
  PublicationEvent event;
  event.kind = PublicationEvent::Kind::Failed;
  event.reason = reason;
  if (status) event.status = sip::StatusCode{*status};
  push_event(std::move(event));
}

void Publication::queue_request(PublishKind kind, std::optional<std::string> if_match,
                                std::optional<PublishBody> body) {
  refresh_at.reset();
  PublishRequest request{.kind = kind,
                         .event = event,
                         .expires = kind == PublishKind::Remove ? util::Duration::zero() : expires,
                         .body = std::move(body),
                         .if_match = std::move(if_match)};
  in_flight = request;
  queue.push_back(std::move(request));
}

void Publication::change(PublishChange wanted) {
  if (in_flight) {
    waiting_change = std::move(wanted);
    return;
  }
  if (wanted.body) {
    published = wanted.body;
    if (entity_tag) {
      queue_request(PublishKind::Modify, entity_tag, std::move(wanted.body));
    } else {
      queue_request(PublishKind::Initial, std::nullopt, std::move(wanted.body));
    }
    return;
  }
  if (entity_tag) queue_request(PublishKind::Remove, entity_tag, std::nullopt);
}

void Publication::finish_transaction() {
  if (!waiting_change) return;
  PublishChange wanted = std::move(*waiting_change);
  waiting_change.reset();
  if (wanted.body || entity_tag) {
    change(std::move(wanted));
    return;
  }
  published.reset();
  push_event(publication_event(PublicationEvent::Kind::Removed));
}

void Publication::push_removed_unless_republishing() {
  // A body waiting behind the removal goes out next as a first PUBLISH: the
  // state never stays removed, so only that PUBLISH's outcome is told.
  if (waiting_change && waiting_change->body) return;
  push_event(publication_event(PublicationEvent::Kind::Removed));
}

void Publication::fail_in_flight(PublishFailure reason, std::optional<uint16_t> status) {
  if (!in_flight) return;
  in_flight.reset();
  push_failed(reason, status);
  finish_transaction();
}

void Publication::handle_response(const sip::RawMessage& response, util::Instant now) {
  std::optional<sip::StatusCode> code = response.status();
  if (!code || code->value < 200) return;
  const uint16_t status = code->value;
  std::optional<std::string> tag = usable_entity_tag(response.header_by_name(kEntityTag));
  std::optional<uint32_t> granted_secs = decimal_field(response, sip::HeaderKind::Expires);
  std::optional<uint32_t> least_secs = decimal_field(response, sip::HeaderKind::MinExpires);
  if (!in_flight) return;
  PublishRequest request = std::move(*in_flight);
  in_flight.reset();

  if (status < 300) {
    if (request.kind == PublishKind::Remove) {
      forget_state();
      published.reset();
      push_removed_unless_republishing();
    } else {
      util::Duration granted = granted_secs ? util::Duration::from_secs(*granted_secs) : request.expires;
      if (granted.is_zero()) {
        forget_state();
        push_event(publication_event(PublicationEvent::Kind::Expired));
      } else if (tag) {
        entity_tag = tag;
        util::Duration refresh_in = publication_refresh_in(granted);
        refresh_at = now.saturating_add(refresh_in);
        expires_at = now.saturating_add(granted);
        PublicationEvent event;
        event.kind = PublicationEvent::Kind::Published;
        event.etag = std::move(*tag);
        event.expires = granted;
        event.refresh_in = refresh_in;
        push_event(std::move(event));
      } else {
        forget_state();
        push_failed(PublishFailure::NoEntityTag, std::nullopt);
      }
    }
    finish_transaction();
    return;
  }

  if (status == 412) {
    if (!request.if_match) {
      push_failed(PublishFailure::Refused, status);
      finish_transaction();
      return;
    }
    // The compositor lost the state: publish it anew when there is a body.
    forget_state();
    if (request.kind == PublishKind::Remove) {
      published.reset();
      push_removed_unless_republishing();
      finish_transaction();
    } else if (waiting_change && !waiting_change->body) {
      finish_transaction();
    } else if (published) {
      std::optional<PublishBody> body = published;
      if (waiting_change) {
        body = std::move(waiting_change->body);
        published = body;
        waiting_change.reset();
      }
      queue_request(PublishKind::Initial, std::nullopt, std::move(body));
    } else if (waiting_change) {
      finish_transaction();
    } else {
      push_event(publication_event(PublicationEvent::Kind::Expired));
      finish_transaction();
    }
    return;
  }

  if (status == 423) {
    if (least_secs && *least_secs > request.expires.secs() && request.kind != PublishKind::Remove) {
      expires = util::Duration::from_secs(*least_secs);
      queue_request(request.kind, std::move(request.if_match), std::move(request.body));
      return;
    }
    push_failed(PublishFailure::IntervalTooBrief, status);
    finish_transaction();
    return;
  }

  if (status == 489) {
    forget_state();
    waiting_change.reset();
    push_failed(PublishFailure::BadEvent, status);
    return;
  }

  push_failed(PublishFailure::Refused, status);
  finish_transaction();
}

void Publication::poll_deadlines(util::Instant now) {
  if (expires_at && *expires_at <= now) {
    forget_state();
    push_event(publication_event(PublicationEvent::Kind::Expired));
    return;
  }
  if (in_flight) return;
  if (refresh_at && *refresh_at <= now && entity_tag) queue_request(PublishKind::Refresh, entity_tag, std::nullopt);
}

}  // namespace tavrin::ua
