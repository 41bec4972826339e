// The timer service on its own thread: record, request queue, waiting calls, event hub and the real poll.
#include "zuvo_timer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <tavi/core/core.h>
#include <tavi/port/tavi_hal.h>
#include <tavi/port/tavi_kernel_port.h>

#include "kernel_host.h"
#include "tavi_hal_host.h"
#include "test_support/core.h"

namespace {

// Every test starts the core through the shared helper before SetUp allocates the service thread.
void runtime_init() {
    zuvotest::start_core_quiet();
}

// Test bodies run on a client thread of their own, because waiting calls such as
// zuvo_timer_get_run_info refuse to run on the service thread. The record is also opened and
// closed on this thread.
void on_thread(const std::function<void()>& body) {
    zuvotest::run_on_thread(body, "TimerClient");
}

// Used for work the service thread does by itself, such as the poll or the debounce timer. The
// default limit is 20000 ms on the kernel clock.
bool wait_until(const std::function<bool()>& done, uint32_t limit_ms = 20000) {
    return zuvotest::wait_on_kernel_clock(done, limit_ms, 2);
}

// Events as the engine thread publishes them, copied under a lock for the client thread.
class EventLog {
public:
    // The mutex guards events_, which the service thread appends to from callback while the client
    // thread reads it.
    EventLog()
        : mutex_(tavi_mutex_alloc(TaviMutexTypeNormal)) {
    }
    ~EventLog() {
        tavi_mutex_free(mutex_);
    }
    // Static so it fits the pubsub's plain callback, and it runs synchronously on the service
    // thread. The text is built before the lock is taken. The snapshot timestamp is copied into
    // the text because event->snapshot points at the engine's current snapshot, which later
    // requests overwrite.
    static void callback(const void* message, void* context) {
        auto* self = static_cast<EventLog*>(context);
        const auto* event = static_cast<const ZuvoTimerEvent*>(message);
        std::string text;
        switch(event->type) {
        case ZuvoTimerEventTypeStateChanged:
            // The name table is indexed by the state value carried in the event.
            text = std::string("State ") + zuvo_timer_state_names[event->state];
            break;
        case ZuvoTimerEventTypeIntervalEnded:
            text = "IntervalEnded";
            break;
        case ZuvoTimerEventTypeSnapshotCreated:
            text = "Snapshot " + std::to_string(event->snapshot->timestamp_ms);
            break;
        case ZuvoTimerEventTypeTick:
            text = "Tick";
            break;
        default:
            text = "Other";
            break;
        }
        tavi::MutexLock lock(self->mutex_);
        self->events_.push_back(text);
    }
    // Returns a copy taken under the lock, so callers can scan it while the service thread keeps
    // appending.
    std::vector<std::string> events() {
        tavi::MutexLock lock(mutex_);
        return events_;
    }
    bool contains(const std::string& event) {
        const auto all = events();
        return std::find(all.begin(), all.end(), event) != all.end();
    }
    // rfind with position 0 can only match at the start, so this keeps the entries that begin with
    // "Snapshot ".
    std::vector<std::string> snapshots() {
        std::vector<std::string> out;
        for(const auto& e : events()) {
            if(e.rfind("Snapshot ", 0) == 0) out.push_back(e);
        }
        return out;
    }
    void clear() {
        tavi::MutexLock lock(mutex_);
        events_.clear();
    }

private:
    TaviMutex* mutex_;
    std::vector<std::string> events_;
};

class ZuvoTimerService : public ::testing::Test {
protected:
    TaviThread* service = nullptr;

    // zuvo_timer_srv allocates the instance on the new thread and creates the record that the
    // tests open.
    void SetUp() override {
        runtime_init();
        service = tavi_thread_alloc_ex("ZuvoTimer", 2048, zuvo_timer_srv, nullptr);
        tavi_thread_start(service);
    }

