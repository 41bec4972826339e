// The ".anim" reader against files made by the asset writer: header and section checks, frame decoding,
// the step flags of sections, loops and finish-current switching, and hostile files.
#include "anim_file.h"
#include "anim_file_format.h"
#include "anim_writer.h"

#include "kernel_host.h"
#include "tavi_hal_host.h"
#include "tavi/core/core.h"
#include "test_support/log_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using assets::AnimColor;
using assets::AnimEncoding;
using assets::AnimDesc;
using assets::Picture;

// Log lines of the "AnimFile" tag.
zuvotest::LogCapture* g_log = nullptr;

// Each test counts "Load error" lines as a difference between two counts, and SetUp clears the
// capture so lines from an earlier test never add to them.
class AnimFileTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The host runtime and the log capture are made once for the whole suite, and g_log then
        // stays in use for every test.
        tavi_host_start_detached();
        g_log = new zuvotest::LogCapture();
    }
    void SetUp() override {
        g_log->clear();
    }
    static size_t load_errors() {
        return g_log->count("Load error");
    }
};

// A frame filled with one colour; frame k of a test sequence has red = 10 + 10 k.
Picture solid(uint32_t w, uint32_t h, uint8_t r, uint8_t g = 0, uint8_t b = 0) {
    Picture p(w, h);
    for(uint32_t y = 0; y < h; y++) {
        for(uint32_t x = 0; x < w; x++) p.set(x, y, r, g, b);
    }
    return p;
}

// Display frame k gets red 10 + 10 k, so shown() can tell which frame is on screen. Example:
// durations {3, 1} give two stored frames with red 10 and 20 and four display frames.
// merge_repeats is off, so each entry stays its own stored frame.
AnimDesc sequence(const std::vector<uint8_t>& durations, uint32_t w = 4, uint32_t h = 2) {
    AnimDesc desc;
    desc.fps = 10;
    desc.merge_repeats = false;
    for(size_t k = 0; k < durations.size(); k++) {
        desc.frames.push_back({solid(w, h, static_cast<uint8_t>(10 + 10 * k)), durations[k]});
    }
    return desc;
}

Bytes build(const AnimDesc& desc) {
    Bytes out;
    std::string error;
    // EXPECT rather than ASSERT, so the test keeps running with whatever bytes were written, and
    // the writer's error text is attached to the failure.
    EXPECT_TRUE(assets::write_anim(desc, &out, &error)) << error;
    return out;
}

// A byte source over memory that counts its reads.
struct CountingSource {
    const Bytes* data;
    // The offset of the next read; seek sets it and read advances it by the bytes copied.
    size_t position = 0;
    // Counts every call to read, including calls that copy nothing.
    size_t reads = 0;
};

size_t counting_read(void* ctx, void* buffer, size_t size) {
    auto* s = static_cast<CountingSource*>(ctx);
    // The inner min keeps a position past the end from underflowing. Example: 10 bytes and
    // position 12 give 10 - 10 = 0 bytes.
    const size_t n = std::min(size, s->data->size() - std::min(s->position, s->data->size()));
    std::memcpy(buffer, s->data->data() + s->position, n);
    s->position += n;
    s->reads++;
    return n;
}
bool counting_seek(void* ctx, uint64_t offset) {
    auto* s = static_cast<CountingSource*>(ctx);
    // Seeking to exactly the size is allowed and leaves reads empty; any offset beyond it fails.
    if(offset > s->data->size()) return false;
    s->position = offset;
    return true;
}
uint64_t counting_size(void* ctx) {
    return static_cast<CountingSource*>(ctx)->data->size();
}
// There is no close because the source lives inside Player and has nothing to release.
constexpr AnimFileIo counting_io = {counting_read, counting_seek, counting_size, nullptr};

// An open file with its output; the output ends in a guard area that must never be written.
struct Player {
    // Owns the file bytes; the memory reader reads them in place, so they must outlive anim.
    Bytes file;
    AnimFile* anim = nullptr;
    Bytes out;
    size_t out_size = 0;
    CountingSource source;

