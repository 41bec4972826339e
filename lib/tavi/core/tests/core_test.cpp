// The heap (zeroed blocks, its fatal cases), the crash report every fatal check
// ends in, and the kernel tick and delays.
#include "core_test_support.h"

#include <cstdlib>
#include <cstring>

// A library assertion is one of the failures tested, in every build type.
#undef NDEBUG
#include <cassert>

using coretest::CrashExit;
using coretest::CrashMessage;
using coretest::CrashReport;
using coretest::on_thread;
using coretest::wait_until;

namespace {

// Reads byte by byte, so any alignment and size work, and size 0 counts as zero.
bool all_zero(const void* pointer, size_t size) {
    auto* bytes = static_cast<const uint8_t*>(pointer);
    for(size_t i = 0; i < size; i++) {
        if(bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Heap

class Heap : public coretest::RuntimeTest {};

// Each block is filled with 0xA5 before release, so a zero read on reuse shows the heap clears
// released memory, not only fresh memory. Every size, even a single byte, must sit on a 16-byte
// boundary.
TEST_F(Heap, BlocksReadZeroAndAreAlignedAlsoWhenTheSameBlockIsReused) {
    for(size_t size : {1, 7, 15, 16, 17, 100, 4096, 100000}) {
        SCOPED_TRACE("size " + std::to_string(size));
        void* first = tavi_malloc(size);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 16, 0u);
        EXPECT_TRUE(all_zero(first, size));
        std::memset(first, 0xA5, size);
        tavi_free(first);

        void* again = tavi_malloc(size);
        // The same size requested right after a release must come back at the same address.
        EXPECT_EQ(again, first) << "first fit hands out the released block again";
        EXPECT_TRUE(all_zero(again, size));
        tavi_free(again);
    }
}

TEST_F(Heap, MergedBlocksReadZeroAcrossTheFormerHeaders) {
    // Three neighbours are written, two of them released in either order so
    // that they merge; one allocation then spans both and the header between.
    for(bool first_before_second : {true, false}) {
        SCOPED_TRACE(first_before_second ? "release low then high" : "release high then low");
        constexpr size_t kSize = 4096;
        // Neighbouring blocks lie the block size plus a 16-byte header apart.
        constexpr size_t kHeader = 16;
        auto* a = static_cast<uint8_t*>(tavi_malloc(kSize));
        auto* b = static_cast<uint8_t*>(tavi_malloc(kSize));
        auto* c = static_cast<uint8_t*>(tavi_malloc(kSize));
        ASSERT_EQ(b, a + kSize + kHeader) << "neighbours";
        ASSERT_EQ(c, b + kSize + kHeader) << "neighbours";
        for(uint8_t* block : {a, b, c}) {
            std::memset(block, 0xFF, kSize);
        }
        if(first_before_second) {
            tavi_free(a);
            tavi_free(b);
        } else {
            tavi_free(b);
            tavi_free(a);
        }
        // With 4096-byte blocks c - a is 8224, so span is 8208: a, b's former header and b
        // together.
        const size_t span = static_cast<size_t>(c - a) - kHeader;
        auto* merged = static_cast<uint8_t*>(tavi_malloc(span));
        EXPECT_EQ(merged, a);
        // This also covers the bytes where b's header lay, which were never part of a user block.
        EXPECT_TRUE(all_zero(merged, span));
        tavi_free(merged);
        tavi_free(c);
    }
}

TEST_F(Heap, ReallocKeepsTheOldBytesAndZeroesTheRest) {
    auto* text = static_cast<char*>(tavi_malloc(8));
    std::memcpy(text, "zuvo", 4);
    // Growing from 8 to 4000 bytes must keep the first bytes and zero everything after them, not
    // only what lay beyond the old block.
    auto* grown = static_cast<char*>(tavi_realloc(text, 4000));
    EXPECT_EQ(std::memcmp(grown, "zuvo", 4), 0);
    EXPECT_TRUE(all_zero(grown + 4, 4000 - 4));
    tavi_free(grown);

    char* copy = tavi_strdup("status");
    EXPECT_STREQ(copy, "status");
    tavi_free(copy);
    char* part = tavi_strndup("display", 3);
    EXPECT_STREQ(part, "dis");
    tavi_free(part);
}

TEST_F(Heap, FiguresFollowAllocations) {
    const size_t total = memmgr_get_total_heap();
    const size_t before = memmgr_get_free_heap();
    void* block = tavi_malloc(100000);
    // The check uses "at most" because the free figure may drop by more than the 100000 bytes
    // asked for.
    EXPECT_LE(memmgr_get_free_heap(), before - 100000);
    EXPECT_LE(memmgr_get_minimum_free_heap(), memmgr_get_free_heap());
    EXPECT_LE(memmgr_heap_get_max_free_block(), memmgr_get_free_heap());
    tavi_free(block);
    // After the release the free figure returns exactly to what it was.
    EXPECT_EQ(memmgr_get_free_heap(), before);
    EXPECT_GE(total, 8u * 1024 * 1024 - 64);
}

// One way of misusing or exhausting the heap, the death it must cause and the text the report must
// contain.
struct FatalCase {
    const char* name;
    void (*action)();
    const char* message;
};

void exhaust_then_ask_for_more_than_is_free() {
    const size_t total = memmgr_get_total_heap();
    // Three quarters and then half of the total cannot both fit, so the second request dies.
    tavi_malloc(total / 4 * 3);
    tavi_malloc(total / 2);
}

void fragment_then_ask_for_more_than_the_largest_hole() {
    // Holes of 64 KiB between kept blocks: plenty free in total, no hole big enough.
    constexpr size_t kHole = 64 * 1024;
    std::vector<void*> holes;
    // Alternates a hole that is recorded in holes with a neighbour that is not. Releasing only the
    // holes leaves free pieces separated by blocks still in use.
    while(memmgr_get_free_heap() > 4 * kHole) {
        holes.push_back(tavi_malloc(kHole));
        tavi_malloc(kHole);
    }
    for(void* hole : holes) {
        tavi_free(hole);
    }
    // One byte more than the largest free block must fail, although far more than that is free in
    // total.
    tavi_malloc(memmgr_heap_get_max_free_block() + 1);
}

// calloc with zero elements is reported as malloc(0). Sizes near SIZE_MAX, and a count times size
// that overflows, must end as out of memory.
constexpr FatalCase kFatalCases[] = {
    {"zero bytes", [] { tavi_malloc(0); }, "malloc(0)"},
    {"calloc of nothing", [] { tavi_calloc(0, 8); }, "malloc(0)"},
    {"more than the whole heap", [] { tavi_malloc(memmgr_get_total_heap() + 1); }, "out of memory"},
    {"more than is free", exhaust_then_ask_for_more_than_is_free, "out of memory"},
    {"no hole large enough", fragment_then_ask_for_more_than_the_largest_hole, "out of memory"},
    {"size that overflows", [] { tavi_malloc(SIZE_MAX - 4); }, "out of memory"},
    {"calloc that overflows", [] { tavi_calloc(SIZE_MAX / 2, 4); }, "out of memory"},
    {"realloc beyond the heap", [] { tavi_realloc(tavi_malloc(16), SIZE_MAX / 2); }, "out of memory"},
    {"in an interrupt",
        [] {
            // From here on the thread counts as inside the interrupt DMA1_IRQ, where the heap call
            // below is fatal.
            kport_isr_enter("DMA1_IRQ");
            tavi_malloc(16);
        },
        "memmgt in ISR"},
    {"released twice",
        [] {
            void* block = tavi_malloc(32);
            tavi_free(block);
            tavi_free(block);
        },
        "tavi_assert failed"},
    {"released though not from the heap",
        [] {
            static uint8_t outside[64];
            // A pointer into static storage, which the heap never handed out, must be refused.
            tavi_free(outside + 16);
        },
        "tavi_assert failed"},
};

// EXPECT_EXIT runs each action in a child process, so one exhausted heap does not affect the next
// case.
TEST_F(Heap, MisuseAndExhaustionEndInTheCrashReport) {
    for(const FatalCase& fatal : kFatalCases) {
        SCOPED_TRACE(fatal.name);
        EXPECT_EXIT(fatal.action(), CrashExit(), CrashMessage(fatal.message));
    }
}

// ---------------------------------------------------------------------------
// Crash report

class Crash : public coretest::RuntimeTest {};

// The argument passed to tavi_crash, and the text the report must show for it.
struct CrashCase {
    const char* message_argument;
    const char* shown;
};

TEST_F(Crash, ReportNamesTheThreadAndShowsRegistersStackAndHeap) {
    // The three TAVI_CRASH_ values stand for fixed texts; any other string is shown as given.
    const CrashCase cases[] = {
        {TAVI_CRASH_FATAL, "Fatal Error"},
        {TAVI_CRASH_ASSERT, "tavi_assert failed"},
        {TAVI_CRASH_CHECK, "tavi_check failed"},
        {"Front display lost its frame", "Front display lost its frame"},
    };
    for(const CrashCase& c : cases) {
        SCOPED_TRACE(c.shown);
        const char* argument = c.message_argument;
        // The lambda never returns, because tavi_crash does not come back. The report must start
        // with the thread's name in brackets.
        EXPECT_EXIT(on_thread([argument]() -> int32_t { tavi_crash(argument); }, "Crasher"), CrashExit(),
            CrashReport("[Crasher] ", c.shown));
    }
}

TEST_F(Crash, ChecksAndAssertsReportTheirKind) {
    EXPECT_EXIT(on_thread([]() -> int32_t {
        tavi_check(1 + 1 == 3);
        return 0;
    }, "Checker"),
        CrashExit(), CrashReport("[Checker] ", "tavi_check failed"));
    EXPECT_EXIT(on_thread([]() -> int32_t {
        tavi_assert(false);
        return 0;
    }, "Asserter"),
        CrashExit(), CrashReport("[Asserter] ", "tavi_assert failed"));
}

// The total in the report must be memmgr_get_total_heap's figure, on its own line.
TEST_F(Crash, HeapFiguresAreTheHeapsOwn) {
    const std::string total = std::to_string(memmgr_get_total_heap());
    EXPECT_EXIT(tavi_crash("figures"), CrashExit(), ::testing::HasSubstr("\r\n\t     heap total: " + total + "\r\n"));
}

TEST_F(Crash, InAnInterruptNamesTheInterruptAndOmitsTheStackWatermark) {
    EXPECT_EXIT(on_thread([]() -> int32_t {
        // The report names the interrupt instead of the thread that entered it.
        kport_isr_enter("TIM2_IRQ");
        tavi_crash("spurious timer");
    }, "Crasher"),
        CrashExit(), CrashReport("[ISR TIM2_IRQ] ", "spurious timer", true));
    EXPECT_EXIT(on_thread([]() -> int32_t {
        kport_isr_enter("USART1_IRQ");
        tavi_crash("x");
    }),
        CrashExit(), ::testing::Not(::testing::HasSubstr("stack watermark")));
    // The host's interrupts have no numbers: one without a name is not given
    // a number that belongs to another.
    EXPECT_EXIT(on_thread([]() -> int32_t {
        kport_isr_enter(nullptr);
        tavi_crash("nameless");
    }),
        CrashExit(), CrashReport("[ISR unknown] ", "nameless", true));
}

// The pattern requires the handler's line between the heap watermark and the halt line, each
// separated by a blank line.
TEST_F(Crash, AdditionalHandlerRunsInPlaceOfTheDefaultText) {
    EXPECT_EXIT(
        {
            tavi_crash_set_handler([] {
                const char text[] = "link state: down\r\n";
                // Writes without taking the log lock; sizeof - 1 leaves out the array's
                // terminating zero.
                tavi_log_tx_unlocked(reinterpret_cast<const uint8_t*>(text), sizeof(text) - 1);
            });
            tavi_crash("handled");
        },
        CrashExit(),
        coretest::MatchesPattern(
            coretest::regex_escape("heap watermark: ") + "[0-9]+" +
            coretest::regex_escape("\r\n\nlink state: down\r\n\r\nSystem halted. Connect debugger for more info\r\n")));
}

// What fails outside the firmware's own checks ends in the same report and the
// same exit: the C library's abort, a failed library assertion (its expression
// is the message) and the host kernel's own failures.
struct ForeignFailure {
    const char* name;
    // Runs on a thread and fails there; it returns int32_t to fit on_thread.
    int32_t (*fail)();
    const char* message;
};

int32_t failed_assertion() {
    // NDEBUG is undefined above, so this assertion fires in every build, and its expression text
    // becomes the message.
    assert(1 + 1 == 3);
    return 0;
}

const ForeignFailure kForeignFailures[] = {
    {"abort", []() -> int32_t { std::abort(); }, "AbortHandler"},
    {"assert", failed_assertion, "1 + 1 == 3"},
    {"kernel", []() -> int32_t {
         // A task asking the kernel to delete itself is refused as a kernel failure.
         kport_task_delete(kport_task_current());
         return 0;
     },
        "kernel: a task cannot delete itself"},
};

TEST_F(Crash, AbortAssertionsAndKernelFailuresEndInTheReport) {
    for(const ForeignFailure& failure : kForeignFailures) {
        SCOPED_TRACE(failure.name);
        // Copied out so the lambda captures only a function pointer, by value.
        auto fail = failure.fail;
        EXPECT_EXIT(on_thread([fail] { return fail(); }, "Failing"), CrashExit(),
            CrashReport("[Failing] ", failure.message));
    }
}

// Before the runtime exists there is no thread: the origin is "main".
TEST(CrashBeforeStart, ReportSaysMain) {
    // Without the RuntimeTest fixture the runtime is never started, and the threadsafe style runs
    // the death test in a freshly executed process. The console is pointed at fd 2, the stream
    // EXPECT_EXIT matches.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            tavi_hal_console_set_fd(2);
            tavi_crash("too early");
        },
        CrashExit(), CrashReport("[main] ", "too early"));
}

// A thread holds the log mutex (its handler is busy) while another thread
// crashes: the report still reaches the console.
TEST_F(Crash, ReachesTheConsoleWhileAnotherThreadHoldsTheLog) {
    // Statics let the captureless lambdas below reach this state.
    EXPECT_EXIT(
        {
            static std::atomic<bool> holding{false};
            static coretest::LogCapture capture;
            static KportTask* logger = nullptr;
            capture.on_write = [](const std::string&) {
                // Only the logger's first write blocks forever. Writes from any other task, such
                // as the crash report, pass through the capture.
                if(kport_task_current() == logger && !holding) {
                    holding = true;
                    for(;;) {
                        tavi_delay_ms(10);
                    }
                }
            };
            static coretest::Body body = [] {
                logger = kport_task_current();
                TAVI_LOG_I("Busy", "a line that never ends");
                return 0;
            };
            TaviThread* thread = coretest::make_thread(&body, "Logger");
            tavi_thread_start(thread);
            wait_until([] { return holding.load(); });
            on_thread([]() -> int32_t { tavi_crash("while the log is held"); }, "Crasher");
        },
        CrashExit(), CrashReport("[Crasher] ", "while the log is held"));
}

// A handler that fails while a line is being logged: the report of that
// failure is complete although the failing thread holds the log.
TEST_F(Crash, RaisedWhileLoggingIsReportedInFull) {
    // The crash is raised inside the log write on the same thread, while that thread is logging.
    EXPECT_EXIT(
        {
            static coretest::LogCapture capture;
            capture.on_write = [](const std::string& bytes) {
                // Only a line containing "trigger" raises the crash.
                if(bytes.find("trigger") != std::string::npos) {
                    tavi_crash("handler failed");
                }
            };
            on_thread([]() -> int32_t {
                TAVI_LOG_I("Busy", "trigger");
                return 0;
            }, "Logger");
        },
        CrashExit(), CrashReport("[Logger] ", "handler failed"));
}

// Another thread keeps logging while a thread fails: on the board nothing else
// runs during the report; here no line of the other thread may land inside it.
TEST_F(Crash, OtherThreadsLinesStayOutOfTheReport) {
    // The pattern allows anything except the word Chatter between the crash header and the halt
    // line.
    EXPECT_EXIT(
        {
            static std::atomic<int> lines{0};
            static coretest::Body chatter = []() -> int32_t {
                for(;;) {
                    TAVI_LOG_I("Chatter", "line %d", lines.fetch_add(1));
                }
            };
            TaviThread* thread = coretest::make_thread(&chatter, "Chatter");
            tavi_thread_start(thread);
            wait_until([] { return lines.load() > 100; });
            tavi_crash_set_handler([] {
                // Gives the other thread time to log (it would be seen here).
                const int seen = lines.load();
                // Waits up to 50 × 2 ms = 100 ms, or less once 20 more lines are counted, giving
                // the chatter thread the chance to write into the report.
                for(int i = 0; i < 50 && lines.load() < seen + 20; i++) tavi_delay_ms(2);
            });
            on_thread([]() -> int32_t { tavi_crash("while another thread logs"); }, "Crasher");
        },
        CrashExit(),
        coretest::MatchesPattern(coretest::regex_escape("[CRASH][Crasher] while another thread logs") +
                                 "((?!Chatter)[\\s\\S])*" +
                                 coretest::regex_escape("System halted. Connect debugger for more info\r\n")));
}

// While one report is being written another thread fails too: the first
// report is completed, not cut off by the second failure.
TEST_F(Crash, SecondCrashDoesNotCutTheFirstReportShort) {
    // The first crash's handler waits until the second thread is suspended, so the second failure
    // happens while the first report is still open.
    EXPECT_EXIT(
        {
            static std::atomic<bool> first_in_handler{false};
            static std::atomic<KportTask*> second{nullptr};
            tavi_crash_set_handler([] {
                first_in_handler = true;
                wait_until([] {
                    KportTaskStatus statuses[64];
                    // At most 64 task statuses are read, and the second thread is found by its
                    // handle.
                    size_t count = kport_task_enumerate(statuses, 64);
                    for(size_t i = 0; i < count; i++) {
                        if(statuses[i].task == second.load()) {
                            // A suspended state shows the second crash was held back instead of
                            // taking over.
                            return statuses[i].state == KportTaskStateSuspended;
                        }
                    }
                    return false;
                });
            });
            static coretest::Body late = []() -> int32_t {
                // Publishing the handle lets the main body start the first crash only after this
                // thread is running.
                second = kport_task_current();
                // Fails only once the first report has reached its handler.
                wait_until([] { return first_in_handler.load(); });
                tavi_crash("second failure");
            };
            TaviThread* thread = coretest::make_thread(&late, "Second");
            tavi_thread_start(thread);
            wait_until([] { return second.load() != nullptr; });
            on_thread([]() -> int32_t { tavi_crash("first failure"); }, "First");
        },
        CrashExit(),
        coretest::MatchesPattern(coretest::regex_escape("[CRASH][First] first failure") + "[\\s\\S]*" +
                                 coretest::regex_escape("\r\nSystem halted. Connect debugger for more info\r\n")));
}

// ---------------------------------------------------------------------------
// Kernel services: tick and delays

class Kernel : public coretest::RuntimeTest {};

// Each delay must take at least one tick more than asked, so a 2 ms delay spans at least 3 ticks.
// One tick is one millisecond, as the frequency check at the end shows.
TEST_F(Kernel, DelayWaitsAtLeastOneTickMoreThanAsked) {
    for(uint32_t ms : {1u, 2u, 5u}) {
        SCOPED_TRACE("delay " + std::to_string(ms));
        on_thread([ms] {
            const uint32_t start = tavi_get_tick();
            tavi_delay_ms(ms);
            const uint32_t waited = tavi_get_tick() - start;
            EXPECT_GE(waited, ms + 1);
            return 0;
        });
    }
    EXPECT_EQ(tavi_ms_to_ticks(250), 250u);
    EXPECT_EQ(tavi_kernel_get_tick_frequency(), 1000u);
}

TEST_F(Kernel, DelayOfZeroYieldsAndDelayInAnInterruptSpins) {
    on_thread([] {
        tavi_delay_ms(0);
        kport_isr_enter("EXTI0_IRQ");
        EXPECT_TRUE(tavi_kernel_is_irq_or_masked());
        const uint32_t start = tavi_get_tick();
        // Inside an interrupt the delay cannot block, yet at least one tick must pass.
        tavi_delay_ms(2);
        EXPECT_GE(tavi_get_tick() - start, 1u);
        kport_isr_exit();
        EXPECT_FALSE(tavi_kernel_is_irq_or_masked());
        return 0;
    });
}

// Unlike tavi_delay_ms, a tick delay inside an interrupt is a failed check.
TEST_F(Kernel, DelayTickInAnInterruptIsFatal) {
    EXPECT_EXIT(
        {
            kport_isr_enter("EXTI0_IRQ");
            tavi_delay_tick(1);
        },
        CrashExit(), CrashMessage("tavi_check failed"));
}

TEST_F(Kernel, TickDifferencesSurviveTheWrap) {
    const uint32_t near_end = UINT32_MAX - 40;
    // Clearing the offset first makes now the raw tick.
    kport_host_set_tick_offset(0);
    const uint32_t now = tavi_get_tick();
    // The following reads then return about UINT32_MAX - 40, so a 100 ms delay wraps the counter.
    kport_host_set_tick_offset(near_end - now);

    const uint32_t start = tavi_get_tick();
    EXPECT_GT(start, UINT32_MAX - 1000);
    tavi_delay_ms(100);
    const uint32_t end = tavi_get_tick();
    // Restored at once, so later tests see the normal tick.
    kport_host_set_tick_offset(0);

    EXPECT_LT(end, start) << "the counter has wrapped";
    // Unsigned subtraction gives the true span across the wrap: a start of UINT32_MAX - 40 and an
    // end of 60 give 101.
    const uint32_t waited = end - start;
    EXPECT_GE(waited, 101u);
    // Rules out a reversed subtraction, which would give nearly 2^32.
    EXPECT_LT(waited, 60000u);
}

TEST_F(Kernel, CriticalSectionsNest) {
    // The second enter nests inside the first, and the exits follow in reverse order.
    __TaviCriticalInfo outer = tavi_critical_enter();
    __TaviCriticalInfo inner = tavi_critical_enter();
    // Entered from a thread with the kernel running, not from an interrupt.
    EXPECT_TRUE(outer.kernel_running);
    EXPECT_FALSE(inner.from_isr);
    tavi_critical_exit(inner);
    tavi_critical_exit(outer);
    // The kernel is usable again by other threads.
    EXPECT_EQ(on_thread([] { return 5; }), 5);
}

} // namespace

