// Toolbox parts that need no files: integer parsing, path texts, lookups, the
// property printer, the memory stream and buffer digests.
#include <gtest/gtest.h>

#include <toolbox/crc32_calc.h>
#include <toolbox/md5_calc.h>
#include <toolbox/path.h>
#include <toolbox/property.h>
#include <toolbox/sha256_calc.h>
#include <toolbox/stream/stream.h>
#include <toolbox/stream/string_stream.h>
#include <toolbox/strint.h>
#include <toolbox/value_index.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// ---- strint ----

struct StrintCase {
    const char* text;
    uint8_t base;
    StrintParseError error;
    int64_t value;
    size_t end; // offset of the end pointer on success
};

// The rows show the rules: any of the six C blank characters is skipped before one optional sign,
// and base 0 picks the base from a prefix (0x or 0X for 16, 0b for 2, a leading 0 for 8). "09" in
// base 0 parses as 0 with the end at offset 1, since 9 is no octal digit. A bare "0x" is an absent
// number, not zero, and base 16 also accepts the 0x prefix.
constexpr StrintCase kInt32Cases[] = {
    {"42", 10, StrintParseNoError, 42, 2},
    {" \t\n\v\f\r-17", 10, StrintParseNoError, -17, 9},
    {"+5", 10, StrintParseNoError, 5, 2},
    {"--5", 10, StrintParseSignError, 0, 0},
    {"+-5", 10, StrintParseSignError, 0, 0},
    {"", 10, StrintParseAbsentError, 0, 0},
    {"-", 10, StrintParseAbsentError, 0, 0},
    {"abc", 10, StrintParseAbsentError, 0, 0},
    {"0x1F", 0, StrintParseNoError, 31, 4},
    {"0X1f", 0, StrintParseNoError, 31, 4},
    {"0b101", 0, StrintParseNoError, 5, 5},
    {"017", 0, StrintParseNoError, 15, 3},
    {"0", 0, StrintParseNoError, 0, 1},
    {"09", 0, StrintParseNoError, 0, 1},
    {"0x", 0, StrintParseAbsentError, 0, 0},
    {"z", 36, StrintParseNoError, 35, 1},
    {"ff", 16, StrintParseNoError, 255, 2},
    {"0xff", 16, StrintParseNoError, 255, 4},
    {"2147483647", 10, StrintParseNoError, 2147483647, 10},
    {"2147483648", 10, StrintParseOverflowError, 0, 0},
    {"-2147483648", 10, StrintParseNoError, INT32_MIN, 11},
    {"-2147483649", 10, StrintParseOverflowError, 0, 0},
    {"99999999999999999999999", 10, StrintParseOverflowError, 0, 0},
};

// Each row runs with the output preset to 12345, so a failing parse can be seen to leave it
// untouched; the end offset is compared only on success.
TEST(Strint, Int32TableOfTexts) {
    for(const StrintCase& c : kInt32Cases) {
        SCOPED_TRACE(c.text);
        int32_t value = 12345;
        char* end = nullptr;
        EXPECT_EQ(strint_to_int32(c.text, &end, &value, c.base), c.error);
        if(c.error == StrintParseNoError) {
            EXPECT_EQ(value, c.value);
            EXPECT_EQ((size_t)(end - c.text), c.end);
        } else {
            EXPECT_EQ(value, 12345) << "output must stay untouched on failure";
        }
    }
}

