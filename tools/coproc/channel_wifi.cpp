// Channels 1 and 2: the co-processor's Wi-Fi. Channel 1 answers the device's 100-byte requests (Init, Scan,
// Connect, Disconnect) with 1016-byte responses and sends unsolicited link reports; channel 2 carries one
// Ethernet frame per link frame between the device and the network behind the simulated access point.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>

#include "coproc.h"
#include "coproc_channel.h"
#include "coproc_frame.h"
#include "coproc_net.h"
#include "coproc_packet.h"
#include "coproc_pcap.h"

namespace coproc {

namespace {

// Control channel: requests, responses and link reports.
constexpr uint8_t kControl = 1;
// Data channel: it shares the control channel's Wifi state (see create_data).
constexpr uint8_t kData = 2;
constexpr size_t kRequestSize = 100;
constexpr size_t kResponseSize = 1016;
// Response layout: byte 0 is the request type, byte 1 the status, bytes 2 and 3 stay zero, and the
// payload fills the remaining 1012 bytes.
constexpr size_t kPayload = 4;            // offset of the payload in a response
// Request layout: byte 0 type, bytes 1 to 34 SSID, bytes 35 to 98 passphrase, byte 99 security (1
// + 34 + 64 = 99 = kRequestSize - 1).
constexpr size_t kSsidField = 34;
constexpr size_t kPassphraseField = 64;
// 28 results of 36 bytes fill the first 1008 payload bytes, so the result count sits just after
// them, at response byte 1012.
constexpr size_t kScanResults = 28;
constexpr size_t kScanResultSize = 36;
constexpr size_t kScanCountOffset = kPayload + 1008;
// Upper bound on the report count that "wifi storm" accepts.
constexpr uint32_t kStormMax = 10000;

// BackendInfo is only ever sent, as the type of unsolicited link reports; a request carrying it is
// rejected as an unknown type.
enum RequestType : uint8_t { Init = 0, Scan = 1, Connect = 2, Disconnect = 3, BackendInfo = 4 };
// Values go on the wire as the status byte; kStatusNames is indexed by them, so 6 names
// "ap-not-found".
enum Status : uint8_t {
  StatusOk = 0,
  StatusError = 1,
  StatusTimeout = 2,
  StatusAccessPointNotFound = 6,
  StatusAuthenticationFailed = 7,
};
enum BackendState : uint8_t { BackendDisconnected = 0, BackendConnected = 1, BackendReconnecting = 2 };

// Indexed by request type; index 4 is the "any" fault slot and has no name here.
constexpr const char* kRequestNames[] = {"init", "scan", "connect", "disconnect"};
// Index 4 of fail and silence; a request of a given type checks its own slot first and then this
// one.
constexpr size_t kAnyRequest = 4;  // fault slot that matches every request type
constexpr const char* kStatusNames[] = {"ok",
                                        "error",
                                        "timeout",
                                        "already-connected",
                                        "already-disconnected",
                                        "scan-not-possible",
                                        "ap-not-found",
                                        "auth-failed",
                                        "config-failed"};
// Indexed by the BackendState value sent in byte 0 of a report.
constexpr const char* kBackendStateNames[] = {"disconnected", "connected", "reconnecting"};

// Reconnecting is entered only through "wifi lose" and left through "recover" or "give-up".
enum class Link { Idle, Associated, Reconnecting };

struct Wifi {
  explicit Wifi(ChannelHost& h) : host(h) {}

