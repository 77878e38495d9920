// A STUN server's answers as a test writes them: a Binding success naming the
// address the request was seen from.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

#include "nat/stun_message.hpp"
#include "nat/stun_writer.hpp"
#include "util/ip_address.hpp"

namespace tavrin::test {

inline std::vector<uint8_t> binding_success(std::span<const uint8_t> request, const char* mapped) {
  const auto parsed = nat::StunMessage::parse_exact(request);
  EXPECT_TRUE(parsed.has_value());
  nat::StunWriter writer(nat::StunClass::SuccessResponse, nat::stun_method::Binding,
                         parsed ? parsed->transaction_id() : nat::StunTransactionId{});
  EXPECT_TRUE(writer.add_xor_address(nat::stun_attr::XorMappedAddress, *util::SocketAddress::parse(mapped)));
  return std::move(writer).take();
}

}  // namespace tavrin::test