// A minus sign is refused even before zero digits, so "-0" fails too; overflow is one past
// 4294967295.
TEST(Strint, Uint32RefusesMinusAndOverflow) {
    uint32_t value = 0;
    EXPECT_EQ(strint_to_uint32("-1", nullptr, &value, 10), StrintParseSignError);
    EXPECT_EQ(strint_to_uint32("-0", nullptr, &value, 10), StrintParseSignError);
    EXPECT_EQ(strint_to_uint32("4294967296", nullptr, &value, 10), StrintParseOverflowError);
    EXPECT_EQ(strint_to_uint32("4294967295", nullptr, &value, 10), StrintParseNoError);
    EXPECT_EQ(value, 4294967295u);
    EXPECT_EQ(strint_to_uint32("0x1F", nullptr, &value, 0), StrintParseNoError);
    EXPECT_EQ(value, 31u);

    // Parsing stops at the first non-digit 'a' and still succeeds. The end lands at offset 3: one
    // blank plus "12".
    const char* text = " 12ab";
    char* end = nullptr;
    EXPECT_EQ(strint_to_uint32(text, &end, &value, 10), StrintParseNoError);
    EXPECT_EQ(value, 12u);
    EXPECT_EQ(end, text + 3);
}

// Both extreme values parse, and one step beyond either end overflows. The negative limit is one
// larger in size than the positive one.
TEST(Strint, Int64Limits) {
    int64_t value = 0;
    EXPECT_EQ(strint_to_int64("9223372036854775807", nullptr, &value, 10), StrintParseNoError);
    EXPECT_EQ(value, INT64_MAX);
    EXPECT_EQ(strint_to_int64("-9223372036854775808", nullptr, &value, 10), StrintParseNoError);
    EXPECT_EQ(value, INT64_MIN);
    EXPECT_EQ(strint_to_int64("9223372036854775808", nullptr, &value, 10), StrintParseOverflowError);
    EXPECT_EQ(strint_to_int64("-9223372036854775809", nullptr, &value, 10), StrintParseOverflowError);
}

// ---- paths ----

struct Owned {
    // Each Owned allocates its own TaviString and frees it when it goes out of scope, so every
    // loop pass starts from a fresh string.
    TaviString* s = tavi_string_alloc();
    ~Owned() {
        tavi_string_free(s);
    }
    // Copies the content into a std::string, so the comparison does not depend on the TaviString's
    // buffer.
    std::string get() const {
        return tavi_string_get_cstr(s);
    }
};

// path_append and path_concat must agree on every row. Any run of slashes at the join becomes one,
// and an empty side adds no slash at all.
TEST(Path, AppendJoinsWithOneSlash) {
    const struct {
        const char* path;
        const char* suffix;
        const char* result;
    } cases[] = {
        {"dir/", "/file", "dir/file"},
        {"dir", "file", "dir/file"},
        {"dir//", "//file", "dir/file"},
        {"/", "ext", "/ext"},
        {"", "file", "file"},
        {"/ext", "", "/ext"},
    };
    for(const auto& c : cases) {
        Owned p;
        tavi_string_set_str(p.s, c.path);
        path_append(p.s, c.suffix);
        EXPECT_EQ(p.get(), c.result) << c.path << " + " << c.suffix;
        Owned out;
        path_concat(c.path, c.suffix, out.s);
        EXPECT_EQ(out.get(), c.result);
    }
}

// From the rows: the extension starts at the last dot, a name that begins with a dot has none, a
// trailing slash gives an empty name, a name without a slash has an empty dirname, and a child of
// the root has "/" as its dirname.
TEST(Path, ExtractParts) {
    const struct {
        const char* path;
        const char* name;
        const char* stem;
        const char* extension;
        const char* dirname;
    } cases[] = {
        {"/ext/a/b.txt", "b.txt", "b", ".txt", "/ext/a"},
        {"/ext/a/b.tar.gz", "b.tar.gz", "b.tar", ".gz", "/ext/a"},
        {"/ext/.hidden", ".hidden", ".hidden", "", "/ext"},
        {"/x", "x", "x", "", "/"},
        {"name.json", "name.json", "name", ".json", ""},
        {"/ext/dir/", "", "", "", "/ext/dir"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Owned path, out;
        tavi_string_set_str(path.s, c.path);
        // With true as the last argument the extension is dropped, so the result must equal the
        // stem that the text-based variant gives on the next call.
        path_extract_filename(path.s, out.s, false);
        EXPECT_EQ(out.get(), c.name);
        path_extract_filename(path.s, out.s, true);
        EXPECT_EQ(out.get(), c.stem);
        path_extract_filename_no_ext(c.path, out.s);
        EXPECT_EQ(out.get(), c.stem);
        path_extract_extension(path.s, out.s);
        EXPECT_EQ(out.get(), c.extension);
        path_extract_dirname(c.path, out.s);
        EXPECT_EQ(out.get(), c.dirname);
    }
}

// Blanks at both ends are removed, \r\n included, and so are trailing slashes, but a lone "/" is
// kept as the root.
TEST(Path, CleanupTrimsBlanksAndTrailingSlashes) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"  /ext/a/ \r\n", "/ext/a"},
        {"/ext///", "/ext"},
        {"/", "/"},
        {"\t", ""},
    };
    for(const auto& c : cases) {
        Owned p;
        tavi_string_set_str(p.s, c.in);
        path_cleanup(p.s);
        EXPECT_EQ(p.get(), c.out);
    }
}