  ChannelHost& host;
  std::vector<WifiNetwork> networks;
  std::vector<DnsEntry> dns;
  bool dhcp = true;
  Link link = Link::Idle;
  // Kept after a disconnect, so reports sent after "give-up" still carry the last BSSID, RSSI and
  // channel.
  WifiNetwork current;  // the network associated with (or last associated with)
  // Not initialised here; create_control fills every slot with -1 before any request is handled.
  std::array<int, 5> fail;  // status to answer the next request of a type with, -1 none
  // One-shot: a set slot makes the next matching request go unanswered, then clears itself.
  std::array<bool, 5> silence{};
  PcapWriter pcap;
  // rx counts frames from the device that are passed to the network, tx counts frames sent to it;
  // the dropped counts cover frames refused because there was no association or the channel was
  // not open.
  uint64_t rx_frames = 0, tx_frames = 0, rx_dropped = 0, tx_dropped = 0, too_large = 0;
  // Owned here and reset first in destroy_control, so the network thread has stopped before the
  // rest of Wifi is freed.
  std::unique_ptr<Net> net;
};

// strnlen stops at the first NUL or at width, so a full 34-byte SSID with no terminator yields 34
// characters; the caller must make sure offset + width lies inside the payload.
std::string_view field_text(std::span<const uint8_t> payload, size_t offset, size_t width) {
  const char* start = reinterpret_cast<const char*>(payload.data() + offset);
  return std::string_view(start, strnlen(start, width));
}

// Statuses outside the table, such as 9 or 255, are named "other".
const char* status_name(int status) {
  return status >= 0 && static_cast<size_t>(status) < std::size(kStatusNames) ? kStatusNames[status] : "other";
}

// Names are tried first and then decimal numbers, so "auth-failed" and "7" both give 7, while
// "7x", "-1" and "256" are rejected.
bool parse_status(std::string_view text, int* out) {
  for (size_t i = 0; i < std::size(kStatusNames); ++i) {
    if (text == kStatusNames[i]) {
      *out = static_cast<int>(i);
      return true;
    }
  }
  unsigned v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || v > 255) return false;
  *out = static_cast<int>(v);
  return true;
}

// "any" maps to the shared slot 4, and the four request names map to their type values.
bool parse_request_type(std::string_view text, size_t* out) {
  if (text == "any") {
    *out = kAnyRequest;
    return true;
  }
  for (size_t i = 0; i < std::size(kRequestNames); ++i) {
    if (text == kRequestNames[i]) {
      *out = i;
      return true;
    }
  }
  return false;
}

// The default address is replaced by each sl_wifi_mac property in config order, which mac_parse is
// given in turn; it is sent as the payload of the Init response.
std::array<uint8_t, 6> wifi_mac(const Config& config) {
  std::array<uint8_t, 6> mac = {0x02, 0x5a, 0x75, 0x76, 0x6f, 0x01};
  for (const auto& p : config.properties) {
    if (p.key == "sl_wifi_mac") mac_parse(p.value, &mac);
  }
  return mac;
}

// What a network with `offered` security lets a station that asks for `asked` in with.
bool security_matches(uint8_t offered, uint8_t asked) {
  // A mixed WPA/WPA2 network accepts a station asking for WPA or WPA2, and a WPA3 transition
  // network accepts WPA2 or WPA3; any other pair must match exactly.
  if (offered == asked) return true;
  if (offered == WifiSecurityWpaWpa2Mixed) return asked == WifiSecurityWpa || asked == WifiSecurityWpa2;
  if (offered == WifiSecurityWpa3Transition) return asked == WifiSecurityWpa2 || asked == WifiSecurityWpa3;
  return false;
}

JsonObject network_json(const WifiNetwork& n) {
  JsonObject o;
  o.add("ssid", ssid_escape(n.ssid)).add("security", wifi_security_name(n.security));
  o.add("rssi", n.rssi).add("bssid", mac_format(n.bssid)).add("channel", static_cast<unsigned>(n.channel));
  return o;
}

// ---- sending --------------------------------------------------------------------------------------------

bool respond(Wifi& w, uint8_t type, uint8_t status, std::span<const uint8_t> payload = {}) {
  // Zero-filled, so unused payload bytes and bytes 2 and 3 are zero; a payload longer than 1012
  // bytes is cut short.
  std::array<uint8_t, kResponseSize> r{};
  r[0] = type;
  r[1] = status;
  std::copy_n(payload.begin(), std::min(payload.size(), kResponseSize - kPayload), r.begin() + kPayload);
  // False when the link is not up or the device has not opened channel 1; in that case nothing was
  // sent.
  return w.host.send(kControl, r);
}

// Report payload: byte 0 state, bytes 1 to 6 BSSID, bytes 8 to 11 RSSI as little-endian two's
// complement, bytes 12 to 13 channel, little-endian. An RSSI of -50 becomes CE FF FF FF.
bool send_report(Wifi& w, uint8_t state, int rssi) {
  std::array<uint8_t, 16> info{};
  info[0] = state;
  std::copy(w.current.bssid.begin(), w.current.bssid.end(), info.begin() + 1);
  const uint32_t raw_rssi = static_cast<uint32_t>(static_cast<int32_t>(rssi));
  for (int i = 0; i < 4; ++i) info[8 + i] = static_cast<uint8_t>(raw_rssi >> (8 * i));
  info[12] = static_cast<uint8_t>(w.current.channel);
  info[13] = static_cast<uint8_t>(w.current.channel >> 8);
  // The wifi_report event is emitted only after the report actually went out, and the false return
  // lets storm stop early.
  if (!respond(w, BackendInfo, StatusOk, info)) return false;
  w.host.emit(JsonObject()
                  .add("event", "wifi_report")
                  .add("state", kBackendStateNames[state])
                  .add("bssid", mac_format(w.current.bssid))
                  .add("rssi", rssi)
                  .add("channel", static_cast<unsigned>(w.current.channel)));
  return true;
}

// Frames toward the device: only while associated, and only whole ones that fit a link frame.
void to_device(Wifi& w, Net::Output&& out) {
  for (auto& event : out.events) w.host.emit(std::move(event));
  for (const auto& frame : out.frames) {
    if (w.link != Link::Associated || !w.host.device_opened(kData)) {
      ++w.tx_dropped;
      continue;
    }
    if (frame.size() > kFrameMaxPayload) {
      ++w.too_large;
      w.host.emit(JsonObject()
                      .add("event", "wifi_drop")
                      .add("dir", "tx")
                      .add("reason", "too_large")
                      .add("size", static_cast<unsigned>(frame.size())));
      continue;
    }
    // The frame is captured before the send, so the capture holds it even if the send then fails
    // and tx_frames is not incremented.
    w.pcap.write(frame);
    if (w.host.send(kData, frame)) ++w.tx_frames;
  }
}

// ---- requests -------------------------------------------------------------------------------------------

void answer_scan(Wifi& w) {
  // Pointers are sorted by RSSI, strongest first; the stable sort keeps configured order among
  // equal signals. Only the first 28 are kept.
  std::vector<const WifiNetwork*> seen;
  for (const auto& n : w.networks) seen.push_back(&n);
  std::stable_sort(seen.begin(), seen.end(), [](const WifiNetwork* a, const WifiNetwork* b) { return a->rssi > b->rssi; });
  if (seen.size() > kScanResults) seen.resize(kScanResults);
  std::array<uint8_t, kResponseSize - kPayload> payload{};
  for (size_t i = 0; i < seen.size(); ++i) {
    uint8_t* at = payload.data() + i * kScanResultSize;
    // At most 33 SSID bytes are copied, so the 34th byte of the zeroed field always ends the name.
    std::memcpy(at, seen[i]->ssid.data(), std::min(seen[i]->ssid.size(), kSsidField - 1));
    at[kSsidField] = seen[i]->security;
    // A network at -45 dBm is reported as 45.
    at[kSsidField + 1] = static_cast<uint8_t>(-seen[i]->rssi);  // the magnitude of the dBm value, as the radio reports it
  }
  payload[kScanCountOffset - kPayload] = static_cast<uint8_t>(seen.size());
  // A failed send is ignored; the device simply gets no answer.
  respond(w, Scan, StatusOk, payload);
}

// The request has already been checked to be 100 bytes long, so the fixed offsets used below lie
// inside it.
void answer_connect(Wifi& w, std::span<const uint8_t> request) {
  const std::string_view ssid = field_text(request, 1, kSsidField);
  const std::string_view passphrase = field_text(request, 1 + kSsidField, kPassphraseField);
  const uint8_t security = request[1 + kSsidField + kPassphraseField];
  const char* name = wifi_security_name(security);
  w.host.emit(JsonObject()
                  .add("event", "wifi_connect")
                  .add("ssid", ssid_escape(ssid))
                  .add("security", name ? name : "unknown"));
  // Networks are matched by SSID alone, and the first match is used.
  const auto network = std::find_if(w.networks.begin(), w.networks.end(),
                                    [&](const WifiNetwork& n) { return n.ssid == ssid; });
  uint8_t status = StatusOk;
  if (network == w.networks.end()) {
    status = StatusAccessPointNotFound;
  } else if (!security_matches(network->security, security) ||
             (network->security != WifiSecurityOpen && passphrase != network->passphrase)) {
    // The passphrase is compared only for networks that are not open; a security kind the network
    // does not accept, or a wrong passphrase, both give auth-failed.
    status = StatusAuthenticationFailed;
  }
  if (status != StatusOk) {
    w.host.emit(JsonObject()
                    .add("event", "wifi_connect_failed")
                    .add("ssid", ssid_escape(ssid))
                    .add("status", status_name(status)));
    respond(w, Connect, status);
    return;
  }
  // The link becomes Associated before the response goes out, so frames arriving right after the
  // device sees OK are not dropped.
  w.link = Link::Associated;
  w.current = *network;
  respond(w, Connect, StatusOk);
  w.host.emit(network_json(w.current).add("event", "wifi_associated"));
  // The device learns the access point's address, signal and channel only from reports.
  send_report(w, BackendConnected, w.current.rssi);
}

// Checks run in a fixed order: length, type, silence, armed failure, and only then normal
// handling. Each check that fires ends the request.
void receive_control(void* state, std::span<const uint8_t> payload) {
  auto& w = *static_cast<Wifi*>(state);
  if (payload.size() != kRequestSize) {
    w.host.emit(JsonObject().add("event", "protocol_error").add("channel", kControl).add("reason", "length"));
    return;
  }
  const uint8_t type = payload[0];
  if (type > Disconnect) {
    // Nothing answers what the device never asks; a reply of an unknown type would only mislead it.
    w.host.emit(JsonObject().add("event", "protocol_error").add("channel", kControl).add("reason", "type"));
    return;
  }
  // Silence beats an armed failure, and the per-type slot beats "any"; only the slot that fires is
  // cleared.
  for (size_t slot : {static_cast<size_t>(type), kAnyRequest}) {
    if (w.silence[slot]) {
      w.silence[slot] = false;
      w.host.emit(JsonObject().add("event", "wifi_silenced").add("request", kRequestNames[type]));
      return;
    }
  }
  for (size_t slot : {static_cast<size_t>(type), kAnyRequest}) {
    if (w.fail[slot] >= 0) {
      const uint8_t status = static_cast<uint8_t>(w.fail[slot]);
      w.fail[slot] = -1;
      w.host.emit(JsonObject().add("event", "wifi_failed").add("request", kRequestNames[type]).add("status", status_name(status)));
      // A forced failure carries no payload and leaves the link state unchanged.
      respond(w, type, status);
      return;
    }
  }
  switch (type) {
    case Init: {
      // Init drops any association without emitting a disconnect event, and answers with the
      // station's MAC.
      w.link = Link::Idle;
      const auto mac = wifi_mac(w.host.config());
      respond(w, Init, StatusOk, mac);
      break;
    }
    case Scan: answer_scan(w); break;
    case Connect: answer_connect(w, payload); break;
    case Disconnect:
      // Disconnect always answers OK, even when idle; the event is emitted only if there was a
      // link to leave.
      if (w.link != Link::Idle) w.host.emit(JsonObject().add("event", "wifi_disconnected").add("ssid", ssid_escape(w.current.ssid)));
      w.link = Link::Idle;
      respond(w, Disconnect, StatusOk);
      break;
    default: break;
  }
}

// ---- control words --------------------------------------------------------------------------------------

std::string wifi_status(const Wifi& w) {
  JsonObject o;
  o.add("link", w.link == Link::Associated ? "associated" : w.link == Link::Reconnecting ? "reconnecting" : "idle");
  o.add("ssid", w.link == Link::Idle ? std::string() : ssid_escape(w.current.ssid));
  o.add("dhcp", w.dhcp).add("pcap", w.pcap.is_open() ? w.pcap.path() : std::string());
  o.add("rx", static_cast<int64_t>(w.rx_frames)).add("tx", static_cast<int64_t>(w.tx_frames));
  o.add("rx_dropped", static_cast<int64_t>(w.rx_dropped + (w.net ? w.net->input_dropped() : 0)));
  o.add("tx_dropped", static_cast<int64_t>(w.tx_dropped)).add("too_large", static_cast<int64_t>(w.too_large));
  return "ok " + o.str();
}

// The handler for the "wifi" word: inspects the state, arms or clears faults, and drives link
// changes by hand.
std::string wifi_command(Wifi& w, const std::vector<std::string_view>& args) {
  const char* not_open = "error: the device has not opened the Wi-Fi channel";
  const std::string_view verb = args.empty() ? std::string_view{} : args[0];
  if (verb == "status" && args.size() == 1) return wifi_status(w);
  if (verb == "clear" && args.size() == 1) {
    // Only the armed faults are cleared; the link and the counters stay as they are.
    w.fail.fill(-1);
    w.silence.fill(false);
    return "ok";
  }
  if (verb == "fail") {
    size_t slot = 0;
    int status = 0;
    if (args.size() != 3 || !parse_request_type(args[1], &slot) || !parse_status(args[2], &status)) {
      return "error: wifi fail <init|scan|connect|disconnect|any> <status name or 0-255>";
    }
    // A second "fail" for the same slot replaces the first; each slot holds one pending status.
    w.fail[slot] = status;
    return "ok";
  }
  if (verb == "silence") {
    // With no argument, the next request of any type is silenced.
    size_t slot = kAnyRequest;
    if (args.size() > 2 || (args.size() == 2 && !parse_request_type(args[1], &slot))) {
      return "error: wifi silence [init|scan|connect|disconnect|any]";
    }
    w.silence[slot] = true;
    return "ok";
  }
  // Allowed transitions: lose takes Associated to Reconnecting, recover takes Reconnecting to
  // Associated, and give-up takes any non-idle state to Idle. Each sends the matching report, and
  // a failed send is not reported back.
  if (verb == "lose" || verb == "recover" || verb == "give-up") {
    if (args.size() != 1) return "error: wifi " + std::string(verb) + " takes no arguments";
    if (!w.host.device_opened(kControl)) return not_open;
    if (verb == "lose") {
      if (w.link != Link::Associated) return "error: not associated";
      w.link = Link::Reconnecting;
      send_report(w, BackendReconnecting, w.current.rssi);
    } else if (verb == "recover") {
      if (w.link != Link::Reconnecting) return "error: not reconnecting";
      w.link = Link::Associated;
      send_report(w, BackendConnected, w.current.rssi);
    } else {
      if (w.link == Link::Idle) return "error: not associated";
      w.link = Link::Idle;
      send_report(w, BackendDisconnected, w.current.rssi);
    }
    return "ok";
  }
  if (verb == "storm") {
    uint32_t count = 0;
    if (args.size() != 2 || std::from_chars(args[1].data(), args[1].data() + args[1].size(), count).ptr !=
                                args[1].data() + args[1].size() ||
        count == 0 || count > kStormMax) {
      return "error: wifi storm <1-" + std::to_string(kStormMax) + ">";
    }
    if (!w.host.device_opened(kControl)) return not_open;
    // The state sent in every report mirrors the current link without changing it.
    const uint8_t state = w.link == Link::Associated   ? BackendConnected
                          : w.link == Link::Reconnecting ? BackendReconnecting
                                                         : BackendDisconnected;
    for (uint32_t i = 0; i < count; ++i) {
      // The signal wanders a little, as it does in a room.
      if (!send_report(w, state, std::max(-127, w.current.rssi - static_cast<int>(i % 7)))) return not_open;
    }
    return "ok " + std::to_string(count) + " reports";
  }
  return "error: wifi status|clear|lose|recover|give-up|fail <request> <status>|silence [request]|storm <count>";
}

// The handler for the "network" word, which edits the simulated access points that scans and
// connects use.
std::string network_command(Wifi& w, const std::vector<std::string_view>& args) {
  const std::string_view verb = args.empty() ? std::string_view{} : args[0];
  std::string error;
  if (verb == "list" && args.size() == 1) {
    std::string out = "ok [";
    for (size_t i = 0; i < w.networks.size(); ++i) out += (i ? "," : "") + network_json(w.networks[i]).str();
    return out + "]";
  }
  if (verb == "add" && args.size() >= 3) {
    WifiNetwork network;
    if (!ssid_unescape(args[1], &network.ssid, &error)) return "error: " + error;
    // The default BSSID ends in the list size plus one, so the third network added gets
    // 02:5a:00:00:02:03 unless bssid= is given.
    network.bssid = {0x02, 0x5a, 0x00, 0x00, 0x02, static_cast<uint8_t>(w.networks.size() + 1)};
    if (!wifi_network_set(&network, "security", args[2], &error)) return "error: " + error;
    for (size_t i = 3; i < args.size(); ++i) {
      const auto eq = args[i].find('=');
      if (eq == std::string_view::npos) return "error: settings are key=value (passphrase, rssi, bssid, channel)";
      const std::string_view key = args[i].substr(0, eq);
      // The SSID and security are positional arguments only; they cannot be repeated as key=value
      // pairs.
      if (key == "ssid" || key == "security") return "error: " + std::string(key) + " is given in place";
      if (!wifi_network_set(&network, key, args[i].substr(eq + 1), &error)) return "error: " + error;
    }
    if (!wifi_network_check(network, &error)) return "error: " + error;
    // An existing SSID is replaced in place, keeping its scan order and skipping the count limit.
    auto same = std::find_if(w.networks.begin(), w.networks.end(), [&](const WifiNetwork& n) { return n.ssid == network.ssid; });
    if (same != w.networks.end()) {
      *same = std::move(network);
      return "ok replaced";
    }
    if (w.networks.size() >= kNetworkCountMax) return "error: at most " + std::to_string(kNetworkCountMax) + " networks";
    w.networks.push_back(std::move(network));
    return "ok";
  }
  if (verb == "remove" && args.size() == 2) {
    std::string ssid;
    if (!ssid_unescape(args[1], &ssid, &error)) return "error: " + error;
    const auto it = std::find_if(w.networks.begin(), w.networks.end(), [&](const WifiNetwork& n) { return n.ssid == ssid; });
    if (it == w.networks.end()) return "error: no network " + ssid_escape(ssid);
    w.networks.erase(it);
    return "ok";
  }
  return "error: network list | add <ssid> <security> [passphrase=P] [rssi=N] [bssid=MAC] [channel=N] | remove <ssid>";
}

// The handler for the "dns" word; every change is copied into Net when it exists.
std::string dns_command(Wifi& w, const std::vector<std::string_view>& args) {
  const std::string_view verb = args.empty() ? std::string_view{} : args[0];
  std::string error;
  if (verb == "list" && args.size() == 1) {
    std::string out = "ok [";
    for (size_t i = 0; i < w.dns.size(); ++i) {
      const DnsEntry& e = w.dns[i];
      JsonObject o;
      o.add("name", e.name).add("address", ipv4_format(e.address));
      if (e.forward) {
        o.add("proto", e.udp ? "udp" : "tcp").add("port", e.port);
        o.add("peer", ipv4_format(e.target) + ":" + std::to_string(e.target_port));
      }
      out += (i ? "," : "") + o.str();
    }
    return out + "]";
  }
  if (verb == "add" && args.size() >= 3) {
    std::string value;
    // Arguments after the name are joined with single spaces for dns_entry_parse.
    for (size_t i = 2; i < args.size(); ++i) value += std::string(i > 2 ? " " : "") + std::string(args[i]);
    DnsEntry entry;
    if (!dns_entry_parse(args[1], value, &entry, &error) || !dns_entry_add(&w.dns, entry, &error)) return "error: " + error;
    // Addresses are reassigned after each add, and the reply reports the address that the new name
    // ended up with.
    dns_assign_addresses(&w.dns);
    if (w.net) w.net->set_dns(w.dns);
    for (const auto& e : w.dns) {
      if (e.name == entry.name) return "ok " + ipv4_format(e.address);
    }
    return "ok";
  }
  if (verb == "remove" && args.size() == 2) {
    const auto before = w.dns.size();
    std::string name(args[1]);
    // The name is lowercased in ASCII only before the comparison.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    std::erase_if(w.dns, [&](const DnsEntry& e) { return e.name == name; });
    if (w.dns.size() == before) return "error: " + name + " is not in the name map";
    if (w.net) w.net->set_dns(w.dns);
    return "ok";
  }
  return "error: dns list | add <name> <a.b.c.d | 127.0.0.1:PORT tcp|udp [as PORT]> | remove <name>";
}

// Capture files are plain names inside the state directory.
bool capture_name_ok(std::string_view name) {
  if (name.empty() || name.size() > 64 || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
  });
}

