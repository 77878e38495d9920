// The display texts of VerificationError and its second-level kinds.
#include "ua/stir/verification_error.hpp"

#include "util/text.hpp"

namespace tavrin::stir {

std::string_view malformed_fault_text(MalformedFault fault) {
  switch (fault) {
    case MalformedFault::TooLong:
      return "too long";
    case MalformedFault::Syntax:
      return "syntax";
    case MalformedFault::DuplicateParameter:
      return "a parameter appears twice";
    case MalformedFault::NotBase64url:
      return "not base64url";
    case MalformedFault::NotJsonObject:
      return "not a JSON object";
    case MalformedFault::Header:
      return "the PASSporT header";
    case MalformedFault::Claims:
      return "the PASSporT claims";
    case MalformedFault::CriticalHeader:
      return "a critical header parameter";
    case MalformedFault::AlgMismatch:
      return "alg disagrees with the PASSporT";
    case MalformedFault::PptMismatch:
      return "ppt disagrees with the PASSporT";
    case MalformedFault::NotEs256Signature:
      return "not an ES256 signature";
    case MalformedFault::NothingToRebuild:
      return "a compact form with nothing to rebuild it from";
  }
  return "";
}

std::string_view info_fault_text(InfoFault fault) {
  switch (fault) {
    case InfoFault::NoInfo:
      return "no info parameter";
    case InfoFault::NotAbsolute:
      return "info is not an absolute URI";
    case InfoFault::SchemeNotFetched:
      return "info names a scheme this verifier does not fetch from";
    case InfoFault::X5uMismatch:
      return "x5u and info disagree";
    case InfoFault::NotFetched:
      return "the certificate could not be fetched";
    case InfoFault::NoCertificate:
      return "no certificate";
    case InfoFault::TooLarge:
      return "too large";
    case InfoFault::TooManyCertificates:
      return "too many certificates";
    case InfoFault::UnreadableCertificate:
      return "unreadable certificate";
  }
  return "";
}

std::string_view chain_fault_text(ChainFault fault) {
  switch (fault) {
    case ChainFault::NotCa:
      return "an issuer that is not a CA";
    case ChainFault::KeyUsage:
      return "a key usage that forbids it";
    case ChainFault::PathTooLong:
      return "a path too long";
    case ChainFault::UnsupportedAlgorithm:
      return "an unsupported algorithm";
    case ChainFault::BadSignature:
      return "a signature that does not verify";
    case ChainFault::CriticalExtension:
      return "an unknown critical extension";
    case ChainFault::DuplicateExtension:
      return "a duplicate extension";
    case ChainFault::UnreadableExtension:
      return "an unreadable extension";
  }
  return "";
}

std::string staleness_text(const Staleness& staleness) {
  struct Writer {
    std::string operator()(const IatStale& s) const { return util::format("iat {} is stale at {}", {s.iat, s.now}); }
    std::string operator()(const DateStale& s) const {
      return util::format("the Date {} is stale at {}", {s.date, s.now});
    }
    std::string operator()(const IatFarFromDate& s) const {
      return util::format("iat {} is too far from the Date {}", {s.iat, s.date});
    }
    std::string operator()(const Replayed& s) const {
      return util::format("the PASSporT of iat {} was already verified", {s.iat});
    }
  };
  return std::visit(Writer{}, staleness);
}

VerificationError VerificationError::malformed(MalformedFault fault) {
  VerificationError e(Kind::Malformed);
  e.malformed_ = fault;
  return e;
}

VerificationError VerificationError::stale(Staleness staleness) {
  VerificationError e(Kind::Stale);
  e.staleness_ = staleness;
  return e;
}

VerificationError VerificationError::bad_info(InfoFault fault) {
  VerificationError e(Kind::BadInfo);
  e.info_ = fault;
  return e;
}

VerificationError VerificationError::expired(uint64_t depth) {
  VerificationError e(Kind::Expired);
  e.depth_ = depth;
  return e;
}

VerificationError VerificationError::not_yet_valid(uint64_t depth) {
  VerificationError e(Kind::NotYetValid);
  e.depth_ = depth;
  return e;
}

VerificationError VerificationError::invalid_chain(ChainFault fault, uint64_t depth) {
  VerificationError e(Kind::InvalidChain);
  e.chain_ = fault;
  e.depth_ = depth;
  return e;
}

std::string VerificationError::text() const {
  switch (kind_) {
    case Kind::NoIdentity:
      return "no Identity header field";
    case Kind::Malformed:
      return util::format("malformed Identity header field: {}", {malformed_fault_text(malformed_)});
    case Kind::NotEs256:
      return "the PASSporT is not signed with ES256";
    case Kind::UnsupportedPpt:
      return "unsupported PASSporT extension";
    case Kind::Stale:
      return staleness_text(staleness_);
    case Kind::BadInfo:
      return util::format("bad identity info: {}", {info_fault_text(info_)});
    case Kind::Untrusted:
      return "the certificate chains to no trust anchor";
    case Kind::Expired:
      return util::format("the certificate at depth {} expired", {depth_});
    case Kind::NotYetValid:
      return util::format("the certificate at depth {} is not valid yet", {depth_});
    case Kind::InvalidChain:
      return util::format("invalid certificate chain: {} at depth {}", {chain_fault_text(chain_), depth_});
    case Kind::BadSignature:
      return "the PASSporT signature does not verify";
    case Kind::NumberNotCovered:
      return "the certificate has no authority over the originating number";
  }
  return "";
}

}  // namespace tavrin::stir
