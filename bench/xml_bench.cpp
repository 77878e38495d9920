// Reading a 4 KB PIDF document and a 16 KB dialog-info document: our bounded
// readers against libxml2's general parser on the same bytes. Bytes processed
// are reported so that MB/s and the ratio come from one run.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>

#include <string>

#include "ua/documents/dialog_info.hpp"
#include "ua/documents/presence.hpp"

namespace {

std::string pidf_document() {
  std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" entity=\"pres:someone@example.com\">\n";
  for (int i = 0; doc.size() < 4000; ++i) {
    std::string id = std::to_string(i);
    doc += " <tuple id=\"t" + id + "\">\n  <status><basic>open</basic></status>\n"
           "  <contact priority=\"0.8\">sip:someone" + id + "@example.com</contact>\n"
           "  <note xml:lang=\"en\">Available from the desk &amp; on the mobile</note>\n"
           "  <timestamp>2026-12-16T05:00:00Z</timestamp>\n </tuple>\n";
  }
  doc += "</presence>\n";
  return doc;
}

std::string dialog_info_document() {
  std::string doc =
      "<?xml version=\"1.0\"?>\n<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" version=\"7\" "
      "state=\"full\" entity=\"sip:alice@example.com\">\n";
  for (int i = 0; doc.size() < 16000; ++i) {
    std::string id = std::to_string(i);
    doc += "<dialog id=\"d" + id + "\" call-id=\"a84b4c76e66710" + id +
           "@pc33.example.com\" local-tag=\"1928301774\" remote-tag=\"456248\" direction=\"initiator\">\n"
           " <state>confirmed</state>\n <duration>274</duration>\n"
           " <local><identity display=\"Alice\">sip:alice@example.com</identity>"
           "<target uri=\"sip:alice@pc33.example.com\"/></local>\n"
           " <remote><identity>sip:bob@example.org</identity></remote>\n</dialog>\n";
  }
  doc += "</dialog-info>\n";
  return doc;
}

template <class Read>
void run_ours(benchmark::State& state, const std::string& doc, Read read) {
  if (!read(doc)) {
    state.SkipWithError("the document does not read");
    return;
  }
  for (auto _ : state) {
    auto result = read(doc);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void run_libxml2(benchmark::State& state, const std::string& doc) {
  xmlInitParser();
  for (auto _ : state) {
    xmlDocPtr parsed = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), "doc.xml", nullptr, XML_PARSE_NONET);
    if (parsed == nullptr) {
      state.SkipWithError("libxml2 refused the document");
      return;
    }
    xmlFreeDoc(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_read_pidf_4k_tavrin(benchmark::State& state) {
  static const std::string doc = pidf_document();
  run_ours(state, doc, [](const std::string& d) { return tavrin::ua::read_pidf(d).has_value(); });
}
void BM_read_pidf_4k_libxml2(benchmark::State& state) {
  static const std::string doc = pidf_document();
  run_libxml2(state, doc);
}
void BM_read_dialog_info_16k_tavrin(benchmark::State& state) {
  static const std::string doc = dialog_info_document();
  run_ours(state, doc, [](const std::string& d) { return tavrin::ua::read_dialog_info(d).has_value(); });
}
void BM_read_dialog_info_16k_libxml2(benchmark::State& state) {
  static const std::string doc = dialog_info_document();
  run_libxml2(state, doc);
}

BENCHMARK(BM_read_pidf_4k_tavrin)->Name("BM_read_pidf_4k/tavrin");
BENCHMARK(BM_read_pidf_4k_libxml2)->Name("BM_read_pidf_4k/libxml2");
BENCHMARK(BM_read_dialog_info_16k_tavrin)->Name("BM_read_dialog_info_16k/tavrin");
BENCHMARK(BM_read_dialog_info_16k_libxml2)->Name("BM_read_dialog_info_16k/libxml2");

}  // namespace
