// The debug texts of MediaEvent and what it carries (codec, direction,
// progress detections, statistics, the engine error), written by the shared
// debug writer. Every variant has one: a variant without it does not compile.
#pragma once

#include <string>
#include <string_view>

#include "engine/media_event.hpp"

namespace tavrin::media {
void debug_append(std::string& out, CodecKind codec);  // "L16Narrowband"
}  // namespace tavrin::media

namespace tavrin::sdp {
void debug_append(std::string& out, CryptoSuite suite);  // "Aes256Cm80"
}  // namespace tavrin::sdp

namespace tavrin::engine {
void debug_append(std::string& out, MediaDirection value);
void debug_append(std::string& out, DigitSource value);
void debug_append(std::string& out, ProgressTone value);
void debug_append(std::string& out, AmdVerdict value);
void debug_append(std::string& out, AmdReason value);
void debug_append(std::string& out, const StreamStatistics& value);
std::string debug_text(const MediaEvent& event);
}  // namespace tavrin::engine

namespace tavrin::engine::progress {
// Found from any namespace by argument-dependent lookup on the variants.
void debug_append(std::string& out, const ProgressEvent& event);
}  // namespace tavrin::engine::progress

namespace tavrin::engine::media_events {
void debug_append(std::string& out, const MediaEvent& event);
}  // namespace tavrin::engine::media_events
