// Fuzz target for tavrin_media_receive through tavrin.h: one connected PCMU
// call between two stacks (made once), and for each input one datagram of
// any length up to 65536 handed to alice's media handle from a source the
// input picks. Input: one byte of options (bits 0-1: the source, bob's RTP
// or RTCP address, a stranger's, or a text taken from the input after a
// length byte; bit 7: a null data pointer), then the datagram.
//
// Properties: the status is 0 or 1, and 1 exactly when the arguments are
// refused (data null, a length of 0 or past the datagram's limit, 8192 when
// the second byte masked with 0x60 is 0x40, else 1500; a source that is not
// an address), with the export's sentence; a refusal leaves the outcome
// untouched, a success writes one of the eight outcomes; the caller's bytes
// are never written; and the call still captures a frame afterwards.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../tests/support/media_call_pair.hpp"
#include "tavrin.h"

using tavrin::test::CallShape;
using tavrin::test::MediaCallPair;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Setup {
  MediaCallPair pair;
  tavrin_handle_t media = TAVRIN_HANDLE_NONE;
  std::vector<int16_t> frame = std::vector<int16_t>(160, 1000);
};

Setup& setup() {
  static std::unique_ptr<Setup> made = [] {
    auto s = std::make_unique<Setup>();
    check(s->pair.create());
    check(s->pair.connect(CallShape{}));
    check(tavrin_call_media(s->pair.alice.stack, s->pair.alice.call, &s->media) == TAVRIN_STATUS_OK);
    return s;
  }();
  return *made;
}

std::string last_error() { return MediaCallPair::last_error(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  Setup& s = setup();
  if (size == 0 || size > 65536 + 64) return 0;
  const uint8_t options = input[0];
  size_t at = 1;
  std::string from;
  bool known_source = true;
  switch (options & 3) {
    case 0: from = s.pair.bob.media; break;
    case 1: from = s.pair.bob.rtcp; break;
    case 2: from = "192.0.2.77:9"; break;
    default: {
      known_source = false;
      const size_t length = at < size ? input[at] % 48 : 0;
      ++at;
      const size_t taken = std::min(length, size > at ? size - at : 0);
      from.assign(reinterpret_cast<const char*>(input + std::min(at, size)), taken);
      at += taken;
    }
  }
  const size_t data_len = size > at ? size - at : 0;
  std::vector<uint8_t> datagram(input + std::min(at, size), input + size);
  const std::vector<uint8_t> before = datagram;
  const bool null_data = (options & 0x80) != 0;
  const uint8_t* data = null_data ? nullptr : (datagram.empty() ? input : datagram.data());

  s.pair.now_ms += 1;
  uint32_t outcome = 0xDEADBEEF;
  const uint32_t status =
      tavrin_media_receive(s.media, data, data_len, from.data(), from.size(), s.pair.now_ms, &outcome);
  const size_t limit = data_len >= 2 && (datagram[1] & 0x60) == 0x40 ? 8192 : 1500;
  if (null_data) {
    check(status == TAVRIN_STATUS_INVALID_ARGUMENT && last_error() == "data is null");
  } else if (data_len == 0 || data_len > limit) {
    check(status == TAVRIN_STATUS_INVALID_ARGUMENT);
    check(last_error() == "data says it is " + std::to_string(data_len) + " bytes, and a datagram is 1 to " +
                              std::to_string(limit));
  } else if (known_source) {
    check(status == TAVRIN_STATUS_OK);
  } else {
    check(status == TAVRIN_STATUS_OK || (status == TAVRIN_STATUS_INVALID_ARGUMENT &&
                                         last_error().find("from") != std::string::npos));
  }
  if (status == TAVRIN_STATUS_OK) {
    check(outcome <= 7);
    check(last_error().empty());
  } else {
    check(outcome == 0xDEADBEEF);
  }
  check(datagram == before);

  // The call goes on: a frame is still captured and leaves as 20 ms of PCMU.
  std::vector<uint8_t> storage(TAVRIN_MEDIA_PACKET_BYTES);
  tavrin_media_packet_t packet = MediaCallPair::packet_into(storage, nullptr, 0);
  check(tavrin_media_capture(s.media, s.pair.now_ms, s.frame.data(), s.frame.size(), &packet) == TAVRIN_STATUS_OK);
  check(packet.len == 12 + 160);
  return 0;
}
