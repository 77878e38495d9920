// SrtpError: the eleven refusals of SRTP and SRTCP protect and unprotect, in
// their fixed order. A small plain value (a kind and the numbers it names):
// the per-packet paths never allocate, and a refused packet is dropped by its
// caller without any text of its own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrin::srtp {

enum class SrtpErrorKind : uint8_t {
  BadLength = 0,             // length
  Malformed = 1,             // the RTP header is not version 2 or runs past the packet
  BufferTooSmall = 2,        // needed, capacity
  Replayed = 3,              // the index was accepted before or is too old
  AuthenticationFailed = 4,  // the tag does not match
  UnknownMki = 5,            // the packet's MKI is not the context's
  KeyExhausted = 6,          // the key's packet limit is reached
  CipherFailure = 7,         // the keystream or AEAD encryption failed
  SequenceNotAdvancing = 8,  // protect was given a sequence number not ahead of the last
  KeysUnusable = 9,          // the master key or salt had the wrong length
  // srtp_protect was given a packet of another SSRC than the context's first:
  // a context keeps one rollover counter and sequence state, those of one
  // stream, so another stream's packets would go out under the wrong index
  // and the far end could not decrypt them. Each SSRC needs its own context.
  SsrcChanged = 10,
};

struct SrtpError {
  SrtpErrorKind kind;
  size_t length = 0;    // BadLength
  size_t needed = 0;    // BufferTooSmall
  size_t capacity = 0;  // BufferTooSmall

  friend bool operator==(const SrtpError&, const SrtpError&) = default;
};

}  // namespace tavrin::srtp
