// Debug texts of AgentEvent and EndpointEvent: every variant's name in its
// declaration order, nested events, handles, optional fields and escaped
// texts.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>

#include "core/endpoint/event_debug.hpp"
#include "support/sip_text.hpp"
#include "ua/agent_event_debug.hpp"

namespace tavrin::ua {
namespace {

constexpr std::array<std::string_view, kAgentEventVariants> kAgentEventNames = {
    "Registering", "Registered", "Refreshing", "RegistrationFailed", "Unregistered", "Unverified", "CallAnnounced",
    "AnnouncedCallMissing", "IncomingCall", "CertificateWanted", "ChallengeDeclined", "TokenRequired",
    "CallerVerified", "CallProgress", "CallForked", "CallConfirmed", "SessionChanged", "Reoffer",
    "SessionChangeFailed", "TransferRequested", "TransferProgress", "TransferDone", "ReferralRequested",
    "ReferralLapsed", "Subscribing", "Subscribed", "SubscriptionForked", "Notified", "SubscriptionEnded",
    "MessageReceived", "MessageSent", "ServerProbed", "MessagesWaiting", "ConferenceChanged", "PresenceChanged",
    "Publication", "CallReplaced", "CallEnded", "DtmfSent", "DtmfReceived", "Lifecycle", "LookupWanted", "Located",
    "LocateFailed", "CallAddressWanted", "RecoveryGaveUp", "TransportWanted", "ResolveNeeded", "FlowFailed",
    "Overloaded", "Unclaimed"};

constexpr std::array<std::string_view, 29> kEndpointEventNames = {
    "Provisional", "ReliableProvisional", "Established", "Failed", "ReinviteProgress", "ReinviteAnswered",
    "ReinviteFailed", "ReinviteGlare", "CancelSent", "Cancelled", "CancelLostRace", "IncomingInvite",
    "IncomingReinvite", "IncomingCancel", "IncomingAck", "IncomingPrack", "IncomingBye", "IncomingInDialog",
    "DialogTerminated", "Response", "RequestFailed", "IncomingOutOfDialog", "TransactionTerminated", "ResolveNeeded",
    "FlowFailed", "Overloaded", "TransportWanted", "Challenged", "TokenChallenged"};

// Whether `text` is the debug text of a value named `name`: the name alone,
// or followed by its fields.
bool names(std::string_view text, std::string_view name) {
  if (!text.starts_with(name)) return false;
  const std::string_view rest = text.substr(name.size());
  return rest.empty() || rest.starts_with(" { ") || rest.starts_with("(");
}

// Every variant that can be made without a message is made with its fields'
// defaults, and its debug text must start with its own name.
template <class Variant, size_t N, class Debug, size_t... I>
size_t check_variant_names(const std::array<std::string_view, N>& expected, Debug debug, std::index_sequence<I...>) {
  size_t checked = 0;
  auto one = [&]<size_t Index>(std::integral_constant<size_t, Index>) {
    using Alternative = std::variant_alternative_t<Index, Variant>;
    if constexpr (std::is_default_constructible_v<Alternative>) {
      const Variant value{std::in_place_index<Index>};
      const std::string text = debug(value);
      EXPECT_TRUE(names(text, expected[Index])) << "variant " << Index << " wrote " << text;
      ++checked;
    }
  };
  (one(std::integral_constant<size_t, I>{}), ...);
  return checked;
}

TEST(EventDebug, VariantsAreNamedInDeclarationOrder) {
  static_assert(std::variant_size_v<endpoint::EndpointEvent> == kEndpointEventNames.size());
  const size_t agent = check_variant_names<AgentEvent>(
      kAgentEventNames, [](const AgentEvent& e) { return debug_text(e); },
      std::make_index_sequence<kAgentEventVariants>());
  const size_t endpoint_events = check_variant_names<endpoint::EndpointEvent>(
      kEndpointEventNames, [](const endpoint::EndpointEvent& e) { return endpoint::debug_text(e); },
      std::make_index_sequence<kEndpointEventNames.size()>());
  // The variants holding a message are checked by value below.
  EXPECT_GE(agent, 40u);
  EXPECT_GE(endpoint_events, 10u);
}

TEST(EventDebug, EndpointEventsNameTransactionsByKind) {
  const sip::RawMessage invite =
      test::parse_message("INVITE sip:bob@example.com SIP/2.0\r\nContent-Length: 0\r\n\r\n");
  using namespace endpoint::events;
  struct Case {
    endpoint::EndpointEvent event;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Cancelled{{3, 2}}, "Cancelled { invite: INVITE client#3.2 }"},
      {CancelSent{{3, 2}, {5, 1}}, "CancelSent { invite: INVITE client#3.2, cancel: non-INVITE client#5.1 }"},
      {IncomingInvite{{0, 7}, invite},
       "IncomingInvite { transaction: INVITE server#0.7, request: RawMessage { kind: Request(Invite), headers: 1, "
       "body: 0 } }"},
      {RequestFailed{{9, 0}, endpoint::FailureReason::TransportFailed},
       "RequestFailed { transaction: non-INVITE client#9.0, reason: TransportFailed }"},
      {TransactionTerminated{transaction::TransactionId{transaction::TransactionKind::NonInviteServer, 4, 1},
                             transaction::TransactionEnd::TimedOut},
       "TransactionTerminated { transaction: NonInviteServer(non-INVITE server#4.1), reason: TimedOut }"},
      {Failed{{1, 1}, std::nullopt, endpoint::FailureReason::Timeout, std::nullopt},
       "Failed { invite: INVITE client#1.1, status: None, reason: Timeout, response: None }"},
      {ResolveNeeded{{2, 0}, sip::Host::from_name("pbx.example.com"), 5061, sip::TransportProtocol::Tls},
       "ResolveNeeded { dialog: dialog#2.0, host: Name(\"pbx.example.com\"), port: Some(5061), protocol: Some(Tls) "
       "}"},
      {ResolveNeeded{{2, 0}, sip::Host::ipv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
                     std::nullopt, std::nullopt},
       "ResolveNeeded { dialog: dialog#2.0, host: Ip(2001:db8::1), port: None, protocol: None }"},
      {Challenged{transaction::TransactionId{transaction::TransactionKind::InviteClient, 3, 2},
                  std::make_shared<const std::string>("a \"quoted\" realm"), true,
                  auth::DigestAlgorithm::Sha512_256Sess, false},
       "Challenged { transaction: InviteClient(INVITE client#3.2), realm: \"a \\\"quoted\\\" realm\", proxy: true, "
       "algorithm: Sha512_256Sess, stale: false }"},
      {FlowFailed{4}, "FlowFailed { transport: TransportId(4) }"},
  };
  for (const Case& c : cases) EXPECT_EQ(endpoint::debug_text(c.event), c.text);
}

TEST(EventDebug, AgentEventsWriteHandlesRecordsAndNestedEvents) {
  const sip::RawMessage ok = test::parse_message("SIP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n");
  using namespace agent_events;
  auth::BearerChallenge bearer;
  bearer.realm = std::make_shared<const std::string>("r");
  bearer.error = auth::BearerError::from_code("invalid_token");
  ReasonValue q850 = ReasonValue::q850(16, "Normal");
  CallerVerification verdict;
  verdict.outcome = VerificationOutcome::Valid;
  verdict.attestation = Attestation::A;
  struct Case {
    AgentEvent event;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Registering{3}, "Registering { account: AccountId(3) }"},
      {CallProgress{7, CallState::EarlyMedia, sip::StatusCode{183}, ok, true},
       "CallProgress { call: CallHandle(7), state: EarlyMedia, status: StatusCode(183), response: RawMessage { kind: "
       "Response(StatusCode(200)), headers: 1, body: 0 }, answer_wanted: true }"},
      {MessageReceived{std::nullopt, 9, ok},
       "MessageReceived { account: None, call: Some(CallHandle(9)), request: RawMessage { kind: "
       "Response(StatusCode(200)), headers: 1, body: 0 } }"},
      {SessionChanged{2, Hold{true, false}, std::nullopt, "v=0\r\n"},
       "SessionChanged { call: CallHandle(2), hold: Hold { local: true, remote: false }, local: None, remote: "
       "Some(\"v=0\\r\\n\") }"},
      {TokenRequired{1, *util::SocketAddress::parse("192.0.2.1:5061"), bearer},
       "TokenRequired { account: AccountId(1), from: 192.0.2.1:5061, challenge: BearerChallenge { realm: \"r\", "
       "scope: None, authz_server: None, error: Some(InvalidToken), proxy: false } }"},
      {CallEnded{4, CallEndReason::RemoteHangup, std::nullopt, std::nullopt, std::nullopt, {q850}},
       "CallEnded { call: CallHandle(4), reason: RemoteHangup, status: None, response: None, request: None, causes: "
       "[Reason { protocol: Q850, cause: Some(16), text: Some(\"Normal\") }] }"},
      {DtmfSent{4, '#', sip::StatusCode{200}}, "DtmfSent { call: CallHandle(4), digit: '#', status: StatusCode(200) }"},
      {Lifecycle{LifecycleState::Recovering, RecoveryRung::WantAddress, util::Duration::from_millis(1500)},
       "Lifecycle { state: Recovering, rung: Some(WantAddress), next_in: Some(1.5s) }"},
      {Located{1, {*util::SocketAddress::parse("[2001:db8::5]:5060")}},
       "Located { account: AccountId(1), targets: [[2001:db8::5]:5060] }"},
      {ServerProbed{5, 1, ProbeOutcome{ProbeOutcome::Kind::Answered, sip::StatusCode{200},
                                       util::Duration::from_micros(1500)}},
       "ServerProbed { probe: ProbeHandle(5), account: AccountId(1), outcome: Answered { status: StatusCode(200), "
       "round_trip: 1.5ms } }"},
      {MessagesWaiting{6, true, "sip:vm@example.com", 2, 1, 0, 0},
       "MessagesWaiting { subscription: SubscriptionHandle(6), waiting: true, account: Some(\"sip:vm@example.com\"), "
       "new: 2, old: 1, urgent_new: 0, urgent_old: 0 }"},
      {CallerVerified{8, 2, verdict, ok},
       "CallerVerified { call: CallHandle(8), account: Some(AccountId(2)), verification: CallerVerification { "
       "outcome: Valid, failure: None, detail: None, attestation: Some(A), orig: None, origid: None, "
       "certificate_url: None, response: None, refused: false }, request: RawMessage { kind: "
       "Response(StatusCode(200)), headers: 1, body: 0 } }"},
      {Unclaimed{}, "Unclaimed"},
      // An unclaimed endpoint event is written whole inside the agent event.
      {Unclaimed{std::make_shared<const endpoint::EndpointEvent>(endpoint::events::Overloaded{12})},
       "Unclaimed(Overloaded { refused: 12 })"},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_text(c.event), c.text);
}

