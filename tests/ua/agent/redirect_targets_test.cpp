// The targets of 3xx answers a call follows: q order with Contact order among
// equals, targets already tried or queued skipped after normalisation (URI
// headers and method parameters in any case dropped), no step down from
// sips: to sip:, and at most eight redirections.
#include <gtest/gtest.h>

#include <deque>

#include "agent_fixture.hpp"
#include "ua/redirect_targets.hpp"

namespace tavrin::ua {
namespace {

using namespace tavrin::ua::test;

// Builds one answer with a Contact field for each entry, in the order given. The other header
// fields stay fixed, so a test varies just the contacts and the status.
sip::RawMessage redirect(std::vector<std::string> contacts, uint16_t status = 302) {
  // The returned message may refer to its text, so the text has to outlive the call. A deque
  // leaves its elements in place on push_back, so answers built earlier keep valid text while
  // later ones are added.
  static std::deque<std::string> storage;
  std::string text = "SIP/2.0 " + std::to_string(status) +
                     " Moved\r\nVia: SIP/2.0/UDP 192.0.2.10;branch=z9hG4bK1\r\nFrom: <sip:a@x>;tag=1\r\n"
                     "To: <sip:b@x>;tag=2\r\nCall-ID: c\r\nCSeq: 1 INVITE\r\n";
  for (const std::string& contact : contacts) text += "Contact: " + contact + "\r\n";
  text += "Content-Length: 0\r\n\r\n";
  storage.push_back(std::move(text));
  std::vector<sip::HeaderField> scratch;
  return *sip::RawMessage::parse_default(storage.back(), scratch);
}

std::vector<std::string> queued(const RedirectTargets& targets) {
  std::vector<std::string> out;
  for (const RedirectTarget& target : targets.queue()) out.push_back(target.text);
  return out;
}

TEST(RedirectTargets, PiecesWithoutMethod) {
  struct Case {
    const char* text;
    std::string normalised;
  };
  // A parameter goes only when its whole name is method, so meth and m stay. The method=x before
  // the @ is a user part and stays too, as does a bare trailing semicolon.
  const Case cases[] = {
      {"sip:b@x;transport=tcp;METHOD=INVITE;lr?Subject=hi", "sip:b@x;transport=tcp;lr"},
      {"sip:b@x;method=BYE;Method=INVITE", "sip:b@x"},
      {"sip:b@x;meth;m", "sip:b@x;meth;m"},
      {"sip:method=x@host", "sip:method=x@host"},
      {"sip:b@x", "sip:b@x"},
      {"sip:b@x;", "sip:b@x;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(normalise_redirect_uri(c.text), c.normalised);
  }
}

TEST(RedirectTargets, OrderedByQKeepingContactOrderAndSkippingKnownTargets) {
  RedirectTargets targets;
  // Once normalised, the fourth contact equals the current target and the fifth repeats
  // sip:none@x, so both drop out. The tel URI and the one with a space are passed over without
  // losing the rest.
  targets.gather(redirect({"<sip:half@x>;q=0.5", "<sip:none@x>", "\"One\" <sip:one@x>;q=1.0",
                           "<sip:first@x;method=INVITE?Subject=again>", "<sip:none@x?X=1>", "<tel:+123>",
                           "<sip:bad q@x>", "<sip:badq@x>;q=2"}),
                 uri("sip:first@x"));
  EXPECT_EQ(queued(targets), (std::vector<std::string>{"sip:none@x", "sip:one@x", "sip:badq@x", "sip:half@x"}));
  EXPECT_EQ(targets.queue()[1].display, "\"One\"");
  EXPECT_EQ(targets.queue()[2].q, 1000) << "an unreadable q counts as 1";
  ASSERT_EQ(targets.tried().size(), 1u);
  EXPECT_EQ(targets.tried()[0].text, "sip:first@x");

  auto next = targets.next_target();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->text, "sip:none@x");
  // A later 3xx naming tried and queued targets again adds only the new one.
  targets.gather(redirect({"<sip:FIRST@x>", "<sip:first@x>", "<sip:one@x>", "<sip:new@x>;q=0.1"}),
                 next->uri);
  // Order by q holds within one answer: sip:FIRST@x has no q, which counts as 1, yet it stands
  // behind sip:half@x with 0.5 because later targets join at the end.
  EXPECT_EQ(queued(targets),
            (std::vector<std::string>{"sip:one@x", "sip:badq@x", "sip:half@x", "sip:FIRST@x", "sip:new@x"}))
      << "compared byte for byte: another letter case is another target";
  // Not a 3xx: nothing.
  targets.gather(redirect({"<sip:more@x>"}, 486), next->uri);
  EXPECT_EQ(targets.queue().size(), 5u);
}

TEST(RedirectTargets, NoStepDownFromSipsAndAtMostEightRedirections) {
  RedirectTargets secure;
  secure.gather(redirect({"<sip:plain@x>", "<sips:safe@x>"}), uri("sips:first@x"));
  EXPECT_EQ(queued(secure), std::vector<std::string>{"sips:safe@x"});

  RedirectTargets chain;
  sip::SipUri current = uri("sip:t0@x");
  int placed = 0;
  // Each answer names a fresh target, so none is dropped as a duplicate and the limit alone ends
  // the chain.
  for (int answer = 1; answer <= 9; ++answer) {
    chain.gather(redirect({"<sip:t" + std::to_string(answer) + "@x>"}), current);
    auto next = chain.next_target();
    if (!next) break;
    ++placed;
    current = next->uri;
  }
  EXPECT_EQ(placed, 8) << "the ninth redirection is not followed";
  // These are t0, where the call began, and t1 to t8.
  EXPECT_EQ(chain.tried().size(), 9u);
}

}  // namespace
}  // namespace tavrin::ua
