// Configuration file reader of the co-processor simulator.
#include "coproc_config.h"

#include <fstream>
#include <sstream>

namespace coproc {

namespace {

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

bool printable(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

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
  return config;
}

bool config_parse(std::string_view text, Config* out, std::string* error) {
  Config config;
  std::string section;
  size_t line_no = 0;
  auto fail = [&](const std::string& why) {
    *error = "line " + std::to_string(line_no) + ": " + why;
    return false;
  };
  if (text.size() > kConfigFileMax) {
    *error = "file larger than " + std::to_string(kConfigFileMax) + " bytes";
    return false;
  }
  while (!text.empty()) {
    ++line_no;
    const auto eol = text.find('\n');
    std::string_view line = trim(text.substr(0, eol));
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[') {
      if (line.back() != ']') return fail("unterminated section header");
      section = std::string(trim(line.substr(1, line.size() - 2)));
      if (section != "properties" && section != "controls") return fail("unknown section [" + section + "]");
      continue;
    }
    bool secret = false;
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
    } else if (section == "controls") {
      if (key != "switch") return fail("unknown control " + std::string(key));
      if (value.size() != 1 || value[0] < '0' || value[0] > '4') return fail("switch must be 0 to 4");
      config.switch_position = static_cast<uint8_t>(value[0] - '0');
    } else {
      return fail("entry outside a section");
    }
  }
  if (config.properties.empty()) {
    ++line_no;
    return fail("no properties");
  }
  *out = std::move(config);
  return true;
}

bool config_load(const std::string& path, Config* out, std::string* error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    *error = "cannot open " + path;
    return false;
  }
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
