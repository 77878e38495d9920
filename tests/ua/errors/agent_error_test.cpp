// AgentError: every variant's sentence, debug text and interface status,
// built through its constructor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/dialog/ack_error.hpp"
#include "core/endpoint/send_error.hpp"
#include "core/sdp/sdp_error.hpp"
#include "ffi/error_status.hpp"
#include "ua/agent_event.hpp"
#include "ua/agent_errors.hpp"
#include "ua/documents/recording_metadata.hpp"

namespace tavrin::ua {
namespace {

using S = ffi::TavrinStatus;
namespace ae = agent_errors;

util::IpAddress ip(std::string_view text) { return *util::IpAddress::parse(text); }

struct Row {
  AgentError error;
  std::string sentence;
  std::string debug;
  S status;
};

TEST(AgentError, EveryVariantHasItsSentenceDebugTextAndStatus) {
  const std::vector<Row> rows = {
      {ae::no_such_account(), "no such account", "NoSuchAccount", S::StaleHandle},
      {ae::no_such_call(), "no such call", "NoSuchCall", S::StaleHandle},
      {ae::no_such_subscription(), "no such subscription", "NoSuchSubscription", S::NotSent},
      {ae::wrong_state(CallState::EarlyMedia), "the call is early media", "WrongState(EarlyMedia)", S::WrongState},
      {ae::no_registrar(), "the account has no registrar and never registers", "NoRegistrar", S::InvalidArgument},
      {ae::send(endpoint::SendError(endpoint::SendErrorKind::WrongMethod)),
       "cannot send it: that method does not go out on this call", "Send(WrongMethod)", S::NotSent},
      {ae::respond(dialog::RespondError(dialog::RespondError::TooLate)),
       "cannot answer it: the transaction has already answered", "Respond(TooLate)", S::NotSent},
      {ae::ack(dialog::AckError(dialog::AckError::NotAnswered)), "cannot acknowledge it: nothing to acknowledge yet",
       "Ack(NotAnswered)", S::NotSent},
      {ae::no_session(), "nothing has been described yet", "NoSession", S::WrongState},
      {ae::change_in_progress(), "a session change is already running", "ChangeInProgress", S::WrongState},
      {ae::cannot_renegotiate(), "the call is not up and the far end cannot take an UPDATE", "CannotRenegotiate",
       S::WrongState},
      {ae::sdp(sdp::SdpError::stream_count_mismatch(2, 1)),
       "cannot read the description: the offer has 2 streams and the answer 1",
       "Sdp(StreamCount { offered: 2, answered: 1 })", S::InvalidArgument},
      {ae::header(HeaderFieldError::control_byte(7)),
       "cannot take the header field: the value carries a control byte at offset 7, and a line break there would "
       "start a field nobody wrote",
       "Header(ControlByte { offset: 7 })", S::InvalidArgument},
      {ae::invalid_dtmf(DtmfError::tone_too_short(20)),
       "cannot send that digit: a tone of 20 ms is shorter than the 40 ms equipment recognises",
       "InvalidDtmf(ToneTooShort(20))", S::InvalidArgument},
      {ae::message_too_large(9000, 1300),
       "the body is 9000 bytes, over the 1300-byte ceiling for a MESSAGE this end cannot prove will not cross a "
       "congestion-unsafe hop",
       "MessageTooLarge { size: 9000, limit: 1300 }", S::InvalidArgument},
      {ae::message_pending(), "an out-of-dialog MESSAGE to this target is already waiting for its final answer",
       "MessagePending", S::Busy},
      {ae::invalid_keepalive(util::Duration::from_micros(999'600)),
       "a registrar keep-alive every 999 ms is outside 1 000 to 120 000 ms", "InvalidKeepalive(999.6ms)",
       S::InvalidArgument},
      {ae::unreachable_address(ip("127.0.0.1"), ip("2001:db8::7")),
       "127.0.0.1 is not an address 2001:db8::7 can reach this end at: bind to the address of the interface that "
       "routes to it",
       "UnreachableAddress { advertised: 127.0.0.1, peer: 2001:db8::7 }", S::UnreachableAddress},
      {ae::not_located(), "the account's server has not been located yet: no DNS answer has named an address",
       "NotLocated", S::WrongState},
      {ae::not_a_redirection(sip::StatusCode{302}), "a 302 with no Contact to name is not a redirection",
       "NotARedirection(StatusCode(302))", S::InvalidArgument},
      {ae::no_wall_clock(),
       "this account signs its calls, and the agent has not been told the time a PASSporT has to carry",
       "NoWallClock", S::WrongState},
      {ae::signing(), "the PASSporT for this call could not be signed", "Signing", S::InvalidArgument},
      {ae::no_such_publication(), "no such publication", "NoSuchPublication", S::StaleHandle},
      {ae::publish(PublicationError::nothing_published()), "cannot publish it: nothing is published",
       "Publish(NothingPublished)", S::WrongState},
      {ae::not_a_focus(), "the far end of the call did not say it is a conference focus", "NotAFocus", S::NotAFocus},
      {ae::recording(RecordingMetadataError(RecordingMetadataError::Kind::MissingAttribute, "session_id")),
       "cannot record the call: missing attribute session_id", "Recording(MissingAttribute(\"session_id\"))",
       S::InvalidArgument},
      {ae::invalid_access_token(),
       "not an access token: RFC 6750 section 2.1 allows A-Z a-z 0-9 - . _ ~ + / and '=' padding",
       "InvalidAccessToken", S::NotSent},
  };
  ASSERT_EQ(rows.size(), kAgentErrorVariants);
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.debug);
    EXPECT_EQ(static_cast<size_t>(row.error.kind), i) << "the rows follow the declaration order";
    EXPECT_EQ(row.error.text(), row.sentence);
    EXPECT_EQ(row.error.debug_text(), row.debug);
    const ffi::Refusal refusal = ffi::agent_error_status(row.error);
    EXPECT_EQ(refusal.status, row.status);
    EXPECT_EQ(refusal.text, row.sentence);
  }
}

TEST(AgentError, InnerValuesDecideTheStatusAndTheText) {
  using K = endpoint::SendErrorKind;
  struct SendRow {
    endpoint::SendError error;
    std::string sentence;
    std::string debug;
    S status;
  };
  const std::vector<SendRow> sends = {
      {K::UnknownTransport, "cannot send it: no such transport", "Send(UnknownTransport)", S::TransportDown},
      {endpoint::SendError::limit_reached(64), "cannot send it: this end is at its limit on calls held at once (64)",
       "Send(LimitReached { limit: 64 })", S::LimitReached},
      {endpoint::SendError::missing_field("To"), "cannot send it: no To", "Send(MissingField(\"To\"))", S::NotSent},
      {endpoint::SendError::build(sip::BuildError::not_well_formed(sip::FramingError::malformed_start_line(0))),
       "cannot send it: cannot build the request: the built message does not parse: malformed start line at 0",
       "Send(Build(NotWellFormed(BadStartLine { at: 0 })))", S::NotSent},
      {endpoint::SendError::dialog(dialog::DialogError::uri(sip::UriError::NoHost)),
       "cannot send it: the dialog refused it: dialog URI: no host", "Send(Dialog(Uri(NoHost)))", S::NotSent},
      {K::NeedsStreamTransport, "cannot send it: too large for a datagram and no stream transport is open",
       "Send(NeedsStreamTransport)", S::NotSent},
  };
  for (const SendRow& row : sends) {
    SCOPED_TRACE(row.debug);
    const AgentError error = ae::send(row.error);
    EXPECT_EQ(error.text(), row.sentence);
    EXPECT_EQ(error.debug_text(), row.debug);
    EXPECT_EQ(ffi::agent_error_status(error).status, row.status);
    // The constructor that keeps only the kind gives the same sentence and status.
    const AgentError bare = ae::send(row.error.kind(), row.error.text());
    EXPECT_EQ(bare.text(), row.sentence);
    EXPECT_EQ(ffi::agent_error_status(bare).status, row.status);
  }

  // A status outside 300 to 399 names the range instead.
  for (uint16_t status : {299, 400}) {
    const AgentError error = ae::not_a_redirection(sip::StatusCode{status});
    EXPECT_EQ(error.text(), "a " + std::to_string(status) + " is not a redirection: those are 300 to 399");
  }
  EXPECT_EQ(ae::not_a_redirection(sip::StatusCode{399}).text(), "a 399 with no Contact to name is not a redirection");

  // The publication error decides between wrong state and invalid argument.
  const AgentError unwritable = ae::publish(PublicationError::unwritable(PresenceDocumentError::too_large("notes")));
  EXPECT_EQ(unwritable.text(), "cannot publish it: too large: notes");
  EXPECT_EQ(unwritable.debug_text(), "Publish(Unwritable(TooLarge(\"notes\")))");
  EXPECT_EQ(ffi::agent_error_status(unwritable).status, S::InvalidArgument);
}

TEST(AgentError, KeepaliveMillisecondsDropTheFractionWithoutOverflow) {
  struct Case {
    util::Duration interval;
    std::string millis;
  };
  const std::vector<Case> cases = {
      {util::Duration::from_micros(999'600), "999"},
      {util::Duration::from_nanos(999'999), "0"},
      {util::Duration::from_secs(121), "121000"},
      // 2^64 - 1 seconds is more milliseconds than 64 bits hold.
      {util::Duration::from_secs(UINT64_MAX), "18446744073709551615000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ae::invalid_keepalive(c.interval).text(),
              "a registrar keep-alive every " + c.millis + " ms is outside 1 000 to 120 000 ms");
  }
}

TEST(AgentError, SmallDisplayTexts) {
  const std::vector<std::pair<CallState, std::string>> states = {
      {CallState::Calling, "calling"},       {CallState::Incoming, "incoming"},
      {CallState::Ringing, "ringing"},       {CallState::EarlyMedia, "early media"},
      {CallState::Confirmed, "confirmed"},   {CallState::Consulting, "consulting"},
      {CallState::Terminating, "terminating"}, {CallState::Terminated, "terminated"},
  };
  for (const auto& [state, text] : states) {
    EXPECT_EQ(call_state_text(state), text);
    EXPECT_EQ(ae::wrong_state(state).text(), "the call is " + text);
  }
  EXPECT_EQ(HeaderFieldError::not_a_name().text(), "the name is not a token");
  EXPECT_EQ(ae::header(HeaderFieldError::written_by_the_stack("Call-ID")).debug_text(),
            "Header(WrittenByTheStack(\"Call-ID\"))");
  EXPECT_EQ(HeaderFieldError::written_by_the_stack("Call-ID").text(),
            "Call-ID is written by the stack itself, and a second line of it is a message the two ends read "
            "differently");
  EXPECT_EQ(rate_error_text(RateError::ZeroBurst), "a burst of zero would refuse every call");
  EXPECT_EQ(rate_error_text(RateError::ZeroInterval), "an interval of zero is no limit; say Rate::unlimited");
  EXPECT_EQ(DtmfError::unknown_digit().text(), "not one of the sixteen keys a keypad has");
  EXPECT_EQ(DtmfError::tone_too_long(9000).text(), "a tone of 9000 ms is longer than any key is held");
}

TEST(AgentError, UnreachableContactIsWrittenWithoutPorts) {
  auto contact = sip::SipUri::parse("sip:alice@[::]:5070");
  ASSERT_TRUE(contact);
  auto checked = uri_destination(*contact, *util::SocketAddress::parse("[2001:db8::9]:5060"));
  ASSERT_FALSE(checked);
  const AgentError error = ae::unreachable_address(checked.error());
  EXPECT_EQ(error.text(),
            ":: is not an address 2001:db8::9 can reach this end at: bind to the address of the interface that "
            "routes to it");
  EXPECT_EQ(ffi::agent_error_status(error).status, S::UnreachableAddress);
}

}  // namespace
}  // namespace tavrin::ua
