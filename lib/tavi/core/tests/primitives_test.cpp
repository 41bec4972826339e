// Synchronisation primitives: status codes, interrupt rules, event flag
// options, and the event-loop notifications each successful operation makes.
#include "loop_test_support.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using looptest::on_thread;

namespace {

// Tests of the synchronisation primitives run one operation per table row. StatusCase rows use the
// with_* helpers to build a queue, semaphore, mutex or event flag in a set state, optionally run
// the operation inside in_interrupt, and compare the returned value. NotifyCase rows subscribe an
// event loop to the object with an edge subscription and count the callbacks that follow one
// operation. MisuseCase rows expect a fatal check in a death-test child. The multithreaded
// scenarios use Crowd to start TaviThreads whose bodies stay on the heap until finish joins them,
// and check wake-ups, exactly-once delivery and freeing a flag right after its wait.
class Primitives : public looptest::RuntimeTest {};

// A named operation and the value it must return. Statuses, counts and packed composite numbers
// all fit in int64_t.
struct StatusCase {
    const char* name;
    std::function<int64_t()> operation;
    int64_t expected;
};

// Lets gtest print a failing parameter by its name instead of its bytes.
void PrintTo(const StatusCase& value, std::ostream* out) {
    *out << value.name;
}

class PrimitivesStatus : public looptest::RuntimeTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(PrimitivesStatus, ReportsTheExpectedResult) {
    EXPECT_EQ(GetParam().operation(), GetParam().expected);
}

// Helpers that build an object in a given state, run one operation and free it.
template <typename Operation>
int64_t with_queue(int filled, Operation operation) {
    // Capacity one, so filled 1 makes the queue full and filled 0 leaves it empty.
    TaviMessageQueue* queue = tavi_message_queue_alloc(1, sizeof(int));
    for(int i = 0; i < filled; i++) {
        tavi_message_queue_put(queue, &i, 0);
    }
    int64_t result = operation(queue);
    tavi_message_queue_free(queue);
    return result;
}

template <typename Operation>
int64_t with_semaphore(uint32_t initial, Operation operation) {
    // Maximum one, so initial 1 is full and initial 0 is empty.
    TaviSemaphore* semaphore = tavi_semaphore_alloc(1, initial);
    int64_t result = operation(semaphore);
    tavi_semaphore_free(semaphore);
    return result;
}

template <typename Operation>
int64_t with_mutex(TaviMutexType type, bool held, Operation operation) {
    TaviMutex* mutex = tavi_mutex_alloc(type);
    if(held) {
        // Taken with timeout 0 by the calling thread, which becomes the owner the operation sees.
        tavi_mutex_acquire(mutex, 0);
    }
    int64_t result = operation(mutex);
    // Releases until the mutex refuses. A recursive mutex taken twice is then unowned before it is
    // freed, and a mutex that is already free stops at the first call.
    while(tavi_mutex_release(mutex) == TaviStatusOk) {
    }
    tavi_mutex_free(mutex);
    return result;
}

template <typename Operation>
int64_t with_flag(uint32_t bits, Operation operation) {
    TaviEventFlag* flag = tavi_event_flag_alloc();
    tavi_event_flag_set(flag, bits);
    int64_t result = operation(flag);
    tavi_event_flag_free(flag);
    return result;
}

template <typename Operation>
int64_t in_interrupt(Operation operation) {
    // Only the operation runs in interrupt context; the with_* helpers allocate and free outside
    // it.
    kport_isr_enter("TestIrq");
    int64_t result = operation();
    kport_isr_exit();
    return result;
}

// The message buffer for every put and get in the tables: one int, matching the queues' message
// size.
int g_message = 5;

// Timeout 0 means try once, so a full or empty object gives ErrorResource, while timeout 10 waits
// and gives ErrorTimeout. Flag set returns the bits after the change (0x1 | 0x4 = 0x5); flag clear
// returns the bits before it (0x5).
const StatusCase kStatusCases[] = {
    {"QueuePut", [] { return with_queue(0, [](auto q) { return tavi_message_queue_put(q, &g_message, 0); }); },
        TaviStatusOk},
    {"QueuePutFullTry", [] { return with_queue(1, [](auto q) { return tavi_message_queue_put(q, &g_message, 0); }); },
        TaviStatusErrorResource},
    {"QueuePutFullWait",
        [] { return with_queue(1, [](auto q) { return tavi_message_queue_put(q, &g_message, 10); }); },
        TaviStatusErrorTimeout},
    {"QueuePutWithoutMessage", [] { return with_queue(0, [](auto q) { return tavi_message_queue_put(q, nullptr, 0); }); },
        TaviStatusErrorParameter},
    {"QueueGetEmptyTry", [] { return with_queue(0, [](auto q) { return tavi_message_queue_get(q, &g_message, 0); }); },
        TaviStatusErrorResource},
    {"QueueGetEmptyWait",
        [] { return with_queue(0, [](auto q) { return tavi_message_queue_get(q, &g_message, 10); }); },
        TaviStatusErrorTimeout},
    {"SemaphoreAcquireEmptyTry",
        [] { return with_semaphore(0, [](auto s) { return tavi_semaphore_acquire(s, 0); }); },
        TaviStatusErrorResource},
    {"SemaphoreAcquireEmptyWait",
        [] { return with_semaphore(0, [](auto s) { return tavi_semaphore_acquire(s, 10); }); },
        TaviStatusErrorTimeout},
    {"SemaphoreReleaseAtMax", [] { return with_semaphore(1, [](auto s) { return tavi_semaphore_release(s); }); },
        TaviStatusErrorResource},
    {"MutexReleaseWithoutOwning",
        [] { return with_mutex(TaviMutexTypeNormal, false, [](auto m) { return tavi_mutex_release(m); }); },
        TaviStatusErrorResource},
    {"NormalMutexTakenAgainByItsOwner",
        [] { return with_mutex(TaviMutexTypeNormal, true, [](auto m) { return tavi_mutex_acquire(m, 0); }); },
        TaviStatusErrorResource},
    {"RecursiveMutexTakenAgainByItsOwner",
        [] { return with_mutex(TaviMutexTypeRecursive, true, [](auto m) { return tavi_mutex_acquire(m, 0); }); },
        TaviStatusOk},
    {"MutexOwnerIsTheAcquirer",
        [] {
            // Cast to int64_t so that true yields 1: the owner must be the thread that acquired
            // the mutex.
            return with_mutex(TaviMutexTypeNormal, true,
                [](auto m) { return (int64_t)(tavi_mutex_get_owner(m) == tavi_thread_get_current_id()); });
        },
        1},
    {"FlagWaitAnyClearsOnlyTheWaitedBits",
        [] {
            // Worked number: the wait returns the bits as they were, 0x3, and clears only the
            // waited bit 0x1, leaving 0x2. The sum 0x3 * 0x100 + 0x2 = 0x302 packs both results
            // into one value.
            return with_flag(0x3, [](auto f) {
                return (int64_t)tavi_event_flag_wait(f, 0x1, TaviFlagWaitAny, 0) * 0x100 + tavi_event_flag_get(f);
            });
        },
        0x3 * 0x100 + 0x2},
    {"FlagWaitAllNotMetTry", [] { return with_flag(0x1, [](auto f) { return tavi_event_flag_wait(f, 0x3, TaviFlagWaitAll, 0); }); },
        TaviFlagErrorResource},
    {"FlagWaitAllNotMetWait",
        [] { return with_flag(0x1, [](auto f) { return tavi_event_flag_wait(f, 0x3, TaviFlagWaitAll, 10); }); },
        TaviFlagErrorTimeout},
    {"FlagWaitNoClearKeepsTheBits",
        [] {
            return with_flag(0x1, [](auto f) {
                // NoClear satisfies the wait but leaves 0x1 set.
                tavi_event_flag_wait(f, 0x1, TaviFlagNoClear, 0);
                return tavi_event_flag_get(f);
            });
        },
        0x1},
    {"FlagSetReturnsTheBitsAfter", [] { return with_flag(0x1, [](auto f) { return tavi_event_flag_set(f, 0x4); }); },
        0x5},
    {"FlagClearReturnsTheBitsBefore", [] { return with_flag(0x5, [](auto f) { return tavi_event_flag_clear(f, 0x4); }); },
        0x5},
    // Interrupt rules: waiting is not possible, the mutex is refused.
    {"IsrQueuePutWithTimeout",
        [] { return with_queue(0, [](auto q) { return in_interrupt([q] { return tavi_message_queue_put(q, &g_message, 5); }); }); },
        TaviStatusErrorParameter},
    {"IsrQueuePutTry",
        [] { return with_queue(0, [](auto q) { return in_interrupt([q] { return tavi_message_queue_put(q, &g_message, 0); }); }); },
        TaviStatusOk},
    {"IsrQueueGetWithTimeout",
        [] { return with_queue(1, [](auto q) { return in_interrupt([q] { return tavi_message_queue_get(q, &g_message, 5); }); }); },
        TaviStatusErrorParameter},
    {"IsrQueueGetTry",
        [] { return with_queue(1, [](auto q) { return in_interrupt([q] { return tavi_message_queue_get(q, &g_message, 0); }); }); },
        TaviStatusOk},
    {"IsrSemaphoreAcquireWithTimeout",
        [] { return with_semaphore(1, [](auto s) { return in_interrupt([s] { return tavi_semaphore_acquire(s, 1); }); }); },
        TaviStatusErrorParameter},
    {"IsrSemaphoreRelease",
        [] { return with_semaphore(0, [](auto s) { return in_interrupt([s] { return tavi_semaphore_release(s); }); }); },
        TaviStatusOk},
    {"IsrMutexAcquire",
        [] {
            // A mutex cannot be acquired in interrupt context, even as a try: the result is
            // ErrorISR.
            return with_mutex(TaviMutexTypeNormal, false,
                [](auto m) { return in_interrupt([m] { return tavi_mutex_acquire(m, 0); }); });
        },
        TaviStatusErrorISR},
    {"IsrMutexRelease",
        [] {
            // Releasing from an interrupt is refused the same way, although the mutex is held.
            return with_mutex(TaviMutexTypeNormal, true,
                [](auto m) { return in_interrupt([m] { return tavi_mutex_release(m); }); });
        },
        TaviStatusErrorISR},
    {"IsrStreamSendWithTimeout",
        [] {
            TaviStreamBuffer* stream = tavi_stream_buffer_alloc(8, 1);
            int64_t sent = in_interrupt([stream] { return tavi_stream_buffer_send(stream, "abcd", 4, 5); });
            int64_t kept = tavi_stream_buffer_bytes_available(stream);
            tavi_stream_buffer_free(stream);
            // Worked number: sent * 10 + kept is 0 only when the send wrote nothing and the buffer
            // holds nothing. A timed send in an interrupt is refused outright.
            return sent * 10 + kept;
        },
        0},
    {"IsrStreamSendTry",
        [] {
            TaviStreamBuffer* stream = tavi_stream_buffer_alloc(8, 1);
            // Timeout 0 from an interrupt is allowed, and all 4 bytes fit in the 8-byte buffer.
            int64_t sent = in_interrupt([stream] { return tavi_stream_buffer_send(stream, "abcd", 4, 0); });
            tavi_stream_buffer_free(stream);
            return sent;
        },
        4},
    {"IsrFlagWaitWithTimeout",
        [] { return with_flag(0x1, [](auto f) { return in_interrupt([f] { return tavi_event_flag_wait(f, 0x1, 0, 5); }); }); },
        TaviFlagErrorParameter},
    {"IsrFlagWaitTry",
        [] { return with_flag(0x1, [](auto f) { return in_interrupt([f] { return tavi_event_flag_wait(f, 0x1, 0, 0); }); }); },
        0x1},
};

// Each instance is named after its row, so a failure names its case.
INSTANTIATE_TEST_SUITE_P(Operations, PrimitivesStatus, ::testing::ValuesIn(kStatusCases),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

TEST_F(Primitives, CountsAndSpaceFollowTheOperations) {
    // Maximum 3 and initial 1 give count 1 and space 2; one release leaves space 1.
    TaviSemaphore* semaphore = tavi_semaphore_alloc(3, 1);
    EXPECT_EQ(tavi_semaphore_get_count(semaphore), 1u);
    EXPECT_EQ(tavi_semaphore_get_space(semaphore), 2u);
    tavi_semaphore_release(semaphore);
    EXPECT_EQ(tavi_semaphore_get_space(semaphore), 1u);
    tavi_semaphore_free(semaphore);

    TaviMessageQueue* queue = tavi_message_queue_alloc(3, 16);
    EXPECT_EQ(tavi_message_queue_get_capacity(queue), 3u);
    EXPECT_EQ(tavi_message_queue_get_message_size(queue), 16u);
    // Sized to the queue's 16-byte message, so a put reads a full message from it.
    char message[16] = "hello";
    tavi_message_queue_put(queue, message, 0);
    EXPECT_EQ(tavi_message_queue_get_count(queue), 1u);
    EXPECT_EQ(tavi_message_queue_get_space(queue), 2u);
    EXPECT_EQ(tavi_message_queue_reset(queue), TaviStatusOk);
    EXPECT_EQ(tavi_message_queue_get_count(queue), 0u);
    tavi_message_queue_free(queue);

    // A 4-byte stream: a send of 6 with timeout 0 writes the 4 bytes that fit and returns 4,
    // leaving the stream full.
    TaviStreamBuffer* stream = tavi_stream_buffer_alloc(4, 1);
    EXPECT_TRUE(tavi_stream_buffer_is_empty(stream));
    EXPECT_EQ(tavi_stream_buffer_send(stream, "abcdef", 6, 0), 4u);
    EXPECT_TRUE(tavi_stream_buffer_is_full(stream));
    // Zeroed and larger than the 4 bytes received, so data stays NUL-terminated for STREQ.
    char data[8] = {};
    EXPECT_EQ(tavi_stream_buffer_receive(stream, data, sizeof(data), 0), 4u);
    EXPECT_STREQ(data, "abcd");
    tavi_stream_buffer_free(stream);
}

// Each subscribable kind, reached through void* so that one table covers all.
struct Kind {
    void* (*alloc)();
    void (*free)(void* object);
    void (*subscribe)(TaviEventLoop*, void*, TaviEventLoopEvent, TaviEventLoopEventCallback, void*);
};

// Capacity one, so a put into a queue already holding one message fails.
const Kind kQueue = {
    [] { return static_cast<void*>(tavi_message_queue_alloc(1, sizeof(int))); },
    [](void* o) { tavi_message_queue_free(static_cast<TaviMessageQueue*>(o)); },
    [](TaviEventLoop* l, void* o, TaviEventLoopEvent e, TaviEventLoopEventCallback c, void* x) {
        tavi_event_loop_subscribe_message_queue(l, static_cast<TaviMessageQueue*>(o), e, c, x);
    },
};
// Maximum 1 and initially empty, so one release fills it.
const Kind kSemaphore = {
    [] { return static_cast<void*>(tavi_semaphore_alloc(1, 0)); },
    [](void* o) { tavi_semaphore_free(static_cast<TaviSemaphore*>(o)); },
    [](TaviEventLoop* l, void* o, TaviEventLoopEvent e, TaviEventLoopEventCallback c, void* x) {
        tavi_event_loop_subscribe_semaphore(l, static_cast<TaviSemaphore*>(o), e, c, x);
    },
};
const Kind kFlag = {
    [] { return static_cast<void*>(tavi_event_flag_alloc()); },
    [](void* o) { tavi_event_flag_free(static_cast<TaviEventFlag*>(o)); },
    [](TaviEventLoop* l, void* o, TaviEventLoopEvent e, TaviEventLoopEventCallback c, void* x) {
        tavi_event_loop_subscribe_event_flag(l, static_cast<TaviEventFlag*>(o), e, c, x);
    },
};
// 4 bytes with trigger 1, so one send4 fills it.
const Kind kStream = {
    [] { return static_cast<void*>(tavi_stream_buffer_alloc(4, 1)); },
    [](void* o) { tavi_stream_buffer_free(static_cast<TaviStreamBuffer*>(o)); },
    [](TaviEventLoop* l, void* o, TaviEventLoopEvent e, TaviEventLoopEventCallback c, void* x) {
        tavi_event_loop_subscribe_stream_buffer(l, static_cast<TaviStreamBuffer*>(o), e, c, x);
    },
};

TaviMessageQueue* Q(void* o) {
    return static_cast<TaviMessageQueue*>(o);
}
TaviSemaphore* S(void* o) {
    return static_cast<TaviSemaphore*>(o);
}
TaviEventFlag* F(void* o) {
    return static_cast<TaviEventFlag*>(o);
}
TaviStreamBuffer* B(void* o) {
    return static_cast<TaviStreamBuffer*>(o);
}

struct NotifyCase {
    const char* name;
    const Kind* kind;
    TaviEventLoopEvent direction;
    void (*prepare)(void* object); // before the subscription: not seen by an edge subscription
    void (*operation)(void* object);
    // The callback count expected after the operation: 1 on success, 0 when the operation fails.
    int notifications;
};

void PrintTo(const NotifyCase& value, std::ostream* out) {
    *out << value.name;
}

class PrimitivesNotify : public looptest::RuntimeTest, public ::testing::WithParamInterface<NotifyCase> {};

// An edge subscription counts the notifications of one operation: successful
// operations notify their direction, failed ones nothing.
TEST_P(PrimitivesNotify, NotifiesOnlyAfterASuccessfulOperation) {
    const NotifyCase& param = GetParam();
    int calls = 0;
    on_thread([&] {
        TaviEventLoop* loop = tavi_event_loop_alloc();
        // The loop and the object are created, subscribed, used and freed inside this one thread
        // body.
        void* object = param.kind->alloc();
        if(param.prepare) {
            param.prepare(object);
        }
        // An edge subscription counts only changes made after subscribing, which is why prepare
        // runs first.
        param.kind->subscribe(loop, object,
            static_cast<TaviEventLoopEvent>(param.direction | TaviEventLoopEventFlagEdge),
            [](void*, void* context) { ++*static_cast<int*>(context); }, &calls);
        // Runs before the loop starts, so its notification is already pending when the loop runs.
        param.operation(object);
        // One pass: the subscription event (if any), then this callback stops the loop.
        tavi_event_loop_pend_callback(
            loop, [](void* context) { tavi_event_loop_stop(static_cast<TaviEventLoop*>(context)); }, loop);
        tavi_event_loop_run(loop);
        tavi_event_loop_unsubscribe(loop, object);
        param.kind->free(object);
        tavi_event_loop_free(loop);
    });
    // calls is written only inside the thread body, which has ended by the time on_thread returns.
    EXPECT_EQ(calls, param.notifications);
}

constexpr TaviEventLoopEvent kIn = TaviEventLoopEventIn;
constexpr TaviEventLoopEvent kOut = TaviEventLoopEventOut;

void put_one(void* o) {
    tavi_message_queue_put(Q(o), &g_message, 0);
}
void get_one(void* o) {
    tavi_message_queue_get(Q(o), &g_message, 0);
}
void release(void* o) {
    tavi_semaphore_release(S(o));
}
void acquire(void* o) {
    tavi_semaphore_acquire(S(o), 0);
}
void send4(void* o) {
    tavi_stream_buffer_send(B(o), "abcd", 4, 0);
}
void receive(void* o) {
    // The 4-byte buffer equals the stream's whole size, so one receive empties it.
    char data[4];
    tavi_stream_buffer_receive(B(o), data, sizeof(data), 0);
}

// prepare puts the object in the state the operation needs. For example, QueuePutFull puts one
// message into a capacity-one queue, so the second put fails and the expected count is 0. Resets
// count as Out, and FlagClear expects one Out notification although no bit was set.
const NotifyCase kNotifyCases[] = {
    {"QueuePut", &kQueue, kIn, nullptr, put_one, 1},
    {"QueuePutFull", &kQueue, kIn, put_one, put_one, 0},
    {"QueueGet", &kQueue, kOut, put_one, get_one, 1},
    {"QueueGetEmpty", &kQueue, kOut, nullptr, get_one, 0},
    {"QueueReset", &kQueue, kOut, put_one, [](void* o) { tavi_message_queue_reset(Q(o)); }, 1},
    {"SemaphoreRelease", &kSemaphore, kIn, nullptr, release, 1},
    {"SemaphoreReleaseAtMax", &kSemaphore, kIn, release, release, 0},
    {"SemaphoreAcquire", &kSemaphore, kOut, release, acquire, 1},
    {"SemaphoreAcquireEmpty", &kSemaphore, kOut, nullptr, acquire, 0},
    {"FlagSet", &kFlag, kIn, nullptr, [](void* o) { tavi_event_flag_set(F(o), 0x1); }, 1},
    {"FlagClear", &kFlag, kOut, nullptr, [](void* o) { tavi_event_flag_clear(F(o), 0x1); }, 1},
    {"FlagWait", &kFlag, kOut, [](void* o) { tavi_event_flag_set(F(o), 0x1); },
        [](void* o) { tavi_event_flag_wait(F(o), 0x1, TaviFlagWaitAny, 0); }, 1},
    {"FlagWaitUnmet", &kFlag, kOut, nullptr, [](void* o) { tavi_event_flag_wait(F(o), 0x1, TaviFlagWaitAny, 0); },
        0},
    {"StreamSend", &kStream, kIn, nullptr, send4, 1},
    {"StreamSendFull", &kStream, kIn, send4, send4, 0},
    {"StreamReceive", &kStream, kOut, send4, receive, 1},
    {"StreamReceiveEmpty", &kStream, kOut, nullptr, receive, 0},
    {"StreamReset", &kStream, kOut, send4, [](void* o) { tavi_stream_buffer_reset(B(o)); }, 1},
};

INSTANTIATE_TEST_SUITE_P(Operations, PrimitivesNotify, ::testing::ValuesIn(kNotifyCases),
    [](const ::testing::TestParamInfo<NotifyCase>& info) { return std::string(info.param.name); });

struct MisuseCase {
    const char* name;
    std::function<void()> misuse;
};

void PrintTo(const MisuseCase& value, std::ostream* out) {
    *out << value.name;
}

class PrimitivesDeath : public looptest::RuntimeTest, public ::testing::WithParamInterface<MisuseCase> {};

TEST_P(PrimitivesDeath, IsAFatalCheck) {
    // Matches the crash banner followed by the check message anywhere in the child's output.
    EXPECT_DEATH(GetParam().misuse(), "\\[CRASH\\].*tavi_check failed");
}

// 1u << 24 is the lowest bit above the 24 usable flag bits. A zero message count, zero message
// size, zero units, an initial count above the maximum, or a trigger above the stream size must
// each fail a check.
const MisuseCase kMisuseCases[] = {
    {"FlagSetAbove24Bits", [] { tavi_event_flag_set(tavi_event_flag_alloc(), 1u << 24); }},
    {"FlagClearAbove24Bits", [] { tavi_event_flag_clear(tavi_event_flag_alloc(), 1u << 24); }},
    {"FlagWaitAbove24Bits", [] { tavi_event_flag_wait(tavi_event_flag_alloc(), 1u << 24, 0, 0); }},
    {"QueueOfNoMessages", [] { tavi_message_queue_alloc(0, 4); }},
    {"QueueOfEmptyMessages", [] { tavi_message_queue_alloc(4, 0); }},
    {"SemaphoreOfNoUnits", [] { tavi_semaphore_alloc(0, 0); }},
    {"SemaphoreAboveItsMaximum", [] { tavi_semaphore_alloc(1, 2); }},
    {"StreamTriggerAboveItsSize", [] { tavi_stream_buffer_alloc(4, 5); }},
    {"QueueAllocatedInAnInterrupt", [] {
         // There is no matching kport_isr_exit: the test expects the child to end in the check
         // inside the alloc.
         kport_isr_enter("TestIrq");
         tavi_message_queue_alloc(1, 4);
     }},
};

INSTANTIATE_TEST_SUITE_P(Misuse, PrimitivesDeath, ::testing::ValuesIn(kMisuseCases),
    [](const ::testing::TestParamInfo<MisuseCase>& info) { return std::string(info.param.name); });

// A send larger than the free space writes what fits and wakes the reader at
// once, then goes on as the reader makes room: an event loop reader is not left
// waiting for the end of the send's time-out, nor is an unlimited send left
// waiting for a reader it never woke.
class StreamBufferSend : public looptest::RuntimeTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(StreamBufferSend, LargerThanTheBufferReachesALoopReaderPartByPart) {
    struct Scenario {
        // Size 8 with trigger 1, shorter than the 25-character text, so the send has to proceed in
        // parts.
        TaviStreamBuffer* stream = tavi_stream_buffer_alloc(8, 1);
        std::atomic<TaviEventLoop*> loop{nullptr};
        // The main thread reads it only after joining the reader.
        std::string received; // the reader's own
        // Atomic copy of received's length; this is what the main thread polls.
        std::atomic<size_t> received_count{0};
        std::atomic<bool> sent{false};
        size_t sent_count = 0;
        uint32_t timeout = 0;
    };
    static const std::string kText = "the quick brown fox jumps";
    // Allocated on the heap so it can be left to still-running threads if the test fails.
    auto* scenario = new Scenario();
    scenario->timeout = GetParam();

    TaviThread* reader = tavi_thread_alloc_ex("Reader", 8192,
        [](void* context) -> int32_t {
            auto* s = static_cast<Scenario*>(context);
            TaviEventLoop* loop = tavi_event_loop_alloc();
            tavi_event_loop_subscribe_stream_buffer(loop, s->stream, TaviEventLoopEventIn,
                [](void* object, void* context) {
                    auto* s = static_cast<Scenario*>(context);
                    char data[64];
                    // Timeout 0 takes whatever is buffered, up to 64 bytes, without blocking the
                    // loop.
                    size_t n = tavi_stream_buffer_receive(static_cast<TaviStreamBuffer*>(object), data, sizeof(data), 0);
                    s->received.append(data, n);
                    s->received_count = s->received.size();
                },
                s);
            // Published only after subscribing, so the sender never starts before the loop is
            // listening.
            s->loop = loop;
            tavi_event_loop_run(loop);
            tavi_event_loop_unsubscribe(loop, s->stream);
            tavi_event_loop_free(loop);
            return 0;
        },
        scenario);
    tavi_thread_start(reader);
    ASSERT_TRUE(looptest::wait_until([scenario] { return scenario->loop.load() != nullptr; }));

    TaviThread* sender = tavi_thread_alloc_ex("Sender", 8192,
        [](void* context) -> int32_t {
            auto* s = static_cast<Scenario*>(context);
            // Returns once all 25 bytes are written or the time-out ends; sent_count must equal
            // the full length.
            s->sent_count = tavi_stream_buffer_send(s->stream, kText.data(), kText.size(), s->timeout);
            s->sent = true;
            return 0;
        },
        scenario);
    tavi_thread_start(sender);

    // The 20 s limit is below the 60 s parameter, so a send stuck until its time-out fails the
    // test.
    const bool done = looptest::wait_until(
        [scenario] { return scenario->sent.load() && scenario->received_count.load() == kText.size(); }, 20000);
    // On failure the threads may still use the scenario: it is left to them.
    ASSERT_TRUE(done) << "sent: " << scenario->sent.load() << ", received " << scenario->received_count.load()
                      << " of " << kText.size() << " bytes";
    EXPECT_EQ(scenario->sent_count, kText.size());
    tavi_thread_join(sender);
    tavi_thread_free(sender);
    // The reader's loop is stopped from this thread; joining the reader before stopping its loop
    // would hang.
    tavi_event_loop_stop(scenario->loop);
    tavi_thread_join(reader);
    tavi_thread_free(reader);
    // received is read only after the reader has been joined.
    EXPECT_EQ(scenario->received, kText);
    tavi_stream_buffer_free(scenario->stream);
    delete scenario;
}

INSTANTIATE_TEST_SUITE_P(Timeouts, StreamBufferSend, ::testing::Values(TaviWaitForever, 60000u),
    [](const ::testing::TestParamInfo<uint32_t>& info) {
        return info.param == TaviWaitForever ? std::string("WaitingForever") : std::string("WaitingAMinute");
    });

// Many threads on one small queue or semaphore: every waiter is woken for the
// unit it waits for, every message arrives exactly once, and a sender waiting
// for room inside its critical section lets a receiver in.
struct Crowd {
    std::vector<TaviThread*> threads;
    std::vector<std::function<void()>*> bodies;

    void start(const char* name, std::function<void()> body) {
        // A heap copy, so its address stays valid as the vectors grow; the thread receives that
        // address.
        auto* stored = new std::function<void()>(std::move(body));
        TaviThread* thread = tavi_thread_alloc_ex(name, 8192,
            [](void* context) -> int32_t {
                (*static_cast<std::function<void()>*>(context))();
                return 0;
            },
            stored);
        tavi_thread_start(thread);
        threads.push_back(thread);
        bodies.push_back(stored);
    }
    bool all_stopped() const {
        for(TaviThread* thread : threads) {
            if(tavi_thread_get_state(thread) != TaviThreadStateStopped) return false;
        }
        return true;
    }
    // Joins and frees them; on failure they are left running with what they use.
    bool finish() {
        // Joins only after every thread reports Stopped. On time-out it returns false without
        // joining or deleting anything.
        if(!looptest::wait_until([this] { return all_stopped(); }, 60000)) return false;
        for(size_t i = 0; i < threads.size(); i++) {
            tavi_thread_join(threads[i]);
            tavi_thread_free(threads[i]);
            delete bodies[i];
        }
        return true;
    }
};

TEST_F(Primitives, EverySemaphoreWaiterIsWokenForItsUnit) {
    constexpr int kWaiters = 4;
    constexpr int kRounds = 200;
    // Maximum 4, initially 0.
    TaviSemaphore* semaphore = tavi_semaphore_alloc(kWaiters, 0);
    std::atomic<int> taken{0};
    Crowd crowd;
    for(int i = 0; i < kWaiters; i++) {
        crowd.start("Taker", [&] {
            for(int round = 0; round < kRounds; round++) {
                // An ASSERT here returns from the lambda only, ending that thread's loop early.
                ASSERT_EQ(tavi_semaphore_acquire(semaphore, TaviWaitForever), TaviStatusOk);
                taken++;
            }
        });
    }
    Crowd givers;
    for(int i = 0; i < 2; i++) {
        givers.start("Giver", [&] {
            // Two givers times 400 releases gives 800, matching 4 takers times 200 acquires.
            for(int given = 0; given < kWaiters * kRounds / 2;) {
                // Release fails while the semaphore is at its maximum of 4. The giver then yields
                // with a zero delay and retries the same unit, since given counts only successes.
                if(tavi_semaphore_release(semaphore) == TaviStatusOk) {
                    given++;
                } else {
                    tavi_delay_ms(0);
                }
            }
        });
    }
    // Givers are finished first; once all 800 units are released, every taker can finish.
    ASSERT_TRUE(givers.finish());
    ASSERT_TRUE(crowd.finish()) << taken.load() << " of " << kWaiters * kRounds << " units taken";
    EXPECT_EQ(taken.load(), kWaiters * kRounds);
    EXPECT_EQ(tavi_semaphore_get_count(semaphore), 0u);
    tavi_semaphore_free(semaphore);
}

class PrimitivesQueueCrowd : public looptest::RuntimeTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PrimitivesQueueCrowd, EveryMessageArrivesOnce) {
    const bool loop_receiver = GetParam();
    constexpr uint32_t kSenders = 3;
    // 3 senders times 400 messages gives 1200 distinct values.
    constexpr uint32_t kMessages = 400;
    // A sentinel above every message value.
    constexpr uint32_t kStop = UINT32_MAX;
    // Capacity two keeps senders waiting for room.
    TaviMessageQueue* queue = tavi_message_queue_alloc(2, sizeof(uint32_t));
    // One counter per value; each must end at exactly 1.
    std::vector<std::atomic<int>> seen(kSenders * kMessages);
    std::atomic<uint32_t> stopped{0};