TEST(EventDebug, DocumentsInsideEvents) {
  auto presence = std::make_shared<Presence>();
  presence->entity = "pres:alice@example.com";
  Tuple tuple("t1", Basic::Open);
  tuple.contact = Contact{"sip:alice@example.com", 800};
  presence->tuples.push_back(tuple);
  presence->person = Person{"p1", {Activity{Activity::Kind::OnThePhone, {}}, Activity{Activity::Kind::Other, "tea"}}};
  EXPECT_EQ(debug_text(AgentEvent{agent_events::PresenceChanged{1, presence}}),
            "PresenceChanged { subscription: SubscriptionHandle(1), presence: Presence { entity: "
            "\"pres:alice@example.com\", tuples: [Tuple { id: \"t1\", basic: Some(Open), contact: Some(Contact { uri: "
            "\"sip:alice@example.com\", priority: Some(800) }), notes: [], timestamp: None }], notes: [], person: "
            "Some(Person { id: \"p1\", activities: [OnThePhone, Other(\"tea\")] }) } }");

  auto info = std::make_shared<DialogInfo>();
  info->version = 3;
  WatchedDialog dialog;
  dialog.id = "d1";
  dialog.direction = DialogDirection::Remotely;
  dialog.phase = DialogPhase::Confirmed;
  info->dialogs.push_back(dialog);
  const std::string text = debug_text(AgentEvent{agent_events::Notified{
      2, test::parse_message("NOTIFY sip:a@b SIP/2.0\r\nContent-Length: 0\r\n\r\n"), info}});
  EXPECT_NE(text.find("info: Some(DialogInfo { version: 3, full: true, entity: None, dialogs: [WatchedDialog { id: \"d1\", "
                      "call_id: None, local_tag: None, remote_tag: None, direction: Some(Remotely), phase: Confirmed, "
                      "ended: None, code: None, duration: None, local: Participant { identity: None, display: None, "
                      "target: None }, remote: Participant { identity: None, display: None, target: None } }] })"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace tavrin::ua
