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

namespace {

// Whether `text` is a view into `all`.
bool lies_in(std::string_view all, std::string_view text) {
  return text.data() >= all.data() && text.data() + text.size() <= all.data() + all.size();
}

}  // namespace

HeldBranch hold_branch(const sip::RawMessage& message, const sip::MaybeOwned& branch) {
  if (!branch.is_owned() && lies_in(message.bytes(), branch.view())) return {branch.view(), message.shared_bytes()};
  auto copy = std::make_shared<const std::string>(branch.view());
  return {*copy, std::move(copy)};
}

std::expected<ClientKey, sip::HeaderError> ClientKey::for_request(const sip::RawMessage& request) {
  if (!request.is_request()) return std::unexpected(sip::HeaderError::malformed("not a request"));
  auto via = top_via(request);
  if (!via) return std::unexpected(via.error());
  auto branch = via->branch();
  if (!branch) return std::unexpected(sip::HeaderError::malformed("Via has no branch to match on"));
  const std::string_view method = request.method_text();
  if (!branch->is_owned() && lies_in(request.bytes(), branch->view())) {
    return ClientKey{branch->view(), method, request.shared_bytes()};
  }
  // A branch with bytes of its own: it and the method share one copy.
  auto both = std::make_shared<std::string>(branch->view());
  const size_t branch_size = both->size();
  both->append(method);
  const std::string_view held = *both;
  return ClientKey{held.substr(0, branch_size), held.substr(branch_size), std::move(both)};
}

std::expected<ClientKey, sip::HeaderError> ClientKey::for_written(const sip::RawMessage& request,
                                                                 std::string_view branch) {
  // Via::write() gives "SIP/2.0/<transport> <sent-by>;branch=<branch>" and
  // perhaps ";rport": the branch is the first parameter of the one element.
  constexpr std::string_view kVersion = "SIP/2.0/";
  constexpr std::string_view kBranch = ";branch=";
  constexpr std::string_view kRport = ";rport";
  if (branch.empty() || !request.is_request()) return for_request(request);
  const std::optional<std::string_view> via = request.header(sip::HeaderKind::Via);
  if (!via || !via->starts_with(kVersion)) return for_request(request);
  const size_t at = via->find_first_of(";,\"\r\n");
  if (at == std::string_view::npos || via->substr(at, kBranch.size()) != kBranch) return for_request(request);
  const std::string_view written = via->substr(at + kBranch.size());
  if (!written.starts_with(branch)) return for_request(request);
  const std::string_view after = written.substr(branch.size());
  if (!after.empty() && after != kRport) return for_request(request);
  return ClientKey{written.substr(0, branch.size()), request.method_text(), request.shared_bytes()};
}

}  // namespace tavrin::transaction
