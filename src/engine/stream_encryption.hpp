// StreamEncryption: how one stream of a call is protected now, one entry of a
// call's encryption report.
#pragma once

#include <cstdint>
#include <string>

namespace tavrin::engine {

// The suite of a stream that runs no SRTP session.
inline constexpr uint8_t kNoSrtpSuite = 255;

// How a stream's keys were exchanged.
inline constexpr uint8_t kKeyExchangeSdes = 0;
inline constexpr uint8_t kKeyExchangeDtlsSrtp = 1;
inline constexpr uint8_t kKeyExchangeNone = 2;

struct StreamEncryption {
  std::string media;                     // the stream's media name: "audio"
  uint8_t suite = kNoSrtpSuite;          // the CryptoSuite number while encrypted
  uint8_t key_exchange = kKeyExchangeNone;
  bool encrypted = false;                // an SRTP session runs now
  bool authenticated = false;            // the key exchange checked the far end
  bool awaiting_keys = false;            // agreed to be encrypted, its keys not there yet
};

}  // namespace tavrin::engine
