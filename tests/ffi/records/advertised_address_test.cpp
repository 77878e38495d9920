// tavrin_advertised_address on loopback only: specified addresses stand, the
// wildcard takes the route's source address, loopback is refused towards a
// peer elsewhere, and the buffer rules.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/peers.hpp"
#include "support_last_error.hpp"
#include "tavrin.h"

namespace {

struct Answer {
  uint32_t status;
  std::string text;  // the address, or the last-error text
  size_t out_len;
};

Answer advertise(const std::string& bound, const std::string& peer) {
  char buffer[TAVRIN_ADDRESS_BYTES];
  size_t out_len = 0;
  uint32_t status =
      tavrin_advertised_address(bound.data(), bound.size(), peer.data(), peer.size(), buffer, sizeof buffer, &out_len);
  if (status == TAVRIN_STATUS_OK) return {status, buffer, out_len};
  return {status, last_error_text(), out_len};
}

TEST(AdvertisedAddress, AnswersTable) {
  struct Case {
    const char* bound;
    const char* peer;
    uint32_t status;
    const char* text;
  };
  const Case cases[] = {
      {"127.0.0.1:5060", "127.0.0.1:5070", TAVRIN_STATUS_OK, "127.0.0.1:5060"},
      {"0.0.0.0:5060", "127.0.0.1:5070", TAVRIN_STATUS_OK, "127.0.0.1:5060"},
      // A specified address is answered without any socket being opened.
      {"10.0.0.5:5060", "192.0.2.10:5060", TAVRIN_STATUS_OK, "10.0.0.5:5060"},
      {"[2001:db8::5]:5061", "[2001:db8::9]:5060", TAVRIN_STATUS_OK, "[2001:db8::5]:5061"},
      {"127.0.0.1:5060", "192.0.2.10:5060", TAVRIN_STATUS_UNREACHABLE_ADDRESS,
       "127.0.0.1:5060 is a loopback address 192.0.2.10:5060 cannot reach this end at: bind to the address of the "
       "interface that routes to it"},
      {"5060", "127.0.0.1:5070", TAVRIN_STATUS_INVALID_ARGUMENT,
       "bound is \"5060\", which is not an address and a port"},
      {"127.0.0.1:5060", "", TAVRIN_STATUS_INVALID_ARGUMENT, "peer is required and was not given"},
      {"127.0.0.1:5060", "example.com:5060", TAVRIN_STATUS_INVALID_ARGUMENT,
       "peer is \"example.com:5060\", which is not an address and a port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.bound) + " -> " + c.peer);
    Answer answer = advertise(c.bound, c.peer);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.text, c.text);
    if (c.status == TAVRIN_STATUS_OK) {
      EXPECT_EQ(answer.out_len, std::strlen(c.text) + 1);
    }
  }
}

TEST(AdvertisedAddress, IPv6WildcardTakesTheLoopbackRoute) {
  Answer answer = advertise("[::]:5060", "[::1]:5070");
  if (answer.status == TAVRIN_STATUS_TRANSPORT_DOWN) TAVRIN_PEER_MISSING("no IPv6 loopback here: " << answer.text);
  EXPECT_EQ(answer.status, TAVRIN_STATUS_OK);
  EXPECT_EQ(answer.text, "[::1]:5060");
}

TEST(AdvertisedAddress, BufferRules) {
  const std::string bound = "127.0.0.1:5060";
  const std::string peer = "127.0.0.1:5070";
  size_t out_len = 0;
  // A null buffer with capacity 0 asks for the length.
  EXPECT_EQ(tavrin_advertised_address(bound.data(), bound.size(), peer.data(), peer.size(), nullptr, 0, &out_len),
            TAVRIN_STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(out_len, 15u);
  EXPECT_EQ(last_error_text(), "15 bytes are needed to hold this and 0 were given");

  char buffer[15];
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(tavrin_advertised_address(bound.data(), bound.size(), peer.data(), peer.size(), buffer, 14, nullptr),
            TAVRIN_STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(last_error_text(), "15 bytes are needed to hold this and 14 were given");
  EXPECT_EQ(buffer[0], 'x');
  EXPECT_EQ(tavrin_advertised_address(bound.data(), bound.size(), peer.data(), peer.size(), buffer, 15, nullptr),
            TAVRIN_STATUS_OK);
  EXPECT_STREQ(buffer, "127.0.0.1:5060");
  EXPECT_EQ(last_error_text(), "");

  EXPECT_EQ(tavrin_advertised_address(bound.data(), bound.size(), peer.data(), peer.size(), nullptr, 10, &out_len),
            TAVRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "buffer is null and capacity is not zero");
}

}  // namespace

namespace {

std::vector<std::string> own_ipv4_addresses() {
  std::vector<std::string> own;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return own;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) != nullptr) own.emplace_back(text);
  }
  freeifaddrs(list);
  return own;
}

// The wildcard towards a peer on a network this host has an address in takes
// that address. scripts/test adds 192.0.2.2/24 to the loopback interface of its
// network namespace, so this runs in CI; elsewhere it needs that address.
TEST(AdvertisedAddress, WildcardTakesTheAddressThatRoutesToThePeer) {
  const auto own = own_ipv4_addresses();
  if (std::find(own.begin(), own.end(), "192.0.2.2") == own.end()) {
    TAVRIN_PEER_MISSING("this host has no address 192.0.2.2 (scripts/test adds 192.0.2.2/24 to lo in its namespace)");
  }
  Answer answer = advertise("0.0.0.0:5060", "192.0.2.77:5060");
  ASSERT_EQ(answer.status, TAVRIN_STATUS_OK) << answer.text;
  EXPECT_EQ(answer.text, "192.0.2.2:5060");
  EXPECT_EQ(answer.out_len, std::strlen("192.0.2.2:5060") + 1);
  // A loopback bound address is still refused towards that peer.
  EXPECT_EQ(advertise("127.0.0.1:5060", "192.0.2.77:5060").status, TAVRIN_STATUS_UNREACHABLE_ADDRESS);
}

// The wildcard towards a peer on no network of this host: either the answer is
// one of this host's own interface addresses (not loopback) with the bound port
// (a host with a default route), or, with no route there (the namespace
// scripts/test runs in), status 22 with the system's sentence after the fixed
// prefix.
TEST(AdvertisedAddress, WildcardTowardsAPeerElsewhereTakesAnInterfaceAddress) {
  Answer answer = advertise("0.0.0.0:5060", "198.51.100.77:5060");
  if (answer.status == TAVRIN_STATUS_TRANSPORT_DOWN) {
    EXPECT_EQ(answer.text.rfind("no route to the peer: ", 0), 0u) << answer.text;
    EXPECT_GT(answer.text.size(), std::strlen("no route to the peer: "));
    return;
  }
  ASSERT_EQ(answer.status, TAVRIN_STATUS_OK) << answer.text;
  ASSERT_GT(answer.text.size(), 5u);
  EXPECT_EQ(answer.text.substr(answer.text.size() - 5), ":5060");
  std::string host = answer.text.substr(0, answer.text.size() - 5);
  EXPECT_NE(host.rfind("127.", 0), 0u) << host;
  EXPECT_NE(host, "0.0.0.0");
  const auto own = own_ipv4_addresses();
  EXPECT_NE(std::find(own.begin(), own.end(), host), own.end()) << host << " is not an address of this host";
}

}  // namespace