    // With counting set, the file goes through counting_io so a test can see how many reads each
    // step costs; otherwise it is opened from memory.
    explicit Player(Bytes bytes, bool counting = false) : file(std::move(bytes)) {
        if(counting) {
            source.data = &file;
            anim = anim_file_alloc_io(&counting_io, &source);
        } else {
            anim = anim_file_alloc_memory(file.data(), file.size());
        }
        if(anim != nullptr) {
            out_size = anim_file_info(anim).out_buffer_size;
            // Filled with 0xEE, with 64 extra bytes past out_buffer_size as a guard area that
            // guard_intact checks. Before any frame, shown() sees red 0xEE (238) and answers -1.
            out.assign(out_size + 64, 0xEE);
            anim_file_set_out_buf(anim, out.data());
        }
    }
    ~Player() {
        // This runs in the destructor body, before the members are destroyed, so file and source
        // stay valid for the reader's whole life.
        anim_file_free(anim);
    }
    AnimFileFrameInfo step() {
        return anim_file_frame(anim);
    }
    // Which test frame is on screen (by its red value), -1 for none.
    int shown() const {
        // The output is blue, green, red, so out[2] is the red byte of the first pixel. Example:
        // red 30 gives frame 2; 238 or 0 gives -1.
        const uint8_t red = out[2];
        return red >= 10 && red % 10 == 0 ? red / 10 - 1 : -1;
    }
    bool guard_intact() const {
        for(size_t i = out_size; i < out.size(); i++) {
            if(out[i] != 0xEE) return false;
        }
        return true;
    }
};

std::string flag_names(uint32_t flags) {
    // In the bit order of AnimFileFrameFlag, from Error (1) to NoChange (32); "Switch" stands for
    // SwitchToRequested. Example: 36 prints "Finished|NoChange".
    static const char* names[] = {"Error", "Last", "Finished", "Looping", "Switch", "NoChange"};
    std::string out;
    for(int bit = 0; bit < 6; bit++) {
        if(flags & (1u << bit)) out += std::string(out.empty() ? "" : "|") + names[bit];
    }
    return out.empty() ? "None" : out;
}

// One step as "index:frame:flags".
std::string describe(Player& p) {
    // Steps first, so the frame column shows what this step left in the output.
    const AnimFileFrameInfo info = p.step();
    return std::to_string(info.index) + ":" + std::to_string(p.shown()) + ":" + flag_names(info.flags);
}

std::vector<std::string> run(Player& p, size_t steps) {
    std::vector<std::string> out;
    for(size_t i = 0; i < steps; i++) out.push_back(describe(p));
    return out;
}

TEST_F(AnimFileTest, OpensAWrittenFileAndReportsItsInfo) {
    Player p(build(sequence({1, 2, 1}, 5, 3)));
    ASSERT_NE(p.anim, nullptr);
    const AnimFileInfo info = anim_file_info(p.anim);
    EXPECT_EQ(info.width, 5);
    EXPECT_EQ(info.height, 3);
    EXPECT_EQ(info.fps, 10);
    // 4 display frames, the durations 1 + 2 + 1; the output is 5 × 3 pixels × 3 bytes.
    EXPECT_EQ(info.frames, 4u);
    EXPECT_EQ(info.out_buffer_size, 5u * 3u * 3u);
}

