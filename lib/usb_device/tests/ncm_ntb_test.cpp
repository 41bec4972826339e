// NTB16 blocks: what a builder writes is what the parser reads back, and hostile blocks from a computer are
// refused without reading outside them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ncm_ntb.h"

namespace {

// Fills the buffer with 0xEE first, so any byte the builder leaves unwritten shows up in a
// comparison. Each frame is copied into the slot that ncm_ntb_builder_add reserved. The result is
// then cut to the length that ncm_ntb_builder_finish reports.
std::vector<uint8_t> build(const std::vector<std::string>& frames, size_t capacity = 2048, uint16_t sequence = 7) {
    std::vector<uint8_t> block(capacity, 0xEE);
    NcmNtbBuilder builder;
    ncm_ntb_builder_start(&builder, block.data(), block.size());
    for(const auto& f : frames) {
        uint8_t* at = ncm_ntb_builder_add(&builder, f.size());
        EXPECT_NE(at, nullptr);
        if(at) std::memcpy(at, f.data(), f.size());
    }
    block.resize(ncm_ntb_builder_finish(&builder, sequence));
    return block;
}

// count starts at 99 so that a parser which never writes it is noticed. Each reported datagram is
// read back as a string at block offset + length. Every refused case expects an empty result, so
// the parser must leave count at zero when it refuses a block.
std::vector<std::string> parse(const std::vector<uint8_t>& block, NcmParseResult expected = NcmParseOk) {
    NcmDatagram datagrams[NCM_NTB_DATAGRAMS_MAX];
    size_t count = 99;
    EXPECT_EQ(ncm_ntb_parse(block.data(), block.size(), datagrams, NCM_NTB_DATAGRAMS_MAX, &count), expected);
    std::vector<std::string> frames;
    for(size_t i = 0; i < count; i++) {
        frames.emplace_back(reinterpret_cast<const char*>(block.data()) + datagrams[i].offset, datagrams[i].length);
    }
    return frames;
}

// Little-endian 16-bit store, the byte order of every NTB16 field.
void put16(std::vector<uint8_t>& b, size_t at, unsigned v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

// Because the buffer was filled with 0xEE, the zero padding bytes in the expected data prove that
// the builder writes its alignment padding itself.
TEST(NcmNtb, BuiltBlockHasTheNtb16LayoutByteForByte) {
    const std::vector<uint8_t> block = build({"abcde", "xy"}, 2048, 0x0102);
    const std::vector<uint8_t> expected = {
        'N', 'C', 'M', 'H', 12, 0, 0x02, 0x01, 44, 0, 24, 0, // header: length 44, table at 24
        'a', 'b', 'c', 'd', 'e', 0, 0, 0,                     // first frame at 12, padded to 20
        'x', 'y', 0, 0,                                       // second at 20, the table aligned to 24
        'N', 'C', 'M', '0', 20, 0, 0, 0,                      // table: length 8 + 4 * 3, no next
        12, 0, 5, 0, 20, 0, 2, 0, 0, 0, 0, 0};
    EXPECT_EQ(block, expected);
}

// The cases are the shortest frame, one full 1514-byte Ethernet frame, and four frames of 60 to 63
// bytes, one for each remainder modulo 4, so every amount of alignment padding is tried.
TEST(NcmNtb, FramesComeBackInOrderAfterARoundTrip) {
    const std::vector<std::vector<std::string>> cases = {
        {"x"},
        {std::string(1514, 'a')},
        {std::string(60, '1'), std::string(61, '2'), std::string(62, '3'), std::string(63, '4')},
    };
    for(const auto& frames : cases) EXPECT_EQ(parse(build(frames)), frames);
}

// After one 1514-byte frame, about 1526 of the 2048 bytes are taken by the header and the frame,
// so a second 1514-byte frame is refused but 400 bytes still fit. A builder that was restarted and
// given no frames finishes with length 0, which callers read as nothing to send.
TEST(NcmNtb, BuilderRefusesWhatDoesNotFitAndEmptyFrames) {
    std::vector<uint8_t> block(2048);
    NcmNtbBuilder builder;
    ncm_ntb_builder_start(&builder, block.data(), block.size());
    EXPECT_FALSE(ncm_ntb_builder_can_add(&builder, 0));
    EXPECT_TRUE(ncm_ntb_builder_can_add(&builder, 1514));
    ASSERT_NE(ncm_ntb_builder_add(&builder, 1514), nullptr);
    EXPECT_FALSE(ncm_ntb_builder_can_add(&builder, 1514));
    EXPECT_TRUE(ncm_ntb_builder_can_add(&builder, 400));
    EXPECT_EQ(ncm_ntb_builder_finish(&builder, 1) <= block.size(), true);
    ncm_ntb_builder_start(&builder, block.data(), block.size());
    EXPECT_EQ(ncm_ntb_builder_finish(&builder, 1), 0u);
}

// Each case spoils a copy of a good two-frame block. Header fields: length at 4, block length at
// 8, table offset at 10. Table fields relative to b[10]: length at +4, next-table index at +6,
// first datagram offset at +8 and length at +10. Reading only b[10] works because the good block's
// table offset is below 256.
TEST(NcmNtb, HostileBlocksAreRefused) {
    const std::vector<uint8_t> good = build({"hello", "world"});
    struct Case {
        const char* name;
        void (*spoil)(std::vector<uint8_t>&);
        NcmParseResult result;
    };
    const Case cases[] = {
        {"cut header", [](std::vector<uint8_t>& b) { b.resize(11); }, NcmParseTooShort},
        {"signature", [](std::vector<uint8_t>& b) { b[3] = 'X'; }, NcmParseBadSignature},
        {"header length", [](std::vector<uint8_t>& b) { put16(b, 4, 16); }, NcmParseBadHeaderLength},
        {"block longer than received", [](std::vector<uint8_t>& b) { put16(b, 8, b.size() + 1); }, NcmParseBadBlockLength},
        {"block shorter than header", [](std::vector<uint8_t>& b) { put16(b, 8, 4); }, NcmParseBadBlockLength},
        {"table inside header", [](std::vector<uint8_t>& b) { put16(b, 10, 4); }, NcmParseBadPointerTable},
        {"table unaligned", [](std::vector<uint8_t>& b) { put16(b, 10, 30); }, NcmParseBadPointerTable},
        {"table past end", [](std::vector<uint8_t>& b) { put16(b, 10, 0xFFFC); }, NcmParseBadPointerTable},
        {"table signature", [](std::vector<uint8_t>& b) { b[b[10] + 3] = '1'; }, NcmParseBadPointerTable},
        {"table length past end", [](std::vector<uint8_t>& b) { put16(b, b[10] + 4, 0x1000); }, NcmParseBadPointerTable},
        {"table length too small", [](std::vector<uint8_t>& b) { put16(b, b[10] + 4, 8); }, NcmParseBadPointerTable},
        {"table loops onto itself", [](std::vector<uint8_t>& b) { put16(b, b[10] + 6, b[10]); }, NcmParseBadPointerTable},
        {"datagram past end", [](std::vector<uint8_t>& b) { put16(b, b[10] + 10, 0xFFF0); }, NcmParseBadDatagram},
        {"datagram in header", [](std::vector<uint8_t>& b) { put16(b, b[10] + 8, 2); }, NcmParseBadDatagram},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> block = good;
        c.spoil(block);
        EXPECT_TRUE(parse(block, c.result).empty());
    }
}

TEST(NcmNtb, TableWithMoreDatagramsThanTakenIsRefused) {
    // One table of 40 one-byte datagrams, all pointing at the same byte.
    std::vector<uint8_t> b(12 + 4 + 8 + 4 * 41, 0);
    // Layout: a 12-byte header, 4 bytes at offset 12 holding the shared one-byte datagram, then
    // the table at 16, which is 4-aligned, with 40 entries and a zero terminator (8 + 4 * 41). The
    // expected NcmParseTooManyDatagrams holds because 40 is more than the NCM_NTB_DATAGRAMS_MAX
    // slots parse() offers.
    std::memcpy(b.data(), "NCMH", 4);
    put16(b, 4, 12);
    put16(b, 8, b.size());
    put16(b, 10, 16);
    std::memcpy(b.data() + 16, "NCM0", 4);
    put16(b, 20, 8 + 4 * 41);
    for(size_t i = 0; i < 40; i++) {
        put16(b, 24 + 4 * i, 12);
        put16(b, 26 + 4 * i, 1);
    }
    EXPECT_TRUE(parse(b, NcmParseTooManyDatagrams).empty());
}

} // namespace
