// A minimal writer of one-line JSON objects for the simulator's event stream.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace coproc {

// Builds an object's body by appending quoted key-value pairs to body_; every add returns *this
// for chaining, and str() wraps the body in braces without clearing it, so it can be called more
// than once.
class JsonObject {
 public:
  JsonObject& add(std::string_view key, std::string_view value);
  // Without this overload a string literal would pick the bool overload, because a pointer-to-bool
  // standard conversion beats the conversion to string_view.
  JsonObject& add(std::string_view key, const char* value) { return add(key, std::string_view(value)); }
  JsonObject& add(std::string_view key, int64_t value);
  JsonObject& add(std::string_view key, int value) { return add(key, static_cast<int64_t>(value)); }
  JsonObject& add(std::string_view key, unsigned value) { return add(key, static_cast<int64_t>(value)); }
  JsonObject& add(std::string_view key, bool value);
  JsonObject& add_hex(std::string_view key, const uint8_t* data, size_t size);
  std::string str() const { return "{" + body_ + "}"; }

 private:
  void key(std::string_view key);
  std::string body_;
};

std::string json_quote(std::string_view text);

}  // namespace coproc
