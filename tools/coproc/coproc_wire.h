// Messages on the simulator's device socket, which stands for the wires between the device and the
// co-processor: serial data both ways and the levels of the control lines. Layout in README.md.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace coproc::wire {

inline constexpr size_t kPayloadMax = 4096;
inline constexpr uint8_t kVersion = 1;

enum Type : uint8_t { TypeHello = 0x01, TypeData = 0x02, TypeLine = 0x03 };

enum Line : uint8_t {
  LineReset = 0x01,  // device → co-processor: reset, active low
  LineBoot = 0x02,   // device → co-processor: boot strap, low = bootloader
  LineRts = 0x03,    // device's RTS = co-processor's CTS, low = device ready to receive
  LineCts = 0x10,    // co-processor's RTS = device's CTS, low = co-processor ready to receive
};

struct Message {
  uint8_t type = 0;
  std::vector<uint8_t> payload;
};

std::vector<uint8_t> encode(uint8_t type, std::span<const uint8_t> payload);
std::vector<uint8_t> encode_hello(char role);  // 'D' device, 'C' co-processor
std::vector<uint8_t> encode_line(uint8_t line, uint8_t level);

// Reassembles messages from a byte stream.
class Decoder {
 public:
  // Appends bytes; returns false on a malformed stream (length over kPayloadMax).
  bool feed(std::span<const uint8_t> bytes, std::vector<Message>* out);

 private:
  std::vector<uint8_t> pending_;
};

}  // namespace coproc::wire
