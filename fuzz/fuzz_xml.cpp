// Fuzz target for the XML reader: the document reader under both limit sets,
// the attribute look-ups and value readers over every element it built, and
// the escapers, whose accepted output must read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "xml/attributes.hpp"
#include "xml/document.hpp"
#include "xml/references.hpp"
#include "xml/tokenizer.hpp"
#include "xml/values.hpp"
#include "xml/writer.hpp"

namespace {

using namespace tavrin::xml;

void visit(const XmlElement& element, std::size_t depth) {
  for (const char* name : {"id", "state", "lang", "entity", "version"}) {
    (void)read_xml_attribute(element.attributes, name);
  }
  (void)read_element_state(element.attributes);
  (void)read_media_status(element.text);
  (void)parse_u32_text(element.text);
  (void)read_qvalue(element.text);
  (void)xml_child_text(element.children, "note");
  for (const auto& child : element.children) visit(child, depth + 1);
}

// Whatever escape_xml accepts must come back unchanged through the reader.
void check_round_trip(std::string_view text) {
  std::string doc = "<r a=\"";
  if (!escape_xml(doc, text, true)) return;
  doc += "\">";
  if (!escape_xml(doc, text, false)) std::abort();  // attribute escaping is the stricter
  doc += "</r>";
  const auto root = read_xml_document(doc, XmlLimits{1 << 16, 4, 16, 4096});
  if (!root) std::abort();
  const auto value = find_xml_attribute(root->attributes, "a");
  if (!value || !*value || **value != text) std::abort();
  // A text that is all XML white space is a blank run and never a token.
  if (root->text != text && text.find_first_not_of(" \t\r\n") != std::string_view::npos) std::abort();
  std::string pidf;
  (void)escape_pidf_text(pidf, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view cursor = input;
  for (std::size_t i = 0; i < 100000; ++i) {
    auto token = xml_next_token(cursor);
    if (!token || !*token) break;
  }
  for (const auto& limits : {kPidfLimits, kConferenceInfoLimits}) {
    if (const auto root = read_xml_document(input, limits)) visit(*root, 1);
  }
  (void)decode_xml_references(input);
  check_round_trip(input.substr(0, 1100));
  return 0;
}
