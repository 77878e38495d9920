// Fuzz target for SRTP and SRTCP unprotection: arbitrary packets against a
// keyed session. The first byte picks the suite, an MKI and the RTCP
// encryption switch; the rest is a script of operations, each a one-byte code
// and a length-prefixed packet:
//   0: unprotect the bytes as SRTP;     1: as SRTCP;
//   2: protect them as RTP with the far end's keys, flip one chosen byte (or
//      none), unprotect;                3: the same for RTCP;
//   4: change the receiving keys (keep_index from the packet's first byte).
// A refused packet must keep its bytes; an accepted one must shrink.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/sdp/crypto.hpp"
#include "rtp/srtp/srtp_session.hpp"

using namespace tavrin;
using namespace tavrin::srtp;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

SrtpMasterKey key_for(CryptoSuite suite, uint8_t seed) {
  const SuiteInfo info = suite_info(suite);
  std::vector<uint8_t> key(info.master_key), salt(info.salt);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed + 13 * i);
  for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<uint8_t>(seed * 5 + i);
  return SrtpMasterKey(key, salt);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t setup = data[0];
  SrtpParams params;
  params.suite = static_cast<CryptoSuite>(setup % 7);
  if (setup & 0x08) params.mki = SrtpMki::create(0x5a, 1);
  params.encrypt_rtcp = (setup & 0x10) == 0;
  if (setup & 0x20) params.key_derivation_rate = 3;
  if (setup & 0x40) params.lifetime = 20;

  SrtpSession session(params, key_for(params.suite, 1), params, key_for(params.suite, 2));
  SrtpContext far_end(params, key_for(params.suite, 2));
  uint8_t seed = 2;

  std::vector<uint8_t> buffer;
  size_t at = 1;
  while (at + 2 <= size) {
    const uint8_t op = data[at] % 5;
    const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
    const uint8_t* bytes = data + at + 2;
    at += 2 + length;
    buffer.assign(bytes, bytes + length);

    if (op == 0 || op == 1) {
      const std::vector<uint8_t> before = buffer;
      auto result = op == 0 ? session.unprotect_rtp(buffer) : session.unprotect_rtcp(buffer);
      if (result) {
        check(*result < length);
      } else if (result.error().kind == SrtpErrorKind::AuthenticationFailed) {
        check(buffer == before);
      }
    } else if (op == 2 || op == 3) {
      if (length < 1) continue;
      const size_t flip = bytes[0];
      buffer.resize(length + 64);
      auto sealed = op == 2 ? srtp_protect(far_end, buffer, length) : srtcp_protect(far_end, buffer, length);
      if (!sealed) continue;
      check(*sealed > length && *sealed <= length + 64);
      buffer.resize(*sealed);
      if (flip < buffer.size()) buffer[flip] ^= 0x01;
      auto opened = op == 2 ? session.unprotect_rtp(buffer) : session.unprotect_rtcp(buffer);
      if (opened && flip >= buffer.size()) check(*opened == length);
    } else {
      const bool keep_index = length > 0 && (bytes[0] & 1) != 0;
      ++seed;
      session.set_receive_keys(params, key_for(params.suite, seed), keep_index);
      far_end = SrtpContext(params, key_for(params.suite, seed));
    }
  }
  return 0;
}
