// A minimal pcap writer for the dissector tests: each datagram goes out as
// Ethernet, IPv4 and UDP between two fixed loopback-range addresses.
#pragma once

#include <cstdint>
#include <fstream>
#include <span>
#include <string>
#include <vector>

namespace tavrin::rtp::test {

class PcapFile {
 public:
  explicit PcapFile(const std::string& path) : out_(path, std::ios::binary) {
    put32(0xa1b2c3d4);  // microsecond timestamps, host order
    put16(2);
    put16(4);
    put32(0);        // this zone
    put32(0);        // accuracy
    put32(65535);    // snap length
    put32(1);        // Ethernet
  }

  bool ok() const { return out_.good(); }

  void add_udp(std::span<const uint8_t> payload, uint16_t src_port, uint16_t dst_port) {
    add_udp_at(payload, src_port, dst_port, ++seconds_, 0);
  }

  // A datagram captured at the given time (seconds and microseconds since 1970).
  void add_udp_at(std::span<const uint8_t> payload, uint16_t src_port, uint16_t dst_port, uint32_t seconds,
                  uint32_t micros) {
    std::vector<uint8_t> frame;
    // Ethernet: destination, source, IPv4.
    const uint8_t eth[] = {0x02, 0, 0, 0, 0, 2, 0x02, 0, 0, 0, 0, 1, 0x08, 0x00};
    frame.insert(frame.end(), std::begin(eth), std::end(eth));
    const size_t ip_len = 20 + 8 + payload.size();
    uint8_t ip[20] = {0x45, 0, static_cast<uint8_t>(ip_len >> 8), static_cast<uint8_t>(ip_len), 0, 1, 0x40, 0,
                      64,   17, 0, 0, 127, 0, 0, 1, 127, 0, 0, 2};
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(ip[i] << 8 | ip[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    const auto checksum = static_cast<uint16_t>(~sum);
    ip[10] = static_cast<uint8_t>(checksum >> 8);
    ip[11] = static_cast<uint8_t>(checksum);
    frame.insert(frame.end(), std::begin(ip), std::end(ip));
    const size_t udp_len = 8 + payload.size();
    const uint8_t udp[8] = {static_cast<uint8_t>(src_port >> 8), static_cast<uint8_t>(src_port),
                            static_cast<uint8_t>(dst_port >> 8), static_cast<uint8_t>(dst_port),
                            static_cast<uint8_t>(udp_len >> 8),  static_cast<uint8_t>(udp_len),
                            0, 0};  // no UDP checksum
    frame.insert(frame.end(), std::begin(udp), std::end(udp));
    frame.insert(frame.end(), payload.begin(), payload.end());

    put32(seconds);
    put32(micros);
    put32(static_cast<uint32_t>(frame.size()));
    put32(static_cast<uint32_t>(frame.size()));
    out_.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
  }

  void close() { out_.close(); }

 private:
  void put16(uint16_t v) { out_.write(reinterpret_cast<const char*>(&v), 2); }
  void put32(uint32_t v) { out_.write(reinterpret_cast<const char*>(&v), 4); }
  std::ofstream out_;
  uint32_t seconds_ = 1700000000;
};

}  // namespace tavrin::rtp::test