// ---------------------------------------------------------------------------
// Software timers on the kernel timer thread

class Timer : public coretest::RuntimeTest {};

// Counts calls and records the task a timer callback ran on. The fields are atomic because the
// timer thread writes them while the test thread reads them.
struct Fired {
    std::atomic<int> count{0};
    std::atomic<KportTask*> on{nullptr};
    static void callback(void* context) {
        auto* self = static_cast<Fired*>(context);
        self->on = kport_task_current();
        self->count++;
    }
};

TEST_F(Timer, OnceFiresOnceAndPeriodicKeepsFiringOnTheTimerThread) {
    on_thread([] {
        Fired once, periodic;
        // The one-shot timer fires after 5 ms; the periodic one every 2 ms.
        TaviTimer* single = tavi_timer_alloc(Fired::callback, TaviTimerTypeOnce, &once);
        TaviTimer* repeating = tavi_timer_alloc(Fired::callback, TaviTimerTypePeriodic, &periodic);
        EXPECT_EQ(tavi_timer_start(single, 5), TaviStatusOk);
        EXPECT_EQ(tavi_timer_start(repeating, 2), TaviStatusOk);
        EXPECT_TRUE(tavi_timer_is_running(single));
        // Waits for the single firing and at least three periodic ones.
        EXPECT_TRUE(wait_until([&] { return once.count == 1 && periodic.count >= 3; }));
        EXPECT_FALSE(tavi_timer_is_running(single));
        EXPECT_TRUE(tavi_timer_is_running(repeating));
        // Callbacks run on a task other than the test thread, and both timers share that task,
        // compared by name.
        EXPECT_NE(once.on.load(), kport_task_current());
        EXPECT_STREQ(kport_task_name(periodic.on.load()), kport_task_name(once.on.load()));

        EXPECT_EQ(tavi_timer_stop(repeating), TaviStatusOk);
        EXPECT_FALSE(tavi_timer_is_running(repeating));
        tavi_timer_free(single);
        tavi_timer_free(repeating);
        // The one-shot timer never fired again while the periodic one kept running.
        EXPECT_EQ(once.count, 1);
        return 0;
    });
}

