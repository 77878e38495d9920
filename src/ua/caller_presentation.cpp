// The caller presentation of an incoming INVITE.
#include "ua/caller_presentation.hpp"

#include "core/sip/lexical.hpp"
#include "core/sip/name_addr.hpp"
#include "ua/history_info.hpp"
#include "util/text.hpp"

namespace tavrin::ua {

namespace {

// A text shorter than the prefix never matches, and one that runs on past it does, so the alert
// URNs below also match with something after them.
bool starts_with_ignore_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && util::equals_ignore_case(text.substr(0, prefix.size()), prefix);
}

// The value of a generic parameter, unquoted; empty for one without value.
std::string param_value(const sip::Param& param) {
  // A bare parameter and one with an empty value look the same to the callers, which treat both as
  // giving nothing usable.
  return param.value ? sip::unquote(*param.value).into_string() : std::string();
}

// Flags are only ever set here, never cleared, so several Privacy fields and repeated values add
// up, and an unknown value changes nothing. "none" is a flag like the others and does not undo
// them.
void read_privacy(const sip::RawMessage& invite, Privacy& privacy) {
  sip::FindHeaders fields = sip::find_headers(invite, sip::HeaderKind::other("Privacy"));
  while (auto field = fields.next()) {
    std::string_view rest = field->value;
    while (!rest.empty()) {
      // Commas and semicolons both separate: "id; user,critical" gives the pieces "id", "user" and
      // "critical".
      size_t cut = rest.find_first_of(",;");
      std::string_view piece = sip::trim(rest.substr(0, cut));
      // The npos case needs its own branch: npos + 1 wraps to 0, which would give the same rest
      // again and never end the loop.
      rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
      const std::pair<std::string_view, bool*> flags[] = {
          {"header", &privacy.header}, {"session", &privacy.session},   {"user", &privacy.user},
          {"id", &privacy.id},         {"critical", &privacy.critical}, {"none", &privacy.none}};
      for (const auto& [name, flag] : flags) {
        if (util::equals_ignore_case(piece, name)) *flag = true;
      }
    }
  }
}

// Keeps the shortest of the answer-after candidates offered.
void offer_answer_after(std::optional<util::Duration>& answer_after, util::Duration candidate) {
  // With nothing offered yet the first candidate is taken; after that only a shorter one replaces
  // it, so 5 s, 2 s, 8 s leaves 2 s.
  if (!answer_after || candidate < *answer_after) answer_after = candidate;
}

// Collects over all Alert-Info elements in order. The first recognised source settles ring_source,
// and within one element the URI is looked at before the info parameters; URIs, info values and
// answer-after offers go on being gathered after that.
void read_alert_info(const sip::RawMessage& invite, CallerIdentity& out) {
  sip::HeaderElements elements(invite, sip::HeaderKind::other("Alert-Info"));
  while (auto element = elements.next()) {
    std::string_view text = sip::trim(*element);
    // Stays the whole element when there is no closed angle bracket, so that parameters written
    // without a URI are still read.
    std::string_view params = text;
    if (!text.empty() && text.front() == '<') {
      if (size_t close = text.find('>'); close != std::string_view::npos) {
        // For "<urn:x>;info=y" the bracket closes at 6, so the URI is the 5 characters from 1,
        // "urn:x", and the parameters are ";info=y".
        const std::string_view uri = text.substr(1, close - 1);
        if (is_field_text(uri)) out.alert_info.emplace_back(uri);
        params = text.substr(close + 1);
        if (out.ring_source == RingSource::None) {
          if (starts_with_ignore_case(uri, "urn:alert:source:internal")) out.ring_source = RingSource::Internal;
          if (starts_with_ignore_case(uri, "urn:alert:source:external")) out.ring_source = RingSource::External;
        }
      }
    }
    // The list is read whole before it is used because a delay may stand before or after the info
    // value it belongs to.
    const std::vector<sip::Param> read = read_generic_params(params);
    for (const sip::Param& param : read) {
      if (!util::equals_ignore_case(param.name, "info")) continue;
      std::string value = param_value(param);
      if (value.empty() || !is_field_text(value)) continue;
      if (out.ring_source == RingSource::None) {
        if (util::equals_ignore_case(value, "internal") || util::equals_ignore_case(value, "alert-internal")) {
          out.ring_source = RingSource::Internal;
        } else if (util::equals_ignore_case(value, "external") || util::equals_ignore_case(value, "alert-external")) {
          out.ring_source = RingSource::External;
        }
      }
      if (util::equals_ignore_case(value, "alert-autoanswer")) {
        uint64_t delay = 0;
        // Only the first delay of the same element counts, and a missing or unreadable one means
        // 0: "info=alert-autoanswer;delay=3" offers 3 s, without the delay 0 s.
        for (const sip::Param& other : read) {
          if (!util::equals_ignore_case(other.name, "delay")) continue;
          delay = parse_trimmed_decimal(param_value(other)).value_or(0);
          break;
        }
        offer_answer_after(out.answer_after, util::Duration::from_secs(delay));
      }
      // Must stay last in the loop body: the move empties the value that the comparisons above
      // read.
      out.alert_info_params.push_back(std::move(value));
    }
  }
}

// An element whose answer-after is not a number offers nothing, unlike an unreadable Alert-Info
// delay, which counts as 0.
void read_call_info(const sip::RawMessage& invite, CallerIdentity& out) {
  sip::HeaderElements elements(invite, sip::HeaderKind::other("Call-Info"));
  while (auto element = elements.next_trimmed()) {
    auto value = sip::find_param(sip::split_params(*element).params, "answer-after");
    if (!value) continue;
    if (auto seconds = parse_trimmed_decimal(value->view())) offer_answer_after(out.answer_after, util::Duration::from_secs(*seconds));
  }
}

}  // namespace

