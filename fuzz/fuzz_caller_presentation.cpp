// Fuzz target for the caller presentation of an INVITE and the checks of
// received requests. The input is a whole SIP message. Aborts when the
// trusted and untrusted readings disagree on anything but what trust
// decides, when an untrusted reading asserts something, when a text is not
// UTF-8, when an answer-after is present without an answer mode, Alert-Info
// or Call-Info to give it, or when a 415 carries anything but its one field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "ua/caller_presentation.hpp"
#include "ua/history_info.hpp"
#include "ua/incoming_checks.hpp"
#include "ua/request_dispatch.hpp"
#include "util/text.hpp"

namespace {

using namespace tavrin;

void require(bool holds) {
  if (!holds) std::abort();
}

void check_party(const ua::Party& party) { require(util::is_utf8(party.uri) && util::is_utf8(party.display)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<sip::HeaderField> fields;
  auto message = sip::RawMessage::parse_default(std::string_view(reinterpret_cast<const char*>(data), size), fields);
  if (!message) return 0;

  auto trusted = ua::caller_presentation(*message, true);
  auto untrusted = ua::caller_presentation_unverified(*message);
  require(trusted.has_value() == untrusted.has_value());
  if (trusted) {
    require(trusted->trusted && !untrusted->trusted);
    require(untrusted->asserted.empty() && untrusted->remote_party.empty() && !untrusted->verstat);
    require(untrusted->asserted_party() == nullptr);
    require(trusted->privacy == untrusted->privacy && trusted->diversions == untrusted->diversions &&
            trusted->history == untrusted->history && trusted->answer_mode == untrusted->answer_mode &&
            trusted->answer_after == untrusted->answer_after && trusted->ring_source == untrusted->ring_source &&
            trusted->alert_info == untrusted->alert_info && trusted->from_uri == untrusted->from_uri);
    for (const ua::Party& party : trusted->asserted) check_party(party);
    for (const ua::HistoryEntry& entry : trusted->history) {
      require(util::is_utf8(entry.index));
      check_party(entry.party);
    }
    for (const ua::Diversion& diversion : trusted->diversions) check_party(diversion.party);
    for (const std::string& uri : trusted->alert_info) require(ua::is_field_text(uri));
    for (const std::string& name : trusted->alert_info_params) require(ua::is_field_text(name));
    if (const ua::Party* presented = trusted->asserted_party()) check_party(*presented);
    if (trusted->answer_after) {
      require(trusted->answer_mode || trusted->priv_answer_mode || message->header_by_name("Alert-Info") ||
              message->header_by_name("Call-Info"));
    }
  }

  if (auto refusal = ua::check_body_disposition(*message)) {
    require(refusal->status == 415 && refusal->headers.size() == 1);
    require(!message->body().empty());
  }
  auto tags = ua::unsupported_option_tags(*message, true, true);
  for (const std::string& tag : tags) require(!tag.empty());
  if (ua::refer_event_id(*message)) require(message->header(sip::HeaderKind::Event).has_value());
  return 0;
}
