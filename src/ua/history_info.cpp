// History-Info, Diversion and Remote-Party-ID values read into records.
#include "ua/history_info.hpp"

#include "core/sip/name_addr.hpp"
#include "core/sip/params.hpp"
#include "util/text.hpp"

namespace tavrin::ua {

namespace {

std::string utf8_or_empty(std::string_view text) { return is_field_text(text) ? std::string(text) : std::string(); }

// The value of the first "name=value" piece of a URI's header part whose
// name is `name` (any letter case), percent-decoded.
std::optional<std::string> uri_header(std::string_view headers, std::string_view name) {
  while (!headers.empty()) {
    size_t amp = headers.find('&');
    std::string_view piece = headers.substr(0, amp);
    headers = amp == std::string_view::npos ? std::string_view() : headers.substr(amp + 1);
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos || !util::equals_ignore_case(piece.substr(0, eq), name)) continue;
    return sip::percent_decode(piece.substr(eq + 1)).into_string();
  }
  return std::nullopt;
}

}  // namespace

Party name_addr_party(const sip::NameAddr& address) {
  Party party;
  party.uri = utf8_or_empty(address.addr_spec);
  if (auto display = address.display_name()) party.display = utf8_or_empty(*display);
  return party;
}

bool is_field_text(std::string_view text) { return util::is_utf8(text) && text.find('\0') == std::string_view::npos; }

std::optional<std::string> param_text(const std::optional<sip::MaybeOwned>& value) {
  if (!value || !is_field_text(value->view())) return std::nullopt;
  return value->into_string();
}

std::optional<uint64_t> parse_trimmed_decimal(std::string_view text) {
  text = sip::trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return util::parse_decimal_u64(text);
}

std::optional<uint64_t> parse_decimal_at_most(std::string_view text, uint64_t most) {
  auto value = parse_trimmed_decimal(text);
  if (!value || *value > most) return std::nullopt;
  return value;
}

AddressElements::AddressElements(const sip::RawMessage& message, std::string_view name)
    : elements_(message, sip::HeaderKind::other(name)) {}

std::optional<sip::NameAddr> AddressElements::next() {
  while (auto element = elements_.next_trimmed()) {
    if (auto address = sip::parse_name_addr(*element)) return *address;
  }
  return std::nullopt;
}

std::optional<HistoryEntry> HistoryEntries::next() {
  while (auto address = elements_.next()) {
    const std::string_view params = address->params();
    std::optional<std::string> index = param_text(sip::find_param(params, "index"));
    if (!index) continue;
    HistoryEntry entry;
    entry.index = std::move(*index);
    static constexpr std::pair<HistoryTarget::Tag, std::string_view> kTargets[] = {
        {HistoryTarget::Tag::Rc, "rc"}, {HistoryTarget::Tag::Mp, "mp"}, {HistoryTarget::Tag::Np, "np"}};
    for (const auto& [tag, name] : kTargets) {
      if (!sip::has_param(params, name)) continue;
      entry.target = HistoryTarget{tag, param_text(sip::find_param(params, name)).value_or(std::string())};
      break;
    }
    entry.party = name_addr_party(*address);
    const std::string_view uri = address->addr_spec;
    const size_t question = uri.find('?');
    const std::string_view before_headers = uri.substr(0, question);
    if (size_t semicolon = before_headers.find(';'); semicolon != std::string_view::npos) {
      if (auto cause = param_text(sip::find_param(before_headers.substr(semicolon + 1), "cause"))) {
        if (auto number = parse_decimal_at_most(*cause, UINT16_MAX)) entry.cause = static_cast<uint16_t>(*number);
      }
    }
    if (question != std::string_view::npos) {
      if (auto reason = uri_header(uri.substr(question + 1), "Reason")) entry.reason = ReasonValue::parse(*reason);
    }
    return entry;
  }
  return std::nullopt;
}

std::optional<Diversion> Diversions::next() {
  auto address = elements_.next();
  if (!address) return std::nullopt;
  const std::string_view params = address->params();
  Diversion out;
  out.party = name_addr_party(*address);
  out.reason = param_text(sip::find_param(params, "reason"));
  if (auto counter = param_text(sip::find_param(params, "counter"))) {
    if (auto number = parse_decimal_at_most(*counter, UINT8_MAX)) out.counter = static_cast<uint8_t>(*number);
  }
  out.privacy = param_text(sip::find_param(params, "privacy"));
  if (auto screen = sip::find_param(params, "screen")) {
    if (util::equals_ignore_case(screen->view(), "yes")) out.screened = true;
    if (util::equals_ignore_case(screen->view(), "no")) out.screened = false;
  }
  return out;
}

std::optional<RemoteParty> RemoteParties::next() {
  auto address = elements_.next();
  if (!address) return std::nullopt;
  const std::string_view params = address->params();
  RemoteParty out;
  out.party = name_addr_party(*address);
  if (auto party = sip::find_param(params, "party")) out.calling = util::equals_ignore_case(party->view(), "calling");
  if (auto screen = sip::find_param(params, "screen")) out.screened = util::equals_ignore_case(screen->view(), "yes");
  out.privacy = param_text(sip::find_param(params, "privacy"));
  return out;
}

}  // namespace tavrin::ua
