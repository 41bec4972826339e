// Ethernet, ARP, IPv4, UDP, DNS and DHCP as far as the simulated access point reads and writes them itself
// (the name service, UDP forwards, lease events and the event stream's frame summaries).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "coproc_json.h"

namespace coproc::packet {

using Mac = std::array<uint8_t, 6>;

inline constexpr size_t kEthHeader = 14;
inline constexpr uint16_t kEtherIpv4 = 0x0800;
inline constexpr uint16_t kEtherArp = 0x0806;
inline constexpr uint8_t kProtoTcp = 6;
inline constexpr uint8_t kProtoUdp = 17;
inline constexpr size_t kDnsMessageMax = 512;  // plain UDP DNS; longer queries are not ours to answer

// The access point's hardware address for one of its IPv4 addresses (the access point answers ARP with it).
Mac virtual_mac(uint32_t address);

uint16_t checksum(std::span<const uint8_t> bytes, uint32_t sum = 0);

struct Udp {
  Mac src_mac{}, dst_mac{};
  uint32_t src_ip = 0, dst_ip = 0;  // host order
  uint16_t src_port = 0, dst_port = 0;
  std::span<const uint8_t> payload;
};
// An unfragmented IPv4 UDP datagram in an Ethernet frame, lengths checked.
bool parse_udp(std::span<const uint8_t> frame, Udp* out);
std::vector<uint8_t> build_udp(const Mac& src_mac, const Mac& dst_mac, uint32_t src_ip, uint32_t dst_ip,
                               uint16_t src_port, uint16_t dst_port, std::span<const uint8_t> payload);

struct ArpRequest {
  Mac sender_mac{};
  uint32_t sender_ip = 0, target_ip = 0;
};
bool parse_arp_request(std::span<const uint8_t> frame, ArpRequest* out);
std::vector<uint8_t> build_arp_reply(const ArpRequest& request, const Mac& answer_mac);

// Answers a DNS query: lookup gives the address of a name (lower case) or false for an unknown one (NXDOMAIN).
// False when the message is no query to answer (too long, a response, no question).
bool dns_answer(std::span<const uint8_t> query, const std::function<bool(std::string_view, uint32_t*)>& lookup,
                std::vector<uint8_t>* reply);

struct DhcpMessage {
  uint8_t type = 0;      // option 53: 1 DISCOVER, 2 OFFER, 3 REQUEST, 5 ACK, 6 NAK
  uint32_t yiaddr = 0;   // host order
  Mac chaddr{};
};
bool parse_dhcp(std::span<const uint8_t> udp_payload, DhcpMessage* out);

// Adds a short description of an Ethernet frame to an event: type, addresses, ports, length. Never payload bytes.
void describe_frame(std::span<const uint8_t> frame, JsonObject& event);

}  // namespace coproc::packet
