// The XML document reader and the child look-ups.
#include "xml/document.hpp"

#include "util/text.hpp"
#include "xml/references.hpp"
#include "xml/text.hpp"
#include "xml/tokenizer.hpp"

namespace tavrin::xml {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

std::expected<XmlElement, XmlError> read_xml_document(std::string_view input, const XmlLimits& limits) {
  if (input.size() > limits.max_bytes) return std::unexpected(XmlError::too_large("document"));
  if (input.starts_with(kByteOrderMark)) input.remove_prefix(kByteOrderMark.size());
  if (limits.max_elements == 0) return std::unexpected(XmlError::too_large("element count"));

  std::vector<XmlElement> open;
  std::optional<XmlElement> root;
  const auto place = [&](XmlElement&& element) {
    if (open.empty()) {
      root = std::move(element);
    } else {
      open.back().children.push_back(std::move(element));
    }
  };

  std::string_view cursor = input;
  std::size_t tokens = 0;
  for (;;) {
    auto step = xml_next_token(cursor);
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
        XmlElement element{local_name(token.name), token.attributes, {}, {}};
        if (token.kind == XmlTokenKind::Start) {
          open.push_back(std::move(element));
        } else {
          place(std::move(element));
        }
        break;
      }
      case XmlTokenKind::End: {
        if (open.empty() || open.back().name != local_name(token.name)) {
          return std::unexpected(XmlError::malformed("closing tag does not match"));
        }
        XmlElement element = std::move(open.back());
        open.pop_back();
        place(std::move(element));
        break;
      }
      case XmlTokenKind::Text: {
        if (open.empty()) return std::unexpected(XmlError::malformed("text outside the root element"));
        auto decoded = decode_xml_references(token.raw);
        if (!decoded) return std::unexpected(decoded.error());
        std::string& text = open.back().text;
        if (decoded->size() > limits.max_text || text.size() > limits.max_text - decoded->size()) {
          return std::unexpected(XmlError::too_large("element content"));
        }
        text.append(*decoded);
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
