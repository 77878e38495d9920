// The stateless answer to a request that does not parse: the response built
// from the fields the forgiving reader recovered (Via, From, To, Call-ID,
// CSeq), a To tag added unless the request's To has one, and the status and
// reason phrase that name the fault.
#pragma once

#include <optional>
#include <string>

#include "core/endpoint/stateless_reason.hpp"
#include "core/sip/raw_message.hpp"
#include "util/function_ref.hpp"

namespace tavrin::endpoint {

// The serialised answer, or none when it cannot be built.
std::optional<sip::RawMessage> build_stateless_answer(const sip::RawMessage& head, const StatelessReason& reason,
                                                      util::FunctionRef<std::string()> new_tag);

}  // namespace tavrin::endpoint