// ---- lookups and properties ----

TEST(ValueIndex, FirstMatchOrZero) {
    // "on" occurs twice to show that the first match wins.
    const char* const values[] = {"off", "on", "auto", "on"};
    const uint32_t map[] = {10, 20, 30, 40};
    EXPECT_EQ(value_index_string("auto", values, 4), 2u);
    EXPECT_EQ(value_index_string("on", values, 4), 1u);
    // A missing text gives 0, the same answer as a match on the first entry; the mapped lookup
    // then returns map[0].
    EXPECT_EQ(value_index_string("missing", values, 4), 0u);
    EXPECT_EQ(value_index_map_string(values, map, 4, "auto"), 30u);
    EXPECT_EQ(value_index_map_string(values, map, 4, "missing"), 10u);
}

// One callback call from the property printer, as captured by collect.
struct PropertyLine {
    std::string key, value;
    bool last;
};

// Property callback that appends to the vector passed as context. Key and value are copied into
// std::string, so the stored lines stay valid after the call returns.
void collect(const char* key, const char* value, bool last, void* context) {
    static_cast<std::vector<PropertyLine>*>(context)->push_back({key, value, last});
}

TEST(Property, KeysFromPartsValuesFromFormats) {
    std::vector<PropertyLine> lines;
    PropertyValueContext ctx;
    // '.' joins the key parts, so "charge" and "level" become "charge.level".
    property_value_context_init(&ctx, collect, '.', &lines);
    // The 2 tells how many key parts come before the format arguments; "%d%%" with 87 gives "87%".
    property_value_out(&ctx, "%d%%", 2, "charge", "level", 87);
    // With a null format, the argument after the three parts is the value text taken as it is.
    property_value_out(&ctx, nullptr, 3, "a", "b", "c", "text");
    // Per lines[2], the hex form is eight digits, zero-padded, with a 0x prefix.
    property_out_hex(&ctx, "id", 0xBEEFu);
    property_out_bool(&ctx, "ok", true);
    // last is a context field read by the next output call, so only the line printed after setting
    // it is marked last.
    ctx.last = true;
    property_out_long(&ctx, "big", -5000000000LL);
    property_value_context_deinit(&ctx);

    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].key, "charge.level");
    EXPECT_EQ(lines[0].value, "87%");
    EXPECT_EQ(lines[1].key, "a.b.c");
    EXPECT_EQ(lines[1].value, "text");
    EXPECT_EQ(lines[2].value, "0x0000BEEF");
    EXPECT_EQ(lines[3].value, "true");
    EXPECT_EQ(lines[4].value, "-5000000000");
    EXPECT_FALSE(lines[3].last);
    EXPECT_TRUE(lines[4].last);
}

// ---- memory stream ----

struct StreamFixture : ::testing::Test {
    // Every test gets a new in-memory stream, which the destructor frees.
    Stream* stream = string_stream_alloc();
    ~StreamFixture() override {
        stream_free(stream);
    }
    // Empties the stream, then writes the text. Writes leave the position after the text, so tests
    // that read or edit seek or rewind first.
    void fill(const char* text) {
        stream_clean(stream);
        stream_write_cstring(stream, text);
    }
    std::string content() {
        // The length comes from stream_size, not from the terminating zero, so zero bytes inside
        // the content are kept.
        return std::string(string_stream_get_cstr(stream), stream_size(stream));
    }
};

