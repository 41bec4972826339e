// The log: line format, level filtering, handlers and raw output, also from an
// interrupt while a thread holds the log.
#include "core_test_support.h"

#include <cstdlib>
#include <string>
#include <vector>

using coretest::CrashExit;
using coretest::CrashMessage;
using coretest::LogCapture;
using coretest::make_thread;
using coretest::on_thread;
using coretest::wait_until;

namespace {

// Tests of the log call the public tavi_log_* functions and inspect what reaches the output
// through a LogCapture. The Log fixture saves the global level in SetUp and restores it in
// TearDown, so a test that changes the level leaves nothing behind for the next test. Format
// checks compare captured lines against the kStyles table of colour escape and letter per level.
// The threaded cases use make_thread, on_thread and wait_until from the shared support. The
// interrupt case brackets its raw output with kport_isr_enter and kport_isr_exit.
class Log : public coretest::RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        // Read after RuntimeTest::SetUp, so the value saved is the one the runtime start-up left;
        // TearDown puts it back.
        saved_level_ = tavi_log_get_level();
    }
    void TearDown() override {
        tavi_log_set_level(saved_level_);
    }

private:
    // Only a fallback: SetUp overwrites it before any test body runs.
    TaviLogLevel saved_level_ = TaviLogLevelInfo;
};

// One expected rendering per level: the colour escape that opens the header and the letter shown
// in brackets.
struct Style {
    TaviLogLevel level;
    const char* colour;
    const char* letter;
};

// Default and None have no colour of their own: both use the reset escape and a blank letter, and
// the format test expects exactly that.
constexpr Style kStyles[] = {
    {TaviLogLevelError, "\x1b[0;31m", "E"},
    {TaviLogLevelWarn, "\x1b[0;33m", "W"},
    {TaviLogLevelInfo, "\x1b[0;32m", "I"},
    {TaviLogLevelDebug, "\x1b[0;34m", "D"},
    {TaviLogLevelTrace, "\x1b[0;35m", "T"},
    {TaviLogLevelDefault, "\x1b[0m", " "},
    {TaviLogLevelNone, "\x1b[0m", " "},
};

TEST_F(Log, LineHasTickColourLetterTagMessageAndCrLf) {
    // Trace is the highest level, so every row passes the filter and is printed, Default and None
    // included.
    tavi_log_set_level(TaviLogLevelTrace);
    for(const Style& style : kStyles) {
        SCOPED_TRACE(style.letter);
        LogCapture capture;
        // The tick is read on both sides of the call, so the printed tick must fall between before
        // and after.
        const uint32_t before = tavi_get_tick();
        tavi_log_print_format(style.level, "Brightness", "level %d of %s", 7, "10");
        const uint32_t after = tavi_get_tick();

        const std::string line = capture.text();
        char* end = nullptr;
        // strtoul stops at the first non-digit. end then points at the space after the tick, and
        // it equals the start only if the line has no leading digits.
        const unsigned long tick = std::strtoul(line.c_str(), &end, 10);
        ASSERT_NE(end, line.c_str()) << "the line starts with the tick";
        EXPECT_GE(tick, before);
        EXPECT_LE(tick, after);
        // Every line has the same shape: a coloured header of letter and tag, a reset escape
        // before the message, and CR LF at the end.
        EXPECT_EQ(std::string(end),
            std::string(" ") + style.colour + "[" + style.letter + "][Brightness] \x1b[0mlevel 7 of 10\r\n");
    }
}

TEST_F(Log, LongMessagesArriveWhole) {
    // The bracketed 3000 characters must end the output in full, with nothing cut from the end.
    const std::string long_text(3000, 'x');
    LogCapture capture;
    TAVI_LOG_I("Long", "<%s>", long_text.c_str());
    EXPECT_THAT(capture.text(), ::testing::EndsWith("<" + long_text + ">\r\n"));
}

TEST_F(Log, LinesAboveTheLevelProduceNoOutputAtAll) {
    // Each row gives the global level, the message level and whether the message may appear. A
    // message shows when its level is at or below the global one in the order error, warn, info,
    // debug, trace. A global None hides even errors.
    const struct {
        TaviLogLevel global;
        TaviLogLevel message;
        bool shown;
    } cases[] = {
        {TaviLogLevelWarn, TaviLogLevelInfo, false},
        {TaviLogLevelWarn, TaviLogLevelWarn, true},
        {TaviLogLevelWarn, TaviLogLevelError, true},
        {TaviLogLevelInfo, TaviLogLevelDebug, false},
        {TaviLogLevelDebug, TaviLogLevelDebug, true},
        {TaviLogLevelDebug, TaviLogLevelTrace, false},
        {TaviLogLevelNone, TaviLogLevelError, false},
        {TaviLogLevelTrace, TaviLogLevelTrace, true},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.global) + " / " + std::to_string(c.message));
        tavi_log_set_level(c.global);
        LogCapture capture;
        tavi_log_print_format(c.message, "Filter", "message");
        // The test checks writes() rather than the text: a filtered line must not reach the output
        // at all, not even as an empty write.
        EXPECT_EQ(capture.writes() != 0, c.shown);
    }
}

