// Frame codec: the reference check values, and agreement with the simulator's independent codec.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "coproc_frame.h"
#include "intercom_frame.h"

namespace {

// Views a frame as its 1024 wire bytes, so tests can check fields by offset: channel at 0,
// data_size at 1-2, data from 3, check at 1022-1023.
const uint8_t* bytes(const IntercomFrame& frame) {
    return reinterpret_cast<const uint8_t*>(&frame);
}

TEST(IntercomCrc, MatchesTheReferenceCheckValues) {
    const char digits[] = "123456789";
    // The nine ASCII digits are the usual check input for a CRC definition; the expected value
    // pins polynomial, initial value and bit order at once.
    EXPECT_EQ(intercom_crc16(reinterpret_cast<const uint8_t*>(digits), 9, 0), 0xEF6F);
    // The checked bytes of a whole heartbeat frame: channel 11, data_size 2 low byte first, type
    // Heartbeat, reserved 0; the next test builds the same frame.
    const uint8_t heartbeat[] = {0x0B, 0x02, 0x00, 0x01, 0x00};
    EXPECT_EQ(intercom_crc16(heartbeat, sizeof heartbeat, 0), 0x2EE5);
    // Continuing from a partial result gives the same value as one pass.
    const uint16_t part = intercom_crc16(reinterpret_cast<const uint8_t*>(digits), 4, 0);
    // Seeding with the 4-byte result and feeding the other 5 bytes must equal the single 9-byte
    // pass.
    EXPECT_EQ(intercom_crc16(reinterpret_cast<const uint8_t*>(digits) + 4, 5, part), 0xEF6F);
}

TEST(IntercomFrame, HeartbeatHasTheReferenceLayout) {
    IntercomFrame frame;
    // Pre-filling with 0xEE shows that build writes only the header, the two data bytes and the
    // check, leaving the filler as it was.
    std::memset(&frame, 0xEE, sizeof frame);
    const uint8_t meta[] = {IntercomMetaFrameTypeHeartbeat, 0};
    EXPECT_EQ(intercom_frame_build(&frame, 11, meta, sizeof meta), 2u);
    const uint8_t* raw = bytes(frame);
    EXPECT_EQ(raw[0], 0x0B);
    EXPECT_EQ(raw[1], 0x02);
    EXPECT_EQ(raw[2], 0x00);
    EXPECT_EQ(raw[3], 0x01);
    EXPECT_EQ(raw[4], 0x00);
    // The check sits at 1022 because 3 header bytes and 1019 data bytes come first; its bytes are
    // the reference value above, low byte first.
    EXPECT_EQ(raw[1022], 0xE5); // check, little-endian
    EXPECT_EQ(raw[1023], 0x2E);
    EXPECT_EQ(intercom_frame_validate(&frame), IntercomFrameValid);
}

TEST(IntercomFrame, ValidationChecksSizeAndCheckButNotFiller) {
    IntercomFrame frame = {};
    const uint8_t payload[] = {1, 2, 3, 4};
    intercom_frame_build(&frame, 0, payload, sizeof payload);
    // Byte 500 lies past the 4 meaningful bytes, so the CRC does not cover it and the frame stays
    // valid.
    frame.data[500] ^= 0xFF; // filler
    EXPECT_EQ(intercom_frame_validate(&frame), IntercomFrameValid);

    IntercomFrame bad_check = frame;
    bad_check.data[2] ^= 0x01;
    EXPECT_EQ(intercom_frame_validate(&bad_check), IntercomFrameInvalidCheck);

    // validate rejects these sizes before computing the CRC, so 0xFFFF never makes it read 3 +
    // 65535 bytes.
    for(uint16_t size : {1020, 1021, 0xFFFF}) {
        IntercomFrame too_large = frame;
        too_large.data_size = size;
        EXPECT_EQ(intercom_frame_validate(&too_large), IntercomFrameInvalidSize) << size;
    }
    IntercomFrame largest = {};
    std::vector<uint8_t> full(INTERCOM_FRAME_DATA_SIZE, 0x5A);
    // Asking for 1119 bytes takes only 1019, so build copies no more than full holds.
    EXPECT_EQ(intercom_frame_build(&largest, 3, full.data(), full.size() + 100), 1019u);
    EXPECT_EQ(intercom_frame_validate(&largest), IntercomFrameValid);
}

// The two codecs were written apart; each must accept what the other builds, bit for bit.
TEST(IntercomFrame, AgreesWithTheSimulatorCodec) {
    std::mt19937 random(7);
    for(size_t size : {size_t{1}, size_t{2}, size_t{63}, size_t{259}, size_t{1018}, size_t{1019}}) {
        std::vector<uint8_t> payload(size);
        for(auto& b : payload) b = static_cast<uint8_t>(random());
        const uint8_t channel = static_cast<uint8_t>(random() % 12);

        IntercomFrame ours = {};
        intercom_frame_build(&ours, channel, payload.data(), payload.size());
        const coproc::Frame theirs = coproc::frame_encode(channel, payload);
        // Only the header and meaningful bytes are compared, plus the check below, since filler is
        // not part of the format.
        EXPECT_EQ(std::memcmp(bytes(ours), theirs.data(), INTERCOM_FRAME_HEADER_SIZE + size), 0) << size;
        EXPECT_EQ(std::memcmp(bytes(ours) + 1022, theirs.data() + 1022, 2), 0) << size;

        coproc::Frame from_us;
        std::memcpy(from_us.data(), bytes(ours), from_us.size());
        coproc::FrameView view;
        ASSERT_EQ(coproc::frame_decode(from_us, &view), coproc::FrameError::None) << size;
        EXPECT_EQ(view.size, size);

        IntercomFrame from_them;
        std::memcpy(&from_them, theirs.data(), sizeof from_them);
        EXPECT_EQ(intercom_frame_validate(&from_them), IntercomFrameValid) << size;
        EXPECT_EQ(intercom_crc16(payload.data(), payload.size(), 0), coproc::crc16(payload)) << size;
    }
}

} // namespace
