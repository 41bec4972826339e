// Packet reading and writing for the simulated access point's own services.
#include "coproc_packet.h"

#include <algorithm>
#include <string>

#include "coproc_config.h"

namespace coproc::packet {

namespace {

// Reads and writes the few packet kinds the access point handles itself: ARP and IPv4/UDP inside
// Ethernet frames, plus DNS queries and DHCP messages inside UDP payloads. Small helpers read and
// write big-endian fields by offset, and ipv4_header does the IP-layer checks that both parse_udp
// and describe_frame rely on. The payload from parse_udp is a span into the caller's frame, so the
// frame must outlive it. The builders return complete frames with their checksums filled in, and
// dns_answer turns a query into a reply through a caller-supplied name lookup.
constexpr size_t kIpHeader = 20;
constexpr size_t kUdpHeader = 8;

// These readers and writers do no bounds checks of their own, so callers must check the length
// before reading at an offset.
uint16_t get16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
uint32_t get32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 | b[at + 2] << 8 | b[at + 3];
}
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  put16(b, at, static_cast<uint16_t>(v >> 16));
  put16(b, at + 2, static_cast<uint16_t>(v));
}
void push16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// The IPv4 header of a frame: its length, or 0 when the frame carries no whole, unfragmented IPv4 packet.
size_t ipv4_header(std::span<const uint8_t> frame, size_t* total) {
  // The header length comes from the low nibble of the first byte in 32-bit words, so 0x45 gives
  // 20 bytes. The total length may be shorter than the frame, which allows Ethernet padding after
  // the packet.
  if (frame.size() < kEthHeader + kIpHeader || get16(frame, 12) != kEtherIpv4) return 0;
  const auto ip = frame.subspan(kEthHeader);
  const size_t header = (ip[0] & 0x0F) * 4u;
  *total = get16(ip, 2);
  if ((ip[0] >> 4) != 4 || header < kIpHeader || *total < header || *total > ip.size()) return 0;
  return header;
}

}  // namespace

Mac virtual_mac(uint32_t address) {
  return {0x52, 0x55, static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16),
          static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
}

