// Fuzz target for the WebSocket frame reader and the handshake answer check.
// The input is a server's byte stream: read whole, then again split at a
// point taken from its first byte; both readings must give the same frames
// and the same error. Every message is written back as a masked frame that
// unmasks to the same payload, and no message exceeds the size limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ua/websocket/frames.hpp"
#include "ua/websocket/handshake.hpp"

using namespace tavrin;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Reading {
  std::vector<ua::WebSocketFrame> frames;
  bool error = false;
  ua::WebSocketError::Kind kind{};
};

void drain(ua::WebSocketReader& reader, Reading& out) {
  while (!out.error) {
    auto r = reader.read();
    if (r.kind == ua::WebSocketReader::Result::Kind::NeedMore) return;
    if (r.kind == ua::WebSocketReader::Result::Kind::Error) {
      out.error = true;
      out.kind = r.error.kind;
      check(!r.error.text().empty());
      check(reader.buffered() == 0);
      return;
    }
    out.frames.push_back(std::move(r.frame));
  }
}

Reading read_split(std::span<const uint8_t> stream, size_t cut) {
  Reading out;
  ua::WebSocketReader reader;
  reader.append(stream.subspan(0, cut));
  drain(reader, out);
  reader.append(stream.subspan(cut));
  drain(reader, out);
  return out;
}

bool same(const ua::WebSocketFrame& a, const ua::WebSocketFrame& b) {
  return a.kind == b.kind && a.payload == b.payload && a.close_code == b.close_code &&
         a.close_reason == b.close_reason;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> stream(data, size);
  const Reading whole = read_split(stream, size);
  const size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  const Reading split = read_split(stream, cut);
  check(whole.frames.size() == split.frames.size());
  for (size_t i = 0; i < whole.frames.size(); ++i) check(same(whole.frames[i], split.frames[i]));
  check(whole.error == split.error && (!whole.error || whole.kind == split.kind));

  for (const auto& frame : whole.frames) {
    check(frame.payload.size() <= ua::kWebSocketMessageLimit);
    const std::array<uint8_t, 4> key{data[0], 0x5a, 0xa5, 0x11};  // a frame means size > 0
    auto written = ua::write_websocket_frame(2, frame.payload, key);
    const size_t header = written.size() - frame.payload.size();
    check(header == 6 || header == 8 || header == 14);
    std::span<uint8_t> body(written.data() + header, frame.payload.size());
    ua::mask_websocket_payload(body, key);
    check(std::equal(body.begin(), body.end(), frame.payload.begin()));
  }

  // The same bytes as a handshake answer: a verdict, never a crash.
  (void)ua::check_websocket_answer(stream, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  return 0;
}
