// Registration's deadline and the REGISTER it sends.
#include "ua/registration.hpp"

#include "core/sip/header_kind.hpp"
#include "util/text.hpp"

namespace tavrin::ua {

// Works out when an account's registration next needs attention and builds the REGISTER to send
// then. registration_contact joins the account's settings with the registration's Call-ID, counter
// and stale bindings, and changes neither; storing the new counter and clearing the stale list are
// left to its caller. Dropping the Service-Route swaps in a changed copy of the info, so other
// holders keep the old one.
void Registration::forget_service_route() {
  if (!info || info->service_route.empty()) return;
  auto kept = std::make_shared<RegistrarInfo>(*info);
  kept->service_route.clear();
  info = std::move(kept);
}

namespace {

std::string_view trim_register_space(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Compares whole comma-separated items: "path, GRUU" matches, "gruux" does not.
bool lists_gruu(std::string_view value) {
  while (true) {
    size_t comma = value.find(',');
    if (util::equals_ignore_case(trim_register_space(value.substr(0, comma)), "gruu")) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

bool is_supported(std::string_view name) {
  auto kind = sip::header_kind_from_name(name);
  return kind && !kind->is_other() && kind->known() == sip::HeaderKind::Supported;
}

}  // namespace

std::optional<util::Instant> Registration::deadline() const {
  std::optional<util::Instant> out;
  for (const auto& candidate : {wait_deadline, refresh_deadline, retry_deadline}) {
    // An unset deadline is passed over, so the result is none only when all three are unset.
    if (candidate && (!out || *candidate < *out)) out = candidate;
  }
  return out;
}

sip::OutgoingRequest registration_contact(const Account& account, const sip::SipUri& registrar,
                                          const Registration& registration, util::Duration duration) {
  const bool removing = duration.is_zero();
  std::string contact = account.contact_value(account.push ? &*account.push : nullptr, removing);
  // Stale bindings are cleared in a de-registration too, as further Contacts of the same request.
  for (const std::string& stale : registration.stale_bindings) {
    contact += ", ";
    contact += stale;
    contact += ";expires=0";
  }
  // Stops at the largest value, since adding 1 there would wrap the CSeq to 0.
  uint32_t cseq = registration.cseq == UINT32_MAX ? UINT32_MAX : registration.cseq + 1;
  sip::OutgoingRequest request = sip::OutgoingRequest(sip::Method::Register, registrar, account.transport, account.address)
                                     .with_to("<" + std::string(account.aor.text()) + ">")
                                     .with_from(account.from_value())
                                     .with_call_id(registration.call_id)
                                     .with_contact(contact)
                                     .header(sip::HeaderKind::Expires, util::decimal(duration.secs()));
  request.first_cseq = cseq;
  std::optional<std::string> supported;
  for (const auto& [name, value] : account.headers) {
    // Only an account with an instance id has its Supported fields gathered; otherwise they go out
    // in place like the other extra fields.
    if (account.instance_id && is_supported(name)) {
      if (supported) *supported += ", ";
      supported = supported.value_or("") + value;
      continue;
    }
    request.headers.push_back(sip::ExtraHeader{name, value});
  }
  if (account.instance_id) {
    // Fields "path" and "100rel" become "path, 100rel, gruu"; with no such field the value is just
    // "gruu", and one that already lists it stays as it is. The merged field follows the other
    // extra fields.
    std::string merged = supported.value_or("");
    if (!supported) {
      merged = "gruu";
    } else if (!lists_gruu(merged)) {
      merged += ", gruu";
    }
    request.headers.push_back(sip::ExtraHeader{"Supported", std::move(merged)});
  }
  return request;
}

}  // namespace tavrin::ua