// The capture is opened at state_dir/name; a failure to open leaves nothing started and returns
// the error.
std::string pcap_start(Wifi& w, std::string_view name) {
  const std::string& dir = w.host.options().state_dir;
  if (dir.empty()) return "error: no state directory to capture into";
  if (!capture_name_ok(name)) return "error: a capture file is a plain name of letters, digits, '.', '_' and '-'";
  std::string error;
  if (!w.pcap.open(dir + "/" + std::string(name), &error)) return "error: " + error;
  w.host.emit(JsonObject().add("event", "pcap").add("action", "start").add("file", w.pcap.path()));
  return "ok " + w.pcap.path();
}

// The words here are exactly those listed in the table's command string, so any word that is not
// matched above is "pcap".
std::string command(void* state, std::string_view word, std::vector<std::string_view> args) {
  auto& w = *static_cast<Wifi*>(state);
  if (word == "wifi") return wifi_command(w, args);
  if (word == "network") return network_command(w, args);
  if (word == "dns") return dns_command(w, args);
  if (word == "dhcp") {
    if (args.empty()) return std::string("ok ") + (w.dhcp ? "on" : "off");
    if (args.size() != 1 || (args[0] != "on" && args[0] != "off")) return "error: dhcp [on|off]";
    w.dhcp = args[0] == "on";
    if (w.net) w.net->set_dhcp(w.dhcp);
    return "ok";
  }
  // pcap
  if (args.size() == 1 && args[0] == "stop") {
    if (!w.pcap.is_open()) return "error: not capturing";
    const std::string file = w.pcap.path();
    const auto frames = w.pcap.frames();
    w.pcap.close();
    w.host.emit(JsonObject().add("event", "pcap").add("action", "stop").add("file", file).add("frames", static_cast<int64_t>(frames)));
    return "ok " + std::to_string(frames) + " frames";
  }
  // Without a file name the capture goes to wifi.pcap.
  if (!args.empty() && args[0] == "start" && args.size() <= 2) return pcap_start(w, args.size() == 2 ? args[1] : "wifi.pcap");
  return "error: pcap start [file] | pcap stop";
}

