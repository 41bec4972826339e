// Configuration file reader of the co-processor simulator.
#include "coproc_config.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace coproc {

namespace {

// Strips spaces, tabs and carriage returns from both ends, so files with CRLF line ends parse like
// LF ones. An all-blank input gives an empty view.
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

// Rejects bytes below 0x20 and DEL. Bytes from 0x80 upward pass, so UTF-8 text is accepted.
bool printable(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// Parses the whole string as an integer within [min, max]. An empty string, trailing text such as
// "12x", overflow or a value outside the range all fail and leave *out untouched.
bool parse_int(std::string_view s, int64_t min, int64_t max, int64_t* out) {
  int64_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || v < min || v > max) return false;
  *out = v;
  return true;
}

// Indexed by the WifiSecurity value, so the order must match the enum. "unsupported" sits at 7 so
// every byte value in range has a name, but wifi_network_set refuses it.
constexpr const char* kSecurityNames[] = {"open", "wpa",  "wpa2",          "wep",
                                          "wpa_wpa2_mixed", "wpa3", "wpa3_transition", "unsupported"};

// Expects an already lower-cased name; dns_entry_parse folds case first. Labels are 1 to 63
// characters of a-z, 0-9, '-' or '_'. An empty label fails: "a..b" fails at the second dot because
// label is still 0 there.
bool dns_name_valid(std::string_view name) {
  if (name.empty() || name.size() > kDnsNameMax || name.front() == '.' || name.back() == '.') return false;
  size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
    if (++label > 63) return false;
  }
  return true;
}

}  // namespace

// Returns nullptr for any value past the table, so callers must check it before printing.
const char* wifi_security_name(uint8_t security) {
  return security < std::size(kSecurityNames) ? kSecurityNames[security] : nullptr;
}

// Exact, case-sensitive match against the table. On no match *out keeps its previous value.
bool wifi_security_parse(std::string_view text, uint8_t* out) {
  for (size_t i = 0; i < std::size(kSecurityNames); ++i) {
    if (text == kSecurityNames[i]) {
      *out = static_cast<uint8_t>(i);
      return true;
    }
  }
  return false;
}

WifiNetwork wifi_default_network() {
  WifiNetwork network;
  network.ssid = "zuvo-sim";
  network.security = WifiSecurityWpa2;
  network.passphrase = "zuvo-sim-pass";
  network.rssi = -45;
  // File networks get 02:5a:00:00:01:NN from config_parse, so their BSSIDs never equal this one,
  // whose fifth byte is 00.
  network.bssid = {0x02, 0x5a, 0x00, 0x00, 0x00, 0x01};
  network.channel = 6;
  return network;
}

// Plain printable bytes copy through, "\\" gives one backslash and "\xNN" gives byte NN, so
// "a\x20b" becomes "a b". Any other backslash sequence or a raw control character fails with a
// message. *out changes only on success.
bool ssid_unescape(std::string_view text, std::string* out, std::string* error) {
  std::string ssid;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\\') {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
        *error = "control character in SSID (write it \\xNN)";
        return false;
      }
      ssid += c;
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '\\') {
      ssid += '\\';
      ++i;
      continue;
    }
    uint8_t byte = 0;
    // "\x" must be followed by two characters, so i + 3 must be a valid index. from_chars must
    // consume exactly both digits, so "\x4" or "\x4g" fail.
    if (i + 3 >= text.size() || text[i + 1] != 'x' ||
        std::from_chars(text.data() + i + 2, text.data() + i + 4, byte, 16).ptr != text.data() + i + 4) {
      *error = "a backslash in an SSID starts \\xNN (two hexadecimal digits) or \\\\";
      return false;
    }
    ssid += static_cast<char>(byte);
    // Skips the 'x' and both digits; the loop's ++i then steps past the last one.
    i += 3;
  }
  // The limit counts decoded bytes, so "\x41" uses one of the 32.
  if (ssid.empty() || ssid.size() > kSsidMax) {
    *error = "SSID has 1 to " + std::to_string(kSsidMax) + " bytes";
    return false;
  }
  *out = std::move(ssid);
  return true;
}

