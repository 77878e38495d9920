// XML escaping and the line writers.
#include "xml/writer.hpp"

#include <optional>

#include "util/unicode.hpp"

namespace tavrin::xml {

namespace {

constexpr XmlRefusal kTooLong{"a value too long to read back"};
constexpr XmlRefusal kControl{"a control character"};
constexpr XmlRefusal kExcluded{"a character XML excludes"};
constexpr XmlRefusal kCannotCarry{"a character XML cannot carry"};

// The reference for a markup character, or null.
const char* markup_reference(char32_t c) {
  switch (c) {
    case '"': return "&quot;";
    case '&': return "&amp;";
    case '\'': return "&apos;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    default: return nullptr;
  }
}

void append_indent(std::string& out, std::size_t indent) { out.append(indent * 2, ' '); }

}  // namespace

void push_bytes(std::string& out, std::string_view bytes) { out.append(bytes); }

XmlWritten escape_xml(std::string& out, std::string_view text, bool attribute) {
  if (text.size() > kMaxEscapedValue) return std::unexpected(kTooLong);
  const std::size_t start = out.size();
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const std::optional<char32_t> c = util::decode_utf8(text, pos);
    if (!c) return std::unexpected(kExcluded);
    if (const char* reference = markup_reference(*c)) {
      out.append(reference);
    } else if (*c == '\t' || *c == '\n') {
      out.append(!attribute ? (*c == '\t' ? "\t" : "\n") : (*c == '\t' ? "&#9;" : "&#10;"));
    } else if (*c == '\r') {
      out.append("&#13;");
    } else if (*c < 0x20 || (*c >= 0x7F && *c <= 0x9F)) {
      return std::unexpected(kControl);
    } else if (*c == 0xFFFE || *c == 0xFFFF) {
      return std::unexpected(kExcluded);
    } else {
      out.append(text.substr(at, pos - at));
    }
  }
  if (out.size() - start > kMaxEscapedValue) return std::unexpected(kTooLong);
  return {};
}

XmlWritten escape_pidf_text(std::string& out, std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const std::optional<char32_t> c = util::decode_utf8(text, pos);
    if (!c) return std::unexpected(kCannotCarry);
    if (const char* reference = markup_reference(*c)) {
      out.append(reference);
    } else if (*c == '\r') {
      // A reader turns a CR written as it is into a line feed.
      out.append("&#13;");
    } else if ((*c < 0x20 && *c != '\t' && *c != '\n') || *c == 0xFFFE || *c == 0xFFFF) {
      return std::unexpected(kCannotCarry);
    } else {
      out.append(text.substr(at, pos - at));
    }
  }
  return {};
}

XmlWritten write_start_tag(std::string& out, std::size_t indent, std::string_view name,
                           std::span<const XmlAttribute> attributes) {
  append_indent(out, indent);
  out.push_back('<');
  out.append(name);
  for (const auto& attribute : attributes) {
    if (attribute.value.empty()) return std::unexpected(XmlRefusal{"an empty attribute"});
    out.push_back(' ');
    out.append(attribute.name);
    out.append("=\"");
    if (auto escaped = escape_xml(out, attribute.value, true); !escaped) return escaped;
    out.push_back('"');
  }
  out.push_back('>');
  return {};
}

XmlWritten write_open_element(std::string& out, std::size_t indent, std::string_view name,
                              std::span<const XmlAttribute> attributes) {
  if (auto tag = write_start_tag(out, indent, name, attributes); !tag) return tag;
  out.push_back('\n');
  return {};
}

XmlWritten write_text_element(std::string& out, std::size_t indent, std::string_view name,
                              std::span<const XmlAttribute> attributes, std::string_view text) {
  if (auto tag = write_start_tag(out, indent, name, attributes); !tag) return tag;
  if (auto escaped = escape_xml(out, text, false); !escaped) return escaped;
  out.append("</");
  out.append(name);
  out.append(">\n");
  return {};
}

void write_close_element(std::string& out, std::size_t indent, std::string_view name) {
  append_indent(out, indent);
  out.append("</");
  out.append(name);
  out.append(">\n");
}

}  // namespace tavrin::xml