// ---- channel 1 --------------------------------------------------------------------------------------------

void* create_control(ChannelHost& host) {
  // Every fault slot must be set to -1 before the first request, or all of them would look armed.
  auto* w = new Wifi(host);
  w->fail.fill(-1);
  const Config& config = host.config();
  w->networks = config.wifi.networks;
  w->dns = config.wifi.dns;
  w->dhcp = config.wifi.dhcp;
  dns_assign_addresses(&w->dns);
  const Options& options = host.options();
  if (!options.pcap.empty()) {
    // A capture that fails at start-up is only reported on stderr; creation continues.
    const std::string reply = pcap_start(*w, options.pcap);
    if (!reply.starts_with("ok")) std::fprintf(stderr, "zuvo-coproc: %s\n", reply.c_str());
  }
  // Frames and events from the network thread reach the device through the core's own thread.
  w->net = std::make_unique<Net>(options.forwards, w->dhcp, w->dns, [w](Net::Output&& out) {
    // The output is moved into a shared_ptr so that the posted lambda stays copyable, as
    // std::function requires, without copying the frames; the batch is lost if the link goes down
    // before it runs.
    auto batch = std::make_shared<Net::Output>(std::move(out));
    w->host.post([w, batch] { to_device(*w, std::move(*batch)); });
  });
  // The same pointer also serves as the data channel's state through state_of.
  return w;
}

