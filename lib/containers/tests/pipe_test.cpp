// Pipe: transfer in both directions, broken sides, loop callbacks and copying up to a terminator.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>

#include "containers/pipe.h"
#include "kernel_host.h"
#include "tavi/core/core.h"
#include "tavi/port/tavi_kernel_port.h"
#include "test_support/core.h"

namespace {

void runtime_init() {
    zuvotest::start_core_quiet();
}

// The body is passed as the thread's context, so the std::function must outlive the thread; each
// test keeps it on its own stack and joins before it goes out of scope.
TaviThread* start_thread(std::function<void()>* body) {
    TaviThread* thread = tavi_thread_alloc_ex(
        "PipeTest", 4096,
        [](void* context) -> int32_t {
            (*static_cast<std::function<void()>*>(context))();
            return 0;
        },
        body);
    tavi_thread_start(thread);
    return thread;
}

// Waits for the body to return, then frees the thread, so the handle must not be used afterwards.
void join(TaviThread* thread) {
    tavi_thread_join(thread);
    tavi_thread_free(thread);
}

class PipeTest : public ::testing::Test {
protected:
    void SetUp() override {
        runtime_init();
    }
};

// 1000 bytes through a 64-byte pipe means pipe_send waits for space, so the reader must run on its
// own thread or the send would never finish. The 'a'..'z' pattern makes lost or reordered bytes
// show up in the comparison.
TEST_F(PipeTest, MovesMoreThanItsCapacityInBothDirections) {
    PipeSideBundle pipe = pipe_alloc(64, 1);
    std::string sent(1000, '\0');
    for(size_t i = 0; i < sent.size(); i++) sent[i] = static_cast<char>('a' + i % 26);
    std::string received(sent.size(), '\0');
    size_t received_count = 0;
    std::function<void()> reader = [&] { received_count = pipe_receive(pipe.bobs_side, received.data(), received.size()); };
    TaviThread* thread = start_thread(&reader);
    EXPECT_EQ(pipe_send(pipe.alices_side, sent.data(), sent.size()), sent.size());
    join(thread);
    EXPECT_EQ(received_count, sent.size());
    EXPECT_EQ(received, sent);

    // Four bytes fit in the 64-byte capacity, so the reverse direction can be sent and read on one
    // thread without waiting.
    EXPECT_EQ(pipe_send(pipe.bobs_side, "back", 4), 4u);
    EXPECT_EQ(pipe_bytes_available(pipe.alices_side), 4u);
    char back[4];
    EXPECT_EQ(pipe_receive(pipe.alices_side, back, 4), 4u);
    EXPECT_EQ(std::string(back, 4), "back");
    pipe_free(pipe.alices_side);
    pipe_free(pipe.bobs_side);
}

TEST_F(PipeTest, FreedSideBreaksThePipeButLeavesUnreadBytes) {
    PipeSideBundle pipe = pipe_alloc(16, 1);
    EXPECT_EQ(pipe_state(pipe.bobs_side), PipeStateOpen);
    EXPECT_EQ(pipe_send(pipe.alices_side, "abc", 3), 3u);
    pipe_free(pipe.alices_side);
    EXPECT_EQ(pipe_state(pipe.bobs_side), PipeStateBroken);
    char buffer[10];
    // The three bytes still arrive; then the broken pipe ends the wait instead of blocking for ever.
    EXPECT_EQ(pipe_receive(pipe.bobs_side, buffer, sizeof buffer), 3u);
    // Sending into a broken pipe moves nothing and returns 0 at once.
    EXPECT_EQ(pipe_send(pipe.bobs_side, "x", 1), 0u);
    pipe_free(pipe.bobs_side);
}

TEST_F(PipeTest, SendToAFullPipeEndsWhenTheReaderGoesAway) {
    PipeSideBundle pipe = pipe_alloc(8, 1);
    std::atomic<size_t> sent{0};
    std::function<void()> writer = [&] {
        char data[32] = {};
        sent = pipe_send(pipe.alices_side, data, sizeof data);
    };
    TaviThread* thread = start_thread(&writer);
    while(pipe_bytes_available(pipe.bobs_side) < 8) tavi_delay_ms(1);
    // pipe_close marks both sides broken without freeing them, which ends the writer's wait with
    // the 8 bytes already moved; both sides are still freed at the end.
    pipe_close(pipe.bobs_side);
    join(thread);
    EXPECT_EQ(sent.load(), 8u);
    EXPECT_EQ(pipe_state(pipe.alices_side), PipeStateBroken);
    pipe_free(pipe.alices_side);
    pipe_free(pipe.bobs_side);
}

// Shared with the loop thread through the callback context; loop is kept so the broken callback
// can stop it.
struct LoopProbe {
    TaviEventLoop* loop = nullptr;
    std::string data;
    int broken = 0;
};

TEST_F(PipeTest, LoopCallbacksSeeDataAndTheOtherSideLeaving) {
    PipeSideBundle pipe = pipe_alloc(64, 1);
    LoopProbe probe;
    std::atomic<bool> attached{false};
    std::function<void()> body = [&] {
        // Attaching comes before setting callbacks, as the header requires, and attached is raised
        // only after both are set, so the main thread cannot send too early.
        probe.loop = tavi_event_loop_alloc();
        pipe_attach_to_event_loop(pipe.bobs_side, probe.loop);
        pipe_set_callback_context(pipe.bobs_side, &probe);
        pipe_set_data_arrived_callback(
            pipe.bobs_side,
            [](PipeSide* side, void* context) {
                auto* p = static_cast<LoopProbe*>(context);
                char buffer[64];
                // Asking for exactly the available count keeps pipe_receive from blocking on the
                // loop thread; with capacity 64 the count never exceeds the buffer.
                const size_t n = pipe_receive(side, buffer, pipe_bytes_available(side));
                p->data.append(buffer, n);
            },
            TaviEventLoopEventFlagEdge);
        pipe_set_broken_callback(
            pipe.bobs_side,
            [](PipeSide* side, void* context) {
                auto* p = static_cast<LoopProbe*>(context);
                p->broken++;
                // Detaching first is needed because pipe_free requires a side detached from any
                // loop; stopping the loop lets run return so the thread can free it.
                pipe_detach_from_event_loop(side);
                tavi_event_loop_stop(p->loop);
            },
            TaviEventLoopEventFlagEdge);
        attached = true;
        tavi_event_loop_run(probe.loop);
        tavi_event_loop_free(probe.loop);
    };
    TaviThread* thread = start_thread(&body);
    while(!attached) tavi_delay_ms(1);
    pipe_send(pipe.alices_side, "hello", 5);
    while(pipe_bytes_available(pipe.bobs_side) > 0) tavi_delay_ms(1);
    pipe_free(pipe.alices_side);
    join(thread);
    EXPECT_EQ(probe.data, "hello");
    EXPECT_EQ(probe.broken, 1);
    pipe_free(pipe.bobs_side);
}

TEST_F(PipeTest, CopyUntilForwardsFailedPartialMatchesAndDropsTheTerminator) {
    struct Case {
        const char* input;
        const char* terminator;
        const char* forwarded;
        bool found;
    };
    const Case cases[] = {
        {"hello\r\nrest", "\r\n", "hello", true},
        {"ababac!", "abac", "ab", true},
        {"aaab", "aab", "a", true},
        {"abc", "xyz", "abc", false},
        {"abca", "abcd", "abca", false},
    };
    for(const Case& c : cases) {
        PipeSideBundle source = pipe_alloc(64, 1);
        PipeSideBundle destination = pipe_alloc(64, 1);
        pipe_send(source.alices_side, c.input, std::strlen(c.input));
        // Freeing the writer first lets a copy that never finds the terminator end with false
        // instead of waiting for more input.
        if(!c.found) pipe_free(source.alices_side);
        EXPECT_EQ(pipe_copy_until(source.bobs_side, destination.alices_side, c.terminator), c.found) << c.input;
        // Sized from the bytes available so the receive returns without blocking.
        std::string forwarded(pipe_bytes_available(destination.bobs_side), '\0');
        pipe_receive(destination.bobs_side, forwarded.data(), forwarded.size());
        EXPECT_EQ(forwarded, c.forwarded) << c.input;
        if(c.found) pipe_free(source.alices_side);
        pipe_free(source.bobs_side);
        pipe_free(destination.alices_side);
        pipe_free(destination.bobs_side);
    }
}

TEST_F(PipeTest, InstalledAsStdioCarriesPrintfAndGetchar) {
    PipeSideBundle pipe = pipe_alloc(64, 1);
    // Sent before the thread starts so tavi_getchar returns without waiting.
    pipe_send(pipe.alices_side, "k", 1);
    int got = 0;
    std::function<void()> body = [&] {
        pipe_install_as_stdio(pipe.bobs_side);
        tavi_printf("value %d\r\n", 42);
        got = tavi_getchar();
        // Flushing before the body returns makes the buffered printf output reach the pipe before
        // the main thread reads it.
        tavi_thread_stdout_flush();
    };
    TaviThread* thread = start_thread(&body);
    join(thread);
    EXPECT_EQ(got, 'k');
    std::string out(pipe_bytes_available(pipe.alices_side), '\0');
    pipe_receive(pipe.alices_side, out.data(), out.size());
    EXPECT_EQ(out, "value 42\r\n");
    pipe_free(pipe.alices_side);
    pipe_free(pipe.bobs_side);
}

} // namespace