TEST_F(AnimFileTest, FramesDecodeToThePictureInEveryColourFormatAndEncoding) {
    // A picture with runs and noise so that both packet kinds appear.
    Picture pic(9, 5);
    for(uint32_t y = 0; y < 5; y++) {
        for(uint32_t x = 0; x < 9; x++) {
            // Columns 0..3 are equal, which gives the encoder runs; the rest vary with x and y.
            const uint8_t v = x < 4 ? 255 : static_cast<uint8_t>((x * 37 + y * 91) % 256);
            pic.set(x, y, v, static_cast<uint8_t>(255 - v), static_cast<uint8_t>(v / 2));
        }
    }
    for(AnimColor color : {AnimColor::Rgb888, AnimColor::Gray4}) {
        for(AnimEncoding encoding : {AnimEncoding::Raw, AnimEncoding::Rle}) {
            AnimDesc desc;
            desc.color = color;
            desc.encoding = encoding;
            desc.frames.push_back({pic, 1});
            Player p(build(desc));
            ASSERT_NE(p.anim, nullptr);
            EXPECT_EQ(p.step().flags & AnimFileFrameFlagError, 0u);
            // The expected bytes come from the writer's own packer, so this checks that reader and
            // writer agree.
            const Bytes packed = assets::pack_frame(pic, color);
            for(uint32_t i = 0; i < 45; i++) {
                const uint8_t* px = &p.out[i * 3];
                if(color == AnimColor::Rgb888) {
                    ASSERT_EQ(0, std::memcmp(px, &packed[i * 3], 3)) << "pixel " << i;
                } else {
                    // Gray4 holds two pixels a byte, with the even pixel in the high nibble. A
                    // level is widened by × 16 into all three channels. Example: pixel 3 is the
                    // low nibble of packed[1], and level 15 gives 240.
                    const uint8_t level = (i % 2 == 0) ? packed[i / 2] >> 4 : packed[i / 2] & 0x0F;
                    ASSERT_EQ(px[0], level * 16) << "pixel " << i;
                    ASSERT_EQ(px[1], level * 16);
                    ASSERT_EQ(px[2], level * 16);
                }
            }
            // 45 pixels: an odd count, so the Gray4 picture's last byte holds one pixel.
            EXPECT_TRUE(p.guard_intact());
        }
    }
}

TEST_F(AnimFileTest, Gray4HighNibbleIsTheLeftPixel) {
    Picture pic(2, 1);
    pic.set(0, 0, 255, 255, 255);
    pic.set(1, 0, 0, 0, 0);
    AnimDesc desc;
    desc.color = AnimColor::Gray4;
    desc.encoding = AnimEncoding::Raw;
    desc.frames.push_back({pic, 1});
    Bytes file = build(desc);
    // The raw picture's one packed byte closes the file: F for the white left pixel and 0 for the
    // black right one.
    EXPECT_EQ(file.back(), 0xF0);
    Player p(file);
    ASSERT_NE(p.anim, nullptr);
    p.step();
    EXPECT_EQ(Bytes(p.out.begin(), p.out.begin() + 6), (Bytes{240, 240, 240, 0, 0, 0}));
}

TEST_F(AnimFileTest, StepFlagsOfTheDefaultSection) {
    struct Case {
        const char* name;
        uint32_t flags;
        std::vector<std::string> steps;
    } cases[] = {
        {"without loop: Finished once, then NoChange",
         AnimFilePlayFlagNone,
         {"0:0:Switch", "1:1:None", "2:2:Last", "2:2:Finished|NoChange", "2:2:NoChange", "2:2:NoChange"}},
        {"with loop: Looping on the first frame of every round",
         AnimFilePlayFlagLoop,
         {"0:0:Switch", "1:1:None", "2:2:Last", "0:0:Looping", "1:1:None", "2:2:Last", "0:0:Looping"}},
    };
    // Each case opens a fresh file, so the state of one run never carries into the next.
    for(const Case& c : cases) {
        Player p(build(sequence({1, 1, 1})));
        ASSERT_NE(p.anim, nullptr);
        // An explicit request, even for the section already selected, reports Switch on its first
        // frame. OpeningSelectsDefaultQuietly shows the same start without it.
        ASSERT_TRUE(anim_file_set_section(p.anim, c.flags, "default"));
        EXPECT_EQ(run(p, c.steps.size()), c.steps) << c.name;
    }
}