// Insert callback that reports success only when every byte of the text was written.
bool write_text(Stream* stream, const void* context) {
    const char* text = static_cast<const char*>(context);
    return stream_write_cstring(stream, text) == std::strlen(text);
}

// Writes some bytes and then fails, to check that a failed insert leaves no trace.
bool write_then_fail(Stream* stream, const void*) {
    stream_write_cstring(stream, "partial");
    return false;
}

// Trace: 2 from the start, then +1 gives 3, and -2 from the end of six bytes gives 4. A seek out
// of range fails but clamps: -10 lands on 0, and +10 lands on 6, the end. An unknown origin also
// fails, and the test expects position 0 afterwards.
TEST_F(StreamFixture, SeekClampsAndReportsFailure) {
    fill("abcdef");
    EXPECT_TRUE(stream_seek(stream, 2, StreamOffsetFromStart));
    EXPECT_TRUE(stream_seek(stream, 1, StreamOffsetFromCurrent));
    EXPECT_EQ(stream_tell(stream), 3u);
    EXPECT_TRUE(stream_seek(stream, -2, StreamOffsetFromEnd));
    EXPECT_EQ(stream_tell(stream), 4u);

    EXPECT_FALSE(stream_seek(stream, -10, StreamOffsetFromCurrent));
    EXPECT_EQ(stream_tell(stream), 0u);
    EXPECT_FALSE(stream_seek(stream, 10, StreamOffsetFromStart));
    EXPECT_EQ(stream_tell(stream), 6u);
    EXPECT_TRUE(stream_eof(stream));
    EXPECT_FALSE(stream_seek(stream, 0, (StreamOffset)7));
    EXPECT_EQ(stream_tell(stream), 0u);
}

// From the position, delete_size bytes are removed, the callback writes in their place, and the
// position ends after the inserted text. For example, "abcdefg" at 2 minus "cde" plus "XY" gives
// "abXYfg" at 4. A deletion past the end stops at the end, and a null callback only deletes.
TEST_F(StreamFixture, DeleteAndInsertReplacesAtThePosition) {
    const struct {
        const char* content;
        int32_t position;
        size_t delete_size;
        const char* insert; // null: no callback
        const char* result;
        size_t new_position;
    } cases[] = {
        {"abcdefg", 2, 3, "XY", "abXYfg", 4},
        {"abcdefg", 0, 0, "XY", "XYabcdefg", 2},
        {"abcdefg", 7, 0, "XY", "abcdefgXY", 9},
        {"abcdefg", 5, 100, "XY", "abcdeXY", 7},
        {"abcdefg", 1, 2, nullptr, "adefg", 1},
        {"", 0, 5, "new", "new", 3},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.content);
        fill(c.content);
        ASSERT_TRUE(stream_seek(stream, c.position, StreamOffsetFromStart));
        EXPECT_TRUE(stream_delete_and_insert(stream, c.delete_size, c.insert ? write_text : nullptr, c.insert));
        EXPECT_EQ(content(), c.result);
        EXPECT_EQ(stream_tell(stream), c.new_position);
    }
}

// The callback wrote "partial" before failing, yet both the content and the position must be as
// they were before the call.
TEST_F(StreamFixture, FailedInsertLeavesContentAndPosition) {
    fill("abcdefg");
    stream_seek(stream, 2, StreamOffsetFromStart);
    EXPECT_FALSE(stream_delete_and_insert(stream, 3, write_then_fail, nullptr));
    EXPECT_EQ(content(), "abcdefg");
    EXPECT_EQ(stream_tell(stream), 2u);
}

