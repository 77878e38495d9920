// Fuzz target for conference-info documents. The input is one or two
// documents separated by a NUL byte, applied in turn to one picture. Checks:
// a read error or a stale, waiting or refused document leaves the held
// content unchanged; a merged partial document leaves the picture within its
// limits; every picture's weight stays computable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ua/documents/conference_info.hpp"

using namespace tavrin;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool same_content(const ua::ConferenceInfo& a, const ua::ConferenceInfo& b) {
  return a.users == b.users && a.description == b.description && a.host_info == b.host_info &&
         a.conference_state == b.conference_state && a.version == b.version && a.entity == b.entity;
}

bool within_limits(const ua::ConferenceInfo& picture) {
  if (picture.users.size() > ua::kMaxConferenceUsers) return false;
  for (const auto& user : picture.users) {
    if (user.endpoints.size() > ua::kMaxUserEndpoints || user.roles.size() > ua::kMaxConferenceRoles) return false;
    for (const auto& endpoint : user.endpoints) {
      if (endpoint.media.size() > ua::kMaxEndpointMedia) return false;
    }
  }
  return picture.weight() <= ua::kMaxConferenceWeight;
}

void apply(ua::ConferenceInfo& picture, std::string_view text) {
  const auto document = ua::read_conference_info(text);
  if (!document) return;
  const ua::ConferenceInfo before = picture;
  const auto update = picture.apply_document(*document);
  switch (update) {
    case ua::ConferenceUpdate::Stale:
    case ua::ConferenceUpdate::AwaitingFullState:
      check(same_content(picture, before) && picture.out_of_sync == before.out_of_sync);
      break;
    case ua::ConferenceUpdate::Resubscribe:
      check(same_content(picture, before) && picture.out_of_sync);
      break;
    case ua::ConferenceUpdate::Applied:
      check(!picture.out_of_sync && picture.version == document->version);
      if (document->state == xml::ElementState::Partial) check(within_limits(picture));
      break;
    case ua::ConferenceUpdate::Ended:
      check(picture.users.empty() && picture.version == document->version);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  ua::ConferenceInfo picture;
  apply(picture, input.substr(0, split));
  if (split != std::string_view::npos) apply(picture, input.substr(split + 1));
  (void)picture.weight();
  return 0;
}
