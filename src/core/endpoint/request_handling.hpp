// The small pieces of request handling that need no endpoint: the response
// a user agent's ResponseBuilder describes, the glare answer with its random
// Retry-After, the To tag of a request, and the Contact check of a new INVITE.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/endpoint/seeded_rng.hpp"
#include "core/sip/build_error.hpp"
#include "core/sip/builders.hpp"
#include "core/sip/raw_message.hpp"

namespace tavrin::endpoint {

// The answer to `request` that `builder` describes, with `local_tag` as the
// To tag unless the status is 100 or the To has one already.
inline std::expected<sip::RawMessage, sip::BuildError> build_response(const sip::RawMessage& request,
                                                                      const sip::ResponseBuilder& builder,
                                                                      std::string_view local_tag) {
  return sip::write_builder_response(builder, request, local_tag);
}

// 500 with a Retry-After of 0 to 10 seconds: the first four bytes of one
// block of the generator, big-endian, modulo 11.
sip::ResponseBuilder answer_glare(SeededRng& rng);

// The tag of the request's To field; empty when the To is missing,
// malformed, repeated or untagged.
std::string request_to_tag(const sip::RawMessage& request);

// Whether an INVITE's Contact can serve as a dialog's remote target: at
// least one element, none of them "*", and the first one an address.
bool has_usable_contact(const sip::RawMessage& invite);

}  // namespace tavrin::endpoint
