// Golden values of the simulator's frame codec: CRC, frame layout, validation and splitting.
#include <gtest/gtest.h>

#include <string_view>

#include "coproc_frame.h"

namespace coproc {
namespace {

// The characters of the string are read as bytes with no terminating zero, so "key" gives a 3-byte
// payload.
std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(CoprocCrc, MatchesKnownCheckValues) {
  struct Case {
    std::vector<uint8_t> input;
    uint16_t crc;
  };
  // The heartbeat case ties this table to the golden frame below, where the same 0x2EE5 is stored
  // low byte first.
  const Case cases[] = {
      {{'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0xEF6F},
      {{0x0B, 0x02, 0x00, 0x01, 0x00}, 0x2EE5},  // a heartbeat frame's header and payload
      {{}, 0x0000},
      {{0x00}, 0x0000},
      {{0x01}, 0x0007},  // the polynomial itself
  };
  // Each case is checked on its own, and the input size is printed so that a failing row can be
  // found.
  for (const auto& c : cases) EXPECT_EQ(crc16(c.input), c.crc) << c.input.size() << " bytes";
}

TEST(CoprocFrame, HeartbeatFrameHasGoldenBytes) {
  const Frame frame = frame_encode_meta(MetaType::Heartbeat, 0);
  // The frame is always 1024 bytes, however short the payload: the check sits in the last two
  // bytes, not right after the payload.
  EXPECT_EQ(frame.size(), 1024u);
  const uint8_t head[] = {0x0B, 0x02, 0x00, 0x01, 0x00};
  EXPECT_TRUE(std::equal(std::begin(head), std::end(head), frame.begin()));
  EXPECT_EQ(frame[1022], 0xE5);  // check, little-endian
  EXPECT_EQ(frame[1023], 0x2E);
}

TEST(CoprocFrame, SizeIsLittleEndianAndCheckCoversOnlyThePayload) {
  std::vector<uint8_t> payload(300);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
  Frame frame = frame_encode(4, payload);
  EXPECT_EQ(frame[0], 4);
  EXPECT_EQ(frame[1], 300 & 0xFF);
  EXPECT_EQ(frame[2], 300 >> 8);
  // The check covers 303 bytes: the three header bytes (channel and two size bytes) plus the 300
  // payload bytes, and none of the filler.
  const uint16_t check = crc16(std::span<const uint8_t>(frame.data(), 303));
  EXPECT_EQ(frame[1022] | (frame[1023] << 8), check);

  // Filler after the payload may hold anything.
  std::fill(frame.begin() + 303, frame.begin() + 1022, 0xEE);
  // Decoding still succeeds after bytes 303 to 1021 are overwritten, which shows that they are
  // outside the check.
  FrameView view;
  ASSERT_EQ(frame_decode(frame, &view), FrameError::None);
  EXPECT_EQ(view.channel, 4);
  EXPECT_EQ(view.size, 300);
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), view.payload.begin(), view.payload.end()));
}

TEST(CoprocFrame, RejectsBadCheckAndOversizeFrames) {
  const Frame good = frame_encode(9, bytes("key"));
  FrameView view;

  Frame bad_check = good;
  // Flipping one bit of the stored check, or, below, one bit of a payload byte, makes the stored
  // and computed checks differ.
  bad_check[1023] ^= 0x01;
  EXPECT_EQ(frame_decode(bad_check, &view), FrameError::BadCheck);

  Frame corrupt_payload = good;
  corrupt_payload[4] ^= 0x80;
  EXPECT_EQ(frame_decode(corrupt_payload, &view), FrameError::BadCheck);

  // 1019 is 1024 minus the three header bytes and the two check bytes. 1020 and 1021 lie just
  // above it, and 0xFFFF is the largest value a size can hold. The size is rejected before the
  // check is compared, and the view's payload is left empty.
  for (uint16_t size : {1020, 1021, 0xFFFF}) {
    Frame big = good;
    big[1] = size & 0xFF;
    big[2] = size >> 8;
    EXPECT_EQ(frame_decode(big, &view), FrameError::SizeTooLarge) << size;
    EXPECT_TRUE(view.payload.empty());
  }

  // The largest legal size, 1019, decodes.
  Frame full = frame_encode(2, std::vector<uint8_t>(1019, 0x5A));
  EXPECT_EQ(frame_decode(full, &view), FrameError::None);
  EXPECT_EQ(view.size, 1019);
}

TEST(CoprocFrame, LongPayloadIsCutToOneFrame) {
  // frame_encode does not fail on 1500 bytes: it keeps only the first 1019, so the rest must be
  // sent by splitting.
  const Frame frame = frame_encode(1, std::vector<uint8_t>(1500, 1));
  FrameView view;
  ASSERT_EQ(frame_decode(frame, &view), FrameError::None);
  EXPECT_EQ(view.size, 1019);
}

TEST(CoprocSplit, CutsIntoFrameSizedChunks) {
  struct Case {
    size_t size;
    std::vector<size_t> chunks;
  };
  const Case cases[] = {
      {2500, {1019, 1019, 462}}, {1019, {1019}}, {1020, {1019, 1}}, {1, {1}}, {0, {}}, {2038, {1019, 1019}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> payload(c.size);
    // Multiplying by 13 gives bytes that vary along the payload, so the joined comparison catches
    // chunks that are reordered or shifted.
    for (size_t i = 0; i < c.size; ++i) payload[i] = static_cast<uint8_t>(i * 13);
    const auto chunks = payload_split(payload);
    ASSERT_EQ(chunks.size(), c.chunks.size()) << c.size;
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].size(), c.chunks[i]);
      joined.insert(joined.end(), chunks[i].begin(), chunks[i].end());
    }
    EXPECT_EQ(joined, payload);
  }
}

}  // namespace
}  // namespace coproc
