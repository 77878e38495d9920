// rebuild_request: a stored request written again for a new client
// transaction, with a new top Via and CSeq number, the stored identity
// fields, routes and application fields, and fresh extra fields. Stored
// Authorization and Proxy-Authorization fields are never carried over: a
// resend that answers a challenge adds its own as extra fields, a failover
// resend adds none.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "core/sip/build_error.hpp"
#include "core/sip/header_kind.hpp"
#include "core/sip/raw_message.hpp"

namespace tavrin::endpoint {

struct AddedField {
  sip::HeaderKind kind;
  std::string_view value;
};

// The stored method and Request-URI; Via (the new value); the first From,
// To and Call-ID; CSeq with `cseq` and the method; the stored Max-Forwards
// or 70; one Route per stored Route element; every other stored field in
// order except Authorization, Call-ID, Content-Length, Content-Type, CSeq,
// From, Max-Forwards, Proxy-Authorization, Route, To, Via and fields whose
// names are no token; then `extra`; then `body` with the stored
// Content-Type when both are there. MissingField names method, From, To or
// Call-ID when the stored message lacks it.
std::expected<sip::RawMessage, sip::BuildError> rebuild_request(const sip::RawMessage& stored, std::string_view via,
                                                                uint32_t cseq, std::span<const AddedField> extra,
                                                                std::optional<std::string_view> body);

// rebuild_request with the stored request's own body.
std::expected<sip::RawMessage, sip::BuildError> rebuild_request_slice(const sip::RawMessage& stored,
                                                                      std::string_view via, uint32_t cseq,
                                                                      std::span<const AddedField> extra);

}  // namespace tavrin::endpoint
