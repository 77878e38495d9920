// The XML document reader and the child look-ups.
#include "xml/document.hpp"

#include <algorithm>

#include "util/text.hpp"
#include "xml/references.hpp"
#include "xml/text.hpp"
#include "xml/tokenizer_step.hpp"

namespace tavrin::xml {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

std::expected<XmlElement, XmlError> read_xml_document(std::string_view input, const XmlLimits& limits) {
  if (input.size() > limits.max_bytes) return std::unexpected(XmlError::too_large("document"));
  if (input.starts_with(kByteOrderMark)) input.remove_prefix(kByteOrderMark.size());
  if (limits.max_elements == 0) return std::unexpected(XmlError::too_large("element count"));

  std::vector<XmlElement> open;
  open.reserve(std::min<std::size_t>(limits.max_depth, 16));
  std::optional<XmlElement> root;
  // The children of the element `depth` entries deep in `open` (depth > 0),
  // with room for a few at once: most elements that have any have two to
  // four, which would otherwise take one reallocation each.
  const auto children_at = [&](std::size_t depth) -> std::vector<XmlElement>& {
    std::vector<XmlElement>& children = open[depth - 1].children;
    if (children.empty()) children.reserve(4);
    return children;
  };
  // A finished element goes to the element `depth` entries deep in `open`,
  // or becomes the root when there is none.
  const auto place = [&](XmlElement&& element, std::size_t depth) {
    if (depth == 0) {
      root = std::move(element);
    } else {
      children_at(depth).push_back(std::move(element));
    }
  };

  std::string_view cursor = input;
  std::size_t tokens = 0;
  for (;;) {
    // The tokenizer's step inline, so that each kind of token goes straight
    // to its handling.
    auto step = next_xml_token<false>(cursor, nullptr);
    if (!step) return std::unexpected(step.error());
    if (!*step) {
      if (!open.empty()) return std::unexpected(XmlError::malformed("an element never closed"));
      if (!root) return std::unexpected(XmlError::malformed("no root element"));
      return std::move(*root);
    }
    const XmlToken& token = **step;
    switch (token.kind) {
      case XmlTokenKind::Start:
      case XmlTokenKind::Empty: {
        if (root) return std::unexpected(XmlError::malformed("markup after the root element"));
        if (open.size() >= limits.max_depth) return std::unexpected(XmlError::too_large("nesting"));
        // Made in place, where it will stay until it closes.
        if (token.kind == XmlTokenKind::Start) {
          open.emplace_back(token.local, token.attributes);
        } else if (open.empty()) {
          root.emplace(token.local, token.attributes);
        } else {
          children_at(open.size()).emplace_back(token.local, token.attributes);
        }
        break;
      }
      case XmlTokenKind::End: {
        if (open.empty() || !same_text(open.back().name, token.local)) {
          return std::unexpected(XmlError::malformed("closing tag does not match"));
        }
        // Moved straight into its parent's children (or the root): `open`
        // itself does not grow meanwhile, so its last entry stays in place.
        place(std::move(open.back()), open.size() - 1);
        open.pop_back();
        break;
      }
      case XmlTokenKind::Text: {
        if (open.empty()) return std::unexpected(XmlError::malformed("text outside the root element"));
        // Decoded straight onto the element's text; a failure discards the
        // whole document, partial text included.
        // A plain run is its own decoded text; the decoder's size limit never
        // refuses a run the tokenizer yields.
        static_assert(kMaxTextRun <= kMaxReferenceInput);
        std::string& text = open.back().text;
        if (token.plain) {
          text.append(token.raw);
        } else if (auto decoded = append_decoded_xml_references(token.raw, text); !decoded) {
          return std::unexpected(decoded.error());
        }
        if (text.size() > limits.max_text) return std::unexpected(XmlError::too_large("element content"));
        break;
      }
    }
    if (++tokens == limits.max_elements) return std::unexpected(XmlError::too_large("element count"));
  }
}

const XmlElement* find_xml_child(const std::vector<XmlElement>& children, std::string_view name) {
  for (const auto& child : children) {
    if (child.name == name) return &child;
  }
  return nullptr;
}

std::expected<std::optional<std::string>, XmlError> xml_child_text(const std::vector<XmlElement>& children,
                                                                   std::string_view name) {
  const XmlElement* child = find_xml_child(children, name);
  if (child == nullptr) return std::nullopt;
  const std::string_view text = trim_ascii_space(child->text);
  if (!util::is_utf8(text)) return std::unexpected(XmlError::not_utf8());
  return std::optional<std::string>(std::string(text));
}

}  // namespace tavrin::xml