    // The exit signal is retried until it is accepted. The loop then returns, the record is
    // destroyed and the instance is freed before the join returns.
    void TearDown() override {
        // The service leaves its loop on the exit signal and withdraws its record.
        ASSERT_TRUE(wait_until([&] { return tavi_thread_signal(service, TaviSignalExit, nullptr); }));
        tavi_thread_join(service);
        // zuvo_timer_srv returns 0 after a clean shutdown.
        EXPECT_EQ(tavi_thread_get_return_code(service), 0);
        tavi_thread_free(service);
        EXPECT_FALSE(tavi_record_exists(RECORD_ZUVO_TIMER));
    }
};

TEST_F(ZuvoTimerService, RunsASessionFromRequestToPhaseEnd) {
    on_thread([] {
        // Opening the record yields the instance that the service thread created.
        auto* timer = static_cast<ZuvoTimer*>(tavi_record_open(RECORD_ZUVO_TIMER));
        EventLog log;
        // Subscribed before any request, so the events of the start are captured.
        TaviPubSubSubscription* sub = tavi_pubsub_subscribe(zuvo_timer_get_pubsub(timer), EventLog::callback, &log);
        EXPECT_STREQ(zuvo_timer_get_mode_names(timer)[ZuvoTimerModeInfinite], "Off");

        ZuvoTimerRunInfo info{};
        zuvo_timer_get_run_info(timer, &info);
        // A fresh engine is idle in Infinite mode, as zuvo_timer_engine_init leaves it, because no
        // slot has been loaded into the session yet.
        EXPECT_EQ(info.state, ZuvoTimerStateIdle);
        EXPECT_EQ(info.config.mode, ZuvoTimerModeInfinite);

        ZuvoTimerPreset preset{};
        zuvo_timer_get_preset(timer, ZuvoTimerProfileIdZuvo, &preset);
        EXPECT_EQ(preset.timer_config.mode, ZuvoTimerModeInterval) << "factory settings of the slot";
        // Clearing the config first leaves no interval values behind the new simple mode. 600000
        // ms is a ten-minute countdown.
        preset.timer_config = {};
        preset.timer_config.mode = ZuvoTimerModeSimple;
        preset.timer_config.simple.total_time_ms = 600000;
        // Queued without waiting. The start and the waiting call behind it are handled after it,
        // so the session loads this preset.
        zuvo_timer_set_preset(timer, ZuvoTimerProfileIdZuvo, &preset);
        std::string console;
        // A capture-less lambda converts to the plain function pointer that the log handler takes.
        auto capture = [](const uint8_t* data, size_t size, void* context) {
            static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), size);
        };
        ASSERT_TRUE(tavi_log_add_handler(capture, &console));
        // Starting from idle loads the slot into the session and forces the first phase, so the
        // countdown runs at once.
        zuvo_timer_start(timer, ZuvoTimerProfileIdZuvo);

        // Waiting calls are served in queue order, after the requests before them.
        zuvo_timer_get_run_info(timer, &info);
        EXPECT_EQ(info.state, ZuvoTimerStateWork);
        EXPECT_EQ(info.config.mode, ZuvoTimerModeSimple);
        EXPECT_TRUE(log.contains("State Work")) << "events are published before the request completes";
        tavi_log_remove_handler(capture, &console);
        // Both lines come from the engine's log_line calls in next_phase and
        // zuvo_timer_engine_start, passed through the service's log output.
        EXPECT_THAT(console, ::testing::HasSubstr("[I][ZuvoTimer] \x1b[0mState change: Idle -> Work\r\n"));
        EXPECT_THAT(console, ::testing::HasSubstr("[I][ZuvoTimer] \x1b[0mStarted\r\n"));
        ZuvoTimerSnapshot snapshot{};
        zuvo_timer_get_snapshot(timer, &snapshot);
        EXPECT_EQ(snapshot.type, ZuvoTimerSnapshotTypeSimple);
        // 600 s remaining, converted back to milliseconds by the capture.
        EXPECT_EQ(snapshot.simple.time_left_ms, 600000u);

        // Move the device clock past the end of the phase: the running poll notices on its own.
        const int64_t before = tavi_hal_rtc_get_timestamp_ms();
        // At 601 s ahead, the poll counts the 600 s of the phase in one pass and uses the 601st
        // second to end it. A simple session then goes from Work to Idle.
        tavi_hal_rtc_set_timestamp_ms(before + 601000);
        EXPECT_TRUE(wait_until([&] { return log.contains("IntervalEnded"); }));
        // The clock goes back only after the session is idle. A halted session does not poll, so
        // the backward step costs nothing.
        tavi_hal_rtc_set_timestamp_ms(tavi_hal_rtc_get_timestamp_ms() - 601000);
        zuvo_timer_get_run_info(timer, &info);
        EXPECT_EQ(info.state, ZuvoTimerStateIdle);

        // Unsubscribing and closing must happen before TearDown, whose record destroy check needs
        // every opener closed.
        tavi_pubsub_unsubscribe(zuvo_timer_get_pubsub(timer), sub);
        tavi_record_close(RECORD_ZUVO_TIMER);
    });
}

