// Threads: appid inheritance, the state sequence up to the release, start
// order against a lower-priority starter, misuse, heap accounting, standard
// output line buffering and standard input.
#include "core_test_support.h"

#include <cstring>

using coretest::CrashExit;
using coretest::CrashMessage;
using coretest::CrashReport;
using coretest::make_thread;
using coretest::on_thread;
using coretest::Shared;
using coretest::wait_until;

namespace {

// Reads the appid of whichever task runs now. A null appid becomes "(none)", so results can be
// stored and compared as std::string.
std::string current_appid() {
    const char* appid = tavi_thread_get_appid(tavi_thread_get_current_id());
    return appid ? appid : "(none)";
}

class Thread : public coretest::RuntimeTest {};

// ---------------------------------------------------------------------------
// Application ids

// Allocated before the scheduler runs, a thread belongs to "driver". Runs in a
// fresh process, where nothing has started the scheduler yet.
TEST(ThreadBeforeScheduler, AppidIsDriver) {
    // The threadsafe style starts the death-test child by re-running the test binary. The child
    // therefore begins with no scheduler running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit code 0 only if a thread allocated before runtime_init reported "driver"; any other
    // outcome fails.
    EXPECT_EXIT(
        {
            if(kport_is_running()) {
                // With the scheduler already up, the case under test cannot occur. Code 3 makes
                // the test fail instead of passing on the wrong path.
                std::_Exit(3);
            }
            static std::string seen;
            static coretest::Body body = [] {
                // Runs on the early thread, so it reports the appid fixed when that thread was
                // allocated before runtime_init.
                seen = current_appid();
                return 0;
            };
            TaviThread* early = make_thread(&body, "Early");
            coretest::runtime_init();
            tavi_thread_start(early);
            tavi_thread_join(early);
            std::_Exit(seen == "driver" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(Thread, AppidIsInheritedFromTheCreatingThread) {
    // The test's own thread is a host thread without a TaviThread.
    std::string from_host;
    on_thread([&] {
        from_host = current_appid();
        return 0;
    });
    // A thread allocated while the scheduler runs, by a caller without a TaviThread, gets
    // "unknown" from thread_alloc_common, not "driver".
    EXPECT_EQ(from_host, "unknown");

    std::string child, grandchild;
    // Nests two more threads. Each copies the appid of the thread that allocates it, so "clock"
    // passes from Clock to child to grandchild.
    coretest::Body parent_body = [&] {
        on_thread([&] {
            child = current_appid();
            on_thread([&] {
                grandchild = current_appid();
                return 0;
            });
            return 0;
        });
        return 0;
    };
    TaviThread* parent = make_thread(&parent_body, "Clock");
    // Set before the start, since appid may change only while the thread is Stopped.
    tavi_thread_set_appid(parent, "clock");
    tavi_thread_start(parent);
    tavi_thread_join(parent);
    // Join has returned, so the thread is Stopped and its task cleared, which tavi_thread_free
    // requires.
    tavi_thread_free(parent);
    EXPECT_EQ(child, "clock");
    EXPECT_EQ(grandchild, "clock");
}

TEST_F(Thread, ThreadCreatedByAServiceHasTheServicesAppid) {
    // Statics, because the service body is a captureless lambda passed as a plain function pointer
    // and can reach nothing else.
    static std::atomic<bool> done{false};
    static std::string seen;
    done = false;
    TaviThread* service = tavi_thread_alloc_service("TimeSrv", 2048, [](void*) -> int32_t {
        on_thread([] {
            seen = current_appid();
            return 0;
        });
        // Set before suspending, because the body never returns and a service cannot be joined.
        done = true;
        // Services never end.
        tavi_thread_suspend(tavi_thread_get_current_id());
        return 0;
    }, nullptr);
    tavi_thread_set_appid(service, "time");
    EXPECT_TRUE(tavi_thread_is_service(service));
    tavi_thread_start(service);
    // Polls instead of joining, because tavi_thread_join refuses services.
    ASSERT_TRUE(wait_until([] { return done.load(); }));
    EXPECT_EQ(seen, "time");
}

// ---------------------------------------------------------------------------
// Life cycle

struct StateRecord {
    TaviThreadState state;
    // Name of the thread that ran the callback; it differs from one state to the next.
    std::string on;
};

TEST_F(Thread, JoinReturnsAfterTheStateCallbackHasSeenStoppingAndStopped) {
    Shared<StateRecord> states;
    coretest::Body body = [] { return 42; };
    TaviThread* thread = make_thread(&body, "Worker");
    tavi_thread_set_state_context(thread, &states);
    // Runs on whichever thread makes the change: the starter in tavi_thread_start, the worker in
    // thread_body, and the release loop of tavi_thread_scrub for Stopped.
    tavi_thread_set_state_callback(thread, [](TaviThread*, TaviThreadState state, void* context) {
        if(state == TaviThreadStateStopped) {
            // A slow callback: join must still wait for it to finish.
            tavi_delay_ms(30);
        }
        const char* name = tavi_thread_get_name(tavi_thread_get_current_id());
        static_cast<Shared<StateRecord>*>(context)->add({state, name ? name : ""});
    });
    // Taken before the start so it can be compared with the thread that reports Starting.
    const std::string starter = tavi_thread_get_name(tavi_thread_get_current_id());

    tavi_thread_start(thread);
    // Join waits both for Stopped and for the end of the 30 ms callback, so all four records exist
    // when items() is read.
    EXPECT_TRUE(tavi_thread_join(thread));
    std::vector<StateRecord> seen = states.items();
    EXPECT_EQ(tavi_thread_get_state(thread), TaviThreadStateStopped);
    EXPECT_EQ(tavi_thread_get_return_code(thread), 42);

    // One record per change: Starting, Running, Stopping, Stopped.
    ASSERT_EQ(seen.size(), 4u);
    const TaviThreadState expected[] = {
        TaviThreadStateStarting, TaviThreadStateRunning, TaviThreadStateStopping, TaviThreadStateStopped};
    for(size_t i = 0; i < 4; i++) {
        EXPECT_EQ(seen[i].state, expected[i]) << "change " << i;
    }
    EXPECT_EQ(seen[0].on, starter) << "Starting on the starter";
    EXPECT_EQ(seen[1].on, "Worker") << "Running on the thread itself";
    EXPECT_EQ(seen[2].on, "Worker") << "Stopping on the thread itself";
    // Stopped is reported by the loop in tavi_thread_scrub, which this expects on the thread named
    // "Init".
    EXPECT_EQ(seen[3].on, "Init") << "Stopped on the init thread";

    // A stopped thread may run again with its name and settings.
    tavi_thread_start(thread);
    tavi_thread_join(thread);
    EXPECT_EQ(tavi_thread_get_return_code(thread), 42);
    // The second run reuses the same callback and collector and adds four more changes: 4 + 4 = 8.
    EXPECT_EQ(states.items().size(), 8u);
    tavi_thread_free(thread);
}

TEST_F(Thread, StateCallbackMayReleaseTheThreadWhenStopped) {
    // Static and reset here, because the captureless callback can reach only statics and an
    // earlier run may have left a count.
    static std::atomic<int> released{0};
    released = 0;
    coretest::Body body = [] { return 0; };
    for(int i = 0; i < 20; i++) {
        TaviThread* thread = make_thread(&body, "Hook thread", 1024);
        // Frees its own thread on Stopped. tavi_thread_scrub has already cleared the task and set
        // Stopped, so the checks in tavi_thread_free pass. The object is gone afterwards, so
        // nothing joins it.
        tavi_thread_set_state_callback(thread, [](TaviThread* t, TaviThreadState state, void*) {
            if(state == TaviThreadStateStopped) {
                tavi_thread_free(t);
                released++;
            }
        });
        // Twenty quick starts can exceed the release queue's eight places. A stopping thread then
        // waits in its queue send until the release loop takes one.
        tavi_thread_start(thread);
    }
    // Only the count can show that all twenty were released, since the objects no longer exist.
    EXPECT_TRUE(wait_until([] { return released.load() == 20; }));
}

// Per the test name, TaviThreadPriorityInit ranks below the child's default priority. Creating the
// child therefore switches to it at once.
TEST_F(Thread, ThreadStartedByALowerPriorityThreadRunsUntilItBlocks) {
    Shared<std::string> order;
    // Nothing is available to take at first, so the child blocks here until the starter gives.
    KportSemaphore* go_on = kport_semaphore_create(1, 0);
    coretest::Body child_body = [&] {
        order.add("child runs");
        order.add("child still runs");
        kport_semaphore_take(go_on, KPORT_WAIT_FOREVER);
        order.add("child after its block");
        return 0;
    };
    coretest::Body starter_body = [&] {
        TaviThread* child = make_thread(&child_body, "Child");
        tavi_thread_start(child);
        // Reached only after the child has blocked, so this entry follows both "child runs"
        // entries.
        order.add("starter goes on");
        // Wakes the child, which adds its last entry.
        kport_semaphore_give(go_on);
        tavi_thread_join(child);
        tavi_thread_free(child);
        return 0;
    };
    TaviThread* starter = make_thread(&starter_body, "Starter");
    tavi_thread_set_priority(starter, TaviThreadPriorityInit);
    tavi_thread_start(starter);
    tavi_thread_join(starter);
    tavi_thread_free(starter);
    // Deleted only after both threads have ended, since the child uses it.
    kport_semaphore_delete(go_on);

    EXPECT_EQ(order.items(),
        (std::vector<std::string>{"child runs", "child still runs", "starter goes on", "child after its block"}));
}

TEST_F(Thread, ServiceThatReturnsIsACrash) {
    // The service returns at once, and thread_body crashes with the message. The report carries
    // the thread name in brackets.
    EXPECT_EXIT(
        {
            TaviThread* service = tavi_thread_alloc_service("StorageSrv", 8192, [](void*) -> int32_t { return 0; }, nullptr);
            tavi_thread_start(service);
            for(;;) {
                // Keeps the child process alive until the service thread ends it.
                tavi_delay_ms(100);
            }
        },
        CrashExit(), CrashReport("[StorageSrv] ", "Service threads MUST NOT return"));
}

TEST_F(Thread, MisuseIsFatal) {
    // Never returns, so a thread running it stays active while a case misuses it.
    static coretest::Body forever = [] {
        for(;;) {
            tavi_delay_ms(100);
        }
        return 0;
    };
    const struct {
        const char* name;
        void (*action)();
    } cases[] = {
        {"stack size not a multiple of 4", [] { tavi_thread_set_stack_size(tavi_thread_alloc(), 1022); }},
        {"stack size 0", [] { tavi_thread_set_stack_size(tavi_thread_alloc(), 0); }},
        {"stack size above the limit", [] { tavi_thread_set_stack_size(tavi_thread_alloc(), 262144); }},
        {"service stack size not a multiple of 4", [] { tavi_thread_alloc_service("Svc", 1022, nullptr, nullptr); }},
        {"priority above 31", [] { tavi_thread_set_priority(tavi_thread_alloc(), static_cast<TaviThreadPriority>(32)); }},
        {"start without a body",
            [] {
                // No callback is set, and tavi_thread_start checks for one.
                TaviThread* thread = tavi_thread_alloc();
                tavi_thread_set_stack_size(thread, 1024);
                tavi_thread_start(thread);
            }},
        {"start while running",
            [] {
                TaviThread* thread = make_thread(&forever);
                tavi_thread_start(thread);
                // The second start finds the thread Starting or Running, not Stopped.
                tavi_thread_start(thread);
            }},
        {"setter while running",
            [] {
                TaviThread* thread = make_thread(&forever);
                tavi_thread_start(thread);
                tavi_thread_set_name(thread, "Renamed");
            }},
        {"free while running",
            [] {
                TaviThread* thread = make_thread(&forever);
                tavi_thread_start(thread);
                tavi_thread_free(thread);
            }},
        {"free of a service", [] { tavi_thread_free(tavi_thread_alloc_service("Svc", 1024, nullptr, nullptr)); }},
        {"join of a service", [] { tavi_thread_join(tavi_thread_alloc_service("Svc", 1024, nullptr, nullptr)); }},
        {"join of itself",
            [] {
                // Static so the captureless body can see it. It is assigned only after make_thread
                // returns, so the body waits until it is set.
                static TaviThread* self = nullptr;
                static coretest::Body body = [] {
                    while(!self) {
                        tavi_delay_ms(1);
                    }
                    // Joining the current thread fails the check against tavi_thread_get_current.
                    tavi_thread_join(self);
                    return 0;
                };
                self = make_thread(&body);
                tavi_thread_start(self);
                // Keeps the child process alive until the check fires on the other thread.
                for(;;) {
                    tavi_delay_ms(100);
                }
            }},
        {"return code of a running thread",
            [] {
                TaviThread* thread = make_thread(&forever);
                tavi_thread_start(thread);
                tavi_thread_get_return_code(thread);
            }},
        {"local storage slot other than 0",
            [] { tavi_thread_local_storage_pointer_set(tavi_thread_get_current_id(), 1, nullptr); }},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case runs in its own child process and must end in a failed tavi_check.
        EXPECT_EXIT(c.action(), CrashExit(), CrashMessage("tavi_check failed"));
    }
}

TEST_F(Thread, LocalStorageSlotZeroBelongsToTheCaller) {
    int marker = 0;
    on_thread([&] {
        TaviThreadId self = tavi_thread_get_current_id();
        // Slot 0 starts empty. Slot 1 holds the thread's own TaviThread, so writing slot 0 leaves
        // tavi_thread_get_current working.
        EXPECT_EQ(tavi_thread_local_storage_pointer_get(self, 0), nullptr);
        tavi_thread_local_storage_pointer_set(self, 0, &marker);
        EXPECT_EQ(tavi_thread_local_storage_pointer_get(self, 0), &marker);
        EXPECT_NE(tavi_thread_get_current(), nullptr) << "slot 1 still holds the thread";
        return 0;
    });
}

TEST_F(Thread, SignalGoesToTheSignalCallback) {
    static int context_value = 1000;
    TaviThread* thread = tavi_thread_alloc();
    // With no callback the signal is refused and nothing is called.
    EXPECT_FALSE(tavi_thread_signal(thread, TaviSignalExit, nullptr)) << "no callback";
    static uint32_t got = 0;
    tavi_thread_set_signal_callback(thread, [](uint32_t signal, void* argument, void* context) {
        // Sums all three inputs so one number shows each arrived: 1120 is the signal plus 20 plus
        // 1000.
        got = signal + *static_cast<int*>(argument) + *static_cast<int*>(context);
        return true;
    }, &context_value);
    int argument = 20;
    EXPECT_TRUE(tavi_thread_signal(thread, TaviSignalCustom, &argument));
    EXPECT_EQ(got, 1120u);
    tavi_thread_free(thread);
}

// Setting returns the flags as they were before; a wait takes the bits it
// matched unless told to keep them.
TEST_F(Thread, FlagsSetReturnsThePreviousFlags) {
    on_thread([] {
        TaviThreadId self = tavi_thread_get_current_id();
        // Bits accumulate: 0x1 and then 0x6 make 0x7. Setting 0x2 again changes nothing, so the
        // third call reports 0x7.
        EXPECT_EQ(tavi_thread_flags_set(self, 0x1), 0x0u);
        EXPECT_EQ(tavi_thread_flags_set(self, 0x6), 0x1u);
        EXPECT_EQ(tavi_thread_flags_set(self, 0x2), 0x7u);
        // The wait returns the flags before it clears the matched bit (0x7). Afterwards 0x7
        // without 0x2 leaves 0x5.
        EXPECT_EQ(tavi_thread_flags_wait(0x2, TaviFlagWaitAny, 0), 0x7u);
        EXPECT_EQ(tavi_thread_flags_get(), 0x5u);
        // Bit 0x2 is gone now. With timeout 0 the failure is ErrorResource; with a timeout of 5 it
        // is ErrorTimeout.
        EXPECT_EQ(tavi_thread_flags_wait(0x2, TaviFlagWaitAny, 0), TaviFlagErrorResource);
        EXPECT_EQ(tavi_thread_flags_wait(0x2, TaviFlagWaitAny, 5), TaviFlagErrorTimeout);
        EXPECT_EQ(tavi_thread_flags_set(nullptr, 0x1), TaviFlagErrorParameter);
        return 0;
    });
}

// ---------------------------------------------------------------------------
// Heap accounting

TEST_F(Thread, TracedThreadReportsItsAllocationBalance) {
    const struct {
        size_t kept;
        const char* line;
    } cases[] = {
        {100, "[E][TaviThread] \x1b[0mLeaky allocation balance: 100\r\n"},
        {0, "[I][TaviThread] \x1b[0mLeaky allocation balance: 0\r\n"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.kept);
        coretest::LogCapture capture;
        void* kept = nullptr;
        const size_t size = c.kept;
        // kept is captured by reference so the test thread can free the block after the checks.
        coretest::Body body = [&kept, size] {
            // This 50-byte block is freed before the end, so only the kept block remains in the
            // balance.
            void* temporary = tavi_malloc(50);
            if(size) {
                kept = tavi_malloc(size);
            }
            tavi_free(temporary);
            return 0;
        };
        TaviThread* thread = make_thread(&body, "Leaky");
        tavi_thread_enable_heap_trace(thread);
        tavi_thread_start(thread);
        tavi_thread_join(thread);
        EXPECT_EQ(tavi_thread_get_heap_size(thread), c.kept);
        EXPECT_TRUE(capture.contains(c.line)) << coretest::printable(capture.text());
        EXPECT_EQ(memmgr_heap_get_thread_memory(thread), SIZE_MAX) << "tracing ends with the thread";
        tavi_thread_free(thread);
        // Freed after tracing has ended, so it no longer affects the thread's balance.
        tavi_free(kept);
    }
}

// ---------------------------------------------------------------------------
// Standard output and input

struct Writes {
    std::vector<std::string> chunks;
    // Keeps each delivered piece as its own string, so a test sees exactly how the output was
    // split.
    static void callback(const char* data, size_t size, void* context, TaviThread*) {
        static_cast<Writes*>(context)->chunks.emplace_back(data, size);
    }
};

using Chunks = std::vector<std::string>;

TEST_F(Thread, StdoutDeliversBufferThenNewLineEndedDataAtOnce) {
    Writes writes;
    on_thread([&] {
        tavi_thread_set_stdout_callback(Writes::callback, &writes);
        // Without a line feed the bytes stay in the thread's buffer.
        tavi_thread_stdout_write("abc", 3);
        EXPECT_TRUE(writes.chunks.empty()) << "no line feed yet";
        // Data ending in a line feed first flushes "abc", then goes out whole as a second chunk.
        tavi_thread_stdout_write("def\n", 4);
        return 0;
    });
    EXPECT_EQ(writes.chunks, (Chunks{"abc", "def\n"}));
}

TEST_F(Thread, StdoutKeepsWhatFollowsTheLastLineFeed) {
    Writes writes;
    on_thread([&] {
        tavi_thread_set_stdout_callback(Writes::callback, &writes);
        // The data does not end in a line feed, so it is copied byte by byte. The '\n' flushes
        // "ab\n" and leaves "cd" buffered.
        tavi_thread_stdout_write("ab\ncd", 5);
        EXPECT_EQ(writes.chunks, (Chunks{"ab\n"}));
        tavi_thread_stdout_flush();
        EXPECT_EQ(writes.chunks, (Chunks{"ab\n", "cd"}));
        tavi_thread_stdout_write("ef", 2);
        return 0;
    });
    // thread_body flushes the buffer before reporting Stopping.
    EXPECT_EQ(writes.chunks, (Chunks{"ab\n", "cd", "ef"})) << "the rest is flushed when the thread ends";
}

TEST_F(Thread, ConsoleFunctionsGoThroughTheThreadsOutput) {
    Writes writes;
    on_thread([&] {
        tavi_thread_set_stdout_callback(Writes::callback, &writes);
        // puts writes the text and its line feed separately. "ready" waits in the buffer until
        // "\n" flushes it, and "\n" then goes out on its own. printf and putchar repeat this with
        // "50%".
        tavi_puts("ready");
        tavi_printf("%d%%", 50);
        tavi_putchar('\n');
        return 0;
    });
    EXPECT_EQ(writes.chunks, (Chunks{"ready", "\n", "50%", "\n"}));
}

TEST_F(Thread, ChangingTheCallbackFlushesToTheOldOne) {
    Writes before, after;
    on_thread([&] {
        tavi_thread_set_stdout_callback(Writes::callback, &before);
        tavi_thread_stdout_write("half", 4);
        // Changing the callback first flushes "half" to the previous one.
        tavi_thread_set_stdout_callback(Writes::callback, &after);
        tavi_thread_stdout_write(" line\n", 6);
        return 0;
    });
    EXPECT_EQ(before.chunks, (Chunks{"half"}));
    EXPECT_EQ(after.chunks, (Chunks{" line\n"}));
}

TEST_F(Thread, StdoutWithoutCallbackGoesToTheLog) {
    coretest::LogCapture capture;
    on_thread([] {
        // "plain text" is buffered. The next write ends in a line feed, so the buffer and then "
        // output\n" reach the log one after the other.
        tavi_printf("plain %s", "text");
        tavi_printf(" output\n");
        return 0;
    });
    EXPECT_TRUE(capture.contains("plain text output\n"));
}

TEST_F(Thread, StdinReadsPushedBackBytesFirstThenTheCallback) {
    on_thread([] {
        // Nothing is unread and there is no callback yet, so the read yields 0 bytes and getchar
        // gives -1.
        EXPECT_EQ(tavi_getchar(), -1) << "nothing to read";
        tavi_thread_stdin_unread("xy", 2);
        static uint32_t timeout_seen = 0;
        tavi_thread_set_stdin_callback([](char* buffer, size_t size, uint32_t timeout, void*) -> size_t {
            timeout_seen = timeout;
            const char source[] = "12345";
            // Always serves from the start of "12345", so every call hands out '1' first.
            size_t n = size < 5 ? size : 5;
            std::memcpy(buffer, source, n);
            return n;
        }, nullptr);
        // Zero-filled so the four bytes read are followed by a terminator for EXPECT_STREQ.
        char buffer[8] = {};
        // Two bytes come from the pushed-back "xy". The callback is asked only for the missing 2,
        // with the caller's timeout.
        EXPECT_EQ(tavi_thread_stdin_read(buffer, 4, 250), 4u);
        EXPECT_STREQ(buffer, "xy12");
        EXPECT_EQ(timeout_seen, 250u);
        // The unread buffer is empty now, so the byte comes from the callback, which starts again
        // at '1'. getchar waits without limit.
        EXPECT_EQ(tavi_getchar(), '1');
        EXPECT_EQ(timeout_seen, TaviWaitForever);
        return 0;
    });
}

// ---------------------------------------------------------------------------
// Statistics

TEST_F(Thread, EnumerateListsThreadsWithNameAppidAndState) {
    static std::atomic<bool> stop{false};
    static std::atomic<bool> started{false};
    stop = false;
    started = false;
    static coretest::Body body = [] {
        started = true;
        while(!stop) {
            tavi_delay_ms(5);
        }
        return 0;
    };
    TaviThread* thread = make_thread(&body, "Sampled", 2048);
    tavi_thread_set_appid(thread, "sampler");
    tavi_thread_start(thread);
    // Waits until the body has run, so the thread's task is already running before the list is
    // taken.
    ASSERT_TRUE(wait_until([] { return started.load(); }));

    TaviThreadList* list = tavi_thread_list_alloc();
    tavi_thread_enumerate(list);
    // Fills the same list a second time. The search below keeps the last matching item.
    tavi_thread_enumerate(list);
    const TaviThreadListItem* found = nullptr;
    for(size_t i = 0; i < tavi_thread_list_size(list); i++) {
        const TaviThreadListItem* item = tavi_thread_list_get_at(list, i);
        if(item->thread == thread) {
            found = item;
        }
    }
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->name, "Sampled");
    EXPECT_STREQ(found->app_id, "sampler");
    EXPECT_EQ(found->priority, TaviThreadPriorityNormal);
    EXPECT_EQ(found->stack_size, 2048u);
    // The least free stack seen is what remained of the 2048 bytes at the deepest use, so it lies
    // between 0 and 2048.
    EXPECT_LE(found->stack_min_free, 2048u);
    EXPECT_GT(found->stack_min_free, 0u);
    EXPECT_GE(found->cpu, 0.0f);
    EXPECT_LE(found->cpu, 200.0f);
    EXPECT_THAT(std::string(found->state), ::testing::AnyOf("Ready", "Blocked", "Running"));
    // An index equal to the size is past the end and yields nullptr.
    EXPECT_EQ(tavi_thread_list_get_at(list, tavi_thread_list_size(list)), nullptr);

    // Between its short runs the thread waits in a delay: it shows as blocked.
    auto state_of_thread = [&] {
        tavi_thread_enumerate(list);
        for(size_t i = 0; i < tavi_thread_list_size(list); i++) {
            if(tavi_thread_list_get_at(list, i)->thread == thread) {
                return std::string(tavi_thread_list_get_at(list, i)->state);
            }
        }
        return std::string();
    };
    // Retries, because a single sample may catch the thread Ready or Running.
    EXPECT_TRUE(wait_until([&] { return state_of_thread() == "Blocked"; }));

    stop = true;
    tavi_thread_join(thread);
    tavi_thread_free(thread);
    tavi_thread_enumerate(list);
    for(size_t i = 0; i < tavi_thread_list_size(list); i++) {
        EXPECT_NE(tavi_thread_list_get_at(list, i)->thread, thread) << "released threads leave the list";
    }
    tavi_thread_list_free(list);
}

} // namespace
