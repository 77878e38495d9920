// Fuzz target for the registration snapshot: a record that reads writes back
// to the same bytes; a refused one names one of the reader's refusals; and
// thawing the bytes into an agent's account either restores the binding
// (state restored, the record's Call-ID and CSeq) or changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ua/registration_snapshot.hpp"
#include "ua/user_agent.hpp"

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  util::ByteView record(data, size);
  auto read = ua::read_registration_snapshot(record);
  if (read) {
    if (write_registration_snapshot(*read) != util::Bytes(record.begin(), record.end())) std::abort();
  } else {
    auto kind = read.error().kind();
    if (kind != ua::SnapshotError::NotASnapshot && kind != ua::SnapshotError::Version &&
        kind != ua::SnapshotError::Truncated) {
      std::abort();
    }
  }

  std::array<uint8_t, 32> entropy{};
  auto agent = ua::UserAgent::create(endpoint::EndpointConfig{}, entropy);
  if (!agent) std::abort();
  auto account = ua::Account::create(*sip::SipUri::parse("sip:alice@example.com"),
                                     *sip::SipUri::parse("sip:alice@192.0.2.10"),
                                     sip::SipUri::parse("sip:example.com").value(),
                                     *util::SocketAddress::parse("192.0.2.1:5060"), 0, std::nullopt,
                                     util::Duration::zero());
  ua::AccountId id = agent->add_account(std::move(account));
  const std::string call_id = *agent->registration(id)->call_id;
  const util::Instant now = util::Instant::from_offset(util::Duration::from_secs(100));
  auto thawed = agent->thaw_registration(id, record, util::Duration::from_secs(5), now);
  const ua::Registration& after = *agent->registration(id);
  if (thawed) {
    if (!read || after.state != ua::RegistrationState::Restored || *after.call_id != read->call_id ||
        after.cseq != read->cseq) {
      std::abort();
    }
    auto frozen = agent->freeze_registration(id, now);
    if (!frozen) std::abort();
    auto again = ua::read_registration_snapshot(*frozen);
    if (!again || again->call_id != read->call_id || again->cseq != read->cseq ||
        again->remaining_seconds > read->remaining_seconds) {
      std::abort();
    }
  } else if (after.state != ua::RegistrationState::Idle || *after.call_id != call_id || after.cseq != 0) {
    std::abort();
  }
  return 0;
}
