// The network behind the simulated access point: libslirp in restricted mode (nothing leaves this machine)
// with its DHCP server, a name service answered from the simulator's own map, forwards from 127.0.0.1 to the
// device, and forwards from mapped names to peers on this machine. Runs on a thread of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "coproc_config.h"
#include "coproc_json.h"

namespace coproc {

// The Wi-Fi network's plan (host order): the device gets kNetGuest by DHCP.
inline constexpr uint32_t kNetNetwork = 0x0A000200;   // 10.0.2.0/24
inline constexpr uint32_t kNetMask = 0xFFFFFF00;
inline constexpr uint32_t kNetGateway = 0x0A000202;   // the access point, also the router
inline constexpr uint32_t kNetDns = 0x0A000203;       // the name service
inline constexpr uint32_t kNetGuest = 0x0A00020F;     // 10.0.2.15, the first DHCP address
inline constexpr uint32_t kNetForwardBase = 0x0A000264;  // 10.0.2.100: forwarded names, one address each
inline constexpr size_t kNetMtu = 1005;               // 14 header bytes + 1005 fill one link payload

// A forward from a port on this machine's loopback to a port of the device.
struct HostForward {
  bool udp = false;
  uint32_t host_address = 0x7F000001;
  uint16_t host_port = 0;
  uint16_t device_port = 0;
};
// "[127.0.0.1:]HOSTPORT:DEVICEPORT[/udp]"; only loopback addresses.
bool host_forward_parse(std::string_view text, HostForward* out, std::string* error);
std::string host_forward_format(const HostForward& forward);

// Gives every forwarded name of a map its own address (kept for names that already have one).
void dns_assign_addresses(std::vector<DnsEntry>* map);

class Net {
 public:
  // What the network thread hands out: frames toward the device and events. Called on that thread, never with
  // a lock of the network held; it must not wait for the network thread.
  struct Output {
    std::vector<std::vector<uint8_t>> frames;
    std::vector<JsonObject> events;
  };
  using Deliver = std::function<void(Output&&)>;

  // Sets up slirp and every forward at once (failures are reported on standard error and as events), then
  // starts the thread.
  Net(std::vector<HostForward> forwards, bool dhcp, std::vector<DnsEntry> dns, Deliver deliver);
  ~Net();
  Net(const Net&) = delete;
  Net& operator=(const Net&) = delete;

  // A frame from the device; any thread. Dropped (and counted) when the thread is that far behind.
  void input(std::span<const uint8_t> frame);
  void set_dhcp(bool on);
  // Replaces the name map (addresses assigned); the forwards follow.
  void set_dns(std::vector<DnsEntry> map);
  uint64_t input_dropped() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace coproc
