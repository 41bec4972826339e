// Configuration of the co-processor simulator: its properties and the starting position of the controls.
#pragma once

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

struct Config {
  std::vector<Property> properties;
  uint8_t switch_position = 2;
};

// The properties a board reports when no file is given.
Config config_default();

// Parses the text form (see README.md). On failure returns false and a message with the line number.
bool config_parse(std::string_view text, Config* out, std::string* error);
bool config_load(const std::string& path, Config* out, std::string* error);

}  // namespace coproc
