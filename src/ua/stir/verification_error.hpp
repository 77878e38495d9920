// VerificationError: why a received PASSporT did not verify, with its four
// second-level kinds (MalformedFault, InfoFault, Staleness, ChainFault). The
// display texts are interface text: a failed verdict hands them to the
// application as its detail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace tavrin::stir {

// What is wrong with the Identity header field or the PASSporT inside it.
enum class MalformedFault : uint8_t {
  TooLong,
  Syntax,
  DuplicateParameter,
  NotBase64url,
  NotJsonObject,
  Header,
  Claims,
  CriticalHeader,
  AlgMismatch,
  PptMismatch,
  NotEs256Signature,
  NothingToRebuild,
};

// What is wrong with the certificate the info parameter names.
enum class InfoFault : uint8_t {
  NoInfo,
  NotAbsolute,
  SchemeNotFetched,
  X5uMismatch,
  NotFetched,
  NoCertificate,
  TooLarge,
  TooManyCertificates,
  UnreadableCertificate,
};

// Why a certificate chain does not hold.
enum class ChainFault : uint8_t {
  NotCa,
  KeyUsage,
  PathTooLong,
  UnsupportedAlgorithm,
  BadSignature,
  CriticalExtension,
  DuplicateExtension,
  UnreadableExtension,
};

// Why the PASSporT is too old or seen before; all numbers are Unix seconds,
// `now` the verifier's wall clock.
struct IatStale {
  uint64_t iat;
  uint64_t now;
  friend bool operator==(const IatStale&, const IatStale&) = default;
};
struct DateStale {
  uint64_t date;
  uint64_t now;
  friend bool operator==(const DateStale&, const DateStale&) = default;
};
struct IatFarFromDate {
  uint64_t iat;
  uint64_t date;
  friend bool operator==(const IatFarFromDate&, const IatFarFromDate&) = default;
};
struct Replayed {
  uint64_t iat;
  friend bool operator==(const Replayed&, const Replayed&) = default;
};
using Staleness = std::variant<IatStale, DateStale, IatFarFromDate, Replayed>;

std::string_view malformed_fault_text(MalformedFault fault);
std::string_view info_fault_text(InfoFault fault);
std::string_view chain_fault_text(ChainFault fault);
std::string staleness_text(const Staleness& staleness);

class VerificationError {
 public:
  enum class Kind : uint8_t {
    NoIdentity,
    Malformed,
    NotEs256,
    UnsupportedPpt,
    Stale,
    BadInfo,
    Untrusted,
    Expired,
    NotYetValid,
    InvalidChain,
    BadSignature,
    NumberNotCovered,
  };

  static VerificationError no_identity() { return VerificationError(Kind::NoIdentity); }
  static VerificationError malformed(MalformedFault fault);
  static VerificationError not_es256() { return VerificationError(Kind::NotEs256); }
  static VerificationError unsupported_ppt() { return VerificationError(Kind::UnsupportedPpt); }
  static VerificationError stale(Staleness staleness);
  static VerificationError bad_info(InfoFault fault);
  static VerificationError untrusted() { return VerificationError(Kind::Untrusted); }
  // Depths count certificates from the end-entity certificate, depth 0.
  static VerificationError expired(uint64_t depth);
  static VerificationError not_yet_valid(uint64_t depth);
  static VerificationError invalid_chain(ChainFault fault, uint64_t depth);
  static VerificationError bad_signature() { return VerificationError(Kind::BadSignature); }
  static VerificationError number_not_covered() { return VerificationError(Kind::NumberNotCovered); }

  Kind kind() const { return kind_; }
  // The second-level kinds; each is meaningful only for its own variant
  // (Malformed, BadInfo, InvalidChain, Stale) and holds its first value otherwise.
  MalformedFault malformed_fault() const { return malformed_; }
  InfoFault info_fault() const { return info_; }
  ChainFault chain_fault() const { return chain_; }
  const Staleness& staleness() const { return staleness_; }
  // The depth of Expired, NotYetValid and InvalidChain; 0 otherwise.
  uint64_t depth() const { return depth_; }

  // The display text.
  std::string text() const;

  friend bool operator==(const VerificationError&, const VerificationError&) = default;

 private:
  explicit VerificationError(Kind kind) : kind_(kind) {}

  Kind kind_;
  MalformedFault malformed_ = MalformedFault::TooLong;
  InfoFault info_ = InfoFault::NoInfo;
  ChainFault chain_ = ChainFault::NotCa;
  Staleness staleness_ = IatStale{0, 0};
  uint64_t depth_ = 0;
};

}  // namespace tavrin::stir
