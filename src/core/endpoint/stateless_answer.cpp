// Building the stateless answer to a malformed request.
#include "core/endpoint/stateless_answer.hpp"

#include "core/sip/name_addr.hpp"
#include "core/sip/serialiser.hpp"

namespace tavrin::endpoint {

std::optional<sip::RawMessage> build_stateless_answer(const sip::RawMessage& head, const StatelessReason& reason,
                                                      util::FunctionRef<std::string()> new_tag) {
  sip::ResponseDraft draft = sip::response_from_request(head, reason.status);
  draft.reason = reason.reason;
  auto to = head.to_header();
  bool tagged = to && to->tag();
  std::string tag;
  if (!tagged) {
    tag = new_tag();
    draft = sip::add_to_tag(std::move(draft), tag);
  }
  auto written = sip::write_response(std::move(draft));
  if (!written) return std::nullopt;
  return std::move(*written);
}

}  // namespace tavrin::endpoint
