// StreamEncryption: how one stream of a call is protected now, one entry of a
// call's encryption report.
#pragma once

#include <cstdint>
#include <string>

namespace tavrin::engine {

struct StreamEncryption {
  std::string name;          // "audio"
  uint8_t suite = 0;         // the CryptoSuite number
  uint8_t key_exchange = 2;  // 0 SDES, 1 DTLS-SRTP, 2 none
  bool encrypted = false;
  bool authenticated = false;
  bool keying = false;       // keying present
};

}  // namespace tavrin::engine
