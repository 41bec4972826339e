// Dispatch of messages sent from another thread: an event loop with a level
// subscription on a message queue against a plain std::mutex and
// std::condition_variable queue. Both queues hold 64 messages and block the
// sender when full; one iteration delivers kMessages messages.
#include "test_support/bench_ratio.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include <tavi/core/core.h>
#include <tavi/port/tavi_kernel_port.h>

#include "kernel_host.h"
#include "tavi_hal_host.h"
#include "test_support/core.h"

namespace {

constexpr int kMessages = 10000;
constexpr uint32_t kCapacity = 64;

// Called at the start of each benchmark run, so the core runtime is up before any queue or thread
// is allocated.
void runtime_init() {
    zuvotest::start_core_quiet();
}

// Sixteen bytes: a sequence number that is summed into a checksum, plus three filler words.
struct Message {
    uint32_t sequence;
    uint32_t payload[3];
};

// The consumer: a TaviThread running an event loop until told to stop.
struct LoopConsumer {
    TaviMessageQueue* queue = tavi_message_queue_alloc(kCapacity, sizeof(Message));
    TaviSemaphore* batch_done = tavi_semaphore_alloc(1, 0);
    // Atomic because the consumer thread publishes the loop while start() polls it from the
    // benchmark thread.
    std::atomic<TaviEventLoop*> loop{nullptr};
    TaviThread* thread = nullptr;
    uint32_t received = 0;
    // Cumulative across iterations: it is raised by kMessages before each batch is sent, so the
    // third batch completes at 30000.
    uint32_t target = 0;
    uint64_t checksum = 0;

    static void on_message(void* object, void* context) {
        auto* self = static_cast<LoopConsumer*>(context);
        Message message;
        // Timeout 0: the level subscription calls this only while the queue holds a message, and
        // each call takes one.
        tavi_message_queue_get(static_cast<TaviMessageQueue*>(object), &message, 0);
        self->checksum += message.sequence;
        // Releases batch_done once the received count reaches target, which ends one benchmark
        // iteration.
        if(++self->received == self->target) {
            tavi_semaphore_release(self->batch_done);
        }
    }
    static int32_t body(void* context) {
        auto* self = static_cast<LoopConsumer*>(context);
        TaviEventLoop* loop = tavi_event_loop_alloc();
        tavi_event_loop_subscribe_message_queue(loop, self->queue, TaviEventLoopEventIn, on_message, self);
        // Published only after subscribing, so once start() sees it, the loop is ready to be
        // stopped.
        self->loop = loop;
        tavi_event_loop_run(loop);
        tavi_event_loop_unsubscribe(loop, self->queue);
        tavi_event_loop_free(loop);
        return 0;
    }
    void start() {
        thread = tavi_thread_alloc_ex("BenchLoop", 4096, body, this);
        tavi_thread_start(thread);
        while(!loop.load()) {
            tavi_delay_ms(1);
        }
    }
    // The queue and semaphore are freed only after the join, when body has unsubscribed and the
    // consumer no longer touches them.
    void stop() {
        tavi_event_loop_stop(loop.load());
        tavi_thread_join(thread);
        tavi_thread_free(thread);
        tavi_message_queue_free(queue);
        tavi_semaphore_free(batch_done);
    }
};

void BM_EventLoopDispatch(benchmark::State& state) {
    runtime_init();
    LoopConsumer consumer;
    consumer.start();
    uint32_t sequence = 0;
    for(auto _ : state) {
        consumer.target += kMessages;
        for(int i = 0; i < kMessages; i++) {
            Message message = {sequence++, {1, 2, 3}};
            // Blocks whenever 64 messages are waiting, so the sender runs at the consumer's pace.
            tavi_message_queue_put(consumer.queue, &message, TaviWaitForever);
        }
        // The iteration ends only when the consumer has taken the whole batch, so its time covers
        // delivery, not just sending.
        tavi_semaphore_acquire(consumer.batch_done, TaviWaitForever);
    }
    consumer.stop();
    benchmark::DoNotOptimize(consumer.checksum);
    state.SetItemsProcessed(state.iterations() * kMessages);
}
// Real time is used because the work happens on another thread, which CPU time for this thread
// would miss.
BENCHMARK(BM_EventLoopDispatch)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same bounded queue with a mutex and two condition variables.
class PlainQueue {
public:
    void put(const Message& message) {
        std::unique_lock<std::mutex> lock(mutex_);
        not_full_.wait(lock, [this] { return items_.size() < kCapacity; });
        items_.push_back(message);
        not_empty_.notify_one();
    }
    bool get(Message* message) {
        std::unique_lock<std::mutex> lock(mutex_);
        not_empty_.wait(lock, [this] { return !items_.empty() || closed_; });
        // Only a closed and empty queue returns false, so messages already queued are still
        // delivered after close.
        if(items_.empty()) {
            return false;
        }
        *message = items_.front();
        items_.pop_front();
        // Wakes a put that is blocked on a full queue.
        not_full_.notify_one();
        return true;
    }
    void close() {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        not_empty_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable not_empty_;
    std::condition_variable not_full_;
    std::deque<Message> items_;
    bool closed_ = false;
};

void BM_MutexConditionQueue(benchmark::State& state) {
    PlainQueue queue;
    std::mutex done_mutex;
    std::condition_variable done_cv;
    uint64_t received = 0;
    uint64_t checksum = 0;
    std::thread consumer([&] {
        Message message;
        while(queue.get(&message)) {
            checksum += message.sequence;
            // received is changed under done_mutex so the producer's wait predicate reads it
            // consistently.
            std::lock_guard<std::mutex> lock(done_mutex);
            received++;
            done_cv.notify_one();
        }
    });
    uint32_t sequence = 0;
    uint64_t target = 0;
    for(auto _ : state) {
        target += kMessages;
        for(int i = 0; i < kMessages; i++) {
            queue.put(Message{sequence++, {1, 2, 3}});
        }
        std::unique_lock<std::mutex> lock(done_mutex);
        done_cv.wait(lock, [&] { return received == target; });
    }
    // Closing lets the consumer's get return false once the queue is drained, so the join
    // finishes.
    queue.close();
    consumer.join();
    benchmark::DoNotOptimize(checksum);
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_MutexConditionQueue)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    // A ratio of 2.00 means the event loop took twice as long per iteration as the mutex queue.
    return benchratio::run(argc, argv, [](const benchratio::Reporter& reporter) {
        reporter.print_ratio("event loop dispatch vs mutex+condition variable queue", "BM_EventLoopDispatch",
            "BM_MutexConditionQueue");
    });
}
