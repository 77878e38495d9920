// Fuzz target for the certificate decoder, the TNAuthList reader and the
// trust-anchor loader. A decoded certificate's parts lie inside its bytes
// with the TBSCertificate first; a TNAuthList that reads holds only entries
// within their rules; anchors load all or nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>
#include <vector>

#include "ua/stir/canonical.hpp"
#include "ua/stir/chain_verification.hpp"
#include "ua/stir/tn_auth_list.hpp"
#include "ua/stir/x509_certificate.hpp"

using namespace tavrin::stir;

namespace {

bool inside(std::span<const uint8_t> part, std::span<const uint8_t> whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

void check_certificate(std::span<const uint8_t> der) {
  auto certificate = decode_x509_certificate(der);
  if (!certificate) {
    if (der.size() > kCertificateMaxBytes && certificate.error() != InfoFault::TooLarge) std::abort();
    return;
  }
  if (der.size() > kCertificateMaxBytes) std::abort();
  for (auto part : {certificate->issuer, certificate->subject, certificate->tbs, certificate->tbs_algorithm,
                    certificate->outer_algorithm, certificate->signature_value}) {
    if (!inside(part, der)) std::abort();
  }
  if (!inside(certificate->issuer, certificate->tbs) || !inside(certificate->subject, certificate->tbs)) std::abort();
  for (const CertificateExtension& extension : certificate->extensions) {
    if (!inside(extension.oid, certificate->tbs) || !inside(extension.value, certificate->tbs)) std::abort();
    if (std::ranges::equal(extension.oid, kTnAuthListOid)) (void)TnAuthList::parse(extension.value);
  }
  if (auto key = certificate->p256_key()) (void)verify_certificate_signature(*certificate, *key);
}

void check_tn_auth_list(std::span<const uint8_t> value) {
  auto list = TnAuthList::parse(value);
  if (!list) return;
  if (list->entries.empty()) std::abort();
  for (const TnEntry& entry : list->entries) {
    if (const auto* spc = std::get_if<TnSpc>(&entry)) {
      if (spc->code.empty()) std::abort();
      for (char c : spc->code) {
        if (c < 0x21 || c > 0x7E) std::abort();
      }
    } else if (const auto* range = std::get_if<TnRange>(&entry)) {
      if (range->count < 2 || range->start.empty() || range->start.size() > 15) std::abort();
      if (!TnAuthList{{*range}}.covers(range->start, false)) std::abort();
    } else if (!check_tn_chars(std::get<TnOne>(entry).number)) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  check_certificate(input);
  check_tn_auth_list(input);
  std::vector<TrustAnchor> anchors;
  auto loaded = load_trust_anchors(input, anchors);
  if ((loaded && *loaded != anchors.size()) || (!loaded && !anchors.empty())) std::abort();
  return 0;
}