    std::function<void(uint32_t)> note = [&](uint32_t value) {
        if(value == kStop) {
            stopped++;
        } else if(value < seen.size()) {
            seen[value]++;
        }
    };
    Crowd receivers;
    // Either one receiver driven by an event loop, or two blocking receivers.
    const uint32_t receiver_count = loop_receiver ? 1 : 2;
    for(uint32_t i = 0; i < receiver_count; i++) {
        receivers.start("Receiver", [&, loop_receiver] {
            if(!loop_receiver) {
                uint32_t value = 0;
                do {
                    ASSERT_EQ(tavi_message_queue_get(queue, &value, TaviWaitForever), TaviStatusOk);
                    note(value);
                } while(value != kStop);
                return;
            }
            struct Context {
                std::function<void(uint32_t)>* record;
                TaviEventLoop* loop;
            } context{&note, tavi_event_loop_alloc()};
            tavi_event_loop_subscribe_message_queue(context.loop, queue, TaviEventLoopEventIn,
                [](void* object, void* raw) {
                    auto* c = static_cast<Context*>(raw);
                    uint32_t value = 0;
                    // Timeout 0 in the callback: if the queue is empty, it returns and waits for
                    // the next notification.
                    if(tavi_message_queue_get(static_cast<TaviMessageQueue*>(object), &value, 0) != TaviStatusOk) return;
                    (*c->record)(value);
                    if(value == UINT32_MAX) tavi_event_loop_stop(c->loop);
                },
                &context);
            tavi_event_loop_run(context.loop);
            tavi_event_loop_unsubscribe(context.loop, queue);
            tavi_event_loop_free(context.loop);
        });
    }
    Crowd senders;
    for(uint32_t sender = 0; sender < kSenders; sender++) {
        senders.start("Sender", [&, sender] {
            for(uint32_t i = 0; i < kMessages; i++) {
                // Worked number: sender 2, message 5 gives 2 * 400 + 5 = 805; the senders' ranges
                // never overlap.
                uint32_t value = sender * kMessages + i;
                ASSERT_EQ(tavi_message_queue_put(queue, &value, TaviWaitForever), TaviStatusOk);
            }
        });
    }
    // Stops are queued only after all senders finish, so every real message is queued before any
    // stop.
    ASSERT_TRUE(senders.finish());
    for(uint32_t i = 0; i < receiver_count; i++) {
        ASSERT_EQ(tavi_message_queue_put(queue, &kStop, TaviWaitForever), TaviStatusOk);
    }
    ASSERT_TRUE(receivers.finish());
    // Each receiver must have seen exactly one stop.
    EXPECT_EQ(stopped.load(), receiver_count);
    for(size_t i = 0; i < seen.size(); i++) {
        ASSERT_EQ(seen[i].load(), 1) << "message " << i;
    }
    tavi_message_queue_free(queue);
}

INSTANTIATE_TEST_SUITE_P(Receivers, PrimitivesQueueCrowd, ::testing::Bool(),
    [](const ::testing::TestParamInfo<bool>& info) {
        return info.param ? std::string("EventLoop") : std::string("BlockingThreads");
    });

// The completion pattern: the waiter frees the flag as soon as its wait
// returns, while the setter may still be inside its call (a race checker or
// address checker would see a use of the freed flag).
TEST_F(Primitives, CompletionFlagMayBeFreedByItsWaiterAtOnce) {
    constexpr int kRounds = 300;
    // The queue carries the flag pointer itself, one request at a time.
    TaviMessageQueue* requests = tavi_message_queue_alloc(1, sizeof(TaviEventFlag*));
    Crowd server;
    server.start("Server", [requests] {
        for(int round = 0; round < kRounds; round++) {
            TaviEventFlag* done = nullptr;
            ASSERT_EQ(tavi_message_queue_get(requests, &done, TaviWaitForever), TaviStatusOk);
            // Setting wakes the waiter, which may free the flag before this call returns.
            tavi_event_flag_set(done, 0x1);
        }
    });
    for(int round = 0; round < kRounds; round++) {
        TaviEventFlag* done = tavi_event_flag_alloc();
        ASSERT_EQ(tavi_message_queue_put(requests, &done, TaviWaitForever), TaviStatusOk);
        ASSERT_EQ(tavi_event_flag_wait(done, 0x1, TaviFlagWaitAny, TaviWaitForever), 0x1u);
        // Freed as soon as the wait returns, while the server may still be inside its set call.
        tavi_event_flag_free(done);
    }
    ASSERT_TRUE(server.finish());
    tavi_message_queue_free(requests);
}

} // namespace
