// Run-length coding: packet layout, the literal/repeat choice, buffer limits and round trips.
#include "rle_encode.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Blocks written as letters: each letter is one block of blk_size copies of that byte.
Bytes blocks(const std::string& letters, size_t blk_size) {
    Bytes out;
    for(char c : letters) out.insert(out.end(), blk_size, static_cast<uint8_t>(c));
    return out;
}

Bytes encode(const Bytes& src, size_t blk_size, size_t dest_len = 4096) {
    Bytes dest(dest_len);
    size_t n = 99;
    EXPECT_TRUE(rle_compress(src.data(), src.size(), dest.data(), dest.size(), blk_size, &n));
    dest.resize(n);
    return dest;
}

// The packet structure of a stream, as "L3 R5 L1" (literal of 3 blocks, repeat of 5, ...).
std::string shape(const Bytes& coded, size_t blk_size) {
    std::string out;
    size_t i = 0;
    while(i < coded.size()) {
        const uint8_t h = coded[i];
        if(!out.empty()) out += ' ';
        if(h & 0x80) {
            out += "L" + std::to_string(h & 0x7F);
            i += 1 + (h & 0x7F) * blk_size;
        } else {
            out += "R" + std::to_string(h);
            i += 1 + blk_size;
        }
    }
    return out;
}

