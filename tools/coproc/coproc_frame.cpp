// Frame codec of the co-processor's end of the serial link.
#include "coproc_frame.h"

#include <algorithm>

namespace coproc {

// t is the byte XORed with the CRC's high byte; with polynomial 0x0007 its contribution reduces to
// t ^ t<<1 ^ t<<2, at most 10 bits, so no table or extra reduction step is needed. Example: byte
// 0x01 from crc 0 gives 0x0007.
uint16_t crc16(std::span<const uint8_t> bytes, uint16_t crc) {
  for (uint8_t byte : bytes) {
    const uint16_t t = static_cast<uint16_t>(byte ^ (crc >> 8));
    crc = static_cast<uint16_t>((t << 1) ^ (t << 2) ^ t ^ (crc << 8));
  }
  return crc;
}

Frame frame_encode(uint8_t channel, std::span<const uint8_t> payload) {
  Frame frame{};
  // Longer payloads are cut to 1019 bytes without notice; payload_split is what makes frame-sized
  // pieces.
  const size_t size = std::min(payload.size(), kFrameMaxPayload);
  frame[0] = channel;
  frame[1] = static_cast<uint8_t>(size & 0xFF);
  frame[2] = static_cast<uint8_t>(size >> 8);
  std::copy_n(payload.begin(), size, frame.begin() + kFrameHeaderSize);
  // The check covers header and payload only, so the zero filler is unchecked; 3 + 1019 = 1022
  // bytes ends exactly where the little-endian check begins.
  const uint16_t check = crc16(std::span<const uint8_t>(frame.data(), kFrameHeaderSize + size));
  frame[kFrameCheckOffset] = static_cast<uint8_t>(check & 0xFF);
  frame[kFrameCheckOffset + 1] = static_cast<uint8_t>(check >> 8);
  return frame;
}

Frame frame_encode_meta(MetaType type, uint8_t channel) {
  const uint8_t payload[2] = {static_cast<uint8_t>(type), channel};
  return frame_encode(kMetaChannel, payload);
}

const char* frame_error_name(FrameError error) {
  switch (error) {
    case FrameError::None: return "none";
    case FrameError::SizeTooLarge: return "size";
    case FrameError::BadCheck: return "check";
  }
  return "unknown";
}

FrameError frame_decode(const Frame& frame, FrameView* out) {
  const uint16_t size = static_cast<uint16_t>(frame[1] | (frame[2] << 8));
  const uint16_t check = static_cast<uint16_t>(frame[kFrameCheckOffset] | (frame[kFrameCheckOffset + 1] << 8));
  out->channel = frame[0];
  out->size = size;
  out->check = check;
  // On any error the payload stays empty, while channel, size and check still show what was
  // received.
  out->payload = {};
  // Size is checked before the CRC so that the checked span cannot run past the check bytes.
  if (size > kFrameMaxPayload) return FrameError::SizeTooLarge;
  if (crc16(std::span<const uint8_t>(frame.data(), kFrameHeaderSize + size)) != check) return FrameError::BadCheck;
  out->payload = std::span<const uint8_t>(frame.data() + kFrameHeaderSize, size);
  return FrameError::None;
}

std::vector<std::span<const uint8_t>> payload_split(std::span<const uint8_t> payload) {
  std::vector<std::span<const uint8_t>> chunks;
  // Example: 2500 bytes give chunks of 1019, 1019 and 462; an empty payload gives no chunks at
  // all.
  for (size_t offset = 0; offset < payload.size(); offset += kFrameMaxPayload) {
    chunks.push_back(payload.subspan(offset, std::min(kFrameMaxPayload, payload.size() - offset)));
  }
  return chunks;
}

}  // namespace coproc
