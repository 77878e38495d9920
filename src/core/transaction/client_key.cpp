// Keys of client transactions.
#include "core/transaction/client_key.hpp"

namespace tavrin::transaction {

std::expected<std::string, sip::HeaderError> matching_branch(const sip::Via& via) {
  auto branch = via.branch();
  if (!branch) return std::unexpected(sip::HeaderError::malformed("Via has no branch to match on"));
  return std::string(branch->view());
}

std::expected<sip::Via, sip::HeaderError> top_via(const sip::RawMessage& message) {
  sip::HeaderElements vias(message, sip::HeaderKind::Via);
  auto first = vias.next();
  if (!first) return std::unexpected(sip::HeaderError::Missing);
  return sip::parse_via(*first);
}

std::expected<ClientKey, sip::HeaderError> ClientKey::for_request(const sip::RawMessage& request) {
  if (!request.is_request()) return std::unexpected(sip::HeaderError::malformed("not a request"));
  auto via = top_via(request);
  if (!via) return std::unexpected(via.error());
  auto branch = matching_branch(*via);
  if (!branch) return std::unexpected(branch.error());
  return ClientKey{std::move(*branch), std::string(request.method_text())};
}

}  // namespace tavrin::transaction
