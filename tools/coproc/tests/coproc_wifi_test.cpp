// The simulator's Wi-Fi as the device meets it over the serial line: control requests and their answers on
// channel 1, Ethernet frames on channel 2 to the network behind the access point (DHCP, names, forwards both
// ways), capture files, and no passphrase anywhere it could be read.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <array>
#include <fstream>
#include <sstream>

#include "coproc_packet.h"
#include "coproc_process.h"

namespace coproc {
namespace {

// Firmware revision given to the simulator at start and again in the device's sync; both must
// match or the handshake fails.
constexpr const char* kRevision = "5a5a0f0f";
// Every channel-1 request is exactly this long: type at 0, SSID in bytes 1–34, passphrase in
// 35–98, security at 99. Any other length is a protocol error and gets no answer.
constexpr size_t kRequestSize = 100;
// Every channel-1 answer has this fixed size. The scan answer has 1008 bytes of entries from
// offset 4, which is 28 entries of 36 bytes, and the entry count at offset 4 + 1008.
constexpr size_t kResponseSize = 1016;
constexpr const char* kSecret = "correct-horse-battery";
// Same address as the sl_wifi_mac property that start_wifi writes, so the Init answer carries it.
// It is also the source MAC of every frame built here.
constexpr packet::Mac kDeviceMac = {0x02, 0x5a, 0x75, 0x76, 0x6f, 0x01};
// The address the DHCP offer must hand out and the source of the device's frames. The capture test
// expects tcpdump to print it as 10.0.2.15.
constexpr uint32_t kDeviceIp = 0x0A00020F;

// First byte of a request and of its answer. Report is only sent by the simulator; a request of
// that type is rejected.
enum : uint8_t { Init = 0, Scan = 1, Connect = 2, Disconnect = 3, Report = 4 };

// Strings longer than their field are cut to 34 or 64 bytes. Shorter ones stay zero-terminated
// because the vector starts zeroed; a full-length field has no terminator. Security defaults to 2,
// the value used for the wpa2 network; 0 is used for open.
std::vector<uint8_t> request(uint8_t type, std::string_view ssid = {}, std::string_view passphrase = {},
                             uint8_t security = 2) {
  std::vector<uint8_t> r(kRequestSize);
  r[0] = type;
  std::copy_n(ssid.begin(), std::min<size_t>(ssid.size(), 34), r.begin() + 1);
  std::copy_n(passphrase.begin(), std::min<size_t>(passphrase.size(), 64), r.begin() + 35);
  r[99] = security;
  return r;
}

// Big-endian reads as they appear on the wire. The caller must make sure at + 1 (or at + 3) is
// inside the span.
uint16_t get16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
uint32_t get32(std::span<const uint8_t> b, size_t at) { return static_cast<uint32_t>(get16(b, at)) << 16 | get16(b, at + 2); }

// A frame on channel 2 read as IPv4 (header without options, as slirp and the simulator write it).
struct Ip {
  // IP protocol number: 6 for TCP, 17 for UDP.
  uint8_t proto = 0;
  uint32_t src = 0, dst = 0;
  // Read from the first four transport bytes whatever the protocol, so they only mean ports for
  // TCP and UDP.
  uint16_t sport = 0, dport = 0;
  std::vector<uint8_t> l4;  // from the transport header on
};
bool read_ip(std::span<const uint8_t> f, Ip* out) {
  // Needs at least 14 Ethernet bytes plus a 20-byte header. The type must be IPv4 and the first
  // byte must be version 4 with a five-word header, so fixed offsets can be used below.
  if (f.size() < 34 || get16(f, 12) != 0x0800 || f[14] != 0x45) return false;
  // The IP total length, not the frame size, bounds the datagram, so Ethernet padding after it is
  // left out of l4.
  const size_t total = get16(f, 16);
  // At least 24 so both port fields can be read; a length running past the frame is rejected.
  if (total < 24 || 14 + total > f.size()) return false;
  out->proto = f[23];
  out->src = get32(f, 26);
  out->dst = get32(f, 30);
  out->sport = get16(f, 34);
  out->dport = get16(f, 36);
  // Example: a UDP datagram with a 3-byte payload has total 20 + 8 + 3 = 31, so l4 is the 8-byte
  // UDP header plus the 3 bytes.
  out->l4.assign(f.begin() + 34, f.begin() + 14 + static_cast<std::ptrdiff_t>(total));
  return true;
}

// Addressed to the gateway MAC, the next hop for every address the device reaches. src is 0 only
// for the DHCP discover, sent before the device has an address.
std::vector<uint8_t> udp_frame(uint32_t dst, uint16_t sport, uint16_t dport, std::span<const uint8_t> payload,
                               uint32_t src = kDeviceIp) {
  const packet::Mac gateway = {0x52, 0x55, 0x0a, 0x00, 0x02, 0x02};
  return packet::build_udp(kDeviceMac, gateway, src, dst, sport, dport, payload);
}

std::vector<uint8_t> dhcp_discover() {
  // 236 bytes of fixed BOOTP header, the 4-byte magic cookie, and 8 bytes for the cookie and
  // options copied below.
  std::vector<uint8_t> p(244 + 4, 0);
  p[0] = 1;  // BOOTREQUEST
  // Hardware type Ethernet, with 6-byte addresses.
  p[1] = 1;
  p[2] = 6;
  // Only the top two bytes of the 32-bit id are set, so the offer must echo 0x12340000.
  p[4] = 0x12;  // transaction id
  p[5] = 0x34;
  std::copy(kDeviceMac.begin(), kDeviceMac.end(), p.begin() + 28);
  // The magic cookie, then option 53 (message type) of length 1 with value 1, then the end option
  // 255.
  const uint8_t cookie[] = {0x63, 0x82, 0x53, 0x63, 53, 1, 1, 255};  // DHCPDISCOVER
  std::copy(std::begin(cookie), std::end(cookie), p.begin() + 236);
  // Broadcast from client port 68 to server port 67 with source address 0, since the device has no
  // address yet.
  return udp_frame(0xFFFFFFFF, 68, 67, p, 0);
}

std::vector<uint8_t> dns_query(uint16_t id, std::string_view name, uint16_t type = 1) {
  // Header: the id, flags with only recursion-desired set, one question and no other records.
  std::vector<uint8_t> q = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  // Splits the name at dots into length-prefixed labels. For "nothing.test" it pushes 7 "nothing",
  // then 4 "test"; start then passes the end (13 > 12) and the loop stops.
  while (start <= name.size()) {
    const size_t dot = std::min(name.find('.', start), name.size());
    q.push_back(static_cast<uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<std::ptrdiff_t>(start), name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  // Root label that ends the name, then the type (only values below 256 fit the low byte) and
  // class 1.
  q.push_back(0);
  q.push_back(0);
  q.push_back(static_cast<uint8_t>(type));
  q.push_back(0);
  q.push_back(1);
  // Sent to the resolver address. The source port 40000 + id gives each query its own port; the
  // capture test expects 40007 for id 7.
  return udp_frame(0x0A000203, 40000 + id, 53, q);
}

// Broadcast ARP from the device. The target hardware address stays zero. op 1 is a request, and a
// reply carries op 2 at byte 20. With sender and target both set to the device's own address it is
// an announcement.
std::vector<uint8_t> arp(uint16_t op, uint32_t sender_ip, uint32_t target_ip) {
  std::vector<uint8_t> f(42);
  std::fill_n(f.begin(), 6, 0xFF);
  std::copy(kDeviceMac.begin(), kDeviceMac.end(), f.begin() + 6);
  f[12] = 0x08;
  f[13] = 0x06;
  // Hardware type Ethernet, protocol IPv4, address lengths 6 and 4, then the 16-bit operation.
  const uint8_t head[] = {0, 1, 8, 0, 6, 4, 0, static_cast<uint8_t>(op)};
  std::copy(std::begin(head), std::end(head), f.begin() + 14);
  std::copy(kDeviceMac.begin(), kDeviceMac.end(), f.begin() + 22);
  for (int i = 0; i < 4; ++i) {
    f[28 + i] = static_cast<uint8_t>(sender_ip >> (24 - 8 * i));
    f[38 + i] = static_cast<uint8_t>(target_ip >> (24 - 8 * i));
  }
  return f;
}

std::vector<uint8_t> tcp_frame(uint32_t dst, uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack, uint8_t flags,
                               std::span<const uint8_t> data = {}) {
  // 14 Ethernet + 20 IP + 20 TCP bytes, no options, then the data.
  std::vector<uint8_t> f(54 + data.size());
  const packet::Mac gateway = {0x52, 0x55, 0x0a, 0x00, 0x02, 0x02};
  std::copy(gateway.begin(), gateway.end(), f.begin());
  std::copy(kDeviceMac.begin(), kDeviceMac.end(), f.begin() + 6);
  // Byte 13 stays zero, so the Ethernet type is IPv4.
  f[12] = 0x08;
  auto put16 = [&](size_t at, uint16_t v) {
    f[at] = static_cast<uint8_t>(v >> 8);
    f[at + 1] = static_cast<uint8_t>(v);
  };
  auto put32 = [&](size_t at, uint32_t v) {
    put16(at, static_cast<uint16_t>(v >> 16));
    put16(at + 2, static_cast<uint16_t>(v));
  };
  f[14] = 0x45;
  // IP total length: the two 20-byte headers plus the data.
  put16(16, static_cast<uint16_t>(40 + data.size()));
  f[22] = 64;
  f[23] = 6;
  put32(26, kDeviceIp);
  put32(30, dst);
  // The header checksum is taken after both addresses are written and while its own field is still
  // zero. The TCP bytes written later lie outside the 20 bytes it covers.
  put16(24, packet::checksum(std::span<const uint8_t>(f).subspan(14, 20)));
  put16(34, sport);
  put16(36, dport);
  put32(38, seq);
  put32(42, ack);
  // Data offset of five 32-bit words, so the TCP header is 20 bytes.
  f[46] = 5 << 4;
  // 0x02 is SYN, 0x10 ACK, and 0x18 PSH with ACK.
  f[47] = flags;
  put16(48, 8192);
  std::copy(data.begin(), data.end(), f.begin() + 54);
  const uint32_t length = static_cast<uint32_t>(20 + data.size());
  // Pseudo-header sum: both addresses as 16-bit halves, protocol 6 and the TCP length. It is
  // passed as the starting sum for the checksum over the segment, whose checksum field is still
  // zero.
  const uint32_t sum = (kDeviceIp >> 16) + (kDeviceIp & 0xFFFF) + (dst >> 16) + (dst & 0xFFFF) + 6 + length;
  put16(50, packet::checksum(std::span<const uint8_t>(f).subspan(34), sum));
  return f;
}

// Binds port 0 on loopback so the kernel picks a free port, then reads it back into *port. A
// failed bind or listen is reported as a non-fatal failure and the descriptor is still returned.
int listen_tcp(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(listen(fd, 4), 0);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// The 10-second receive timeout makes a recvfrom that never gets a datagram fail instead of
// hanging the test.
int bound_udp(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  timeval timeout{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

// A port the kernel handed out and the socket released again, for the simulator to listen on with
// --forward.
uint16_t free_tcp_port() {
  uint16_t port = 0;
  close(listen_tcp(&port));
  return port;
}

// Adds to the base process fixture one device on the serial socket and two control connections:
// one that only collects events and one for commands.
class CoprocWifi : public CoprocProcess {
 protected:
  // Starts the simulator with this configuration (networks, names) and brings the line up with the Wi-Fi
  // channels open on both sides.
  void start_wifi(const std::string& config, std::vector<std::string> extra = {}) {
    // The file lives in the fixture directory and always sets the Wi-Fi MAC property ahead of the
    // test's own sections.
    const std::string path = dir() + "/wifi.conf";
    std::ofstream(path) << "[properties]\nsl_wifi_mac = 02:5a:75:76:6f:01\n" << config;
    extra.insert(extra.begin(), {"--config", path});
    start(kRevision, extra);
    // An ASSERT inside start only returns from start, so a failed start has to be checked here
    // before the sockets are used.
    if (HasFatalFailure()) return;
    // Subscribed before the line comes up, so link and association events are not missed.
    events_ = std::make_unique<Control>(control_);
    ASSERT_EQ(events_->command("events"), "ok");
    device_ = std::make_unique<Device>(socket_);
    ASSERT_EQ(device_->sync(kRevision), kRevision);
    device_->start_frames();
    // Channel 1 carries control requests and channel 2 Ethernet frames; both are declared ready
    // from the device side.
    device_->send(frame_encode_meta(MetaType::ChannelReady, 1));
    device_->send(frame_encode_meta(MetaType::ChannelReady, 2));
    control_client_ = std::make_unique<Control>(control_);
    // Waits until the simulator counts both channels as open, so the first request is not sent
    // ahead of that.
    ASSERT_TRUE(eventually([&] { return command("status").find("\"device_open\":\"1,2\"") != std::string::npos; }));
  }

  std::string command(const std::string& line) { return control_client_->command(line); }

  // Takes the next channel-1 frame as the answer. Unsolicited reports also use channel 1, so a
  // pending report must be drained with answer() first or it is returned here instead.
  std::vector<uint8_t> ask(const std::vector<uint8_t>& req) {
    device_->send(frame_encode(1, req));
    return answer();
  }

  std::vector<uint8_t> answer() {
    Frame frame;
    const FrameView view = device_->next_on(1, &frame);
    return {view.payload.begin(), view.payload.end()};
  }

  void send_frame(std::span<const uint8_t> ethernet) { device_->send(frame_encode(2, ethernet)); }

  std::vector<uint8_t> frame() {
    Frame storage;
    const FrameView view = device_->next_on(2, &storage);
    return {view.payload.begin(), view.payload.end()};
  }

  // The next frame toward the device that is IPv4 (ARP and others skipped).
  Ip next_ip() {
    Ip ip;
    for (int i = 0; i < 32; ++i) {
      const auto f = frame();
      // An empty frame ends the search; at most 32 non-IPv4 frames are skipped. On failure an
      // all-zero Ip is returned, which makes the caller's later checks fail too.
      if (f.empty()) break;
      if (read_ip(f, &ip)) return ip;
    }
    ADD_FAILURE() << "no IPv4 frame toward the device";
    return ip;
  }

  void associate() {
    // The wpa2 network from kLab with its right passphrase. A successful connect is always
    // followed by one report, drained here so later asks get their own answers.
    const auto r = ask(request(Connect, "zuvo-lab", kSecret, 2));
    ASSERT_EQ(r.size(), kResponseSize);
    ASSERT_EQ(r[1], 0) << "connect refused";
    ASSERT_EQ(answer()[0], Report);  // the access point's address, signal and channel
    send_frame(arp(1, kDeviceIp, kDeviceIp));  // the device announces its address on link up
  }

  std::unique_ptr<Device> device_;
  std::unique_ptr<Control> events_;
  std::unique_ptr<Control> control_client_;
};

// Two networks, with signals of -40 and -80. The second SSID is written as the escape text \xe9,
// which the simulator must turn into the single byte 0xE9 the scan test expects. The BSSID and
// channel come back in every report.
constexpr const char* kLab =
    "[network zuvo-lab]\n"
    "security = wpa2\n"
    "passphrase = correct-horse-battery\n"
    "rssi = -40\n"
    "bssid = 02:aa:bb:cc:dd:ee\n"
    "channel = 11\n"
    "[network caf\\xe9 open]\n"
    "security = open\n"
    "rssi = -80\n";

TEST_F(CoprocWifi, ControlRequestsGetWholeAnswers) {
  ASSERT_NO_FATAL_FAILURE(start_wifi(kLab, {"--no-forward"}));
  // The Init answer echoes the type at 0, has the status at 1 (0 is success), and the MAC in bytes
  // 4–9.
  auto r = ask(request(Init));
  ASSERT_EQ(r.size(), kResponseSize);
  EXPECT_EQ(r[0], Init);
  EXPECT_EQ(r[1], 0);
  EXPECT_EQ(std::vector<uint8_t>(r.begin() + 4, r.begin() + 10), std::vector<uint8_t>(kDeviceMac.begin(), kDeviceMac.end()));

  r = ask(request(Scan));
  ASSERT_EQ(r.size(), kResponseSize);
  EXPECT_EQ(r[0], Scan);
  // Entries are 36 bytes from offset 4: SSID in 34 bytes, then security, then the signal as a
  // positive magnitude (-40 becomes 40).
  ASSERT_EQ(r[4 + 1008], 2);  // count
  // Strongest first; the SSID is raw bytes (0xE9 is no UTF-8), security and signal magnitude follow it.
  EXPECT_STREQ(reinterpret_cast<const char*>(&r[4]), "zuvo-lab");
  EXPECT_EQ(r[4 + 34], 2);
  EXPECT_EQ(r[4 + 35], 40);
  EXPECT_STREQ(reinterpret_cast<const char*>(&r[4 + 36]), "caf\xe9 open");
  EXPECT_EQ(r[4 + 36 + 34], 0);
  EXPECT_EQ(r[4 + 36 + 35], 80);

  struct Case {
    const char* what;
    std::string ssid;
    std::string passphrase;
    uint8_t security;
    uint8_t status;
  };
  // Status 6 means no such network and 7 means authentication refused, whether by passphrase or by
  // security type. A 34-byte SSID without a terminator matches nothing rather than being read past
  // its field.
  const Case cases[] = {
      {"unknown SSID", "zuvo-nowhere", kSecret, 2, 6},
      {"wrong passphrase", "zuvo-lab", "correct-horse-staple", 2, 7},
      {"wrong security", "zuvo-lab", kSecret, 5, 7},
      {"SSID filling the field without a terminator", std::string(34, 'z'), kSecret, 2, 6},
      {"open network", "caf\xe9 open", "", 0, 0},
      {"right passphrase", "zuvo-lab", kSecret, 2, 0},
  };
  for (const auto& c : cases) {
    r = ask(request(Connect, c.ssid, c.passphrase, c.security));
    ASSERT_EQ(r.size(), kResponseSize) << c.what;
    EXPECT_EQ(r[0], Connect) << c.what;
    EXPECT_EQ(r[1], c.status) << c.what;
    // Only a successful connect sends a report, which is taken right away so the next ask gets its
    // own answer. Byte 4 of the report is the link state.
    if (c.status != 0) continue;
    // Associated: one report with the access point's address, signal and channel.
    const auto report = answer();
    ASSERT_EQ(report.size(), kResponseSize);
    EXPECT_EQ(report[0], Report);
    EXPECT_EQ(report[4], 1) << "state connected";
  }
  // r still holds the last case's answer, the connect with the right passphrase.
  EXPECT_EQ(std::vector<uint8_t>(r.begin() + 0, r.begin() + 2), (std::vector<uint8_t>{Connect, 0}));
  EXPECT_NE(events_->event_with({"\"event\":\"wifi_associated\"", "\"ssid\":\"zuvo-lab\"", "\"bssid\":\"02:aa:bb:cc:dd:ee\""}), "");

  r = ask(request(Disconnect));
  EXPECT_EQ(std::vector<uint8_t>(r.begin(), r.begin() + 2), (std::vector<uint8_t>{Disconnect, 0}));
  EXPECT_EQ(r.size(), kResponseSize);
  // After a disconnect, the simulator's own view of the link is idle.
  EXPECT_NE(command("wifi status").find("\"link\":\"idle\""), std::string::npos);
}

TEST_F(CoprocWifi, ScanReportsAtMost28NetworksAndCountsThem) {
  std::string config = kLab;
  // 32 networks in all: zuvo-lab at -40, n0 to n29 at -50 down to -79, and the open one at -80.
  for (int i = 0; i < 30; ++i) config += "[network n" + std::to_string(i) + "]\nsecurity = open\nrssi = -" + std::to_string(50 + i) + "\n";
  ASSERT_NO_FATAL_FAILURE(start_wifi(config, {"--no-forward"}));
  const auto r = ask(request(Scan));
  ASSERT_EQ(r.size(), kResponseSize);
  EXPECT_EQ(r[4 + 1008], 28);
  // Strongest first, 28 kept: zuvo-lab, then n0 to n26, so entry 27 is n26. n27, n28, n29 and the
  // -80 network are left out.
  EXPECT_STREQ(reinterpret_cast<const char*>(&r[4 + 27 * 36]), "n26");  // the four weakest left out
}

TEST_F(CoprocWifi, ControlWordsReportLinkChangesFailAndSilenceRequests) {
  ASSERT_NO_FATAL_FAILURE(start_wifi(kLab, {"--no-forward"}));
  // Link words need an association first.
  EXPECT_EQ(command("wifi lose"), "error: not associated");
  ASSERT_NO_FATAL_FAILURE(associate());
  // Each report: type 4, state, BSSID, RSSI (32-bit), channel (16-bit).
  const std::pair<const char*, uint8_t> steps[] = {{"wifi lose", 2}, {"wifi recover", 1}, {"wifi lose", 2}, {"wifi give-up", 0}};
  for (const auto& [word, state] : steps) {
    ASSERT_EQ(command(word), "ok") << word;
    const auto r = answer();
    ASSERT_EQ(r.size(), kResponseSize);
    EXPECT_EQ(r[0], Report) << word;
    EXPECT_EQ(r[4], state) << word;
    EXPECT_EQ(std::vector<uint8_t>(r.begin() + 5, r.begin() + 11), (std::vector<uint8_t>{0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee}));
    // Unlike the big-endian packet fields, RSSI and channel are little-endian; byte 11 sits
    // between the BSSID and the RSSI.
    EXPECT_EQ(static_cast<int32_t>(r[12] | r[13] << 8 | r[14] << 16 | static_cast<uint32_t>(r[15]) << 24), -40);
    EXPECT_EQ(r[16] | r[17] << 8, 11);
  }

  // A failed or silenced request is answered so (or not at all) once; the next one is served again.
  EXPECT_EQ(command("wifi fail connect timeout"), "ok");
  // Only the next connect gets the injected status 2. "any" applies to the next request of
  // whatever type, here a scan answered with status 200.
  EXPECT_EQ(ask(request(Connect, "zuvo-lab", kSecret))[1], 2);
  EXPECT_EQ(command("wifi fail any 200"), "ok");
  EXPECT_EQ(ask(request(Scan))[1], 200);
  EXPECT_EQ(command("wifi silence scan"), "ok");
  // Sent without waiting for an answer. If the silenced scan were answered, that answer would
  // arrive before the Init answer and be taken by the next ask.
  device_->send(frame_encode(1, request(Scan)));
  const auto next = ask(request(Init));
  EXPECT_EQ(next[0], Init) << "the silenced scan was answered";
  EXPECT_EQ(next[1], 0);

  // Give-up left the link down, so it is joined again before storming.
  ASSERT_NO_FATAL_FAILURE(associate());
  EXPECT_EQ(command("wifi storm 50"), "ok 50 reports");
  for (int i = 0; i < 50; ++i) {
    const auto r = answer();
    ASSERT_EQ(r.size(), kResponseSize);
    ASSERT_EQ(r[0], Report);
  }
  // A storm of zero reports and an unknown failure kind are both refused.
  EXPECT_TRUE(command("wifi storm 0").starts_with("error"));
  EXPECT_TRUE(command("wifi fail connect nonsense").starts_with("error"));
}

TEST_F(CoprocWifi, HostileRequestsAreReportedAndTheNextGoodOneIsAnswered) {
  ASSERT_NO_FATAL_FAILURE(start_wifi(kLab, {"--no-forward"}));
  // Lengths 1, 99, 101 and 1019 around the 100-byte request, a Report-type request, which only the
  // simulator may send, and the unknown type 200. None of them is answered.
  const std::vector<std::vector<uint8_t>> hostile = {
      std::vector<uint8_t>(1, Init), std::vector<uint8_t>(99, Scan), std::vector<uint8_t>(101, Scan),
      std::vector<uint8_t>(1019, 0xFF), request(Report), request(200),
  };
  for (const auto& payload : hostile) device_->send(frame_encode(1, payload));
  // Passphrase and SSID fields filled to the brim, with no terminators.
  auto full = request(Connect, std::string(34, 'a'), std::string(64, 'b'), 0xFF);
  auto r = ask(full);
  EXPECT_EQ(std::vector<uint8_t>(r.begin(), r.begin() + 2), (std::vector<uint8_t>{Connect, 6}))
      << "a request before this one was answered, or this one wrongly";
  r = ask(request(Init));
  EXPECT_EQ(r[0], Init);
  // Both kinds of rejection are reported as events: wrong length and wrong type.
  EXPECT_NE(events_->event_with({"\"event\":\"protocol_error\"", "\"channel\":1", "\"reason\":\"length\""}), "");
  EXPECT_NE(events_->event_with({"\"event\":\"protocol_error\"", "\"channel\":1", "\"reason\":\"type\""}), "");
}

TEST_F(CoprocWifi, DhcpOffersAnAddressOnlyWhileSwitchedOn) {
  ASSERT_NO_FATAL_FAILURE(start_wifi(kLab, {"--no-forward"}));
  // Not associated: the frame goes nowhere, so the name answer after association comes first.
  send_frame(dhcp_discover());
  ASSERT_NO_FATAL_FAILURE(associate());
  send_frame(dns_query(1, "nothing.test"));
  Ip ip = next_ip();
  EXPECT_EQ(ip.sport, 53) << "a frame sent before association was carried";

  send_frame(dhcp_discover());
  ip = next_ip();
  ASSERT_EQ(ip.proto, 17);
  EXPECT_EQ(ip.sport, 67);
  EXPECT_EQ(ip.dport, 68);
  // UDP header of 8 bytes, then at least the 236-byte fixed part and the 4-byte cookie.
  ASSERT_GE(ip.l4.size(), 8u + 240u);
  const std::span<const uint8_t> dhcp(ip.l4.data() + 8, ip.l4.size() - 8);
  packet::DhcpMessage message;
  ASSERT_TRUE(packet::parse_dhcp(dhcp, &message));
  EXPECT_EQ(message.type, 2) << "not an offer";
  // The offer hands out the device's own address.
  EXPECT_EQ(message.yiaddr, kDeviceIp);
  EXPECT_EQ(get32(dhcp, 4), 0x12340000u) << "transaction id";

  // While DHCP is off the discover goes unanswered, so the DNS answer sent after it must be the
  // next IPv4 frame. "dhcp" on its own reports the setting.
  EXPECT_EQ(command("dhcp off"), "ok");
  send_frame(dhcp_discover());
  send_frame(dns_query(2, "nothing.test"));
  ip = next_ip();
  EXPECT_EQ(ip.sport, 53) << "DHCP answered while switched off";
  EXPECT_EQ(command("dhcp"), "ok off");
}

TEST_F(CoprocWifi, NamesResolveFromTheMapAndOthersDoNot) {
  ASSERT_NO_FATAL_FAILURE(start_wifi(std::string(kLab) +
                                         "[dns]\n"
                                         "mqtt.example.test = 127.0.0.1:8883 tcp\n"
                                         "plain.example.test = 192.0.2.7\n",
                                     {"--no-forward"}));
  ASSERT_NO_FATAL_FAILURE(associate());
  // Names mapped to a host port get link addresses in order. mqtt, first in the config, has
  // 0x0A000264, and this one, added at run time, gets the next, reported as 10.0.2.101.
  EXPECT_EQ(command("dns add time.example.test 127.0.0.1:12300 udp as 123"), "ok 10.0.2.101");
  struct Case {
    const char* name;
    uint16_t type;
    uint8_t rcode;
    uint32_t address;  // 0: no answer record
  };
  // Lookup ignores case. A name mapped to a plain address answers with that address. AAAA of a
  // known name is success with no record. Unknown names, and the parent of mapped names, get rcode
  // 3.
  const Case cases[] = {
      {"mqtt.example.test", 1, 0, 0x0A000264},
      {"MQTT.Example.Test", 1, 0, 0x0A000264},
      {"plain.example.test", 1, 0, 0xC0000207},
      {"time.example.test", 1, 0, 0x0A000265},
      {"plain.example.test", 28, 0, 0},  // AAAA of a known name: no data
      {"www.example.com", 1, 3, 0},
      {"example.test", 1, 3, 0},
  };
  uint16_t id = 100;
  for (const auto& c : cases) {
    send_frame(dns_query(++id, c.name, c.type));
    const Ip ip = next_ip();
    ASSERT_EQ(ip.sport, 53) << c.name;
    EXPECT_EQ(ip.src, 0x0A000203u);
    const std::span<const uint8_t> dns(ip.l4.data() + 8, ip.l4.size() - 8);
    ASSERT_GE(dns.size(), 12u);
    // The answer must echo the query id, since each query uses a fresh id. The rcode is the low
    // nibble of byte 3, and the answer count is at offset 6.
    EXPECT_EQ(get16(dns, 0), id) << c.name;
    EXPECT_EQ(dns[3] & 0x0F, c.rcode) << c.name;
    EXPECT_EQ(get16(dns, 6), c.address ? 1 : 0) << c.name;
    // With one A record, its four address bytes are the last in the answer.
    if (c.address) EXPECT_EQ(get32(dns, dns.size() - 4), c.address) << c.name;
  }
  EXPECT_EQ(command("dns remove time.example.test"), "ok");
  send_frame(dns_query(++id, "time.example.test"));
  const Ip ip = next_ip();
  // Reads the DNS header through the 8-byte UDP header: rcode 3 means the removed name no longer
  // resolves.
  EXPECT_EQ(ip.l4[8 + 3] & 0x0F, 3) << "a removed name still resolves";
}

TEST_F(CoprocWifi, ForwardFromThisMachineReachesTheDevice) {
  const uint16_t port = free_tcp_port();
  // Connections to this loopback port are carried to port 80 on the device.
  ASSERT_NO_FATAL_FAILURE(start_wifi(kLab, {"--forward", "127.0.0.1:" + std::to_string(port) + ":80"}));
  ASSERT_NO_FATAL_FAILURE(associate());
  send_frame(arp(1, kDeviceIp, kDeviceIp));  // the device announces itself, as it does on link up
  // Non-blocking, because the device never answers the SYN and a blocking connect would stall the
  // test.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  Ip ip;
  // Skips the device's other traffic until a TCP frame for port 80 shows up, trying at most 8 IPv4
  // frames.
  for (int i = 0; i < 8 && !(ip.proto == 6 && ip.dport == 80); ++i) ip = next_ip();
  EXPECT_EQ(ip.proto, 6);
  EXPECT_EQ(ip.dst, kDeviceIp);
  EXPECT_EQ(ip.dport, 80);
  ASSERT_GE(ip.l4.size(), 20u);
  // l4[13] is the TCP flags byte. Masking SYN and ACK must leave SYN alone, the opening of a new
  // connection.
  EXPECT_EQ(ip.l4[13] & 0x12, 0x02) << "not a SYN";
  close(fd);
}

TEST_F(CoprocWifi, MappedNamesReachPeersOnThisMachine) {
  uint16_t tcp_port = 0, udp_port = 0;
  const int listener = listen_tcp(&tcp_port);
  const int udp_peer = bound_udp(&udp_port);
  // The mapped names take the first two link addresses in config order: broker, then time.
  ASSERT_NO_FATAL_FAILURE(start_wifi(std::string(kLab) + "[dns]\nbroker.example.test = 127.0.0.1:" + std::to_string(tcp_port) +
                                         " tcp as 8883\ntime.example.test = 127.0.0.1:" + std::to_string(udp_port) +
                                         " udp as 123\n",
                                     {"--no-forward"}));
  ASSERT_NO_FATAL_FAILURE(associate());
  const uint32_t broker = 0x0A000264, time_server = 0x0A000265;

  // UDP: the name's address answers ARP, the peer gets the datagram and its reply comes back from the name.
  send_frame(arp(1, kDeviceIp, time_server));
  auto f = frame();
  ASSERT_EQ(f.size(), 42u);
  // Operation 2 at byte 20 is a reply, and its sender address at 28 is the name's address.
  EXPECT_EQ(get16(f, 20), 2) << "not an ARP reply";
  EXPECT_EQ(get32(f, 28), time_server);
  const uint8_t ntp[] = {0x23, 1, 2, 3};
  send_frame(udp_frame(time_server, 50123, 123, ntp));
  uint8_t got[64];
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  ASSERT_EQ(recvfrom(udp_peer, got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &from_len), 4);
  EXPECT_EQ(got[0], 0x23);
  const uint8_t reply[] = {0x24, 9, 9};
  // The reply goes back to the address the simulator sent from, and must reach the device as
  // coming from the name's address and port 123.
  sendto(udp_peer, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), from_len);
  Ip ip = next_ip();
  EXPECT_EQ(ip.src, time_server);
  EXPECT_EQ(ip.sport, 123);
  EXPECT_EQ(ip.dport, 50123);
  EXPECT_EQ(std::vector<uint8_t>(ip.l4.begin() + 8, ip.l4.end()), std::vector<uint8_t>(std::begin(reply), std::end(reply)));

  // A reply too long for one link frame is dropped and reported, never cut.
  std::vector<uint8_t> big(1200, 0x55);
  sendto(udp_peer, big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
  EXPECT_NE(events_->event_with({"\"event\":\"wifi_drop\"", "\"reason\":\"too_large\""}), "");
  // The 1200-byte datagram does not fit one link frame. The small reply sent after it must be the
  // next IPv4 frame, 8 + 3 bytes long, which shows the big one was dropped, not cut.
  sendto(udp_peer, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), from_len);
  ip = next_ip();
  EXPECT_EQ(ip.l4.size(), 8u + sizeof reply);

  // TCP: a handshake with the name's port, then bytes that arrive at the peer.
  send_frame(tcp_frame(broker, 40001, 8883, 1000, 0, 0x02));
  ip = next_ip();
  ASSERT_EQ(ip.proto, 6);
  ASSERT_EQ(ip.l4[13] & 0x12, 0x12) << "no SYN-ACK from the name's address";
  const uint32_t their_seq = get32(ip.l4, 4);
  // The device's SYN used sequence 1000, so it now sends 1001 and acknowledges the simulator's
  // sequence plus one. The bare ACK carries no data, so the data segment keeps sequence 1001.
  send_frame(tcp_frame(broker, 40001, 8883, 1001, their_seq + 1, 0x10));
  const std::string hello = "CONNECT";
  send_frame(tcp_frame(broker, 40001, 8883, 1001, their_seq + 1, 0x18,
                       std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(hello.data()), hello.size())));
  pollfd pfd{listener, POLLIN, 0};
  // Waits up to 10 seconds for the simulator to connect to the listener.
  ASSERT_EQ(poll(&pfd, 1, 10000), 1) << "the peer was never called";
  const int peer = accept(listener, nullptr, nullptr);
  timeval timeout{10, 0};
  setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string received;
  // TCP can deliver the bytes in parts, so reading goes on until all 7 have arrived. The 10-second
  // timeout ends the loop if they never do.
  while (received.size() < hello.size()) {
    char buf[64];
    const ssize_t n = read(peer, buf, sizeof buf);
    if (n <= 0) break;
    received.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(received, hello);
  close(peer);
  close(listener);
  close(udp_peer);
}

TEST_F(CoprocWifi, CaptureFileHoldsTheFramesOfBothDirections) {
  ASSERT_NO_FATAL_FAILURE(start_wifi(kLab, {"--no-forward"}));
  ASSERT_NO_FATAL_FAILURE(associate());
  // A name that climbs out of the fixture directory is refused; a plain name is placed inside it.
  EXPECT_TRUE(command("pcap start ../escape.pcap").starts_with("error"));
  EXPECT_EQ(command("pcap start lab.pcap"), "ok " + dir() + "/lab.pcap");
  const auto query = dns_query(7, "nothing.test");
  send_frame(query);
  const Ip answer = next_ip();
  // Exactly two frames: the query from the device and the answer to it.
  EXPECT_EQ(command("pcap stop"), "ok 2 frames");

  std::ifstream in(dir() + "/lab.pcap", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GE(bytes.size(), 24u);
  uint32_t header[6];
  // The header is read in host byte order, so the magic reads back as 0xa1b2c3d4 only if the file
  // was written in host order. Word 5 is the link type.
  std::memcpy(header, bytes.data(), sizeof header);
  EXPECT_EQ(header[0], 0xa1b2c3d4u);
  EXPECT_EQ(header[5], 1u) << "link type Ethernet";
  uint32_t record[4];
  ASSERT_GE(bytes.size(), 24u + 16u + query.size());
  // Each record has a 16-byte header whose third word is the captured length. The first frame's
  // bytes start at 24 + 16 = 40.
  std::memcpy(record, bytes.data() + 24, sizeof record);
  EXPECT_EQ(record[2], query.size());
  EXPECT_EQ(bytes.substr(40, query.size()), std::string(query.begin(), query.end()));
  // The answer frame is 14 Ethernet + 20 IP bytes plus the transport bytes kept in answer.l4.
  EXPECT_EQ(bytes.size(), 24u + 16u + query.size() + 16u + 14u + 20u + answer.l4.size());

  // tcpdump reads it as two DNS packets.
  const std::string cmd = "tcpdump -n -r " + dir() + "/lab.pcap 2>/dev/null";
  // Runs only if tcpdump can be started and exits cleanly; otherwise these checks are skipped.
  if (FILE* p = popen(cmd.c_str(), "r")) {
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    if (pclose(p) == 0) {
      EXPECT_NE(out.find("10.0.2.15.40007 > 10.0.2.3.53"), std::string::npos) << out;
      EXPECT_NE(out.find("NXDomain"), std::string::npos) << out;
    }
  }
}

TEST_F(CoprocWifi, PassphrasesNeverShowInEventsRepliesOrLog) {
  // --verbose makes the log hold every event as well, so it is searched too.
  ASSERT_NO_FATAL_FAILURE(start_wifi(kLab, {"--no-forward", "--verbose"}));
  std::string all;
  all += command("network add guest-net wpa2 passphrase=hunter2-guest-pass rssi=-60") + "\n";
  all += command("network list") + "\n";
  all += command("wifi status") + "\n";
  all += command("help") + "\n";
  // The wrong passphrase gives only a connect answer. The guest connect succeeds and sends a
  // report as well, drained below.
  ask(request(Connect, "zuvo-lab", "not-the-right-one-secret", 2));
  ask(request(Connect, "guest-net", "hunter2-guest-pass", 2));
  answer();
  ASSERT_EQ(command("wifi lose"), "ok");
  answer();
  // Every event up to the last one; the log has them too (--verbose), written before the event socket's copy.
  for (std::string e; (e = events_->line()) != "<closed>";) {
    all += e + "\n";
    if (e.find("\"event\":\"wifi_report\",\"state\":\"reconnecting\"") != std::string::npos) break;
  }
  all += zuvotest::read_host(dir() + "/coproc.log");
  // These hits prove the connect events and request names made it into the collected text, so a
  // missing passphrase really was held back.
  EXPECT_NE(all.find("\"event\":\"wifi_connect\",\"ssid\":\"guest-net\""), std::string::npos) << all;
  EXPECT_NE(all.find("\"request\":\"connect\""), std::string::npos) << all;
  for (const char* secret : {kSecret, "hunter2-guest-pass", "not-the-right-one-secret"}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " shown in:\n" << all;
  }
}

}  // namespace
}  // namespace coproc
