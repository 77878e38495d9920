// The inbound request check reads the fields in one walk. This test keeps the
// check written the plain way, one look-up per header in the order of the
// faults, and compares both on messages built from a table of faulty and
// sound fields (each left out of a sound base, each added to it, and each
// pair added in both orders): same verdict, same fault, same header named.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/sip/auth_check.hpp"
#include "core/sip/media_type.hpp"
#include "core/sip/name_addr.hpp"
#include "core/sip/request_check.hpp"
#include "core/sip/sequence_values.hpp"
#include "core/sip/sip_date.hpp"
#include "core/sip/uri.hpp"
#include "core/sip/via.hpp"

namespace tavrin::sip {
namespace {

using Verdict = std::expected<void, RequestFault>;

// The calls below pass string literals as the header name. expect_same stores that name in a set
// of views that outlives the message, so a name built on the spot would dangle there.
Verdict refuse(HeaderError error, std::string_view header) { return std::unexpected(RequestFault{error, header}); }

template <typename T>
Verdict judge(const std::expected<T, HeaderError>& result, std::string_view header) {
  if (!result) return refuse(result.error(), header);
  return {};
}

// Elements are taken across all fields of the kind, and the first one that fails ends the walk.
// With route set, parse_route_entry asks for angle brackets: in Record-Route: <sip:p;lr>, sip:q
// the first element passes and the second is the fault.
Verdict reference_elements(const RawMessage& message, HeaderKind kind, std::string_view header, bool route) {
  HeaderElements elements(message, kind);
  while (auto element = elements.next()) {
    auto address = route ? parse_route_entry(*element) : parse_name_addr(*element);
    if (!address) return refuse(address.error(), header);
  }
  return {};
}

Verdict reference_auth(const RawMessage& message, HeaderKind kind, std::string_view header, bool credentials) {
  auto fields = find_headers(message, kind);
  // Whole field values are judged here, not comma-separated elements, because commas inside a
  // challenge or credentials separate its parameters.
  while (auto field = fields.next()) {
    auto checked = credentials ? check_credentials_header(field->value) : check_auth_header(field->value);
    if (!checked) return refuse(checked.error(), header);
  }
  return {};
}

template <typename Getter>
Verdict reference_present(const RawMessage& message, HeaderKind kind, std::string_view header, Getter getter) {
  // An absent optional header is sound, but its getter would answer Missing, so the count has to
  // come first. A header that is there twice still reaches the getter and gets its
  // UnexpectedRepeat.
  if (message.count_headers(kind) == 0) return {};
  return judge((message.*getter)(), header);
}

// The check as a sequence of independent look-ups, first fault wins.
Verdict reference_check(const RawMessage& message) {
  // Two layers are opened here: the outer one is empty for a response, the inner one holds the
  // parse error. The rule against ?headers applies only where the sip part is filled, so a tel URI
  // gets past it.
  if (auto uri = message.request_uri()) {
    if (!*uri) return refuse(HeaderError::malformed("URI"), "Request-URI");
    if ((*uri)->sip && !(*uri)->sip->headers.empty()) {
      return refuse(HeaderError::malformed("a Request-URI carries no headers"), "Request-URI");
    }
  }
  HeaderElements vias(message, HeaderKind::Via);
  bool any_via = false;
  while (auto element = vias.next()) {
    any_via = true;
    if (auto via = parse_via(*element); !via) return refuse(via.error(), "Via");
  }
  if (!any_via) return refuse(HeaderError::Missing, "Via");
  // Counts fields, not elements: Call-ID: a, b is one value with a comma in it. The first next()
  // proves presence and the second looks for a repeat, compact form included, as with Call-ID: c@h
  // and i: other.
  auto call_ids = find_headers(message, HeaderKind::CallId);
  if (!call_ids.next()) return refuse(HeaderError::Missing, "Call-ID");
  if (call_ids.next()) return refuse(HeaderError::UnexpectedRepeat, "Call-ID");
  auto cseq = message.cseq();
  if (!cseq) return refuse(cseq.error(), "CSeq");
  // The is_request test guards the dereference, as request_method() is empty for a response. A
  // response may therefore carry any sound CSeq method.
  if (message.is_request() && !(cseq->method == *message.request_method())) {
    return refuse(HeaderError::malformed("CSeq names a different method than the start line"), "CSeq");
  }
  if (auto ok = judge(message.from_header(), "From"); !ok) return ok;
  if (auto ok = judge(message.to_header(), "To"); !ok) return ok;
  auto contacts = message.contacts();
  if (!contacts) return refuse(contacts.error(), "Contact");
  if (!contacts->wildcard) {
    while (auto element = contacts->elements.next()) {
      if (auto address = parse_name_addr(*element); !address) return refuse(address.error(), "Contact");
    }
  }
  if (auto ok = reference_elements(message, HeaderKind::Route, "Route", true); !ok) return ok;
  if (auto ok = reference_elements(message, HeaderKind::RecordRoute, "Record-Route", true); !ok) return ok;
  if (auto ok = reference_auth(message, HeaderKind::WwwAuthenticate, "WWW-Authenticate", false); !ok) return ok;
  if (auto ok = reference_auth(message, HeaderKind::ProxyAuthenticate, "Proxy-Authenticate", false); !ok) return ok;
  if (auto ok = reference_auth(message, HeaderKind::Authorization, "Authorization", true); !ok) return ok;
  if (auto ok = reference_auth(message, HeaderKind::ProxyAuthorization, "Proxy-Authorization", true); !ok) return ok;
  // The order of the statements decides which fault is named: a message with Max-Forwards: seventy
  // and Content-Type: text is refused for Max-Forwards, whichever line comes first.
  if (auto ok = reference_present(message, HeaderKind::MaxForwards, "Max-Forwards", &RawMessage::max_forwards); !ok) {
    return ok;
  }
  if (auto ok = reference_present(message, HeaderKind::Expires, "Expires", &RawMessage::expires); !ok) return ok;
  if (auto ok = reference_present(message, HeaderKind::ContentLength, "Content-Length", &RawMessage::content_length);
      !ok) {
    return ok;
  }
  if (auto ok = reference_present(message, HeaderKind::ContentType, "Content-Type", &RawMessage::content_type); !ok) {
    return ok;
  }
  return reference_present(message, HeaderKind::Date, "Date", &RawMessage::date);
}

// Fields that are sound, repeated or faulty, in full and compact names and
// odd letter case.
const std::vector<std::string> kFields = {
    "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK1",
    "v: SIP/2.0/TCP h;branch=z9hG4bK2, SIP/2.0/UDP",
    "VIA: SIP/2.0/UDP [2001:db8::1;branch=x",
    "Via: SIP/2.0 h",
    "Call-ID: c@h",
    "i: other",
    "CSeq: 1 INVITE",
    "cseq: 2 BYE",
    "CSeq: x INVITE",
    "From: <sip:alice@example.com>;tag=a",
    "f: <sip:a@h>;tag=",
    "From: \"unterminated <sip:a@h>",
    "To: <sip:bob@example.com>",
    "t: <sip:b@h",
    "To: sip:b@h;tag=\"a b\"",
    "Contact: *",
    "m: <sip:a@h>, <sip:b@h>",
    "Contact: <sip:a@h>, \"x",
    "Contact: sip:a@h?x",
    "Route: <sip:p;lr>",
    "Route: sip:p;lr",
    "Record-Route: <sip:p;lr>, sip:q",
    "Record-Route: <sip:p;lr",
    "WWW-Authenticate: Digest",
    "Proxy-Authenticate: Digest a",
    "Authorization: Digest\t",
    "Authorization: Bearer abc==",
    "Proxy-Authorization: Digest a=\"",
    "Max-Forwards: seventy",
    "Max-Forwards: 99999999999",
    "Max-Forwards: 70",
    "Expires: soon",
    "expires: 3600",
    "l: 0",
    "Content-Length: 0",
    "c: text",
    "Content-Type: application/sdp",
    "Date: yesterday",
    "Date: Sun, 06 Nov 1994 08:49:37 GMT",
    "X-Other: whatever, \"x",
};

std::string message_text(std::string_view start_line, const std::vector<std::string_view>& fields) {
  std::string text(start_line);
  text += "\r\n";
  for (std::string_view field : fields) {
    text += field;
    text += "\r\n";
  }
  return text + "\r\n";
}

// The header of each fault the reference found, to show the table reaches
// every one.
std::set<std::string_view> g_faults_seen;

void expect_same(const std::string& text) {
  std::vector<HeaderField> scratch;
  auto message = RawMessage::parse_default(text, scratch);
  // Faults in the table have to sit inside header values. A field that the parser itself refused
  // would stop the test here, before either check had seen it.
  ASSERT_TRUE(message) << text;
  Verdict expected = reference_check(*message);
  if (!expected) g_faults_seen.insert(expected.error().header);
  Verdict checked = validate_request_headers(*message);
  // Agreement on success is settled first, and fatally, because error() may be read only on an
  // expected that holds one.
  ASSERT_EQ(checked.has_value(), expected.has_value()) << text;
  if (!expected) {
    EXPECT_EQ(checked.error(), expected.error())
        << text << "\nwanted " << expected.error().header << ": " << expected.error().error.text() << "\ngot "
        << checked.error().header << ": " << checked.error().error.text();
  }
}

// The 40 table fields give 246 messages per start line from the first loop (6 bases, each alone
// and with 40 additions) and 1,600 from the pairs. The BYE start stops at its Request-URI, and the
// ACK start gets no further than CSeq since no table CSeq names ACK, so the later faults come from
// the INVITE and the 200.
TEST(RequestCheckOrder, OneWalkRefusesAsTheLookUpsDo) {
  const std::vector<std::string_view> starts = {"INVITE sip:bob@example.com SIP/2.0", "ACK sip:bob@h SIP/2.0",
                                                "BYE sip:bob@h?subject=x SIP/2.0", "SIP/2.0 200 OK"};
  // Picked by position: the sound Via, Call-ID, CSeq, From and To. Inserting a row above one of
  // them in kFields shifts these indexes.
  const std::vector<std::string_view> sound = {kFields[0], kFields[4], kFields[6], kFields[9], kFields[12]};
  for (std::string_view start : starts) {
    // The sound base with each field left out in turn, and one table field.
    for (size_t left_out = 0; left_out <= sound.size(); ++left_out) {
      std::vector<std::string_view> fields;
      for (size_t i = 0; i < sound.size(); ++i) {
        // left_out also takes the value sound.size(), which matches no index, so the last round
        // keeps all five fields.
        if (i != left_out) fields.push_back(sound[i]);
      }
      expect_same(message_text(start, fields));
      for (const std::string& a : kFields) {
        std::vector<std::string_view> with = fields;
        with.insert(with.begin() + static_cast<std::ptrdiff_t>(with.size() / 2), a);
        expect_same(message_text(start, with));
      }
    }
    // Every pair of table fields, in both orders, around the whole base.
    for (const std::string& a : kFields) {
      for (const std::string& b : kFields) {
        std::vector<std::string_view> with = sound;
        // Field a goes in after Via and Call-ID, and b after To. As both loops cover the table,
        // each pair is met with either one first.
        with.insert(with.begin() + 2, a);
        with.push_back(b);
        expect_same(message_text(start, with));
        // An ASSERT in expect_same leaves only that function, so the loop has to ask for the
        // failure itself to stop.
        if (HasFatalFailure()) return;
      }
    }
  }
  const std::set<std::string_view> every = {
      "Request-URI", "Via", "Call-ID", "CSeq", "From", "To", "Contact", "Route", "Record-Route", "WWW-Authenticate",
      "Proxy-Authenticate", "Authorization", "Proxy-Authorization", "Max-Forwards", "Expires", "Content-Length",
      "Content-Type", "Date"};
  // Set equality guards the table: if an edit dropped the last row that makes the reference name
  // some header, the comparisons above could still pass while that fault went untested.
  // Request-URI is reached through the BYE start line, not through a row.
  EXPECT_EQ(g_faults_seen, every);
}

}  // namespace
}  // namespace tavrin::sip
