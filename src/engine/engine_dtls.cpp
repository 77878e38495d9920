// The stack's DTLS-SRTP identity and the a=fingerprint and a=setup values of
// this end's descriptions: one certificate for every call, made from the
// media generator, renewed when a request comes within a day of its end and
// pinned per call; offers say actpass, answers take the role the offer
// leaves or keep the role the call's association runs.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dtls/certificate.hpp"
#include "dtls/dtls_config.hpp"
#include "dtls/fingerprint.hpp"
#include "engine/engine.hpp"
#include "engine/engine_errors.hpp"
#include "engine/media_session.hpp"
#include "engine/sdp/call_keys.hpp"
#include "engine/sdp/call_offer.hpp"
#include "engine/sdp/far_end.hpp"
#include "engine/session/call_media_session.hpp"

namespace tavrin::engine {
namespace {

// An identity is renewed when a request comes this close to its end.
constexpr int64_t kRenewBeforeEnd = 86400;

// The offer's a=setup: its first media section's (whatever the port), else
// the session level's; none when neither has one with a value.
std::optional<std::string_view> offered_setup(const sdp::SessionDescription& offer) {
  const sdp::SdpAttribute* found = offer.media.empty() ? nullptr : offer.media.front().attribute("setup");
  if (found == nullptr) found = offer.attribute("setup");
  if (found == nullptr || !found->value) return std::nullopt;
  return std::string_view(*found->value);
}

// This end's a=setup in an answer to a first offer: none or active gives
// passive, passive or actpass gives active, holdconn holds.
std::expected<dtls::DtlsSetup, EngineError> first_answer_setup(std::optional<std::string_view> far) {
  using dtls::DtlsSetup;
  if (!far) return DtlsSetup::Passive;
  const std::optional<DtlsSetup> parsed = dtls::dtls_parse_setup(*far);
  if (!parsed) return std::unexpected(engine_errors::dtls_role());
  switch (*parsed) {
    case DtlsSetup::Active: return DtlsSetup::Passive;
    case DtlsSetup::Passive:
    case DtlsSetup::Actpass: return DtlsSetup::Active;
    case DtlsSetup::Holdconn: return DtlsSetup::Holdconn;
  }
  return std::unexpected(engine_errors::dtls_role());
}

}  // namespace

std::expected<std::shared_ptr<const dtls::DtlsIdentity>, EngineError> Engine::dtls_identity(
    std::optional<uint32_t> call_id, util::Instant now) {
  if (call_id) {
    if (const EngineCall* record = call(*call_id); record != nullptr && record->dtls_identity) {
      return record->dtls_identity;
    }
  }
  const uint64_t t = unix_second_at(wall_clock_, now);
  const int64_t second = t > uint64_t{INT64_MAX} ? INT64_MAX : static_cast<int64_t>(t);
  if (current_dtls_identity_ && second < current_dtls_identity_->not_after - kRenewBeforeEnd) {
    return current_dtls_identity_;
  }
  auto made = dtls::make_dtls_identity(media_rng_, t);
  if (!made) return std::unexpected(engine_errors::dtls_identity());
  current_dtls_identity_ = std::make_shared<const dtls::DtlsIdentity>(std::move(*made));
  return current_dtls_identity_;
}

std::expected<std::optional<call_sdp::DtlsTerms>, EngineError> Engine::local_dtls_attributes(
    const MediaOptions& options, const sdp::SessionDescription* offer, bool answering,
    std::optional<uint32_t> call_id, util::Instant now) {
  switch (options.srtp) {
    case SrtpPolicy::DtlsOffered:
    case SrtpPolicy::DtlsRequired:
    case SrtpPolicy::DtlsOrSdes: break;
    case SrtpPolicy::NotOffered:
    case SrtpPolicy::Offered:
    case SrtpPolicy::Required:
    case SrtpPolicy::BestEffort: return std::optional<call_sdp::DtlsTerms>{};
  }
  if (auto profiles = call_sdp::dtls_srtp_profiles(options.suite_order); !profiles) {
    return std::unexpected(std::move(profiles.error()));
  }
  const std::optional<std::string_view> far = offer != nullptr ? offered_setup(*offer) : std::nullopt;
  // The role of the call's running association, read under its lock.
  std::optional<dtls::DtlsSetup> running;
  if (call_id) {
    if (auto found = media_.find(*call_id); found != media_.end()) {
      if (auto* session = dynamic_cast<CallMediaSession*>(found->second.get())) {
        EngineHold hold(*session);
        if (hold.usable()) {
          if (auto role = session->dtls_role()) {
            running = *role == dtls::DtlsRole::Client ? dtls::DtlsSetup::Active : dtls::DtlsSetup::Passive;
          }
        }
      }
    }
  }
  dtls::DtlsSetup setup = dtls::DtlsSetup::Actpass;
  if (answering) {
    auto chosen = running ? call_sdp::answer_dtls_setup(*running, far) : first_answer_setup(far);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    setup = *chosen;
  }
  auto identity = dtls_identity(call_id, now);
  if (!identity) return std::unexpected(std::move(identity.error()));
  return std::optional<call_sdp::DtlsTerms>(call_sdp::DtlsTerms{
      .fingerprint = (*identity)->fingerprint,
      .setup = std::string(dtls::dtls_setup_text(setup)),
      .identity = *identity,
  });
}

}  // namespace tavrin::engine
