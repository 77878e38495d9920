// Fuzz target for conference-info documents. The input is one or two
// documents separated by a NUL byte, applied in turn to one picture. Checks:
// a read error or a stale, waiting or refused document leaves the held
// content unchanged; a merged partial document leaves the picture within its
// limits; every picture's weight stays computable.
// The same documents also go, each in a NOTIFY, to a conference subscription
// of a stack made through tavrin.h, and every view is read after each: each
// answer passes the views' rules (statuses, the output size rule, the text
// length query, an index past the end refused), and while the subscription
// is live and has not been told the conference ended, what the views give
// (version, user count, entities, subject, each user's entity, display text
// and first endpoint) is the picture the documents make when applied here.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "subscription_views.hpp"
#include "ua/documents/conference_info.hpp"

using namespace tavrin;
using fuzz::check;

namespace {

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

// Whether the document ended the conference.
bool apply(ua::ConferenceInfo& picture, std::string_view text) {
  const auto document = ua::read_conference_info(text);
  if (!document) return false;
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
      return true;
  }
  return false;
}

const std::string& or_empty(const std::optional<std::string>& text) {
  static const std::string empty;
  return text ? *text : empty;
}

// Users read one by one; a picture may hold many.
constexpr size_t kUsersRead = 40;

// Every view of the subscription, against `picture` when `compare`.
void look(const fuzz::ViewedSubscription& held, const ua::ConferenceInfo& picture, bool compare) {
  uint32_t state = 0xffffffff;
  check(tavrin_subscription_state(held.stack(), held.subscription(), &state) == TAVRIN_STATUS_OK);
  check(state <= TAVRIN_SUBSCRIPTION_STATE_ENDED);
  uint32_t lamp = 0;
  check(tavrin_subscription_lamp(held.stack(), held.subscription(), &lamp) == TAVRIN_STATUS_NOT_SUPPORTED);

  fuzz::LargerRecord<tavrin_conference_t> conference;
  const uint32_t status = tavrin_subscription_conference(held.stack(), held.subscription(), &conference.record);
  std::string text;
  if (status != TAVRIN_STATUS_OK) {
    check(status == TAVRIN_STATUS_NOT_SUPPORTED);
    // A conference's views all refuse alike.
    check(fuzz::read_text(tavrin_subscription_conference_text, held, 0, 1, text) == TAVRIN_STATUS_NOT_SUPPORTED);
    fuzz::LargerRecord<tavrin_conference_user_t> user;
    check(tavrin_subscription_conference_user_at(held.stack(), held.subscription(), 0, &user.record) ==
          TAVRIN_STATUS_NOT_SUPPORTED);
    check(!compare || state != TAVRIN_SUBSCRIPTION_STATE_ACTIVE || !picture.version);
    return;
  }
  check(conference.filled());
  check(conference.record.active <= 2 && conference.record.locked <= 2 && conference.record.has_user_count <= 1);
  const size_t users = conference.record.users;
  std::string entity;
  std::string subject;
  check(fuzz::read_text(tavrin_subscription_conference_text, held, 0, 1, entity) == TAVRIN_STATUS_OK);
  check(fuzz::read_text(tavrin_subscription_conference_text, held, users, 2, subject) == TAVRIN_STATUS_OK);
  check(fuzz::read_text(tavrin_subscription_conference_text, held, 0, 3, text) == TAVRIN_STATUS_OK);
  if (compare) {
    check(conference.record.version == picture.version.value_or(0));
    check(users == picture.users.size());
    check(entity == or_empty(picture.entity));
    check(subject == (picture.description ? or_empty(picture.description->subject) : std::string()));
  }
  for (size_t i = 0; i < std::min(users, kUsersRead); ++i) {
    fuzz::LargerRecord<tavrin_conference_user_t> user;
    check(tavrin_subscription_conference_user_at(held.stack(), held.subscription(), i, &user.record) ==
          TAVRIN_STATUS_OK);
    check(user.filled() && user.record.reserved == 0);
    std::string pieces[3];
    for (uint32_t which = 4; which <= 6; ++which) {
      check(fuzz::read_text(tavrin_subscription_conference_text, held, i, which, pieces[which - 4]) ==
            TAVRIN_STATUS_OK);
    }
    if (!compare) continue;
    const ua::ConferenceUser& expected = picture.users[i];
    check(user.record.endpoints == expected.endpoints.size());
    check(pieces[0] == expected.entity && pieces[1] == or_empty(expected.display_text));
    check(pieces[2] == (expected.endpoints.empty() ? std::string() : expected.endpoints.front().entity));
  }
  fuzz::LargerRecord<tavrin_conference_user_t> past;
  check(tavrin_subscription_conference_user_at(held.stack(), held.subscription(), users, &past.record) ==
        TAVRIN_STATUS_INVALID_ARGUMENT);
  check(fuzz::read_text(tavrin_subscription_conference_text, held, users, 4, text) == TAVRIN_STATUS_INVALID_ARGUMENT);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  std::vector<std::string_view> documents = {input.substr(0, split)};
  if (split != std::string_view::npos) documents.push_back(input.substr(split + 1));
  fuzz::ViewedSubscription held("conference");
  ua::ConferenceInfo picture;
  bool ended = false;
  for (const std::string_view document : documents) {
    ended = apply(picture, document) || ended;
    held.notify("application/conference-info+xml", document);
    look(held, picture, !ended);
  }
  (void)picture.weight();
  return 0;
}