TEST_F(Log, DefaultLevelIsStoredAsInfo) {
    tavi_log_set_level(TaviLogLevelDebug);
    // Setting Default does not store Default: the getter then reports Info, which replaces the
    // Debug set just before.
    tavi_log_set_level(TaviLogLevelDefault);
    EXPECT_EQ(tavi_log_get_level(), TaviLogLevelInfo);
    // 7 is one past the last level. The setter rejects it with a fatal check, run in a death-test
    // child.
    EXPECT_EXIT(tavi_log_set_level(static_cast<TaviLogLevel>(7)), CrashExit(), CrashMessage("tavi_check failed"));
}

TEST_F(Log, LevelNamesConvertBothWays) {
    // The array index is the level's numeric value, from default 0 to trace 6. Each level must
    // convert to its name and back.
    const char* names[] = {"default", "none", "error", "warn", "info", "debug", "trace"};
    for(int level = 0; level <= 6; level++) {
        const char* name = nullptr;
        ASSERT_TRUE(tavi_log_level_to_string(static_cast<TaviLogLevel>(level), &name));
        EXPECT_STREQ(name, names[level]);
        TaviLogLevel back = TaviLogLevelNone;
        ASSERT_TRUE(tavi_log_level_from_string(names[level], &back));
        EXPECT_EQ(back, level);
    }
    const char* name = nullptr;
    EXPECT_FALSE(tavi_log_level_to_string(static_cast<TaviLogLevel>(7), &name));
    TaviLogLevel level = TaviLogLevelNone;
    EXPECT_FALSE(tavi_log_level_from_string("verbose", &level));
    // Matching is case-sensitive: "Info" is refused, though "info" is accepted.
    EXPECT_FALSE(tavi_log_level_from_string("Info", &level));
}

TEST_F(Log, HandlersAreAddedOnceAndRemovedOnce) {
    std::string seen;
    // The context points at the string the bytes are appended to. size is used because data need
    // not end in NUL.
    auto handler = [](const uint8_t* data, size_t size, void* context) {
        static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), size);
    };
    EXPECT_TRUE(tavi_log_add_handler(handler, &seen));
    // A handler is identified by callback and context together. Adding the same pair again fails
    // and leaves a single registration, so "once" arrives once.
    EXPECT_FALSE(tavi_log_add_handler(handler, &seen)) << "the same pair twice";
    tavi_log_puts("once");
    EXPECT_EQ(seen, "once");

    std::string other;
    // The same callback with a different context counts as a separate handler.
    EXPECT_TRUE(tavi_log_add_handler(handler, &other)) << "same callback, other context";
    EXPECT_TRUE(tavi_log_remove_handler(handler, &seen));
    EXPECT_FALSE(tavi_log_remove_handler(handler, &seen));
    tavi_log_puts("later");
    // After its removal, seen gets nothing more, while other receives the later write.
    EXPECT_EQ(seen, "once");
    EXPECT_EQ(other, "later");
    EXPECT_TRUE(tavi_log_remove_handler(handler, &other));

    // A null callback is a fatal check.
    EXPECT_EXIT(tavi_log_add_handler(nullptr, nullptr), CrashExit(), CrashMessage("tavi_check failed"));
}

// Every command-line "log" session adds a handler while it runs: many may be
// present at once, each gets every byte, and removing some keeps the others.
TEST_F(Log, ManyHandlersEachReceiveTheOutput) {
    constexpr size_t kCount = 100;
    std::vector<std::string> seen(kCount);
    auto handler = [](const uint8_t* data, size_t size, void* context) {
        static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), size);
    };
    for(std::string& text : seen) {
        ASSERT_TRUE(tavi_log_add_handler(handler, &text));
    }
    tavi_log_puts("all");
    // Removing every even index leaves the odd handlers registered.
    for(size_t i = 0; i < kCount; i += 2) {
        ASSERT_TRUE(tavi_log_remove_handler(handler, &seen[i]));
    }
    tavi_log_puts("+odd");
    for(size_t i = 0; i < kCount; i++) {
        // Odd handlers saw both writes ("all+odd"); even ones saw only the first ("all").
        EXPECT_EQ(seen[i], i % 2 ? "all+odd" : "all") << "handler " << i;
    }
    for(size_t i = 1; i < kCount; i += 2) {
        ASSERT_TRUE(tavi_log_remove_handler(handler, &seen[i]));
    }
    tavi_log_puts("none");
    EXPECT_EQ(seen[1], "all+odd");
}

TEST_F(Log, RawOutputWritesDecimalAndLowerCaseHex) {
    LogCapture capture;
    // The largest uint32_t is printed in full decimal.
    tavi_log_putu32(4294967295u);
    tavi_log_puts(" ");
    // Hex output is lower case with no prefix; zero prints as the single digit "0".
    tavi_log_puthex32(0xABCDEF01u);
    tavi_log_puts(" ");
    tavi_log_puthex32(0);
    const uint8_t bytes[] = {'o', 'k', 0, '!'};
    // Raw bytes pass through as given, an embedded NUL included.
    tavi_log_tx(bytes, sizeof(bytes));
    // The explicit length 25 is needed because the expected text holds a NUL: 10 digits, a space,
    // 8 hex digits, a space, "0", then the four raw bytes.
    EXPECT_EQ(capture.text(), std::string("4294967295 abcdef01 0ok\0!", 25));
}