void destroy_control(void* state) {
  auto* w = static_cast<Wifi*>(state);
  w->net.reset();  // joins the network thread before the rest goes
  delete w;
}

// A restarted co-processor has lost its association; the networks, the map and armed faults stay.
void link_down_control(void* state) { static_cast<Wifi*>(state)->link = Link::Idle; }
void device_open_control(void*) {}

// Requests show only the type and, for Connect, the SSID and security kind. Responses show the
// status, a scan's count, or a report's state read from payload byte 0 (response byte 4).
void describe_control(const Config&, std::span<const uint8_t> payload, bool to_device, JsonObject& event) {
  if (!to_device) {
    if (payload.size() != kRequestSize) return;
    event.add("request", payload[0] <= Disconnect ? kRequestNames[payload[0]] : "unknown");
    if (payload[0] == Connect) {
      const char* security = wifi_security_name(payload[kRequestSize - 1]);
      event.add("ssid", ssid_escape(field_text(payload, 1, kSsidField))).add("security", security ? security : "unknown");
    }
    return;  // never the passphrase
  }
  if (payload.size() != kResponseSize) return;
  if (payload[0] == BackendInfo) {
    event.add("report", payload[kPayload] < 3 ? kBackendStateNames[payload[kPayload]] : "unknown");
    return;
  }
  event.add("response", payload[0] <= Disconnect ? kRequestNames[payload[0]] : "unknown").add("status", status_name(payload[1]));
  if (payload[0] == Scan) event.add("count", payload[kScanCountOffset]);
}