TEST(RleCompress, ReferenceVectors) {
    const Bytes same(30, 0x5A);
    EXPECT_EQ(encode(same, 3), (Bytes{10, 0x5A, 0x5A, 0x5A}));

    const Bytes abc = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(encode(abc, 3), (Bytes{0x83, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(RleCompress, ChoosesPacketsByRunLength) {
    struct Case {
        const char* blocks;
        const char* shape;
    } cases[] = {
        {"A", "L1"},
        {"AA", "L2"},
        {"AAA", "R3"},
        {"AAB", "L3"},
        {"ABBB", "L4"},           // a run of up to four blocks stays in a literal
        {"ABCDDDDE", "L8"},
        {"ABCDDDDDE", "L3 R5 L1"}, // the fourth equal comparison ends the literal in front of the run
        {"ABBBBB", "L1 R5"},
        {"AAAB", "R3 L1"},
        {"AABBCC", "L6"},
        {"ABAAAA", "L6"},
        {"ABAAAAA", "L2 R5"},
    };
    for(const Case& c : cases) {
        for(size_t blk : {1u, 3u}) {
            EXPECT_EQ(shape(encode(blocks(c.blocks, blk), blk), blk), c.shape) << c.blocks << " blk " << blk;
        }
    }
}

TEST(RleCompress, PacketsHoldAtMost127Blocks) {
    EXPECT_EQ(shape(encode(Bytes(200, 7), 1), 1), "R127 R73");
    EXPECT_EQ(shape(encode(Bytes(129, 7), 1), 1), "R127 L2");
    Bytes ramp(130);
    for(size_t i = 0; i < ramp.size(); i++) ramp[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(shape(encode(ramp, 1), 1), "L127 L3");
    // A short run that straddles the 127-block limit: the literal takes what fits, the rest repeats.
    Bytes straddle(126);
    for(size_t i = 0; i < straddle.size(); i++) straddle[i] = static_cast<uint8_t>(i);
    straddle.insert(straddle.end(), {200, 200, 200, 200, 1});
    EXPECT_EQ(shape(encode(straddle, 1), 1), "L127 R3 L1");
}

TEST(RleCompress, LeavesOutATrailingPartialBlock) {
    const Bytes src = {1, 1, 1, 2, 2, 2, 9, 9};
    EXPECT_EQ(encode(src, 3), (Bytes{0x82, 1, 1, 1, 2, 2, 2}));
    EXPECT_EQ(encode(Bytes{4, 4}, 3), Bytes{});
}

TEST(RleCompress, KeepsOneByteOfTheOutputFree) {
    const Bytes same(30, 0x5A); // codes to 4 bytes
    for(size_t dest_len : {0u, 3u, 4u}) {
        Bytes dest(dest_len + 1, 0xEE);
        size_t n = 99;
        EXPECT_FALSE(rle_compress(same.data(), same.size(), dest.data(), dest_len, 3, &n)) << dest_len;
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(dest[dest_len], 0xEE) << "wrote past the output at " << dest_len;
    }
    Bytes dest(5);
    size_t n = 0;
    EXPECT_TRUE(rle_compress(same.data(), same.size(), dest.data(), dest.size(), 3, &n));
    EXPECT_EQ(n, 4u);
    EXPECT_FALSE(rle_compress(same.data(), same.size(), dest.data(), dest.size(), 0, &n));
}

TEST(RleDecompress, RefusesToWritePastItsBuffer) {
    const Bytes repeat = {10, 1, 2, 3};         // 30 bytes
    const Bytes literal = {0x82, 1, 2, 3, 4, 5, 6}; // 6 bytes
    struct Case {
        const Bytes* src;
        size_t dest_len;
        bool ok;
    } cases[] = {{&repeat, 30, true}, {&repeat, 29, false}, {&literal, 6, true}, {&literal, 5, false}};
    for(const Case& c : cases) {
        Bytes dest(c.dest_len + 8, 0xEE);
        size_t n = 99;
        EXPECT_EQ(rle_decompress(c.src->data(), c.src->size(), dest.data(), c.dest_len, 3, &n), c.ok);
        for(size_t i = c.dest_len; i < dest.size(); i++) ASSERT_EQ(dest[i], 0xEE) << "byte " << i;
        if(c.ok) {
            EXPECT_EQ(n, c.dest_len);
        }
    }
}

TEST(RleDecompress, RefusesPacketsCutShort) {
    const Bytes cases[] = {
        {10, 1, 2},            // repeat block incomplete
        {0x82, 1, 2, 3, 4, 5}, // literal one byte short
        {0x81},                // header alone
    };
    for(const Bytes& src : cases) {
        Bytes dest(64);
        size_t n = 0;
        size_t decoded = 0;
        EXPECT_FALSE(rle_decompress(src.data(), src.size(), dest.data(), dest.size(), 3, &n));
        EXPECT_FALSE(rle_decoded_length(src.data(), src.size(), 3, &decoded));
    }
}

TEST(RleRoundTrip, RandomDataOfManyShapesAndBlockSizes) {
    std::mt19937 rng(1234);
    for(int iteration = 0; iteration < 400; iteration++) {
        const size_t blk = 1 + rng() % 4;
        const size_t count = rng() % 700;
        // Runs of random lengths from a small alphabet, so that every packet form appears.
        Bytes src;
        while(src.size() < count * blk) {
            Bytes block(blk);
            for(auto& b : block) b = static_cast<uint8_t>(rng() % 3);
            const size_t run = (rng() % 4 == 0) ? rng() % 300 : 1 + rng() % 3;
            for(size_t r = 0; r < run && src.size() < count * blk; r++) src.insert(src.end(), block.begin(), block.end());
        }
        Bytes coded(src.size() * 2 + 16);
        size_t coded_len = 0;
        ASSERT_TRUE(rle_compress(src.data(), src.size(), coded.data(), coded.size(), blk, &coded_len));
        size_t decoded_len = 0;
        ASSERT_TRUE(rle_decoded_length(coded.data(), coded_len, blk, &decoded_len));
        ASSERT_EQ(decoded_len, src.size());
        Bytes back(src.size());
        size_t n = 0;
        ASSERT_TRUE(rle_decompress(coded.data(), coded_len, back.data(), back.size(), blk, &n));
        ASSERT_EQ(n, src.size());
        ASSERT_EQ(back, src) << "iteration " << iteration;
        // Every repeat packet the encoder writes holds 3..127 copies, every literal 1..127 blocks.
        for(size_t i = 0; i < coded_len;) {
            const uint8_t h = coded[i];
            if(h & 0x80) {
                ASSERT_GE(h & 0x7F, 1);
                i += 1 + (h & 0x7F) * blk;
            } else {
                ASSERT_GE(h, 3);
                i += 1 + blk;
            }
        }
    }
}

} // namespace
