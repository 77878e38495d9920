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

// The value of one header entry.
struct HeaderValue {
  enum Kind : uint8_t {
    Text,    // the text, folds written as one space
    Number,  // decimal digits
    CSeq,    // the number, one space, the method's wire name
    Tagged,  // the text, then ";tag=" and the tag
  };

  Kind kind = Text;
  std::string_view text;  // Text and Tagged
  std::string_view tag;   // Tagged
  uint32_t number = 0;    // Number and CSeq
  Method method = Method::Invite;  // CSeq

  static HeaderValue of_text(std::string_view text) { return HeaderValue{Text, text, {}, 0, Method::Invite}; }
  static HeaderValue of_number(uint32_t number) { return HeaderValue{Number, {}, {}, number, Method::Invite}; }
  static HeaderValue of_cseq(uint32_t number, Method method) {
    return HeaderValue{CSeq, {}, {}, number, std::move(method)};
  }
  static HeaderValue of_tagged(std::string_view text, std::string_view tag) {
    return HeaderValue{Tagged, text, tag, 0, Method::Invite};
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

  // Room for the entries of a usual message comes with the first one.
  static constexpr size_t kUsualEntries = 16;

  void push(HeaderKind kind, HeaderValue value) {
    if (headers.capacity() == 0) headers.reserve(kUsualEntries);
    headers.push_back(HeaderEntry{kind, std::move(value)});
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