std::optional<std::pair<Verstat, std::string>> read_verstat(std::string_view text) {
  static constexpr std::string_view kName = "verstat=";
  size_t at = std::string_view::npos;
  // Written as a sum because text.size() - kName.size() would wrap around for a text shorter than
  // the name.
  for (size_t i = 0; i + kName.size() <= text.size(); ++i) {
    if (util::equals_ignore_case(text.substr(i, kName.size()), kName)) {
      at = i;
      break;
    }
  }
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view value = text.substr(at + kName.size());
  // From "verstat=No-TN-Validation;user=phone" this keeps "No-TN-Validation"; with no delimiter,
  // npos keeps everything to the end.
  value = value.substr(0, value.find_first_of(",;>?@"));
  if (value.empty() || !util::is_utf8(value)) return std::nullopt;
  // A value matching none of the three names stays Other, and the caller then keeps its text.
  Verstat verstat = Verstat::Other;
  if (util::equals_ignore_case(value, "TN-Validation-Passed")) verstat = Verstat::Passed;
  if (util::equals_ignore_case(value, "TN-Validation-Failed")) verstat = Verstat::Failed;
  if (util::equals_ignore_case(value, "No-TN-Validation")) verstat = Verstat::NoValidation;
  return std::pair{verstat, std::string(value)};
}

std::optional<AnswerModeField> read_answer_mode(const sip::RawMessage& message, std::string_view name) {
  auto field = message.header_by_name(name);
  if (!field) return std::nullopt;
  sip::ValueAndParams split = sip::split_params(*field);
  // A field with an empty or non-UTF-8 value counts as absent, while an unknown but readable value
  // is kept as Other with its text.
  if (split.value.empty() || !util::is_utf8(split.value)) return std::nullopt;
  AnswerModeField out;
  if (util::equals_ignore_case(split.value, "Manual")) {
    out.mode = AnswerMode::Manual;
  } else if (util::equals_ignore_case(split.value, "Auto")) {
    out.mode = AnswerMode::Auto;
  } else {
    out.mode = AnswerMode::Other;
    out.other = std::string(split.value);
  }
  out.required = sip::has_param(split.params, "require");
  return out;
}

std::vector<sip::Param> read_generic_params(std::string_view text) {
  // next_param moves the local view forward until nothing is left; the caller's view is untouched.
  std::vector<sip::Param> out;
  while (auto param = sip::next_param(text)) out.push_back(*param);
  return out;
}

