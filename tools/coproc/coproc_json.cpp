// One-line JSON writer of the simulator's event stream.
#include "coproc_json.h"

#include <cstdio>

namespace coproc {

std::string json_quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// A comma goes before every key but the first, decided by whether body_ already holds anything;
// duplicate keys are not detected.
void JsonObject::key(std::string_view key) {
  if (!body_.empty()) body_ += ",";
  body_ += json_quote(key);
  body_ += ":";
}

JsonObject& JsonObject::add(std::string_view k, std::string_view value) {
  key(k);
  body_ += json_quote(value);
  return *this;
}

JsonObject& JsonObject::add(std::string_view k, int64_t value) {
  key(k);
  body_ += std::to_string(value);
  return *this;
}

JsonObject& JsonObject::add(std::string_view k, bool value) {
  key(k);
  body_ += value ? "true" : "false";
  return *this;
}

// Writes two lowercase digits per byte inside a JSON string; size 0 gives an empty string.
JsonObject& JsonObject::add_hex(std::string_view k, const uint8_t* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  key(k);
  body_ += '"';
  for (size_t i = 0; i < size; ++i) {
    body_ += kDigits[data[i] >> 4];
    body_ += kDigits[data[i] & 0xF];
  }
  body_ += '"';
  return *this;
}

}  // namespace coproc