TEST_F(AnimFileTest, OpeningSelectsDefaultQuietly) {
    Player p(build(sequence({1, 1})));
    ASSERT_NE(p.anim, nullptr);
    // The default section selected at open starts with None, not Switch; Finished comes once, on
    // the step after Last.
    EXPECT_EQ(run(p, 4), (std::vector<std::string>{"0:0:None", "1:1:Last", "1:1:Finished|NoChange", "1:1:NoChange"}));
}

TEST_F(AnimFileTest, AFrameOfDurationThreeIsReadOnceAndShownForThreeSteps) {
    Player p(build(sequence({3, 1})), true);
    ASSERT_NE(p.anim, nullptr);
    // Taken after opening, so the header and section reads made by anim_file_alloc_io are not
    // counted.
    const size_t reads_before = p.source.reads;
    // At 10 fps a step is 100 ms: frame 0 stays for steps 0..2, i.e. 300 ms.
    EXPECT_EQ(run(p, 5), (std::vector<std::string>{"0:0:None", "1:0:NoChange", "2:0:NoChange", "3:1:Last",
                                                    "3:1:Finished|NoChange"}));
    // Two stored frames, each a header and its data.
    EXPECT_EQ(p.source.reads - reads_before, 4u);
}

TEST_F(AnimFileTest, LastIsReportedWhenTheLastStoredFrameLastsSeveralSteps) {
    // The last stored frame covers display frames 1..3, and Last comes on display frame 3 together
    // with NoChange, not on frame 1 where that stored frame was read.
    Player p(build(sequence({1, 3})));
    ASSERT_NE(p.anim, nullptr);
    ASSERT_TRUE(anim_file_set_section(p.anim, AnimFilePlayFlagLoop, "default"));
    EXPECT_EQ(run(p, 6), (std::vector<std::string>{"0:0:Switch", "1:1:None", "2:1:NoChange", "3:1:Last|NoChange",
                                                    "0:0:Looping", "1:1:None"}));
}

// A menu file: item-0 (frames 0-1), transition-0-to-1 (2-4), item-1 (5-6).
AnimDesc menu() {
    // Seven frames of duration 1, so the display index, the stored frame and shown() agree. The
    // tests request these sections as "item-0", "transition-0-to-1" and "item-1".
    AnimDesc desc = sequence({1, 1, 1, 1, 1, 1, 1});
    desc.sections = {{assets::item_section_name(0), 0, 1},
                     {assets::transition_section_name(0, 1), 2, 4},
                     {assets::item_section_name(1), 5, 6}};
    return desc;
}

TEST_F(AnimFileTest, FinishCurrentSwitchesRightAfterTheLastFrameOfTheTransition) {
    Player p(build(menu()));
    ASSERT_NE(p.anim, nullptr);
    ASSERT_TRUE(anim_file_set_section(p.anim, AnimFilePlayFlagNone, "transition-0-to-1"));
    EXPECT_EQ(describe(p), "2:2:Switch");
    // Requested while the transition shows frame 2: frames 3 and 4 still play, item-1 starts with
    // Switch at 5, and Loop then repeats 5..6.
    ASSERT_TRUE(anim_file_set_section(p.anim, AnimFilePlayFlagFinishCurrent | AnimFilePlayFlagLoop, "item-1"));
    EXPECT_EQ(run(p, 6), (std::vector<std::string>{"3:3:None", "4:4:Last", "5:5:Switch", "6:6:Last", "5:5:Looping",
                                                    "6:6:Last"}));
}