TEST_F(Log, HandlerMayLogItself) {
    LogCapture capture;
    // Static because the lambda captures nothing. It lets the handler log once and keeps the
    // nested line's own handler call from logging again, which would recurse without end.
    static bool inside = false;
    auto handler = [](const uint8_t*, size_t, void*) {
        if(!inside) {
            inside = true;
            TAVI_LOG_W("Echo", "nested");
            inside = false;
        }
    };
    ASSERT_TRUE(tavi_log_add_handler(handler, nullptr));
    // The outer line is logged from a TaviThread run by on_thread. The nested line is logged from
    // inside the outer line's handler call.
    on_thread([] {
        TAVI_LOG_I("Outer", "line");
        return 0;
    });
    tavi_log_remove_handler(handler, nullptr);
    EXPECT_TRUE(capture.contains("[Echo] \x1b[0mnested\r\n"));
    EXPECT_TRUE(capture.contains("[I][Outer] ")) << "the outer line is written too, around the nested one";
}

// A thread is in the middle of a line (its handler is busy) when an interrupt
// writes raw output: the interrupt's bytes are dropped, not mixed into the line.
TEST_F(Log, RawOutputFromAnInterruptWhileAThreadLogsIsDropped) {
    LogCapture capture;
    std::atomic<KportTask*> logger{nullptr};
    std::atomic<bool> holding{false};
    std::atomic<bool> release{false};
    // Runs on every write that reaches the capture, which lets the test pause the logger thread in
    // the middle of its line.
    capture.on_write = [&](const std::string&) {
        // Only the logger thread pauses, and only on its first write, so the rest of its line and
        // other writers pass through.
        if(kport_task_current() == logger.load() && !holding) {
            holding = true;
            // The logger stays inside its write until the main thread sets release after the
            // interrupt.
            wait_until([&] { return release.load(); });
        }
    };
    coretest::Body body = [&] {
        logger = kport_task_current();
        TAVI_LOG_I("Busy", "whole line");
        return 0;
    };
    TaviThread* thread = make_thread(&body, "Logger");
    tavi_thread_start(thread);
    // Once holding is true, the logger is mid-line and the log is in use.
    ASSERT_TRUE(wait_until([&] { return holding.load(); }));

    // The raw write below runs in interrupt context while the logger still holds the log.
    kport_isr_enter("USART2_IRQ");
    tavi_log_puts("<from interrupt>");
    kport_isr_exit();
    release = true;
    tavi_thread_join(thread);
    tavi_thread_free(thread);

    EXPECT_FALSE(capture.contains("<from interrupt>"));
    // The logger's line ends the output intact, so nothing from the interrupt was spliced into it.
    EXPECT_THAT(capture.text(), ::testing::EndsWith("[I][Busy] \x1b[0mwhole line\r\n"));

    // With nobody logging, interrupt output goes through.
    capture.on_write = nullptr;
    // on_write is cleared and nobody holds the log, so this interrupt write is kept.
    kport_isr_enter("USART2_IRQ");
    tavi_log_puts("<free line>");
    kport_isr_exit();
    EXPECT_TRUE(capture.contains("<free line>"));
}

TEST_F(Log, LinesOfManyThreadsNeverInterleave) {
    LogCapture capture;
    constexpr int kThreads = 4;
    constexpr int kLines = 50;
    coretest::Body bodies[kThreads];
    TaviThread* threads[kThreads];
    for(int t = 0; t < kThreads; t++) {
        // Each body captures its thread index t, so every line tells which thread wrote it.
        bodies[t] = [t] {
            for(int i = 0; i < kLines; i++) {
                TAVI_LOG_I("Mix", "thread %d line %d end", t, i);
            }
            return 0;
        };
        threads[t] = make_thread(&bodies[t], "Mixer");
        tavi_thread_start(threads[t]);
    }
    for(TaviThread* thread : threads) {
        tavi_thread_join(thread);
        tavi_thread_free(thread);
    }
    const std::string text = capture.text();
    // A whole line is tick, coloured [I][Mix] header, reset, message, then CR; the LF is where
    // lines are split. Any interleaving of two lines breaks the match.
    const std::regex line(R"(^\d+ \x1b\[0;32m\[I\]\[Mix\] \x1b\[0mthread \d line \d+ end\r$)");
    size_t count = 0;
    size_t start = 0;
    // Splits on LF, so every line, the last one included, must end with one.
    while(start < text.size()) {
        size_t end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        std::string one = text.substr(start, end - start);
        EXPECT_TRUE(std::regex_match(one, line)) << coretest::printable(one);
        count++;
        start = end + 1;
    }
    // 4 threads times 50 lines gives 200 whole lines, none lost or merged.
    EXPECT_EQ(count, (size_t)(kThreads * kLines));
}

} // namespace
