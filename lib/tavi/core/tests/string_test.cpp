// TaviString: growth, searches (-1 when absent), editing, self-referencing
// operations and UTF-8 length.
#include "core_test_support.h"

namespace {

class String : public coretest::RuntimeTest {};

// Owns one TaviString for a test's scope. The constructor allocates it from text and the
// destructor frees it, so an ASSERT that leaves the test early still releases it.
struct Owned {
    TaviString* s;
    explicit Owned(const char* text)
        : s(tavi_string_alloc_set_str(text)) {
    }
    ~Owned() {
        tavi_string_free(s);
    }
    std::string str() const {
        // Builds the copy from the stored size rather than from the terminator, so the comparison
        // sees every byte.
        return std::string(tavi_string_get_cstr(s), tavi_string_size(s));
    }
};

TEST_F(String, GrowsAndStaysTerminated) {
    Owned text("");
    EXPECT_TRUE(tavi_string_empty(text.s));
    // Pushes 200 letters cycling through a..z. After each push it checks that the size grew by
    // exactly one and that the byte just past the end is still '\0', so every regrowth of the
    // buffer must keep the terminator.
    for(int i = 0; i < 200; i++) {
        tavi_string_push_back(text.s, static_cast<char>('a' + i % 26));
        ASSERT_EQ(tavi_string_size(text.s), static_cast<size_t>(i + 1));
        ASSERT_EQ(tavi_string_get_cstr(text.s)[i + 1], '\0');
    }
    tavi_string_cat_printf(text.s, "|%05d|%s", 42, "end");
    // The last letter pushed is index 199, and 199 % 26 = 17 gives 'r'. So the 27 letters before
    // the formatted tail run from 'r' round the alphabet back to 'r'. "%05d" turns 42 into
    // "00042".
    EXPECT_THAT(text.str(), ::testing::EndsWith("rstuvwxyzabcdefghijklmnopqr|00042|end"));
    // printf replaces the whole content instead of appending, and returns the new length:
    // "short-again" is 11 bytes.
    EXPECT_EQ(tavi_string_printf(text.s, "%s-%s", "short", "again"), 11);
    EXPECT_EQ(text.str(), "short-again");

    TaviString* formatted = tavi_string_alloc_printf("%u items", 3u);
    EXPECT_TRUE(tavi_string_equal_str(formatted, "3 items"));
    tavi_string_free(formatted);
}

TEST_F(String, SearchesReturnThePositionOrMinusOne) {
    Owned text("wifi: connected, ip 10.0.0.2");
    // Every search runs on the same unchanged 28-byte text. The first 'c' is at 6 and the next one
    // from 7 on is at 11. The last '.' is at 26, "ip" starts at 17, and the first "0." at or after
    // 22 starts at 23.
    const struct {
        size_t got;
        size_t expected;
    } cases[] = {
        {tavi_string_search_char(text.s, 'c', 0), 6},
        {tavi_string_search_char(text.s, 'c', 7), 11},
        {tavi_string_search_char(text.s, 'z', 0), TAVI_STRING_FAILURE},
        {tavi_string_search_rchar(text.s, '.', 0), 26},
        {tavi_string_search_rchar(text.s, '#', 0), TAVI_STRING_FAILURE},
        {tavi_string_search_str(text.s, "ip", 0), 17},
        {tavi_string_search_str(text.s, "0.", 22), 23},
        {tavi_string_search_str(text.s, "ip", 18), TAVI_STRING_FAILURE},
        {tavi_string_search_str(text.s, "ip", 1000), TAVI_STRING_FAILURE},
    };
    for(size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        EXPECT_EQ(cases[i].got, cases[i].expected) << "case " << i;
    }
    // The absent result is the largest size_t, so it can never be mistaken for a real position.
    EXPECT_EQ(TAVI_STRING_FAILURE, static_cast<size_t>(-1));
}

TEST_F(String, EditsKeepTheRightBytes) {
    Owned text("  status bar  ");
    tavi_string_trim(text.s, " ");
    EXPECT_EQ(text.str(), "status bar");
    // Each "a" becomes "aa" exactly once, so "status bar" grows by two bytes to "staatus baar".
    tavi_string_replace_all_str(text.s, "a", "aa");
    EXPECT_EQ(text.str(), "staatus baar") << "replacements are not searched again";
    // In "staatus baar" the 'b' is at index 8 (s0 t1 a2 a3 t4 u5 s6, space 7), and the call
    // returns that index.
    EXPECT_EQ(tavi_string_replace_str(text.s, "baar", "line", 0), 8u);
    EXPECT_EQ(text.str(), "staatus line");
    tavi_string_mid(text.s, 2, 5);
    EXPECT_EQ(text.str(), "aatus");
    tavi_string_left(text.s, 2);
    EXPECT_EQ(text.str(), "aa");
    // right(n) drops the first n bytes and keeps the rest. Dropping 5 from a 2-byte string leaves
    // it empty instead of failing.
    tavi_string_right(text.s, 5);
    EXPECT_TRUE(tavi_string_empty(text.s));

    Owned path("/ext/themes/dark.json");
    EXPECT_TRUE(tavi_string_start_with_str(path.s, "/ext/"));
    EXPECT_TRUE(tavi_string_end_with_str(path.s, ".json"));
    // A suffix longer than the string must give false without reading before its start.
    EXPECT_FALSE(tavi_string_end_with_str(path.s, "/ext/themes/dark.json.bak"));
    EXPECT_EQ(tavi_string_cmpi_str(path.s, "/EXT/Themes/Dark.JSON"), 0);
}

TEST_F(String, OperationsOnItsOwnBytes) {
    Owned text("0123456789");
    // Source and destination are the same string, so all ten digits must still be read correctly
    // while the buffer grows. The result holds them twice.
    tavi_string_cat(text.s, text.s);
    EXPECT_EQ(text.str(), "01234567890123456789") << "appending itself while growing";
    tavi_string_set_n(text.s, text.s, 3, 4);
    EXPECT_EQ(text.str(), "3456") << "a part of itself";
    // From offset 2 of "3456" only two bytes remain, so the requested 100 is cut to 2, giving
    // "56".
    tavi_string_set_n(text.s, text.s, 2, 100);
    EXPECT_EQ(text.str(), "56") << "length is clipped";

    Owned copy("");
    tavi_string_set(copy.s, text.s);
    EXPECT_TRUE(tavi_string_equal(copy.s, text.s));
    EXPECT_EQ(tavi_string_hash(copy.s), tavi_string_hash(text.s));
}

TEST_F(String, BytesIncludingZeroAndUtf8Length) {
    Owned text("");
    tavi_string_push_back(text.s, 'a');
    // A zero byte pushed in the middle counts toward the size and does not end the string.
    tavi_string_push_back(text.s, '\0');
    tavi_string_push_back(text.s, 'b');
    EXPECT_EQ(tavi_string_size(text.s), 3u);
    EXPECT_EQ(tavi_string_get_char(text.s, 2), 'b');

    Owned utf8("Zürich 25°C ✓");
    // The 13 characters take 17 bytes: "ü" and "°" take two bytes each and "✓" takes three, adding
    // 1 + 1 + 2 = 4.
    EXPECT_EQ(tavi_string_size(utf8.s), 17u);
    EXPECT_EQ(tavi_string_utf8_length(utf8.s), 13u);
}

TEST_F(String, OutOfRangeAccessIsFatal) {
    // Index 2 is one past the end of "ab". The check fails inside the death-test child process,
    // which is why this string is never freed.
    EXPECT_EXIT(tavi_string_get_char(tavi_string_alloc_set_str("ab"), 2), coretest::CrashExit(),
        coretest::CrashMessage("tavi_check failed"));
}

} // namespace