// Inverse of ssid_unescape. A backslash is doubled, and control bytes, DEL and every byte from
// 0x80 become lower-case \xNN. The output is therefore plain printable ASCII and parses back to
// the same bytes.
std::string ssid_escape(std::string_view ssid) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : ssid) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c >= 0x7F) {
      out += "\\x";
      out += kDigits[c >> 4];
      out += kDigits[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Requires exactly "hh:hh:hh:hh:hh:hh", 17 characters. Each pair must be two hexadecimal digits in
// either case.
bool mac_parse(std::string_view text, std::array<uint8_t, 6>* out) {
  if (text.size() != 17) return false;
  std::array<uint8_t, 6> mac{};
  for (size_t i = 0; i < 6; ++i) {
    // Separators sit at positions 2, 5, 8, 11 and 14, that is i*3-1 for pairs 1 to 5.
    if (i > 0 && text[i * 3 - 1] != ':') return false;
    const char* at = text.data() + i * 3;
    if (std::from_chars(at, at + 2, mac[i], 16).ptr != at + 2) return false;
  }
  *out = mac;
  return true;
}

std::string mac_format(const std::array<uint8_t, 6>& mac) {
  // 17 characters plus the terminator.
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return text;
}

std::string ipv4_format(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." + std::to_string((a >> 8) & 0xFF) +
         "." + std::to_string(a & 0xFF);
}

bool ipv4_parse(std::string_view text, uint32_t* out) {
  uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    const auto dot = part < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos || dot == 0 || dot > 3) return false;
    int64_t v = 0;
    if (!parse_int(text.substr(0, dot), 0, 255, &v)) return false;
    address = address << 8 | static_cast<uint32_t>(v);
    text = part < 3 ? text.substr(dot + 1) : std::string_view{};
  }
  *out = address;
  return true;
}

// Applies one "key = value" line of a [network] section. An unknown key or an out-of-range value
// returns false with a message.
bool wifi_network_set(WifiNetwork* network, std::string_view key, std::string_view value, std::string* error) {
  int64_t v = 0;
  if (key == "ssid") return ssid_unescape(value, &network->ssid, error);
  if (key == "security") {
    // "unsupported" parses but is refused here, so a file cannot choose it.
    if (!wifi_security_parse(value, &network->security) || network->security == WifiSecurityUnsupported) {
      *error = "security is open, wpa, wpa2, wep, wpa_wpa2_mixed, wpa3 or wpa3_transition";
      return false;
    }
    return true;
  }
  if (key == "passphrase") {
    if (value.size() > kPassphraseMax || !printable(value)) {
      *error = "passphrase has at most " + std::to_string(kPassphraseMax) + " printable characters";
      return false;
    }
    network->passphrase = std::string(value);
    return true;
  }
  if (key == "rssi") {
    if (!parse_int(value, -127, 0, &v)) {
      *error = "rssi is -127 to 0 (dBm)";
      return false;
    }
    network->rssi = static_cast<int>(v);
    return true;
  }
  if (key == "bssid") {
    if (!mac_parse(value, &network->bssid)) {
      *error = "bssid is six hexadecimal pairs joined by ':'";
      return false;
    }
    return true;
  }
  if (key == "channel") {
    if (!parse_int(value, 1, 196, &v)) {
      *error = "channel is 1 to 196";
      return false;
    }
    network->channel = static_cast<uint16_t>(v);
    return true;
  }
  *error = "unknown network setting " + std::string(key);
  return false;
}

// Runs after the whole file is read, because security and passphrase may come in either order. An
// open network needs an empty passphrase and WEP needs any non-empty key. Every other mode needs
// at least 8 characters; the upper bound of 63 is enforced earlier by wifi_network_set.
bool wifi_network_check(const WifiNetwork& network, std::string* error) {
  if (network.ssid.empty()) {
    *error = "network without an SSID";
    return false;
  }
  const size_t n = network.passphrase.size();
  switch (network.security) {
    case WifiSecurityOpen:
      if (n != 0) *error = "an open network takes no passphrase";
      return n == 0;
    case WifiSecurityWep:
      if (n == 0) *error = "a WEP network needs a key";
      return n != 0;
    default:
      if (n < 8) *error = "a WPA network needs a passphrase of 8 to 63 characters";
      return n >= 8;
  }
}