// ---- channel 2 --------------------------------------------------------------------------------------------

void* create_data(ChannelHost& host) {
  // The data channel shares the control channel's Wifi, so channel 1 must be created first;
  // otherwise the process aborts.
  void* wifi = host.state_of(kControl);
  if (!wifi) {
    std::fprintf(stderr, "zuvo-coproc: the Wi-Fi data channel needs the control channel listed before it\n");
    std::abort();
  }
  return wifi;
}

// Nothing is freed here, because destroy_control owns the shared state.
void destroy_data(void*) {}  // the state is the control channel's
void link_down_data(void*) {}
void device_open_data(void*) {}

// Every frame from the device is captured, even one that is then dropped for lack of an
// association.
void receive_data(void* state, std::span<const uint8_t> payload) {
  auto& w = *static_cast<Wifi*>(state);
  w.pcap.write(payload);
  if (w.link != Link::Associated) {
    ++w.rx_dropped;  // no access point to hear it
    return;
  }
  ++w.rx_frames;
  // Hands the frame to the network; replies come back through the callback installed in
  // create_control.
  w.net->input(payload);
}

// The data channel is redacted, so only this packet summary, never the raw bytes, reaches the
// event.
void describe_data(const Config&, std::span<const uint8_t> payload, bool, JsonObject& event) {
  packet::describe_frame(payload, event);
}

}  // namespace

// Requests carry the passphrase: their bytes never reach the event stream, only the decoded fields above.
const ChannelOps kChannelWifi = {
    kControl, "Wifi", true, "wifi network dns dhcp pcap",
    "wifi status|clear|lose|recover|give-up|fail <request> <status>|silence [request]|storm <count>; "
    "network list|add <ssid> <security> [passphrase=P] [rssi=N] [bssid=MAC] [channel=N]|remove <ssid>; "
    "dns list|add <name> <address|127.0.0.1:PORT tcp|udp [as PORT]>|remove <name>; dhcp [on|off]; "
    "pcap start [file]|stop",
    create_control, destroy_control, link_down_control, device_open_control, receive_control, command, describe_control,
};

// The device's traffic may hold anything (logins on plain HTTP): summaries only, the bytes go to a capture file.
const ChannelOps kChannelWifiData = {
    kData, "WifiData", true, "", "",
    create_data, destroy_data, link_down_data, device_open_data, receive_data, nullptr, describe_data,
};

}  // namespace coproc
