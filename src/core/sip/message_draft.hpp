// MessageDraft: a SIP message being assembled before it is written: header
// entries in the order they were added, a body and its content type, and
// the start line's parts (RequestDraft, ResponseDraft).
//
// A draft owns its list of entries only. Every text and the body are
// borrowed from the caller and must stay alive until the draft is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/sip/header_kind.hpp"
#include "core/sip/method.hpp"

namespace tavrin::sip {

// The value of one header entry. Its texts are borrowed like every text of
// a draft: a CSeq keeps its method's wire name, which for an extension
// method is the text the Method holds, so that Method must outlive the draft.
struct HeaderValue {
  enum Kind : uint8_t {
    Text,    // the text, folds written as one space
    Number,  // decimal digits
    CSeq,    // the number, one space, the method's wire name (the text)
    Tagged,  // the text, then ";tag=" and the tag
  };

  std::string_view text;  // Text, Tagged, and a CSeq's method
  std::string_view tag;   // Tagged
  uint32_t number = 0;    // Number and CSeq
  Kind kind = Text;

  static HeaderValue of_text(std::string_view text) { return HeaderValue{text, {}, 0, Text}; }
  static HeaderValue of_number(uint32_t number) { return HeaderValue{{}, {}, number, Number}; }
  static HeaderValue of_cseq(uint32_t number, const Method& method) { return of_cseq(number, method.text()); }
  // A CSeq naming its method by a text that outlives the draft (a draft
  // that moves takes its own Method's text along to another place).
  static HeaderValue of_cseq(uint32_t number, std::string_view method) { return HeaderValue{method, {}, number, CSeq}; }
  static HeaderValue of_tagged(std::string_view text, std::string_view tag) {
    return HeaderValue{text, tag, 0, Tagged};
  }
};

struct HeaderEntry {
  HeaderKind kind;  // an Other kind borrows its name
  HeaderValue value;
};

struct MessageDraft {
  std::vector<HeaderEntry> headers;
  std::string_view body;
  std::optional<std::string_view> content_type;  // a Content-Type line is written from it

  // Room for the entries of a usual message comes with the first one, in
  // one block small enough for the allocator's per-thread cache (glibc's
  // holds blocks up to 1,032 bytes), so that making and dropping a draft
  // takes no trip through its shared lists.
  static constexpr size_t kUsualEntries = 16;
  static_assert(sizeof(HeaderEntry) * kUsualEntries <= 1024);

  void push(HeaderKind kind, HeaderValue value) {
    if (headers.capacity() == 0) headers.reserve(kUsualEntries);
    headers.push_back(HeaderEntry{kind, value});
  }
  void push_text(HeaderKind kind, std::string_view text) { push(kind, HeaderValue::of_text(text)); }
  void push_max_forwards(uint32_t hops) { push(HeaderKind::MaxForwards, HeaderValue::of_number(hops)); }
};

struct RequestDraft {
  Method method = Method::Invite;
  MessageDraft message;
  std::string_view request_uri;
};

struct ResponseDraft {
  MessageDraft message;
  std::optional<std::string_view> reason;
  uint16_t status = 0;
};

}  // namespace tavrin::sip
