// The session descriptions of a call: storing this end's and the far end's
// (which remembers this end's first directions, keeps the o= version rising
// and derives whether the far end holds this end), this end's re-offer for
// hold or resume, its own answer to a new offer of the far end, and whether
// such an offer still describes the same session. Pure operations on the
// record, but for the reading of a description's text into its place in the
// record; none writes SDP text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sdp/model.hpp"
#include "ua/call.hpp"

namespace tavrin::sdp {
struct SdpLimits;
}  // namespace tavrin::sdp

namespace tavrin::ua {

// Stores this end's description: the directions of the first one with m=
// lines are kept for good, and the call's version rises to its o= version.
void set_local_description(Call& call, sdp::SessionDescription&& description);
// Stores the far end's description; held_there is 1 when every m= line with
// a port holds this end (sendonly or inactive, or an unspecified address).
void set_remote_description(Call& call, sdp::SessionDescription&& description);
// The same bookkeeping for the description already in call.local, or in
// call.remote (each must hold one).
void note_local_description(Call& call);
void note_remote_description(Call& call);

// Reads the text into the slot: in place when the slot is empty, so the
// description is never moved, else into a new one that then replaces the
// slot's. True when it parses; when it does not, the slot is as it was.
bool read_description_into(std::optional<sdp::SessionDescription>& slot, std::string_view text,
                           const sdp::SdpLimits& limits);

// The direction this end gives m= line `index` with or without a hold: the
// saved direction (sendrecv beyond the list) without one; with one,
// inactive for a saved recvonly or inactive line, else sendonly.
sdp::MediaDirection hold_direction(const Call& call, size_t index, bool hold);

// A copy of this end's description with the next version, every line's
// direction for the hold wish and DTLS lines back to actpass; none without
// a description of this end.
std::optional<sdp::SessionDescription> reoffer_description(Call& call, bool hold);
// This end's answer to the far end's new offer from its own description
// (formats both list, its ports and attributes, directions for the hold
// wish); none without a description of this end, without a connection to
// answer with, or when the answer cannot be written.
std::optional<sdp::SessionDescription> answer_description(Call& call, const sdp::SessionDescription& offer,
                                                          bool hold);
// Whether the offer describes the far end's current session: same lines,
// media types, formats and protocol, no ICE restart, no secure profile, the
// same presence of keying. Addresses, ports and directions may differ.
bool same_session(const Call& call, const sdp::SessionDescription& offer);

// Replaces the section's direction attributes with one for `direction`, at the end.
void set_direction(sdp::MediaDescription& section, sdp::MediaDirection direction);
// The values of two attributes, each the section's first of that name, else
// the session's; absent when missing or without a value.
std::pair<std::optional<std::string>, std::optional<std::string>> sdp_attribute_value(
    const std::pair<std::string_view, std::string_view>& names, const sdp::MediaDescription& section,
    const sdp::SessionDescription& session);
// What an answered stream copies from this end's stream: rtcp-mux and
// rtcp-xr when both have them, ptime, maxptime and the ICE attributes, and
// every candidate.
std::vector<sdp::SdpAttribute> answer_attributes(const sdp::MediaDescription& own,
                                                 const sdp::MediaDescription& offered);

}  // namespace tavrin::ua
