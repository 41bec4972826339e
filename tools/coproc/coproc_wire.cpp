// Message codec of the simulator's device socket.
#include "coproc_wire.h"

namespace coproc::wire {

// Each message is one type byte, then the payload length as 16 bits little-endian, then the
// payload. A 300-byte payload gives the length bytes 0x2C, 0x01.
std::vector<uint8_t> encode(uint8_t type, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  out.reserve(3 + payload.size());
  out.push_back(type);
  out.push_back(static_cast<uint8_t>(payload.size() & 0xFF));
  out.push_back(static_cast<uint8_t>(payload.size() >> 8));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<uint8_t> encode_hello(char role) {
  // The greeting payload is 'Z', 'W', the protocol version, then the role byte.
  const uint8_t payload[4] = {'Z', 'W', kVersion, static_cast<uint8_t>(role)};
  return encode(TypeHello, payload);
}

std::vector<uint8_t> encode_line(uint8_t line, uint8_t level) {
  const uint8_t payload[2] = {line, level};
  return encode(TypeLine, payload);
}

// Bytes left over from earlier calls stay in pending_, so a message split across reads is
// completed on a later call. A length over kPayloadMax returns false at once, but any messages
// decoded before it stay in out.
bool Decoder::feed(std::span<const uint8_t> bytes, std::vector<Message>* out) {
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  size_t at = 0;
  while (pending_.size() - at >= 3) {
    const size_t length = pending_[at + 1] | (pending_[at + 2] << 8);
    if (length > kPayloadMax) return false;
    if (pending_.size() - at < 3 + length) break;
    Message message;
    message.type = pending_[at];
    message.payload.assign(pending_.begin() + static_cast<std::ptrdiff_t>(at + 3),
                           pending_.begin() + static_cast<std::ptrdiff_t>(at + 3 + length));
    out->push_back(std::move(message));
    at += 3 + length;
  }
  // Only the bytes of whole messages are removed, so a partial message stays for the next call.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
  return true;
}

}  // namespace coproc::wire