bool dns_entry_parse(std::string_view name, std::string_view value, DnsEntry* out, std::string* error) {
  DnsEntry entry;
  entry.name.assign(name);
  std::transform(entry.name.begin(), entry.name.end(), entry.name.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (!dns_name_valid(entry.name)) {
    *error = "not a host name: " + std::string(name);
    return false;
  }
  std::vector<std::string_view> words;
  while (!value.empty()) {
    const auto start = value.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    value = value.substr(start);
    const auto end = value.find_first_of(" \t");
    words.push_back(value.substr(0, end));
    value = end == std::string_view::npos ? std::string_view{} : value.substr(end);
  }
  const char* usage = "a name maps to an address (a.b.c.d) or to a peer here: 127.0.0.1:PORT tcp|udp [as PORT]";
  if (words.size() == 1 && words[0].find(':') == std::string_view::npos) {
    if (!ipv4_parse(words[0], &entry.address)) {
      *error = usage;
      return false;
    }
    *out = std::move(entry);
    return true;
  }
  if ((words.size() != 2 && words.size() != 4) || (words[1] != "tcp" && words[1] != "udp") ||
      (words.size() == 4 && words[2] != "as")) {
    *error = usage;
    return false;
  }
  // The last colon separates the port, so the host part is everything before it.
  const auto colon = words[0].rfind(':');
  int64_t port = 0;
  std::string_view host = colon == std::string_view::npos ? std::string_view{} : words[0].substr(0, colon);
  // "localhost" is accepted as a spelling of 127.0.0.1.
  if (host == "localhost") host = "127.0.0.1";
  if (colon == std::string_view::npos || !ipv4_parse(host, &entry.target) ||
      !parse_int(words[0].substr(colon + 1), 1, 65535, &port)) {
    *error = usage;
    return false;
  }
  // Nothing the device sends may leave this machine.
  if ((entry.target >> 24) != 127) {
    *error = "forwards reach only peers on this machine (127.0.0.0/8)";
    return false;
  }
  entry.forward = true;
  entry.udp = words[1] == "udp";
  entry.target_port = static_cast<uint16_t>(port);
  // Without "as", the device-side port equals the peer's port.
  entry.port = entry.target_port;
  if (words.size() == 4) {
    if (!parse_int(words[3], 1, 65535, &port)) {
      *error = usage;
      return false;
    }
    entry.port = static_cast<uint16_t>(port);
  }
  *out = std::move(entry);
  return true;
}

// Scans the map once, collecting the distinct names that already forward. A name holds either one
// plain record, or several forwards that differ by protocol or port. Adding anything to a name
// with a plain record fails, and so does adding a plain record to a name already present.
bool dns_entry_add(std::vector<DnsEntry>* map, DnsEntry entry, std::string* error) {
  std::vector<std::string_view> forwarded;
  bool known = false;
  for (const auto& e : *map) {
    if (e.forward && std::find(forwarded.begin(), forwarded.end(), e.name) == forwarded.end()) forwarded.push_back(e.name);
    if (e.name != entry.name) continue;
    known = true;
    if (!e.forward || !entry.forward) {
      *error = entry.name + " is already in the name map";
      return false;
    }
    if (e.udp == entry.udp && e.port == entry.port) {
      *error = entry.name + " already forwards " + (entry.udp ? "udp" : "tcp") + " port " + std::to_string(entry.port);
      return false;
    }
  }
  // The name cap counts only forwarding names, and only when this entry adds a new one. A further
  // port on an already forwarded name is limited only by kDnsEntriesMax.
  if (map->size() >= kDnsEntriesMax || (entry.forward && !known && forwarded.size() >= kDnsNamesMax)) {
    *error = "the name map is full";
    return false;
  }
  map->push_back(std::move(entry));
  return true;
}

// config_parse starts from an empty Config, so a parsed file does not inherit these properties.
Config config_default() {
  Config config;
  config.properties = {
      {"sl_nwp_firmware", "1711.2.12.3.0.0.7", false},
      {"sl_wifi_mac", "02:5a:75:76:6f:01", false},
      {"sl_ble_mac", "02:5a:75:76:6f:02", false},
      {"sl_nwp_signature", "false", false},
      {"sl_m4_signature", "false", false},
      {"sl_nwp_encrypt", "none", false},
      {"sl_m4_encrypt", "false", false},
  };
  config.wifi.networks = {wifi_default_network()};
  return config;
}

// Reads line by line. Blank lines and '#' lines are skipped, "[...]" opens a section, and any
// other line is "key = value" for the current section. Everything builds up in a local Config, so
// *out changes only on success, and every error carries the current line number through fail.
bool config_parse(std::string_view text, Config* out, std::string* error) {
  Config config;
  std::string section;
  std::vector<size_t> network_lines;  // where each [network] began, for the check at its end
  size_t line_no = 0;
  auto fail = [&](const std::string& why) {
    *error = "line " + std::to_string(line_no) + ": " + why;
    return false;
  };
  // The limit is in bytes and is checked before any parsing.
  if (text.size() > kConfigFileMax) {
    *error = "file larger than " + std::to_string(kConfigFileMax) + " bytes";
    return false;
  }
  while (!text.empty()) {
    ++line_no;
    const auto eol = text.find('\n');
    std::string_view line = trim(text.substr(0, eol));
    // A last line without a newline is still handled, and the loop then ends on the empty view.
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[') {
      if (line.back() != ']') return fail("unterminated section header");
      section = std::string(trim(line.substr(1, line.size() - 2)));
      // "[network]" alone opens a network whose SSID must come from an "ssid =" line; "[network
      // NAME]" takes the SSID from the escaped name. The space in "network " keeps "[networks]"
      // out, so it is reported as unknown.
      if (section.starts_with("network ") || section == "network") {
        WifiNetwork network;
        // Each file network gets a distinct BSSID whose last byte is its 1-based position: the
        // third network gets 02:5a:00:00:01:03. A "bssid =" line replaces it.
        network.bssid = {0x02, 0x5a, 0x00, 0x00, 0x01, static_cast<uint8_t>(config.wifi.networks.size() + 1)};
        std::string why;
        // Skips the seven letters of "network"; the trimmed rest is the name.
        const std::string_view name = trim(std::string_view(section).substr(7));
        if (!name.empty() && !ssid_unescape(name, &network.ssid, &why)) return fail(why);
        if (config.wifi.networks.size() == kNetworkCountMax) return fail("too many networks");
        config.wifi.networks.push_back(std::move(network));
        network_lines.push_back(line_no);
        // The section name is normalized, so later lines dispatch on "network" whatever name
        // followed it.
        section = "network";
      } else if (section != "properties" && section != "controls" && section != "wifi" && section != "dns") {
        return fail("unknown section [" + section + "]");
      }
      continue;
    }
    bool secret = false;
    // "secret key = value" marks a property as secret. The prefix is recognized only in
    // [properties].
    if (section == "properties" && line.starts_with("secret ")) {
      secret = true;
      line = trim(line.substr(7));
    }
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return fail("expected key = value");
    const std::string_view key = trim(line.substr(0, eq));
    const std::string_view value = trim(line.substr(eq + 1));
    if (key.empty()) return fail("empty key");
    if (section == "properties") {
      if (key.size() > kPropertyTextMax || value.size() > kPropertyTextMax) {
        return fail("key and value may have at most " + std::to_string(kPropertyTextMax) + " characters");
      }
      if (!printable(key) || !printable(value)) return fail("control character in property");
      if (config.properties.size() == kPropertyCountMax) return fail("too many properties");
      for (const auto& p : config.properties) {
        if (p.key == key) return fail("duplicate property " + std::string(key));
      }
      config.properties.push_back({std::string(key), std::string(value), secret});
    } else if (section == "network") {
      std::string why;
      // Applies to the most recently opened network. It exists because section only becomes
      // "network" right after a push_back.
      if (!wifi_network_set(&config.wifi.networks.back(), key, value, &why)) return fail(why);
    } else if (section == "wifi") {
      if (key != "dhcp" || (value != "on" && value != "off")) return fail("[wifi] takes dhcp = on|off");
      config.wifi.dhcp = value == "on";
    } else if (section == "dns") {
      DnsEntry entry;
      std::string why;
      // Parsing and adding share one message. Adding checks for clashes against entries from
      // earlier lines.
      if (!dns_entry_parse(key, value, &entry, &why) || !dns_entry_add(&config.wifi.dns, std::move(entry), &why)) {
        return fail(why);
      }
    } else if (section == "controls") {
      if (key != "switch") return fail("unknown control " + std::string(key));
      // Accepts only a single digit from 0 to 4.
      if (value.size() != 1 || value[0] < '0' || value[0] > '4') return fail("switch must be 0 to 4");
      config.switch_position = static_cast<uint8_t>(value[0] - '0');
    } else {
      return fail("entry outside a section");
    }
  }
  if (config.properties.empty()) {
    // Reports the line just past the end, since the fault is the whole file.
    ++line_no;
    return fail("no properties");
  }
  for (size_t i = 0; i < config.wifi.networks.size(); ++i) {
    std::string why;
    // Errors about a network point at its section header. network_lines gains one entry per
    // network pushed, so the indexes match.
    line_no = network_lines[i];
    if (!wifi_network_check(config.wifi.networks[i], &why)) return fail(why);
    for (size_t j = 0; j < i; ++j) {
      // SSIDs compare as raw bytes, so names that differ only in case are distinct networks.
      if (config.wifi.networks[j].ssid == config.wifi.networks[i].ssid) return fail("a second network with this SSID");
    }
  }
  // A file that names no network keeps the one every simulator offers.
  if (config.wifi.networks.empty()) config.wifi.networks.push_back(wifi_default_network());
  *out = std::move(config);
  return true;
}

bool config_load(const std::string& path, Config* out, std::string* error) {
  // Binary mode keeps CR bytes in the text, and trim removes them per line.
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    *error = "cannot open " + path;
    return false;
  }
  // Reads one byte beyond the limit, so an oversized file reaches config_parse longer than
  // kConfigFileMax and is refused there rather than being cut silently.
  std::string text(kConfigFileMax + 1, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(file.gcount()));
  if (!config_parse(text, out, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

}  // namespace coproc