TEST_F(ZuvoTimerService, BurstOfChangesEndsWithOneTrailingSnapshot) {
    on_thread([] {
        auto* timer = static_cast<ZuvoTimer*>(tavi_record_open(RECORD_ZUVO_TIMER));
        EventLog log;
        TaviPubSubSubscription* sub = tavi_pubsub_subscribe(zuvo_timer_get_pubsub(timer), EventLog::callback, &log);

        // The custom slot's factory mode is Infinite, so no poll timer runs and only the debounce
        // timer wakes the loop.
        zuvo_timer_start(timer, ZuvoTimerProfileIdCustom);
        // Pause, resume, pause: each toggle captures a snapshot and requests a publication inside
        // the debounce window.
        for(int i = 0; i < 3; ++i) zuvo_timer_toggle(timer);
        ZuvoTimerSnapshot latest{};
        // As a waiting call queued behind the posted start and toggles, this returns only after
        // all of them are handled.
        zuvo_timer_get_snapshot(timer, &latest);
        EXPECT_TRUE(latest.common.is_paused) << "start, then three toggles";

        // The start publishes at once and the toggles only raise the count. The expiring debounce
        // timer then publishes one more.
        EXPECT_TRUE(wait_until([&] { return log.snapshots().size() >= 2; })) << "the trailing publication arrives";
        const auto snapshots = log.snapshots();
        // The trailing publication reads last_known_snapshot, the same record that get_snapshot
        // copied.
        EXPECT_EQ(snapshots.back(), "Snapshot " + std::to_string(latest.timestamp_ms)) << "and carries the latest";

        tavi_pubsub_unsubscribe(zuvo_timer_get_pubsub(timer), sub);
        tavi_record_close(RECORD_ZUVO_TIMER);
    });
}

TEST_F(ZuvoTimerService, CallersWaitForRoomInTheQueueAndNothingIsLost) {
    on_thread([] {
        auto* timer = static_cast<ZuvoTimer*>(tavi_record_open(RECORD_ZUVO_TIMER));
        ZuvoTimerPreset preset{};
        zuvo_timer_get_preset(timer, ZuvoTimerProfileIdCustom, &preset);
        preset.timer_config = {};
        preset.timer_config.mode = ZuvoTimerModeSimple;
        // Far more requests than the queue holds, each a different value.
        for(uint32_t minutes = 1; minutes <= 40; ++minutes) {
            preset.timer_config.simple.total_time_ms = minutes * 60000;
            // The queue has room for 4 messages, so each post blocks until the service thread
            // drains it. All 40 are handled in order.
            zuvo_timer_set_preset(timer, ZuvoTimerProfileIdCustom, &preset);
        }
        ZuvoTimerPreset read{};
        // The waiting call queues behind the 40th post, so it reads 40 minutes, which is 2400000
        // ms.
        zuvo_timer_get_preset(timer, ZuvoTimerProfileIdCustom, &read);
        EXPECT_EQ(read.timer_config.simple.total_time_ms, 40u * 60000);
        tavi_record_close(RECORD_ZUVO_TIMER);
    });
}

} // namespace
