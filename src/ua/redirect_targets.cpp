// RedirectTargets: reading, normalising, de-duplicating and ordering the
// targets of 3xx answers, and the limit of eight redirections.
#include "ua/redirect_targets.hpp"

#include <algorithm>

#include "core/sip/name_addr.hpp"
#include "util/text.hpp"

namespace tavrin::ua {

namespace {

// Turns the Contacts of 3xx answers into an ordered queue of targets to try. gather puts each
// Contact through normalise_redirect_uri, the scheme check and known, then appends what is left
// sorted by q; next_target moves the front of that queue to the tried list. Both lists feed the
// duplicate check, so a target already handed out is not queued again.
bool starts_with_method(std::string_view piece) {
  constexpr std::string_view kMethod = "method=";
  return util::equals_ignore_case(piece.substr(0, kMethod.size()), kMethod);
}

bool secure(const sip::SipUri& uri) { return uri.scheme().kind() == sip::UriScheme::Sips; }

}  // namespace

// Gives views into the constructor's text, which must outlive them. For sip:a@h;Method=INVITE;lr
// the calls give sip:a@h, then lr, then none; an empty text gives one empty piece first.
std::optional<std::string_view> UriPiecesWithoutMethod::next_uri_piece_without_method() {
  while (!done_) {
    size_t cut = rest_.find(';');
    std::string_view piece = rest_.substr(0, cut);
    if (cut == std::string_view::npos) {
      done_ = true;
    } else {
      rest_.remove_prefix(cut + 1);
    }
    bool first = first_;
    first_ = false;
    // The scheme, user and host piece stands before any parameter.
    if (!first && starts_with_method(piece)) continue;
    return piece;
  }
  return std::nullopt;
}

std::string normalise_redirect_uri(std::string_view text) {
  std::string_view without_headers = text.substr(0, text.find('?'));
  UriPiecesWithoutMethod pieces(without_headers);
  std::string out;
  bool first = true;
  while (auto piece = pieces.next_uri_piece_without_method()) {
    if (!first) out.push_back(';');
    out.append(*piece);
    first = false;
  }
  return out;
}

bool RedirectTargets::known(std::string_view text) const {
  auto same = [&](const RedirectTarget& target) { return target.text == text; };
  return std::any_of(tried_.begin(), tried_.end(), same) || std::any_of(queue_.begin(), queue_.end(), same);
}

void RedirectTargets::gather(const sip::RawMessage& response, const sip::SipUri& current) {
  std::optional<sip::StatusCode> status = response.status();
  if (!status || status->value < 300 || status->value > 399) return;
  // The address just called is normalised like a Contact, so that a redirection back to it is
  // recognised as tried.
  if (tried_.empty()) {
    std::string text = normalise_redirect_uri(current.text());
    auto uri = sip::SipUri::parse(text);
    tried_.push_back(RedirectTarget{uri ? *uri : current, std::move(text), {}, {}, 1000});
  }
  auto contacts = response.contacts();
  if (!contacts || contacts->wildcard) return;
  std::vector<RedirectTarget> candidates;
  while (auto element = contacts->elements.next()) {
    auto address = sip::parse_name_addr(*element);
    if (!address) continue;
    std::string text = normalise_redirect_uri(address->addr_spec);
    auto uri = sip::SipUri::parse(text);
    if (!uri || !uri->is_sip()) continue;
    // Never from sips: down to sip: (RFC 5630 section 3.1.2).
    if (secure(current) && !secure(*uri)) continue;
    if (known(text)) continue;
    // known sees only earlier answers, so a target named twice in this one is caught here; the
    // first naming keeps its q.
    if (std::any_of(candidates.begin(), candidates.end(),
                    [&](const RedirectTarget& earlier) { return earlier.text == text; })) {
      continue;
    }
    auto q = sip::parse_qvalue(*address);
    uint16_t weight = q && *q ? **q : 1000;
    candidates.push_back(RedirectTarget{std::move(*uri), std::move(text),
                                        std::string(address->display.value_or(std::string_view())),
                                        std::string(address->params()), weight});
  }
  // Sorted apart from queue_, so targets left from an earlier answer stay ahead whatever their q.
  // With q 500, 1000, 500 the second goes first and the other two keep their Contact order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const RedirectTarget& a, const RedirectTarget& b) { return a.q > b.q; });
  for (RedirectTarget& candidate : candidates) queue_.push_back(std::move(candidate));
}

std::optional<RedirectTarget> RedirectTargets::next_target() {
  // tried_ also counts the address first called: at size 8 the eighth redirection still goes out,
  // at size 9 none does.
  if (queue_.empty() || tried_.size() > kMaxRedirections) return std::nullopt;
  RedirectTarget next = std::move(queue_.front());
  queue_.erase(queue_.begin());
  tried_.push_back(next);
  return next;
}

}  // namespace tavrin::ua