// This is a ones'-complement sum over 16-bit words; a trailing odd byte counts as a high byte.
// Carries are folded back in, so 0x1FFFE becomes 0xFFFF. The sum argument lets a pseudo-header be
// added first.
uint16_t checksum(std::span<const uint8_t> bytes, uint32_t sum) {
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) sum += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
  if (bytes.size() % 2) sum += static_cast<uint32_t>(bytes.back() << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

bool parse_udp(std::span<const uint8_t> frame, Udp* out) {
  size_t total = 0;
  const size_t header = ipv4_header(frame, &total);
  if (header == 0) return false;
  // Limiting the view to the IP total length keeps Ethernet padding out of the UDP length check.
  const auto ip = frame.subspan(kEthHeader, total);
  // The mask 0x3FFF covers the more-fragments bit and the offset but leaves out don't-fragment
  // (0x4000), so DF packets are still accepted.
  const bool fragment = (get16(ip, 6) & 0x3FFF) != 0;  // more-fragments flag or an offset
  if (ip[9] != kProtoUdp || fragment || total < header + kUdpHeader) return false;
  const auto udp = ip.subspan(header);
  const size_t length = get16(udp, 4);
  if (length < kUdpHeader || length > udp.size()) return false;
  std::copy_n(frame.begin(), 6, out->dst_mac.begin());
  std::copy_n(frame.begin() + 6, 6, out->src_mac.begin());
  out->src_ip = get32(ip, 12);
  out->dst_ip = get32(ip, 16);
  out->src_port = get16(udp, 0);
  out->dst_port = get16(udp, 2);
  // The payload ends at the UDP length, not at the end of the packet.
  out->payload = udp.subspan(kUdpHeader, length - kUdpHeader);
  return true;
}

std::vector<uint8_t> build_udp(const Mac& src_mac, const Mac& dst_mac, uint32_t src_ip, uint32_t dst_ip,
                               uint16_t src_port, uint16_t dst_port, std::span<const uint8_t> payload) {
  std::vector<uint8_t> f(kEthHeader + kIpHeader + kUdpHeader + payload.size());
  std::copy(dst_mac.begin(), dst_mac.end(), f.begin());
  std::copy(src_mac.begin(), src_mac.end(), f.begin() + 6);
  put16(f, 12, kEtherIpv4);
  const size_t ip = kEthHeader;
  f[ip] = 0x45;
  put16(f, ip + 2, static_cast<uint16_t>(kIpHeader + kUdpHeader + payload.size()));
  put16(f, ip + 6, 0x4000);  // don't fragment
  f[ip + 8] = 64;
  f[ip + 9] = kProtoUdp;
  put32(f, ip + 12, src_ip);
  put32(f, ip + 16, dst_ip);
  // The header checksum is computed last, over the finished header. Its field is still zero
  // because the vector starts zero-filled.
  put16(f, ip + 10, checksum(std::span<const uint8_t>(f).subspan(ip, kIpHeader)));
  const size_t udp = ip + kIpHeader;
  const uint16_t length = static_cast<uint16_t>(kUdpHeader + payload.size());
  put16(f, udp, src_port);
  put16(f, udp + 2, dst_port);
  put16(f, udp + 4, length);
  std::copy(payload.begin(), payload.end(), f.begin() + static_cast<std::ptrdiff_t>(udp + kUdpHeader));
  // Pseudo-header: addresses, protocol, length.
  uint32_t sum = (src_ip >> 16) + (src_ip & 0xFFFF) + (dst_ip >> 16) + (dst_ip & 0xFFFF) + kProtoUdp + length;
  uint16_t check = checksum(std::span<const uint8_t>(f).subspan(udp), sum);
  // A computed zero is sent as 0xFFFF, because zero in the UDP checksum field means no checksum.
  put16(f, udp + 6, check == 0 ? 0xFFFF : check);
  return f;
}

bool parse_arp_request(std::span<const uint8_t> frame, ArpRequest* out) {
  // 28 bytes is the ARP body for Ethernet hardware addresses with IPv4 protocol addresses.
  if (frame.size() < kEthHeader + 28 || get16(frame, 12) != kEtherArp) return false;
  const auto arp = frame.subspan(kEthHeader);
  // Ethernet/IPv4, request.
  if (get16(arp, 0) != 1 || get16(arp, 2) != kEtherIpv4 || arp[4] != 6 || arp[5] != 4 || get16(arp, 6) != 1) return false;
  std::copy_n(arp.begin() + 8, 6, out->sender_mac.begin());
  out->sender_ip = get32(arp, 14);
  out->target_ip = get32(arp, 24);
  return true;
}

// The reply goes back to the requester's MAC. Its sender fields pair answer_mac with the requested
// target_ip, so the access point claims that address.
std::vector<uint8_t> build_arp_reply(const ArpRequest& request, const Mac& answer_mac) {
  std::vector<uint8_t> f(kEthHeader + 28);
  std::copy(request.sender_mac.begin(), request.sender_mac.end(), f.begin());
  std::copy(answer_mac.begin(), answer_mac.end(), f.begin() + 6);
  put16(f, 12, kEtherArp);
  const size_t a = kEthHeader;
  put16(f, a, 1);
  put16(f, a + 2, kEtherIpv4);
  f[a + 4] = 6;
  f[a + 5] = 4;
  put16(f, a + 6, 2);  // reply
  std::copy(answer_mac.begin(), answer_mac.end(), f.begin() + a + 8);
  put32(f, a + 14, request.target_ip);
  std::copy(request.sender_mac.begin(), request.sender_mac.end(), f.begin() + a + 18);
  put32(f, a + 24, request.sender_ip);
  return f;
}

bool dns_answer(std::span<const uint8_t> query, const std::function<bool(std::string_view, uint32_t*)>& lookup,
                std::vector<uint8_t>* reply) {
  constexpr size_t kHeader = 12;
  // Anything under 12 bytes has no full header to echo.
  if (query.size() < kHeader || query.size() > kDnsMessageMax) return false;
  const uint16_t flags = get16(query, 2);
  if ((flags & 0x8000) || get16(query, 4) == 0) return false;  // a response, or no question
  // The first question: its name (no compression in a question we answer), type and class.
  std::string name;
  size_t at = kHeader;
  bool formed = false;
  // Labels are gathered in lower case. A compression pointer starts with a byte of 0xC0 or more,
  // which the 63 check rejects, so such a name leaves formed false.
  while (at < query.size()) {
    const uint8_t length = query[at++];
    if (length == 0) {
      formed = true;
      break;
    }
    // The limit lets the dotted name reach kDnsNameMax characters.
    if (length > 63 || at + length > query.size() || name.size() + length + 1 > kDnsNameMax + 1) break;
    if (!name.empty()) name += '.';
    for (size_t i = 0; i < length; ++i) {
      char c = static_cast<char>(query[at + i]);
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      name += c;
    }
    at += length;
  }
  std::vector<uint8_t>& r = *reply;
  r.assign(query.begin(), query.begin() + kHeader);
  const uint16_t opcode = flags & 0x7800;
  // The reply flags set QR, AA and RA, echo the opcode, and copy RD from the query.
  uint16_t rflags = static_cast<uint16_t>(0x8000 | opcode | 0x0400 | (flags & 0x0100) | 0x0080);  // QR AA RD RA
  // A nonzero opcode gets NOTIMP (4) and a malformed question gets FORMERR (1). Either way all
  // counts are zeroed, so the reply is the bare header.
  if (!formed || at + 4 > query.size() || opcode != 0) {
    put16(r, 2, static_cast<uint16_t>(rflags | (opcode != 0 ? 4 : 1)));  // NOTIMP or FORMERR
    put16(r, 4, 0);
    put16(r, 6, 0);
    put16(r, 8, 0);
    put16(r, 10, 0);
    return true;
  }
  const uint16_t qtype = get16(query, at);
  const uint16_t qclass = get16(query, at + 2);
  at += 4;
  // Only the first question is echoed, even when the query's count is higher, which is why the
  // count is rewritten to 1.
  r.insert(r.end(), query.begin() + kHeader, query.begin() + static_cast<std::ptrdiff_t>(at));
  put16(r, 4, 1);  // the one question, echoed
  put16(r, 6, 0);
  put16(r, 8, 0);
  put16(r, 10, 0);
  uint32_t address = 0;
  // An unknown name gets NXDOMAIN whatever the question's type.
  if (!lookup(name, &address)) {
    put16(r, 2, static_cast<uint16_t>(rflags | 3));  // NXDOMAIN
    return true;
  }
  put16(r, 2, rflags);
  // An address is returned only for type A or ANY in class IN or ANY. Other questions about a
  // known name get NOERROR with no answers.
  if ((qtype == 1 || qtype == 255) && (qclass == 1 || qclass == 255)) {
    // 0xC00C points to offset 12, where the echoed question name starts.
    push16(r, 0xC00C);  // the name of the question
    push16(r, 1);       // A
    push16(r, 1);       // IN
    // The TTL field is 32 bits, so its high half is written as zero here.
    push16(r, 0);
    push16(r, 60);      // time to live, seconds
    push16(r, 4);
    for (int shift = 24; shift >= 0; shift -= 8) r.push_back(static_cast<uint8_t>(address >> shift));
    put16(r, 6, 1);
  }
  return true;  // other types of a known name: no data
}

bool parse_dhcp(std::span<const uint8_t> p, DhcpMessage* out) {
  constexpr size_t kOptions = 240;
  // The options start at byte 240, after the fixed BOOTP fields and the 4-byte cookie.
  if (p.size() < kOptions || get32(p, 236) != 0x63825363) return false;  // the magic cookie
  out->yiaddr = get32(p, 16);
  std::copy_n(p.begin() + 28, 6, out->chaddr.begin());
  size_t at = kOptions;
  // Pad bytes (0) are skipped and 255 ends the walk. Every other option's length is checked
  // against the payload before it is skipped over.
  while (at < p.size() && p[at] != 255) {
    if (p[at] == 0) {
      ++at;
      continue;
    }
    if (at + 1 >= p.size() || at + 2 + p[at + 1] > p.size()) return false;
    // The type is set only by a one-byte option 53. Otherwise it keeps the caller's value, which
    // defaults to 0 and makes the result false.
    if (p[at] == 53 && p[at + 1] == 1) out->type = p[at + 2];
    at += 2u + p[at + 1];
  }
  return out->type != 0;
}

void describe_frame(std::span<const uint8_t> frame, JsonObject& event) {
  if (frame.size() < kEthHeader) {
    event.add("eth", "runt");
    return;
  }
  const uint16_t type = get16(frame, 12);
  if (type == kEtherArp) {
    ArpRequest request;
    event.add("eth", "arp");
    if (parse_arp_request(frame, &request)) {
      event.add("op", "request").add("target", ipv4_format(request.target_ip));
    } else if (frame.size() >= kEthHeader + 28) {
      // The ARP operation sits at offset 6 of the ARP body; 2 means reply.
      event.add("op", get16(frame, kEthHeader + 6) == 2 ? "reply" : "other");
    }
    return;
  }
  size_t total = 0;
  const size_t header = ipv4_header(frame, &total);
  if (header == 0) {
    // 0x86DD is the IPv6 EtherType.
    event.add("eth", type == 0x86DD ? "ipv6" : type == kEtherIpv4 ? "ipv4-malformed" : "other");
    return;
  }
  const auto ip = frame.subspan(kEthHeader, total);
  const uint8_t proto = ip[9];
  event.add("eth", "ipv4").add("src", ipv4_format(get32(ip, 12))).add("dst", ipv4_format(get32(ip, 16)));
  // Only a fragment at offset zero holds the ports, so later fragments fall through to the
  // protocol-number branch.
  const bool first_fragment = (get16(ip, 6) & 0x1FFF) == 0;
  if ((proto == kProtoTcp || proto == kProtoUdp) && first_fragment && total >= header + 4) {
    event.add("proto", proto == kProtoTcp ? "tcp" : "udp");
    event.add("sport", get16(ip, header)).add("dport", get16(ip, header + 2));
    if (proto == kProtoTcp && total >= header + 14) {
      // The TCP flags byte is at offset 13, and the letters are written in the order S, A, P, F,
      // R.
      const uint8_t f = ip[header + 13];
      std::string flags;
      if (f & 0x02) flags += 'S';
      if (f & 0x10) flags += 'A';
      if (f & 0x08) flags += 'P';
      if (f & 0x01) flags += 'F';
      if (f & 0x04) flags += 'R';
      event.add("flags", flags);
    }
  } else {
    // TCP or UDP without readable ports shows up here as its number, 6 or 17.
    event.add("proto", proto == 1 ? "icmp" : std::to_string(proto));
  }
  event.add("ip_len", static_cast<unsigned>(total));
}

}  // namespace coproc::packet