TEST_F(StreamFixture, InsertAndDeleteHelpers) {
    fill("hello world");
    stream_seek(stream, 5, StreamOffsetFromStart);
    // Inserting at 5 shifts " world" right and leaves the position at 6.
    EXPECT_TRUE(stream_insert(stream, reinterpret_cast<const uint8_t*>(","), 1));
    EXPECT_EQ(content(), "hello, world");
    // Deletion starts at 6, right after the inserted comma; asking for 100 bytes removes up to the
    // end only.
    EXPECT_TRUE(stream_delete(stream, 100));
    EXPECT_EQ(content(), "hello,");
}

TEST_F(StreamFixture, ReadLineKeepsLineEndsAndPosition) {
    // A line longer than 64 characters must come back whole.
    const std::string second = "second line that is longer than one read block of sixty-four bytes, really\n";
    fill(("first\n" + second + "\nlast").c_str());
    stream_rewind(stream);
    Owned line;
    std::vector<std::string> lines;
    while(stream_read_line(stream, line.s)) lines.push_back(line.get());
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "first\n");
    EXPECT_EQ(lines[1], second);
    EXPECT_EQ(lines[2], "\n");
    EXPECT_EQ(lines[3], "last");
}

TEST_F(StreamFixture, CopyMovesBlocksAndStopsAtTheEnd) {
    // Each byte holds i*7 cut to a char, so byte 0 is zero; the copy must not stop at zero bytes.
    std::string big(1500, '\0');
    for(size_t i = 0; i < big.size(); i++) big[i] = (char)(i * 7);
    stream_write(stream, reinterpret_cast<const uint8_t*>(big.data()), big.size());
    Stream* copy = string_stream_alloc();
    EXPECT_EQ(stream_copy_full(stream, copy), big.size());
    EXPECT_EQ(std::string(string_stream_get_cstr(copy), stream_size(copy)), big);

    // Only 500 of the 1500 bytes remain after position 1000, so asking for 4000 copies 500.
    stream_seek(stream, 1000, StreamOffsetFromStart);
    stream_clean(copy);
    EXPECT_EQ(stream_copy(stream, copy, 4000), 500u) << "a short read ends the copy";
    stream_free(copy);
}

TEST_F(StreamFixture, WriteFormatAndOverwrite) {
    stream_write_format(stream, "%s=%d;", "a", 1);
    stream_write_char(stream, 'x');
    EXPECT_EQ(content(), "a=1;x");
    // Writing in the middle overwrites rather than inserts: "=" becomes ":", the size stays 5, and
    // the position moves to 2.
    stream_seek(stream, 1, StreamOffsetFromStart);
    stream_write_cstring(stream, ":");
    EXPECT_EQ(content(), "a:1;x");
    EXPECT_EQ(stream_tell(stream), 2u);
}

// ---- digests ----

std::string hex(const uint8_t* data, size_t size) {
    std::string out;
    char buffer[3];
    for(size_t i = 0; i < size; i++) {
        std::snprintf(buffer, sizeof(buffer), "%02x", data[i]);
        out += buffer;
    }
    return out;
}

// Digests of fixed inputs, the empty one included, compared with their expected hex forms.
TEST(Digests, KnownVectors) {
    uint8_t md5[MD5_DIGEST_SIZE];
    uint8_t sha[SHA256_DIGEST_SIZE];
    md5_calc_buffer("", 0, md5);
    EXPECT_EQ(hex(md5, sizeof(md5)), "d41d8cd98f00b204e9800998ecf8427e");
    md5_calc_buffer("abc", 3, md5);
    EXPECT_EQ(hex(md5, sizeof(md5)), "900150983cd24fb0d6963f7d28e17f72");
    sha256_calc_buffer("abc", 3, sha);
    EXPECT_EQ(hex(sha, sizeof(sha)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The CRC starts from 0, and the same start is used for the first piece below.
    EXPECT_EQ(crc32_calc_buffer(0, "123456789", 9), 0xCBF43926u);
    // Continuing over pieces gives the CRC of the whole.
    EXPECT_EQ(crc32_calc_buffer(crc32_calc_buffer(0, "12345", 5), "6789", 4), 0xCBF43926u);
}

} // namespace
