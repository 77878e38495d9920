// Attribute look-up over the raw attribute text of a tag. XmlAttributes reads
// the text once, up to the first fault or 24 attributes, and answers any
// number of look-ups from what it read; the free functions read the text for
// one look-up. A look-up answers the first attribute of the wanted name
// before the point where reading stopped, else that point's fault. Names are
// matched by their local part, ignoring ASCII case.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "xml/error.hpp"

namespace tavrin::xml {

// An attribute value holds at most this many bytes as written.
inline constexpr std::size_t kMaxAttributeValue = 1024;
// One look-up examines at most this many attributes.
inline constexpr std::size_t kMaxAttributesExamined = 24;

// The attributes of one tag, read once. Views into the text given, which
// must outlive the object.
class XmlAttributes {
 public:
  // No attributes.
  XmlAttributes() = default;
  explicit XmlAttributes(std::string_view attributes) { assign(attributes); }

  // Reads `attributes` in place of what was read before.
  void assign(std::string_view attributes);
  // Reads the attributes of the start or empty-element tag at the front of
  // `input`, from `from` (just past its name) to its end, in the same pass
  // that finds that end, for a tag written plainly: each attribute a name
  // that holds no quote or `>` and starts with no `/`, its `=` and a quoted
  // value within the limits, fewer than kMaxAttributesExamined of them,
  // then `>` or `/>`. Gives the position of the closing `>`, the attribute
  // text (as assign would take it) ending before it or before its `/`; or
  // npos for any other tag, which is then to be read whole the general way
  // (this object unspecified until then). Defined inline in
  // xml/attribute_scan.hpp, for the tokenizer's step.
  std::size_t read_plain_tag(std::string_view input, std::size_t from);
  // The attribute text read.
  std::string_view text() const { return text_; }

  // The value of the first attribute whose local name equals `wanted`
  // ignoring ASCII case, references decoded, not checked as UTF-8; nothing
  // when absent.
  std::expected<std::optional<std::string>, XmlError> find(std::string_view wanted) const;
  // find, then the value must be UTF-8 (else NotUtf8).
  std::expected<std::optional<std::string>, XmlError> read(std::string_view wanted) const;
  // read, decoded straight into `out` (emptied when the attribute is absent;
  // unspecified after an error); a text `out` holds is written over.
  std::expected<void, XmlError> read_into(std::string_view wanted, std::optional<std::string>& out) const;
  // find, as a view into `out`: into the text when the value as written is
  // its own decoded form, else the decoded value written over `scratch`
  // (emptied when the attribute is absent and after an error).
  std::expected<void, XmlError> view_into(std::string_view wanted, std::string& scratch,
                                          std::optional<std::string_view>& out) const;
  // view_into, then a value that is not its own decoded form must be UTF-8
  // (else NotUtf8): the checks of read_into without a copy.
  std::expected<void, XmlError> view_utf8_into(std::string_view wanted, std::string& scratch,
                                               std::optional<std::string_view>& out) const;
  // The look-ups above without a call where their answer needs no
  // decoding: the wanted attribute's value written as its own decoded,
  // valid UTF-8 form, or its absence where reading did not stop early, put
  // in `out` (true). False where the general look-up must answer (a value
  // with a reference or a byte from 0x80, or an absence after a fault),
  // `out` then untouched. Defined inline in xml/attribute_scan.hpp.
  bool plain_view(std::string_view wanted, std::optional<std::string_view>& out) const;

 private:
  // Offsets into the text, so that the table needs no initialising.
  struct Entry {
    std::size_t name_at;
    std::size_t name_size;  // of the local name
    std::size_t value_at;   // as written, between the quotes
    std::size_t value_size;
    bool plain;  // no reference and only ASCII: the value as written is its decoded, valid UTF-8 form
  };
  // view_into, with the decoded form of a value that is not plain checked
  // for UTF-8 when `decoded_utf8`.
  std::expected<void, XmlError> view_checked(std::string_view wanted, std::string& scratch,
                                             std::optional<std::string_view>& out, bool decoded_utf8) const;
  // Entries lie within the text: the slice needs no check.
  std::string_view value_of(const Entry& entry) const {
    return std::string_view(text_.data() + entry.value_at, entry.value_size);
  }
  // The first entry of the wanted name, or null.
  const Entry* entry(std::string_view wanted) const;
  // entry over the entries from `from` on, each of the wanted length
  // compared ignoring case as well.
  const Entry* entry_ignoring_case(std::string_view wanted, std::size_t from) const;

  // Only the first count_ entries are ever read or written.
  std::array<Entry, kMaxAttributesExamined> entries_;
  std::size_t count_ = 0;
  std::string_view text_;
  // Why reading stopped before the end of the text, when it did.
  std::optional<XmlError> stop_;
};

// XmlAttributes(attributes).find(wanted).
std::expected<std::optional<std::string>, XmlError> find_xml_attribute(std::string_view attributes,
                                                                       std::string_view wanted);

// XmlAttributes(attributes).read(wanted).
std::expected<std::optional<std::string>, XmlError> read_xml_attribute(std::string_view attributes,
                                                                       std::string_view wanted);

}  // namespace tavrin::xml
