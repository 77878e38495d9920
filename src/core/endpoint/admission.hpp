// The admission limits of received requests: requests outside every dialog
// of this end are limited by the endpoint's count of server transactions and,
// for INVITE, by its dialog occupancy; requests inside a dialog by the number
// of server transactions under way in that dialog.
#pragma once

#include <cstdint>

namespace tavrin::endpoint {

// A dialog with this many server transactions under way refuses the next
// request (an in-order BYE excepted).
inline constexpr uint64_t kDialogRequestLimit = 16;

// The Retry-After of the endpoint's refusals: at the dialog limit of the
// endpoint, and at a dialog's own limit.
inline constexpr const char* kRetryAfterAtDialogLimit = "2";
inline constexpr const char* kRetryAfterInDialog = "1";

}  // namespace tavrin::endpoint
