// Configuration of the co-processor simulator: its properties, the starting position of the controls, and the
// Wi-Fi world behind its radio (networks in range, the name map and its forwards to local peers).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace coproc {

inline constexpr size_t kPropertyTextMax = 128;  // the property frame holds 129 bytes with the terminator
inline constexpr size_t kPropertyCountMax = 64;
inline constexpr size_t kConfigFileMax = 64 * 1024;

struct Property {
  std::string key;
  std::string value;
  bool secret = false;  // sent to the device, never shown in logs, events or the shell
};

// Security modes as the Wi-Fi control messages carry them (one byte).
enum WifiSecurity : uint8_t {
  WifiSecurityOpen = 0,
  WifiSecurityWpa = 1,
  WifiSecurityWpa2 = 2,
  WifiSecurityWep = 3,
  WifiSecurityWpaWpa2Mixed = 4,
  WifiSecurityWpa3 = 5,
  WifiSecurityWpa3Transition = 6,
  WifiSecurityUnsupported = 7,
};
inline constexpr size_t kSsidMax = 32;         // bytes, as on the air
inline constexpr size_t kPassphraseMax = 63;   // the request's field holds 64 bytes with the terminator
inline constexpr size_t kNetworkCountMax = 64;
inline constexpr size_t kDnsNameMax = 253;
inline constexpr size_t kDnsNamesMax = 100;    // each forwarded name gets an address of its own
inline constexpr size_t kDnsEntriesMax = 256;

// "open", "wpa2", ... or nullptr outside the table.
const char* wifi_security_name(uint8_t security);
bool wifi_security_parse(std::string_view text, uint8_t* out);

struct WifiNetwork {
  std::string ssid;        // raw bytes, 1 to 32
  uint8_t security = WifiSecurityWpa2;
  std::string passphrase;  // secret: never printed, in events or in logs
  int rssi = -50;          // dBm
  std::array<uint8_t, 6> bssid{};
  uint16_t channel = 6;
};

// One line of the name map: either a plain address record, or a forward of the name's port to a peer on this
// machine (the name then resolves to an address of its own inside the Wi-Fi network).
struct DnsEntry {
  std::string name;       // lower case
  bool forward = false;
  uint32_t address = 0;   // plain record: the address, host order
  bool udp = false;       // forward: protocol,
  uint32_t target = 0;    //   loopback address (host order) and port of the peer,
  uint16_t target_port = 0;
  uint16_t port = 0;      //   and the port the device connects to
};

struct WifiConfig {
  std::vector<WifiNetwork> networks;
  bool dhcp = true;
  std::vector<DnsEntry> dns;
};

struct Config {
  std::vector<Property> properties;
  uint8_t switch_position = 2;
  WifiConfig wifi;
};

// The network every simulator offers unless the configuration names its own (README.md).
WifiNetwork wifi_default_network();

// SSIDs are raw bytes; in files and commands a byte may be written \xNN and a backslash \\.
bool ssid_unescape(std::string_view text, std::string* out, std::string* error);
std::string ssid_escape(std::string_view ssid);
bool mac_parse(std::string_view text, std::array<uint8_t, 6>* out);
std::string mac_format(const std::array<uint8_t, 6>& mac);
std::string ipv4_format(uint32_t address);  // host order
bool ipv4_parse(std::string_view text, uint32_t* out);

// One network setting ("security", "passphrase", "rssi", "bssid", "channel"); false with a reason.
bool wifi_network_set(WifiNetwork* network, std::string_view key, std::string_view value, std::string* error);
// A whole network is usable: SSID present, passphrase fits its security mode.
bool wifi_network_check(const WifiNetwork& network, std::string* error);
// "name = value" of the name map: "a.b.c.d", or "127.0.0.1:PORT tcp|udp [as PORT]".
bool dns_entry_parse(std::string_view name, std::string_view value, DnsEntry* out, std::string* error);
// Adds an entry to a map, refusing clashes (a name that is both a record and forwarded, a port given twice).
bool dns_entry_add(std::vector<DnsEntry>* map, DnsEntry entry, std::string* error);

// The properties a board reports when no file is given.
Config config_default();

// Parses the text form (see README.md). On failure returns false and a message with the line number.
bool config_parse(std::string_view text, Config* out, std::string* error);
bool config_load(const std::string& path, Config* out, std::string* error);

}  // namespace coproc
