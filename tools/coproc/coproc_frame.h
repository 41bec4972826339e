// Frame codec of the co-processor's end of the serial link: CRC-16, fixed 1024-byte frames, payload splitting.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace coproc {

inline constexpr size_t kFrameSize = 1024;
inline constexpr size_t kFrameMaxPayload = 1019;
inline constexpr size_t kFrameHeaderSize = 3;
inline constexpr size_t kFrameCheckOffset = 1022;
inline constexpr uint8_t kDataChannelCount = 11;  // 0..10 carry data
inline constexpr uint8_t kMetaChannel = 11;

enum class MetaType : uint8_t { ChannelReady = 0, Heartbeat = 1 };

using Frame = std::array<uint8_t, kFrameSize>;

// CRC-16, polynomial 0x0007, initial value 0, MSB first, no reflection, no final XOR.
uint16_t crc16(std::span<const uint8_t> bytes, uint16_t crc = 0);

// Builds a frame around at most kFrameMaxPayload bytes; filler after the payload is zero.
Frame frame_encode(uint8_t channel, std::span<const uint8_t> payload);
Frame frame_encode_meta(MetaType type, uint8_t channel);

enum class FrameError : uint8_t { None, SizeTooLarge, BadCheck };
const char* frame_error_name(FrameError error);

struct FrameView {
  uint8_t channel = 0;
  uint16_t size = 0;
  uint16_t check = 0;
  std::span<const uint8_t> payload;  // points into the frame passed to frame_decode
};

// Validates a received frame: size below 1020 and a matching check over header and payload only.
FrameError frame_decode(const Frame& frame, FrameView* out);

// Splits a payload into frame-sized chunks (never an empty chunk).
std::vector<std::span<const uint8_t>> payload_split(std::span<const uint8_t> payload);

}  // namespace coproc
