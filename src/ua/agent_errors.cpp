// The sentences and debug texts of the agent's errors.
#include "ua/agent_errors.hpp"

#include <array>
#include <string>

#include "core/endpoint/send_error_debug.hpp"
#include "core/sdp/sdp_error_debug.hpp"
#include "core/sip/sip_error_debug.hpp"
#include "ua/documents/recording_metadata.hpp"
#include "util/debug_writer.hpp"
#include "util/text.hpp"

namespace tavrin::ua {

// Builds the agent's errors, giving each its kind, the sentence to display and the debug text of
// what it holds. Fixed sentences go through unit, errors around another error go through wrapping
// with the debug text from inner, and those with numbers or addresses format their own. Some
// constructors then set an extra member, such as the send kind, so callers need not read the
// sentence. AgentError::debug_text joins the name from agent_error_name with the fields written
// here, so the name table must stay in enumerator order.
std::string_view agent_error_name(AgentErrorKind kind) {
  // Too many names would not compile, but too few would leave empty names at the end without any
  // error, so a new variant needs its name here as well as a higher kAgentErrorVariants.
  static constexpr std::array<std::string_view, kAgentErrorVariants> kNames = {
      "NoSuchAccount",     "NoSuchCall",         "NoSuchSubscription", "WrongState",      "NoRegistrar",
      "Send",              "Respond",            "Ack",                "NoSession",       "ChangeInProgress",
      "CannotRenegotiate", "Sdp",                "Header",             "InvalidDtmf",     "MessageTooLarge",
      "MessagePending",    "InvalidKeepalive",   "UnreachableAddress", "NotLocated",      "NotARedirection",
      "NoWallClock",       "Signing",            "NoSuchPublication",  "Publish",         "NotAFocus",
      "Recording",         "InvalidAccessToken"};
  const auto index = static_cast<size_t>(kind);
  return index < kNames.size() ? kNames[index] : std::string_view("?");
}

namespace agent_errors {

namespace {

// The debug text of one inner value, in parentheses.
template <class T>
std::string inner(const T& value) {
  std::string out;
  // The empty name leaves just the parentheses, because debug_text puts the variant's name in
  // front: a Ringing state gives "(Ringing)" here and "WrongState(Ringing)" in full.
  util::debug_tuple(out, "", value);
  return out;
}

// Leaves fields empty, so the debug text is the variant's name alone.
AgentError unit(AgentErrorKind kind, std::string_view sentence) { return {kind, std::string(sentence)}; }

// Joins the prefix and the inner sentence with nothing between them, so a prefix has to bring its
// own trailing space. The fields arrive already written, which lets a caller without an inner
// value supply its own.
AgentError wrapping(AgentErrorKind kind, std::string_view prefix, std::string_view inner_sentence,
                    std::string fields) {
  AgentError error{kind, std::string(prefix) + std::string(inner_sentence)};
  error.fields = std::move(fields);
  return error;
}

}  // namespace

AgentError no_such_account() { return unit(AgentErrorKind::NoSuchAccount, "no such account"); }
AgentError no_such_call() { return unit(AgentErrorKind::NoSuchCall, "no such call"); }
AgentError no_such_subscription() { return unit(AgentErrorKind::NoSuchSubscription, "no such subscription"); }

AgentError wrong_state(CallState state) {
  return wrapping(AgentErrorKind::WrongState, "the call is ", call_state_text(state), inner(state));
}

AgentError no_registrar() {
  return unit(AgentErrorKind::NoRegistrar, "the account has no registrar and never registers");
}

AgentError send(const endpoint::SendError& error) {
  AgentError out = wrapping(AgentErrorKind::Send, "cannot send it: ", error.text(), inner(error));
  // Keeps the kind beside the text, so code that handles the error can branch on it without
  // parsing the sentence.
  out.send = error.kind();
  return out;
}

// For a caller that has only the kind and a sentence. With no SendError to write out, the
// parentheses are put together by hand around the kind's name.
AgentError send(SendErrorKind kind, std::string_view sentence) {
  AgentError out = wrapping(AgentErrorKind::Send, "cannot send it: ", sentence,
                            "(" + std::string(endpoint::send_error_name(kind)) + ")");
  out.send = kind;
  return out;
}

AgentError respond(const dialog::RespondError& error) {
  return wrapping(AgentErrorKind::Respond, "cannot answer it: ", error.text(), inner(error));
}

AgentError ack(const dialog::AckError& error) {
  return wrapping(AgentErrorKind::Ack, "cannot acknowledge it: ", error.text(), inner(error));
}

AgentError no_session() { return unit(AgentErrorKind::NoSession, "nothing has been described yet"); }
AgentError change_in_progress() { return unit(AgentErrorKind::ChangeInProgress, "a session change is already running"); }

AgentError cannot_renegotiate() {
  return unit(AgentErrorKind::CannotRenegotiate, "the call is not up and the far end cannot take an UPDATE");
}

AgentError sdp(const sdp::SdpError& error) {
  return wrapping(AgentErrorKind::Sdp, "cannot read the description: ", error.fmt(), inner(error));
}

AgentError header(const HeaderFieldError& error) {
  return wrapping(AgentErrorKind::Header, "cannot take the header field: ", error.text(), inner(error));
}

AgentError invalid_dtmf(const DtmfError& error) {
  // This refusal takes no prefix, so its sentence stays exactly that of the media's digit queues,
  // and the flag marks it for the same mapping. The other kinds do get the prefix:
  // tone_too_short(20) reads "cannot send that digit: a tone of 20 ms is shorter than the 40 ms
  // equipment recognises".
  if (error.kind() == DtmfError::TooManyDigits) {
    AgentError out = wrapping(AgentErrorKind::InvalidDtmf, "", error.text(), inner(error));
    out.digits_waiting = true;
    return out;
  }
  return wrapping(AgentErrorKind::InvalidDtmf, "cannot send that digit: ", error.text(), inner(error));
}

// Size comes first, then the limit; both have the same type, so swapped arguments would compile
// and give a false sentence.
AgentError message_too_large(uint64_t size, uint64_t limit) {
  AgentError error{AgentErrorKind::MessageTooLarge,
                   util::format("the body is {} bytes, over the {}-byte ceiling for a MESSAGE this end cannot prove "
                                "will not cross a congestion-unsafe hop",
                                {size, limit})};
  // The record has no name of its own, since debug_text writes the variant's name before it.
  util::DebugRecord(error.fields, "").field("size", size).field("limit", limit).finish();
  return error;
}

AgentError message_pending() {
  return unit(AgentErrorKind::MessagePending,
              "an out-of-dialog MESSAGE to this target is already waiting for its final answer");
}

// Nothing is compared here: the caller has already refused the interval. The bounds stand only as
// words in the sentence, so they must be changed together with the check that applies them.
AgentError invalid_keepalive(util::Duration interval) {
  AgentError error{AgentErrorKind::InvalidKeepalive,
                   util::format("a registrar keep-alive every {} ms is outside 1 000 to 120 000 ms",
                                {util::whole_millis(interval)})};
  // The sentence gives the interval in whole milliseconds, while the debug text is written from
  // the Duration itself.
  error.fields = inner(interval);
  return error;
}

// The first address is the one this end advertises, the second the peer that would have to reach
// it. They share a type, so the order matters.
AgentError unreachable_address(const util::IpAddress& advertised, const util::IpAddress& peer) {
  AgentError error{AgentErrorKind::UnreachableAddress,
                   util::format("{} is not an address {} can reach this end at: bind to the address of the interface "
                                "that routes to it",
                                {advertised.to_string(), peer.to_string()})};
  util::DebugRecord(error.fields, "").field("advertised", advertised).field("peer", peer).finish();
  return error;
}

AgentError unreachable_address(const UnreachableContact& unreachable) {
  // Only the peer's IP address is passed on, as the sentence speaks of addresses alone.
  return unreachable_address(unreachable.address, unreachable.peer.ip);
}

AgentError not_located() {
  return unit(AgentErrorKind::NotLocated,
              "the account's server has not been located yet: no DNS answer has named an address");
}

AgentError not_a_redirection(sip::StatusCode status) {
  // The status picks the sentence: 302 is in range, so the complaint is the absent Contact, while
  // 200 reads "a 200 is not a redirection: those are 300 to 399". Whether a Contact was there is
  // for the caller to have checked.
  const bool redirection = status.value >= 300 && status.value <= 399;
  AgentError error{AgentErrorKind::NotARedirection,
                   util::format(redirection ? "a {} with no Contact to name is not a redirection"
                                            : "a {} is not a redirection: those are 300 to 399",
                                {status.value})};
  error.fields = inner(status);
  return error;
}

AgentError no_wall_clock() {
  return unit(AgentErrorKind::NoWallClock,
              "this account signs its calls, and the agent has not been told the time a PASSporT has to carry");
}

AgentError signing() { return unit(AgentErrorKind::Signing, "the PASSporT for this call could not be signed"); }
AgentError no_such_publication() { return unit(AgentErrorKind::NoSuchPublication, "no such publication"); }

AgentError publish(const PublicationError& error) {
  AgentError out = wrapping(AgentErrorKind::Publish, "cannot publish it: ", error.text(), inner(error));
  // Separates the nothing-published case from a document that cannot be written; both share the
  // kind Publish.
  out.nothing_published = error.is_nothing_published();
  return out;
}

AgentError not_a_focus() {
  return unit(AgentErrorKind::NotAFocus, "the far end of the call did not say it is a conference focus");
}

AgentError recording(const RecordingMetadataError& error) {
  return wrapping(AgentErrorKind::Recording, "cannot record the call: ", error.message(), inner(error));
}

// Gives the same kind and prefix as the overload above, so only the inner sentence and the debug
// text tell a multipart failure from a metadata one.
AgentError recording(const sip::MultipartError& error) {
  return wrapping(AgentErrorKind::Recording, "cannot record the call: ", error.text(), inner(error));
}

// The refused token is not a parameter, so it cannot end up in the sentence or the debug text,
// both of which may be shown or logged.
AgentError invalid_access_token() {
  return unit(AgentErrorKind::InvalidAccessToken,
              "not an access token: RFC 6750 section 2.1 allows A-Z a-z 0-9 - . _ ~ + / and '=' padding");
}

}  // namespace agent_errors

}  // namespace tavrin::ua