TEST_F(AnimFileTest, FinishCurrentRequestedOnTheLastFrameStillShowsIt) {
    Player p(build(menu()));
    ASSERT_NE(p.anim, nullptr);
    ASSERT_TRUE(anim_file_set_section(p.anim, AnimFilePlayFlagNone, "item-0"));
    EXPECT_EQ(run(p, 2), (std::vector<std::string>{"0:0:Switch", "1:1:Last"}));
    // Requested after frame 1 was already shown with Last, so the switch comes on the very next
    // step and frame 1 is not shown again.
    ASSERT_TRUE(anim_file_set_section(p.anim, AnimFilePlayFlagFinishCurrent, "item-1"));
    EXPECT_EQ(run(p, 3), (std::vector<std::string>{"5:5:Switch", "6:6:Last", "6:6:Finished|NoChange"}));
    // The section has finished: a finish-current request starts at once.
    ASSERT_TRUE(anim_file_set_section(p.anim, AnimFilePlayFlagFinishCurrent, "item-0"));
    EXPECT_EQ(describe(p), "0:0:Switch");
}

TEST_F(AnimFileTest, ARequestWithoutFinishCurrentCutsInAndDropsAPendingOne) {
    Player p(build(menu()));
    ASSERT_NE(p.anim, nullptr);
    ASSERT_TRUE(anim_file_set_section(p.anim, AnimFilePlayFlagNone, "transition-0-to-1"));
    p.step();
    // This pending finish-current request is replaced by the next one, which starts at once;
    // item-1 never plays.
    ASSERT_TRUE(anim_file_set_section(p.anim, AnimFilePlayFlagFinishCurrent, "item-1"));
    ASSERT_TRUE(anim_file_set_section(p.anim, AnimFilePlayFlagNone, "item-0"));
    EXPECT_EQ(run(p, 3), (std::vector<std::string>{"0:0:Switch", "1:1:Last", "1:1:Finished|NoChange"}));
}

TEST_F(AnimFileTest, UnknownSectionChangesNothing) {
    Player p(build(menu()));
    ASSERT_NE(p.anim, nullptr);
    p.step();
    EXPECT_FALSE(anim_file_set_section(p.anim, AnimFilePlayFlagNone, "item-7"));
    // Names are compared exactly: "Default" matches nothing, and the sequence goes on at index 1
    // as if no request had been made.
    EXPECT_FALSE(anim_file_set_section(p.anim, AnimFilePlayFlagNone, "Default"));
    EXPECT_EQ(describe(p), "1:1:None");
}

TEST_F(AnimFileTest, TheLaterOfTwoSectionsWithOneNameCounts) {
    AnimDesc desc = sequence({1, 1, 1, 1});
    // Both records are named "blink"; the request plays frames 2..3 of the later one.
    desc.sections = {{"blink", 0, 1}, {"blink", 2, 3}};
    Player p(build(desc));
    ASSERT_NE(p.anim, nullptr);
    ASSERT_TRUE(anim_file_set_section(p.anim, AnimFilePlayFlagNone, "blink"));
    EXPECT_EQ(run(p, 2), (std::vector<std::string>{"2:2:Switch", "3:3:Last"}));
}

TEST_F(AnimFileTest, ASectionStartingInsideALongFrameShowsItForTheRestOfItsDuration) {
    // Frames 1..3 are equal and merged into one stored frame of duration 3.
    AnimDesc desc = sequence({1, 1, 1, 1, 1});
    desc.merge_repeats = true;
    desc.frames[2].picture = desc.frames[1].picture;
    desc.frames[3].picture = desc.frames[1].picture;
    // "tail" starts at display frame 2, inside the merged stored frame for 1..3, so frame 1's
    // picture stays on screen for indexes 2 and 3.
    desc.sections = {{"tail", 2, 4}};
    Player p(build(desc));
    ASSERT_NE(p.anim, nullptr);
    ASSERT_TRUE(anim_file_set_section(p.anim, AnimFilePlayFlagNone, "tail"));
    EXPECT_EQ(run(p, 4), (std::vector<std::string>{"2:1:Switch", "3:1:NoChange", "4:4:Last", "4:4:Finished|NoChange"}));
}

