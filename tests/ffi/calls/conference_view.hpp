// The users a conference subscription's view lists, read through tavrin.h
// the way an application reads them: the count from
// tavrin_subscription_conference, then each user's entity by index.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tavrin.h"

namespace tavrin::test {

// The users' entities in the view's order; none when the view refuses.
inline std::optional<std::vector<std::string>> conference_users(tavrin_handle_t stack, tavrin_handle_t subscription) {
  tavrin_conference_t conference{};
  conference.size = sizeof conference;
  if (tavrin_subscription_conference(stack, subscription, &conference) != TAVRIN_STATUS_OK) return std::nullopt;
  std::vector<std::string> users;
  for (size_t index = 0; index < conference.users; ++index) {
    size_t needed = 0;
    if (tavrin_subscription_conference_text(stack, subscription, index, 4, nullptr, 0, &needed) !=
        TAVRIN_STATUS_BUFFER_TOO_SMALL) {
      return std::nullopt;
    }
    std::string entity(needed, '\0');
    if (tavrin_subscription_conference_text(stack, subscription, index, 4, entity.data(), entity.size(), nullptr) !=
        TAVRIN_STATUS_OK) {
      return std::nullopt;
    }
    entity.pop_back();
    users.push_back(std::move(entity));
  }
  return users;
}

}  // namespace tavrin::test
