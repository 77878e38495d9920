// write_stream_stats: a media stream's statistics as the flat interface record
// tavrin_stream_stats_t (delays in microseconds, the headroom score, the RFC
// 3611 VoIP metrics and the RTP/AVPF feedback counts). Both the on-demand
// export and the "media statistics" event fill their record with it; a caller
// that hands it to the application copies no more than the application's size.
#pragma once

#include "engine/stream_statistics.hpp"
#include "tavrin.h"

namespace tavrin::ffi {

// Fills all 328 bytes of `out`, `size` included.
void write_stream_stats(tavrin_stream_stats_t& out, const engine::StreamStatistics& statistics);

}  // namespace tavrin::ffi