// Header and section damage, each refused at open with "Load error".
void put_u32(Bytes& b, size_t at, uint32_t v) {
    // Little-endian, the order get_u32 reads.
    for(int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get_u32(const Bytes& b, size_t at) {
    // The top byte is made unsigned before the shift; as an int, a byte of 0x80 or more shifted by
    // 24 would not fit.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

TEST_F(AnimFileTest, DamagedHeadersAndSectionsAreRefused) {
    // Offsets in the cases: the first section record starts at ANIM_FILE_HEADER_SIZE, with its end
    // at +4, its frame_offs at +8 and its name at +13. "default" and its NUL take 8 bytes, so
    // +13+7 is that NUL and the second record starts at +13+8.
    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
    } cases[] = {
        {"one byte longer", [](Bytes& b) { b.push_back(0); }},
        {"one byte shorter", [](Bytes& b) { b.pop_back(); }},
        {"shorter than a header", [](Bytes& b) { b.resize(20); }},
        {"empty", [](Bytes& b) { b.clear(); }},
        {"signature", [](Bytes& b) { b[7] = '1'; }},
        {"flags", [](Bytes& b) { b[ANIM_FILE_OFS_FLAGS] = 1; }},
        {"colour format", [](Bytes& b) { b[ANIM_FILE_OFS_COLOR_FORMAT] = 2; }},
        {"zero width", [](Bytes& b) { b[ANIM_FILE_OFS_WIDTH] = 0; }},
        {"no sections", [](Bytes& b) { put_u32(b, ANIM_FILE_OFS_SECTION_COUNT, 0); }},
        {"no display frames", [](Bytes& b) { put_u32(b, ANIM_FILE_OFS_DISPLAY_FRAME_COUNT, 0); }},
        {"chunk lengths that wrap around to the file size",
         [](Bytes& b) {
             const uint32_t sections = get_u32(b, ANIM_FILE_OFS_SECTIONS_CHUNK_LENGTH);
             const uint32_t frames = get_u32(b, ANIM_FILE_OFS_FRAMES_CHUNK_LENGTH);
             // Each length gets half of 2^32, and the two halves add up to 2^32. A 32-bit total of
             // header, sections and frames therefore still wraps to the true file size.
             put_u32(b, ANIM_FILE_OFS_SECTIONS_CHUNK_LENGTH, sections + 0x80000000u);
             put_u32(b, ANIM_FILE_OFS_FRAMES_CHUNK_LENGTH, frames + 0x80000000u);
         }},
        {"sections chunk not ending in 0", [](Bytes& b) { b[ANIM_FILE_HEADER_SIZE + 13 + 7] = 'x'; }},
        {"first section not default", [](Bytes& b) { b[ANIM_FILE_HEADER_SIZE + 13] = 'D'; }},
        {"default not covering the sequence", [](Bytes& b) { put_u32(b, ANIM_FILE_HEADER_SIZE + 4, 1); }},
        {"default not at the first frame", [](Bytes& b) { put_u32(b, ANIM_FILE_HEADER_SIZE + 8, 1000); }},
        {"more sections than counted", [](Bytes& b) { put_u32(b, ANIM_FILE_OFS_SECTION_COUNT, 1); }},
        {"fewer sections than counted", [](Bytes& b) { put_u32(b, ANIM_FILE_OFS_SECTION_COUNT, 5); }},
        {"section ending past the sequence",
         [](Bytes& b) { put_u32(b, ANIM_FILE_HEADER_SIZE + 13 + 8 + 4, 99); }},
        {"section frame outside the frames chunk",
         [](Bytes& b) { put_u32(b, ANIM_FILE_HEADER_SIZE + 13 + 8 + 8, static_cast<uint32_t>(b.size())); }},
    };
    // The extra "tail" section gives the second-record cases a record to damage.
    AnimDesc desc = sequence({1, 1, 1});
    desc.sections = {{"tail", 1, 2}};
    const Bytes good = build(desc);
    {
        // In its own scope, so this reader is freed before the damaged copies are tried.
        Player p(good);
        ASSERT_NE(p.anim, nullptr) << "the undamaged file must open";
    }
    for(const Case& c : cases) {
        Bytes bad = good;
        c.damage(bad);
        // Counted before each open, so every refused file must add exactly one "Load error".
        const size_t errors = load_errors();
        Player p(bad);
        EXPECT_EQ(p.anim, nullptr) << c.name;
        EXPECT_EQ(load_errors(), errors + 1) << c.name;
    }
}

// Frame damage: reported as Error on the step, the previous picture stays and the output's end is never
// passed.
TEST_F(AnimFileTest, DamagedFramesReportErrorAndKeepThePicture) {
    // In the cases, f is the second frame's header: f+0 encoding, f+1 duration, f+2 and f+3
    // encoded_length (low, high), f+4 the first data byte. In RLE that byte is the pixel count of
    // its one repeat packet. Changing encoded_length by one also breaks the largest announced
    // length, since all frames are equally long.
    struct Case {
        const char* name;
        AnimEncoding encoding;
        std::function<void(Bytes&, size_t second_frame)> damage;
    } cases[] = {
        {"raw frame one byte short", AnimEncoding::Raw, [](Bytes& b, size_t f) { b[f + 2] -= 1; }},
        {"raw frame one byte long", AnimEncoding::Raw, [](Bytes& b, size_t f) { b[f + 2] += 1; }},
        {"duration 0", AnimEncoding::Raw, [](Bytes& b, size_t f) { b[f + 1] = 0; }},
        {"unknown encoding", AnimEncoding::Raw, [](Bytes& b, size_t f) { b[f] = 7; }},
        {"frame data past the end of the file", AnimEncoding::Raw, [](Bytes& b, size_t f) { b[f + 3] = 0x7F; }},
        {"run-length frame expanding to more than the picture", AnimEncoding::Rle,
         [](Bytes& b, size_t f) { b[f + 4] += 1; }},
        {"run-length frame expanding to less than the picture", AnimEncoding::Rle,
         [](Bytes& b, size_t f) { b[f + 4] -= 1; }},
        {"run-length frame longer than the largest announced", AnimEncoding::Rle,
         [](Bytes& b, size_t f) { b[f + 2] += 1; }},
    };
    for(const Case& c : cases) {
        // 12 × 2 = 24 pixels, which is the 24 the RLE check below expects.
        AnimDesc desc = sequence({1, 1, 1}, 12, 2);
        desc.encoding = c.encoding;
        Bytes file = build(desc);
        // Frames are equal in length here: the second frame follows the first one's data.
        const size_t first = ANIM_FILE_HEADER_SIZE + get_u32(file, ANIM_FILE_OFS_SECTIONS_CHUNK_LENGTH);
        // The header is 4 bytes and encoded_length is little-endian in bytes 2 and 3.
        const size_t second = first + 4 + (file[first + 2] | file[first + 3] << 8);
        if(c.encoding == AnimEncoding::Rle) {
            ASSERT_EQ(file[second + 4], 24) << "expected one repeat packet of 24 pixels";
        }
        c.damage(file, second);
        Player p(file);
        ASSERT_NE(p.anim, nullptr) << c.name;
        EXPECT_EQ(describe(p), "0:0:None") << c.name;
        const size_t errors = load_errors();
        const AnimFileFrameInfo info = p.step();
        // Only Error: a failed step carries neither NoChange nor Last.
        EXPECT_EQ(info.flags, uint32_t{AnimFileFrameFlagError}) << c.name;
        // The first frame's picture is still in the output.
        EXPECT_EQ(p.shown(), 0) << c.name;
        EXPECT_TRUE(p.guard_intact()) << c.name;
        EXPECT_GT(load_errors(), errors) << c.name;
        // The same frame is tried again on the next step, and fails again.
        EXPECT_EQ(p.step().flags, uint32_t{AnimFileFrameFlagError}) << c.name;
    }
}

} // namespace
