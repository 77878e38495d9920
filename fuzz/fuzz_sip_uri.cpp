// Fuzz target for the URI, host, Via and parameter readers. A URI that parses
// must be written back into a text that parses to an equivalent URI, compare
// equal to itself, and compare symmetrically with a second URI cut from the
// same input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/sip/params.hpp"
#include "core/sip/uri.hpp"
#include "core/sip/via.hpp"
#include "util/text.hpp"

namespace {

using namespace tavrin::sip;

// Whether two parameters share a name; such a URI (which RFC 3261 forbids)
// need not compare equal to itself, since only a name's first parameter is
// looked up on the other side.
bool repeats_a_param(const SipUri& uri) {
  UriParams outer(uri.param_text());
  for (size_t index = 0; auto a = outer.next(); ++index) {
    UriParams inner(uri.param_text());
    for (size_t i = 0; i < index; ++i) {
      auto b = inner.next();
      if (tavrin::util::equals_ignore_case(normalize_escapes(a->name).view(), normalize_escapes(b->name).view())) {
        return true;
      }
    }
  }
  return false;
}

void read_uri(const SipUri& uri) {
  bool comparable = !repeats_a_param(uri);
  if (comparable && !SipUri::equivalent(uri, uri)) std::abort();
  std::string written = uri.view().text();
  auto again = SipUri::parse(written);
  if (!again || again->view().text() != written) std::abort();
  if (comparable && !SipUri::equivalent(uri, *again)) std::abort();
  SipUri target = uri.request_target();
  if (target.is_sip() && !target.header_text().empty()) std::abort();
  (void)uri.has_lr();
  (void)uri.maddr();
  (void)uri.debug_text();
  UriParams params(uri.param_text());
  while (params.next()) {
  }
  UriHeaders headers(uri.header_text());
  while (headers.next()) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto uri = SipUri::parse(input);
  if (uri) read_uri(*uri);
  (void)SipUri::parse_utf8({data, size});

  // Two URIs cut from the input at its first newline compare symmetrically.
  size_t cut = input.find('\n');
  if (cut != std::string_view::npos) {
    auto a = SipUri::parse(input.substr(0, cut));
    auto b = SipUri::parse(input.substr(cut + 1));
    if (a && b && SipUri::equivalent(*a, *b) != SipUri::equivalent(*b, *a)) std::abort();
  }

  (void)parse_host(input);
  if (auto via = parse_via(input)) {
    (void)via->rport();
    (void)via->branch();
  }
  std::string_view params = split_params(input).params;
  while (next_param(params)) {
  }
  (void)find_param(input, "tag");
  (void)normalize_escapes(input);
  return 0;
}