namespace {

// The fields beyond From, To and Call-ID that the presentation reads, each a
// bit of the mask present_fields gives.
enum PresentField : uint16_t {
  kPrivacy = 1 << 0,
  kDiversion = 1 << 1,
  kHistoryInfo = 1 << 2,
  kAnswerMode = 1 << 3,
  kPrivAnswerMode = 1 << 4,
  kAlertInfo = 1 << 5,
  kCallInfo = 1 << 6,
  kAssertedIdentity = 1 << 7,
  // The ninth bit, 256, is why the mask is 16 bits wide and not 8.
  kRemotePartyId = 1 << 8,
};

// The fields of the message whose names equal (ASCII case ignored) one the
// presentation reads: one walk over the names, so that a reader whose field
// the message lacks is not started. A reader only ever matches a field of
// its name, so one whose bit is clear would find nothing.
uint16_t present_fields(const sip::RawMessage& message) {
  // A further field needs a bit above, a row here and a test of the bit in
  // caller_presentation_into; without the row its reader would never start.
  static constexpr std::pair<std::string_view, uint16_t> kNames[] = {
      {"Privacy", kPrivacy},
      {"Diversion", kDiversion},
      {"History-Info", kHistoryInfo},
      {"Answer-Mode", kAnswerMode},
      {"Priv-Answer-Mode", kPrivAnswerMode},
      {"Alert-Info", kAlertInfo},
      {"Call-Info", kCallInfo},
      {"P-Asserted-Identity", kAssertedIdentity},
      {"Remote-Party-ID", kRemotePartyId},
  };
  uint16_t present = 0;
  for (const sip::HeaderField& field : message.headers()) {
    const std::string_view name = message.name_of(field);
    // Every name read is longer than 6 bytes: the common short ones
    // (Via, To, From, CSeq, Contact) are passed over at once.
    if (name.size() < 7) continue;
    for (const auto& [wanted, bit] : kNames) {
      if (name.size() == wanted.size() && util::equals_ignore_case(name, wanted)) present |= bit;
    }
  }
  return present;
}

}  // namespace

// The three mandatory fields are checked before the first write to the record, and everything
// after them is optional and cannot make the result false.
bool caller_presentation_into(const sip::RawMessage& invite, bool trusted, CallerIdentity& out) {
  auto from = invite.from_header();
  if (!from) return false;
  auto to = invite.to_header();
  if (!to) return false;
  auto call_id = invite.call_id();
  if (!call_id) return false;

  out.trusted = trusted;
  Party caller = name_addr_party(*from);
  out.from_uri = std::move(caller.uri);
  out.from_display = std::move(caller.display);
  out.to_uri = name_addr_party(*to).uri;
  // A Call-ID that is not UTF-8 leaves call_id unset, but the record is still given.
  if (util::is_utf8(*call_id)) out.call_id = std::string(*call_id);

  const uint16_t present = present_fields(invite);
  if (trusted) {
    if (present & kAssertedIdentity) {
      AddressElements asserted(invite, "P-Asserted-Identity");
      while (auto address = asserted.next()) out.asserted.push_back(name_addr_party(*address));
    }
    if (present & kRemotePartyId) out.remote_party = read_all<RemoteParties>(invite);
    std::optional<std::pair<Verstat, std::string>> verstat;
    // The first asserted identity carrying a verstat wins, and From is asked only when none does,
    // so the asserted list must be filled before this.
    for (const Party& party : out.asserted) {
      if ((verstat = read_verstat(party.uri))) break;
    }
    if (!verstat) verstat = read_verstat(out.from_uri);
    if (verstat) {
      out.verstat = verstat->first;
      if (verstat->first == Verstat::Other) out.verstat_other = std::move(verstat->second);
    }
  }
  if (present & kPrivacy) read_privacy(invite, out.privacy);
  if (present & kDiversion) out.diversions = read_all<Diversions>(invite);
  if (present & kHistoryInfo) out.history = read_all<HistoryEntries>(invite);
  if (present & kAnswerMode) out.answer_mode = read_answer_mode(invite, "Answer-Mode");
  if (present & kPrivAnswerMode) out.priv_answer_mode = read_answer_mode(invite, "Priv-Answer-Mode");
  const auto is_auto = [](const std::optional<AnswerModeField>& mode) { return mode && mode->mode == AnswerMode::Auto; };
  // Offers can only shorten the wait, so an Auto mode's 0 s stands: a later answer-after of 5 does
  // not replace it.
  if (is_auto(out.answer_mode) || is_auto(out.priv_answer_mode)) out.answer_after = util::Duration::from_secs(0);
  if (present & kAlertInfo) read_alert_info(invite, out);
  if (present & kCallInfo) read_call_info(invite, out);
  return true;
}

std::optional<CallerIdentity> caller_presentation(const sip::RawMessage& invite, bool trusted) {
  std::optional<CallerIdentity> out(std::in_place);
  // The record is filled in place inside the optional, and emptied again if a mandatory field is
  // missing.
  if (!caller_presentation_into(invite, trusted, *out)) out.reset();
  return out;
}

std::optional<CallerIdentity> caller_presentation_unverified(const sip::RawMessage& invite) {
  return caller_presentation(invite, false);
}

}  // namespace tavrin::ua