TEST_F(Timer, FreeWaitsForARunningCallback) {
    // Statics, because the timer callback below captures nothing.
    static std::atomic<bool> inside{false};
    static std::atomic<bool> finished{false};
    inside = false;
    finished = false;
    on_thread([] {
        TaviTimer* timer = tavi_timer_alloc(
            [](void*) {
                inside = true;
                // Stays in the callback for 20 ms, so tavi_timer_free is called while it runs.
                tavi_delay_us(20000);
                finished = true;
            },
            TaviTimerTypeOnce, nullptr);
        tavi_timer_start(timer, 1);
        EXPECT_TRUE(wait_until([] { return inside.load(); }));
        // Must block until the callback returns before releasing the timer.
        tavi_timer_free(timer);
        EXPECT_TRUE(finished) << "the callback had ended before the memory was released";
        return 0;
    });
}

// A period of TaviWaitForever is refused by a check, and so is creating a timer inside an
// interrupt.
TEST_F(Timer, StartForeverAndUseInAnInterruptAreFatal) {
    EXPECT_EXIT(tavi_timer_start(tavi_timer_alloc(Fired::callback, TaviTimerTypeOnce, nullptr), TaviWaitForever),
        CrashExit(), CrashMessage("tavi_check failed"));
    EXPECT_EXIT(
        {
            kport_isr_enter("RTC_IRQ");
            tavi_timer_alloc(Fired::callback, TaviTimerTypeOnce, nullptr);
        },
        CrashExit(), CrashMessage("tavi_check failed"));
}

// Pool blocks come zeroed and take exactly their size from the pool. A request larger than what
// the pool has left is served by the heap instead and released with tavi_free.
TEST_F(Heap, PoolFallsBackToTheHeapWhenExhausted) {
    const size_t pool_free = memmgr_pool_get_free();
    void* small = memmgr_alloc_from_pool(64);
    EXPECT_TRUE(all_zero(small, 64));
    EXPECT_EQ(memmgr_pool_get_free(), pool_free - 64);

    const size_t heap_free = memmgr_get_free_heap();
    // 4096 bytes more than the pool holds, so the pool cannot serve it.
    void* large = memmgr_alloc_from_pool(pool_free + 4096);
    ASSERT_NE(large, nullptr);
    EXPECT_TRUE(all_zero(large, pool_free + 4096));
    EXPECT_LT(memmgr_get_free_heap(), heap_free) << "taken from the heap";
    tavi_free(large);
}
