// The rules applying an agreed description goes by: stream equality, the
// SRTP policy's refusals, the DTLS role table, direction restriction and the
// keying changes of a running stream.
#include "engine/agreed_stream.hpp"

#include <variant>

#include "engine/engine_errors.hpp"
#include "engine/sdp/far_end.hpp"

namespace tavrin::engine {
namespace {

using D = sdp::MediaDirection;

// Keys are compared by position, so the same keys listed in another order count as different. The
// size check comes first because the loop indexes both lists with one counter.
bool same_keys(const sdp::CryptoKeys& a, const sdp::CryptoKeys& b) {
  if (a.tag != b.tag || a.suite != b.suite || !(a.session_params == b.session_params) ||
      a.keys.size() != b.keys.size()) {
    return false;
  }
  for (size_t i = 0; i < a.keys.size(); ++i) {
    const sdp::SdesKey& x = a.keys[i];
    const sdp::SdesKey& y = b.keys[i];
    if (x.lifetime != y.lifetime || x.mki != y.mki || !x.key.ct_eq(y.key)) return false;
  }
  return true;
}

// The index check must come first: it guarantees that std::get on b finds the alternative a holds
// and cannot throw. Two keyings that are neither DTLS nor SDES have nothing further to compare and
// are equal.
bool same_keying(const StreamKeying& a, const StreamKeying& b) {
  if (a.index() != b.index()) return false;
  if (const auto* dtls = std::get_if<sdp::DtlsKeyed>(&a)) {
    const auto& other = std::get<sdp::DtlsKeyed>(b);
    return dtls->fingerprints == other.fingerprints && dtls->setup == other.setup;
  }
  if (const auto* sdes = std::get_if<sdp::SdesKeyed>(&a)) {
    const auto& other = std::get<sdp::SdesKeyed>(b);
    return same_keys(sdes->local, other.local) && same_keys(sdes->remote, other.remote);
  }
  return true;
}

bool sends(D d) { return d == D::Sendrecv || d == D::Sendonly; }
bool receives(D d) { return d == D::Sendrecv || d == D::Recvonly; }

// Sets keying_refused; failures built without this helper leave it false.
AgreedFailure refused_keying(EngineError error) { return AgreedFailure{std::move(error), true}; }

}  // namespace

bool agreed_streams_equal(const AgreedStream& a, const AgreedStream& b) {
  return a.local_payload_type == b.local_payload_type && a.voip_metrics == b.voip_metrics && a.local == b.local &&
         a.remote == b.remote && a.codec.clock_rate == b.codec.clock_rate &&
         a.remote_payload_type == b.remote_payload_type && a.codec.payload_type == b.codec.payload_type &&
         a.codec.encoding == b.codec.encoding && a.codec.channels == b.codec.channels && a.fmtp == b.fmtp &&
         a.direction == b.direction && a.telephone_event == b.telephone_event && a.rtcp == b.rtcp &&
         same_keying(a.keying, b.keying);
}

MediaDirection media_direction(sdp::MediaDirection direction) {
  switch (direction) {
    case D::Sendrecv: return MediaDirection::SendRecv;
    case D::Sendonly: return MediaDirection::SendOnly;
    case D::Recvonly: return MediaDirection::RecvOnly;
    // Leaves the switch for the shared return, so a value outside the enumerators also maps to
    // Inactive.
    case D::Inactive: break;
  }
  return MediaDirection::Inactive;
}

// Each way needs a sender and a receiver. With ours Sendrecv and far Sendonly, send is false
// because the far end does not receive, and receive is true, giving Recvonly; two Sendonly ends
// give Inactive.
sdp::MediaDirection restrict_direction(sdp::MediaDirection far, sdp::MediaDirection ours) {
  const bool send = sends(ours) && receives(far);
  const bool receive = receives(ours) && sends(far);
  if (send && receive) return D::Sendrecv;
  if (send) return D::Sendonly;
  if (receive) return D::Recvonly;
  return D::Inactive;
}

AgreedFailure description_failure(SrtpPolicy policy, const sdp::SdpError& error) {
  switch (error.kind) {
    case sdp::SdpErrorKind::UnofferedKeys:
    case sdp::SdpErrorKind::KeyReused:
      if (policy == SrtpPolicy::BestEffort) return refused_keying(engine_errors::unusable_keying());
      break;
    // BestEffort is tested before the requiring policies and reports unusable keying; a policy
    // that does not require SRTP falls through to the plain description error.
    case sdp::SdpErrorKind::SecuredWithoutKeys:
      if (policy == SrtpPolicy::BestEffort) return refused_keying(engine_errors::unusable_keying());
      if (srtp_policy_requires(policy)) return refused_keying(engine_errors::srtp_required());
      break;
    default: break;
  }
  return AgreedFailure{engine_errors::description(error)};
}

std::optional<AgreedFailure> keying_failure(SrtpPolicy policy, const AgreedStream& stream,
                                            const sdp::MediaDescription& our_section,
                                            const sdp::MediaDescription* their_section) {
  if (std::holds_alternative<sdp::DtlsKeyed>(stream.keying)) {
    // Tested before the RTCP arrangement, so DTLS with separate RTCP under Required reports the
    // policy refusal, not the missing multiplexing.
    if (policy == SrtpPolicy::Required) return refused_keying(engine_errors::srtp_required());
    if (stream.rtcp.kind == sdp::RtcpPlan::Kind::Separate) {
      return AgreedFailure{engine_errors::dtls_needs_rtcp_mux()};
    }
    return std::nullopt;
  }
  if (const auto* sdes = std::get_if<sdp::SdesKeyed>(&stream.keying)) {
    if (policy == SrtpPolicy::DtlsRequired) return refused_keying(engine_errors::srtp_required());
    // The null test guards the dereference, so a missing far section counts as unusable keying.
    // The far line is looked up by the tag of the remote keys, and keying_refused stays false
    // here.
    if (their_section == nullptr || !call_sdp::crypto_attribute_usable(their_section->attributes, sdes->remote.tag)) {
      return AgreedFailure{engine_errors::unusable_keying()};
    }
    return std::nullopt;
  }
  if (srtp_policy_requires(policy)) return refused_keying(engine_errors::srtp_required());
  // Unkeyed media passes under BestEffort unless both ends wrote a=crypto and still ended without
  // keys. A far section with port 0 is a rejected stream in SDP, so its crypto lines do not count.
  if (policy == SrtpPolicy::BestEffort && call_sdp::has_crypto_attribute(our_section.attributes) &&
      their_section != nullptr && their_section->port != 0 &&
      call_sdp::has_crypto_attribute(their_section->attributes)) {
    return refused_keying(engine_errors::unusable_keying());
  }
  return std::nullopt;
}

DtlsRoleChoice dtls_role_for(dtls::DtlsSetup ours, std::optional<dtls::DtlsSetup> far) {
  using S = dtls::DtlsSetup;
  // Comes before the equality test, so two Holdconn ends give Skip, not Conflict. An empty far
  // never equals Holdconn and goes on to the next test, which must precede the dereference of far.
  if (ours == S::Holdconn || far == S::Holdconn) return DtlsRoleChoice::Skip;
  if (!far) return ours == S::Passive ? DtlsRoleChoice::Server : DtlsRoleChoice::Client;
  if (*far == ours) return DtlsRoleChoice::Conflict;
  switch (ours) {
    // The far value differs from ours by now, so Active here faces Passive or Actpass, and this
    // end is the client either way.
    case S::Active: return DtlsRoleChoice::Client;
    case S::Passive: return DtlsRoleChoice::Server;
    // Actpass arrives here, with equal values and Holdconn already returned: far Active makes this
    // end the server, far Passive the client.
    default: break;
  }
  // Actpass answers the far end's choice.
  return *far == S::Active ? DtlsRoleChoice::Server : DtlsRoleChoice::Client;
}

}  // namespace tavrin::engine
