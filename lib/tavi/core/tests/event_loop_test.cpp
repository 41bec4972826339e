// Event loop behaviour: the order of work within a pass, level and edge
// subscriptions, one-shot subscriptions, loop timers and the tick, timer
// requests, stopping and running again, interrupts, signals and misuse.
#include "loop_test_support.h"

#include <atomic>
#include <cstdint>

using looptest::on_thread;
using looptest::Trace;
using looptest::wait_until;

namespace {

// Long enough that no scenario's planned callbacks come near it (the longest delay in these tests
// is a few hundred milliseconds), so the watchdog fires only when an expected callback never
// arrives.
constexpr uint32_t kWatchdogMs = 10000;

// A loop with a trace of its callbacks. It stops itself once the trace holds
// stop_after entries; a watchdog timer ends a run that would otherwise hang and
// leaves "watchdog" in the trace.
struct Scenario {
    // Owned by the scenario: allocated first in the constructor and freed last in the destructor.
    TaviEventLoop* loop;
    TaviEventLoopTimer* watchdog;
    Trace trace;
    // The default of SIZE_MAX means add() never stops the loop, so the run ends only through the
    // watchdog or a callback calling tavi_event_loop_stop itself.
    size_t stop_after = SIZE_MAX;

    // The watchdog is started before any test setup. Its start request is applied on the loop's
    // first pass, so every run of this loop is bounded by kWatchdogMs.
    Scenario() {
        loop = tavi_event_loop_alloc();
        watchdog = tavi_event_loop_timer_alloc(loop, on_watchdog, TaviEventLoopTimerTypeOnce, this);
        tavi_event_loop_timer_start(watchdog, kWatchdogMs);
    }
    // The timer is freed before the loop because freeing a loop that still has a timer ends in a
    // crash (see the FreeWithTimerLeft case below).
    ~Scenario() {
        tavi_event_loop_timer_free(watchdog);
        tavi_event_loop_free(loop);
    }
    Scenario(const Scenario&) = delete;
    Scenario& operator=(const Scenario&) = delete;

    // Uses >= rather than ==, so entries added after the limit (by later callbacks of the same
    // pass) each call stop again. For example, with stop_after 4 the fourth entry requests the
    // stop.
    void add(const std::string& name) {
        trace.push_back(name);
        if(trace.size() >= stop_after) {
            tavi_event_loop_stop(loop);
        }
    }
    // Blocks the calling thread until the loop is stopped. Tests call it from their own TaviThread
    // because loop operations from another thread crash (see OperationFromAnotherThread).
    void run() {
        tavi_event_loop_run(loop);
    }
    // Pushes straight onto the trace instead of going through add(), so the entry does not count
    // toward stop_after. Any test whose trace then holds "watchdog" fails its expected comparison.
    static void on_watchdog(void* context) {
        auto* scenario = static_cast<Scenario*>(context);
        scenario->trace.push_back("watchdog");
        tavi_event_loop_stop(scenario->loop);
    }
};

// A callback of the loop: runs its action, then records its name (if any).
struct Hook {
    // Used by add() so the hook's entry counts toward this scenario's stop_after.
    Scenario* scenario;
    std::string name;
    // Receives the object the loop passed for a subscription (queue, flag or semaphore), or
    // nullptr when the hook is called as a timer, tick or pending callback.
    std::function<void(void* object)> action;

    // The action runs before the name is recorded, so anything the action adds (such as "event
    // -timer") comes first. An empty name records nothing, leaving the action to write its own
    // entry.
    void fire(void* object) {
        if(action) {
            action(object);
        }
        if(!name.empty()) {
            scenario->add(name);
        }
    }
    // Adapter for subscription callbacks, which get the ready object and the context.
    static void event(void* object, void* context) {
        static_cast<Hook*>(context)->fire(object);
    }
    // Adapter for callbacks without an object (timers, the tick, pending callbacks).
    static void plain(void* context) {
        static_cast<Hook*>(context)->fire(nullptr);
    }
    // Ignores the action and records the name with the received bits in decimal. For example, bits
    // 0x1 and 0x4 together give "custom 5".
    static void custom(uint32_t events, void* context) {
        auto* hook = static_cast<Hook*>(context);
        hook->scenario->add(hook->name + " " + std::to_string(events));
    }
};

// The message contents do not matter, only how many are queued. The timeout of 0 means a full
// queue fails the assertion rather than blocking. A failed ASSERT returns only from put, not from
// the test body.
void put(TaviMessageQueue* queue, int count = 1) {
    for(int i = 0; i < count; i++) {
        ASSERT_EQ(tavi_message_queue_put(queue, &i, 0), TaviStatusOk);
    }
}

// Removes one message without waiting. For level subscriptions this is what eventually makes the
// queue stop being ready.
void take_one(void* queue) {
    int value;
    EXPECT_EQ(tavi_message_queue_get(static_cast<TaviMessageQueue*>(queue), &value, 0), TaviStatusOk);
}

// Room for 8 int messages, so a put of up to 8 succeeds on an empty queue.
TaviMessageQueue* new_queue() {
    return tavi_message_queue_alloc(8, sizeof(int));
}

// Unsubscribes only when still subscribed, because unsubscribing an object the loop does not know
// crashes (UnsubscribeUnknownObject) and a FlagOnce subscription may already be gone. The queue is
// freed only afterwards, since freeing a still-subscribed primitive also crashes.
void drop_queue(TaviEventLoop* loop, TaviMessageQueue* queue) {
    if(tavi_event_loop_is_subscribed(loop, queue)) {
        tavi_event_loop_unsubscribe(loop, queue);
    }
    tavi_message_queue_free(queue);
}

class EventLoop : public looptest::RuntimeTest {};

// Stopping on the fourth entry ends the run inside the first pass. The tick of 1 ms is set but
// never appears in the trace, which shows it is not run in that pass.
TEST_F(EventLoop, OnePassRunsOneEventThenTimerRequestsPendingCustomAndOneTimerButNoTick) {
    Trace trace;
    on_thread([&] {
        Scenario s;
        s.stop_after = 4;
        TaviEventLoopTimer* timer = nullptr;
        // Read when each callback runs. "-timer" inside the event callback and "+timer" inside the
        // pending callback show that the start request is applied between those two steps of the
        // pass.
        auto timer_state = [&] { return tavi_event_loop_timer_is_running(timer) ? "+timer" : "-timer"; };

        // The name is empty because the action writes its own entry, which includes the timer
        // state.
        Hook event{&s, "", [&](void* queue) {
                       take_one(queue);
                       s.add(std::string("event ") + timer_state());
                   }};
        Hook pending{&s, "", [&](void*) { s.add(std::string("pending ") + timer_state()); }};
        Hook custom{&s, "custom", nullptr};
        Hook fired{&s, "timer", nullptr};
        Hook tick{&s, "tick", nullptr};

        TaviMessageQueue* queue = new_queue();
        put(queue);
        tavi_event_loop_subscribe_message_queue(s.loop, queue, TaviEventLoopEventIn, Hook::event, &event);
        timer = tavi_event_loop_timer_alloc(s.loop, Hook::plain, TaviEventLoopTimerTypeOnce, &fired);
        tavi_event_loop_timer_start(timer, 0);
        tavi_event_loop_pend_callback(s.loop, Hook::plain, &pending);
        tavi_event_loop_set_custom_event_callback(s.loop, Hook::custom, &custom);
        // Bits 0x1 and 0x4, reported as "custom 5" by Hook::custom.
        tavi_event_loop_set_custom_event(s.loop, 0x5);
        tavi_event_loop_tick_set(s.loop, 1, Hook::plain, &tick);

        s.run();
        trace = s.trace;

        // Interval 0 is accepted here together with a null callback, whereas the
        // TickWithIntervalZero case, which passes a callback, crashes.
        tavi_event_loop_tick_set(s.loop, 0, nullptr, nullptr);
        tavi_event_loop_timer_free(timer);
        drop_queue(s.loop, queue);
    });
    EXPECT_EQ(trace, (Trace{"event -timer", "pending +timer", "custom 5", "timer"}));
}

// event holds the subscription bits under test; expected is the whole trace, and its length also
// sets stop_after.
struct FlagModeCase {
    const char* name;
    uint32_t event;
    Trace expected;
};

// Makes gtest print the case name instead of the raw bytes of the struct.
void PrintTo(const FlagModeCase& value, std::ostream* out) {
    *out << value.name;
}

class EventLoopFlagMode : public looptest::RuntimeTest, public ::testing::WithParamInterface<FlagModeCase> {};

// The flag callback leaves its bit set (and clears it on its third call); the
// queue callback takes one message per call.
TEST_P(EventLoopFlagMode, LevelRepeatsWhileTheConditionHoldsEdgeFiresOncePerSet) {
    const FlagModeCase& param = GetParam();
    Trace trace;
    on_thread([&] {
        Scenario s;
        s.stop_after = param.expected.size();
        int flag_calls = 0;
        // In level mode the flag would keep being reported until this clear on the third call.
        Hook flag_hook{&s, "F", [&](void* flag) {
                           if(++flag_calls == 3) {
                               tavi_event_flag_clear(static_cast<TaviEventFlag*>(flag), 0x1);
                           }
                       }};
        Hook queue_hook{&s, "Q", take_one};

        TaviEventFlag* flag = tavi_event_flag_alloc();
        TaviMessageQueue* queue = new_queue();
        tavi_event_loop_subscribe_event_flag(
            s.loop, flag, static_cast<TaviEventLoopEvent>(param.event), Hook::event, &flag_hook);
        tavi_event_loop_subscribe_message_queue(s.loop, queue, TaviEventLoopEventIn, Hook::event, &queue_hook);
        // Set after subscribing, because an edge subscription ignores state that was already there
        // before it (see the next test).
        tavi_event_flag_set(flag, 0x1);
        put(queue, 2);

        s.run();
        trace = s.trace;

        tavi_event_loop_unsubscribe(s.loop, flag);
        tavi_event_flag_free(flag);
        drop_queue(s.loop, queue);
    });
    EXPECT_EQ(trace, param.expected);
}

// The last argument names the instances "Level" and "Edge" in the test output.
INSTANTIATE_TEST_SUITE_P(Modes, EventLoopFlagMode,
    ::testing::Values(FlagModeCase{"Level", TaviEventLoopEventIn, {"F", "Q", "F", "Q", "F"}},
        FlagModeCase{"Edge", TaviEventLoopEventIn | TaviEventLoopEventFlagEdge, {"F", "Q", "Q"}}),
    [](const ::testing::TestParamInfo<FlagModeCase>& info) { return std::string(info.param.name); });

// Bit 0x1, set before subscribing, never produces an F. Each of the first two Q calls sets 0x2
// again, and each set gives exactly one F on the following pass even though the bit is never
// cleared. The third Q sets nothing and is the fifth entry, which stops the run.
TEST_F(EventLoop, EdgeSubscriptionIgnoresEarlierStateAndFiresOncePerSet) {
    Trace trace;
    on_thread([&] {
        Scenario s;
        s.stop_after = 5;
        TaviEventFlag* flag = tavi_event_flag_alloc();
        int queue_calls = 0;
        Hook flag_hook{&s, "F", nullptr};
        Hook queue_hook{&s, "Q", [&](void* queue) {
                            take_one(queue);
                            if(++queue_calls <= 2) {
                                tavi_event_flag_set(flag, 0x2);
                            }
                        }};

        TaviMessageQueue* queue = new_queue();
        tavi_event_flag_set(flag, 0x1); // before the subscription: not seen
        tavi_event_loop_subscribe_event_flag(
            s.loop, flag, static_cast<TaviEventLoopEvent>(TaviEventLoopEventIn | TaviEventLoopEventFlagEdge),
            Hook::event, &flag_hook);
        tavi_event_loop_subscribe_message_queue(s.loop, queue, TaviEventLoopEventIn, Hook::event, &queue_hook);
        put(queue, 3);

        s.run();
        trace = s.trace;

        tavi_event_loop_unsubscribe(s.loop, flag);
        tavi_event_flag_free(flag);
        drop_queue(s.loop, queue);
    });
    EXPECT_EQ(trace, (Trace{"Q", "F", "Q", "F", "Q"}));
}

// Both queues stay ready with two messages each, yet each pass serves only one of them, in turn.
// stop_after 4 ends the run once each queue has been emptied.
TEST_F(EventLoop, TwoReadyObjectsAreServedAlternatelyOneCallbackPerPass) {
    Trace trace;
    on_thread([&] {
        Scenario s;
        s.stop_after = 4;
        Hook a_hook{&s, "A", take_one};
        Hook b_hook{&s, "B", take_one};
        TaviMessageQueue* a = new_queue();
        TaviMessageQueue* b = new_queue();
        put(a, 2);
        put(b, 2);
        // Level subscriptions see the messages that are already there.
        tavi_event_loop_subscribe_message_queue(s.loop, a, TaviEventLoopEventIn, Hook::event, &a_hook);
        tavi_event_loop_subscribe_message_queue(s.loop, b, TaviEventLoopEventIn, Hook::event, &b_hook);

        s.run();
        trace = s.trace;

        drop_queue(s.loop, a);
        drop_queue(s.loop, b);
    });
    EXPECT_EQ(trace, (Trace{"A", "B", "A", "B"}));
}

// The once-subscription takes one of two messages and must then be gone. The semaphore's callback
// runs next and checks that the subscription is gone and one message is left. The heap comparison
// shows the released subscription gave its memory back.
TEST_F(EventLoop, FlagOnceIsCalledExactlyOnceAndReleasesItsSubscription) {
    Trace trace;
    size_t heap_before = 0;
    size_t heap_after = 0;
    on_thread([&] {
        heap_before = memmgr_get_free_heap();
        {
            Scenario s;
            s.stop_after = 2;
            TaviMessageQueue* queue = new_queue();
            TaviSemaphore* sentinel = tavi_semaphore_alloc(1, 1);
            Hook once_hook{&s, "once", take_one};
            Hook sentinel_hook{&s, "sentinel", [&](void* semaphore) {
                                   // Taken with timeout 0 so the level subscription on the
                                   // semaphore stops being ready.
                                   tavi_semaphore_acquire(static_cast<TaviSemaphore*>(semaphore), 0);
                                   EXPECT_FALSE(tavi_event_loop_is_subscribed(s.loop, queue));
                                   // One message still waits, yet "once" is not called again
                                   // because the subscription was used up.
                                   EXPECT_EQ(tavi_message_queue_get_count(queue), 1u);
                               }};
            put(queue, 2);
            tavi_event_loop_subscribe_message_queue(s.loop, queue,
                static_cast<TaviEventLoopEvent>(TaviEventLoopEventIn | TaviEventLoopEventFlagOnce), Hook::event,
                &once_hook);
            tavi_event_loop_subscribe_semaphore(s.loop, sentinel, TaviEventLoopEventIn, Hook::event, &sentinel_hook);

            s.run();
            trace = s.trace;

            tavi_event_loop_unsubscribe(s.loop, sentinel);
            tavi_semaphore_free(sentinel);
            drop_queue(s.loop, queue);
        }
        heap_after = memmgr_get_free_heap();
    });
    EXPECT_EQ(trace, (Trace{"once", "sentinel"}));
    EXPECT_EQ(heap_after, heap_before);
}

// A notification whose condition is gone by the time the loop looks (another
// consumer was faster) must not use up a FlagOnce subscription.
TEST_F(EventLoop, FlagOnceSurvivesANotificationWhoseConditionIsGone) {
    Trace trace;
    bool still_subscribed = true;
    on_thread([&] {
        Scenario s;
        s.stop_after = 2;
        TaviMessageQueue* queue = new_queue();
        Hook once_hook{&s, "once", take_one};
        Hook refill{&s, "pending", [&](void*) { put(queue); }};
        tavi_event_loop_subscribe_message_queue(s.loop, queue,
            static_cast<TaviEventLoopEvent>(TaviEventLoopEventIn | TaviEventLoopEventFlagOnce), Hook::event,
            &once_hook);
        // Put and then taken again before the run: a notification is left behind while the queue
        // is empty.
        put(queue);
        take_one(queue);
        // Runs in the first pass and refills the queue, so the subscription's condition holds
        // again only after that.
        tavi_event_loop_pend_callback(s.loop, Hook::plain, &refill);

        s.run();
        trace = s.trace;
        still_subscribed = tavi_event_loop_is_subscribed(s.loop, queue);
        drop_queue(s.loop, queue);
    });
    EXPECT_EQ(trace, (Trace{"pending", "once"}));
    EXPECT_FALSE(still_subscribed);
}

// The queue holds two messages, so a level subscription that survived would call "self" again.
// Instead the sentinel is the second entry, and the heap comparison checks that nothing is left
// allocated.
TEST_F(EventLoop, CallbackMayUnsubscribeAndFreeItsOwnObject) {
    Trace trace;
    size_t heap_before = 0;
    size_t heap_after = 0;
    on_thread([&] {
        heap_before = memmgr_get_free_heap();
        {
            Scenario s;
            s.stop_after = 2;
            Hook self_hook{&s, "self", [&](void* queue) {
                               take_one(queue);
                               tavi_event_loop_unsubscribe(s.loop, queue);
                               tavi_message_queue_free(static_cast<TaviMessageQueue*>(queue));
                           }};
            Hook sentinel_hook{&s, "sentinel", take_one};
            TaviMessageQueue* queue = new_queue();
            TaviMessageQueue* sentinel = new_queue();
            // Only one message is ever taken, because the callback frees the queue on its first
            // call.
            put(queue, 2); // level: it would be called again if it were still subscribed
            put(sentinel);
            tavi_event_loop_subscribe_message_queue(s.loop, queue, TaviEventLoopEventIn, Hook::event, &self_hook);
            tavi_event_loop_subscribe_message_queue(
                s.loop, sentinel, TaviEventLoopEventIn, Hook::event, &sentinel_hook);

            s.run();
            trace = s.trace;
            EXPECT_FALSE(tavi_event_loop_is_subscribed(s.loop, queue));
            drop_queue(s.loop, sentinel);
        }
        heap_after = memmgr_get_free_heap();
    });
    EXPECT_EQ(trace, (Trace{"self", "sentinel"}));
    EXPECT_EQ(heap_after, heap_before);
}

// a_first chooses which of A and B is started first; expected is the full trace for that order.
struct EqualTimersCase {
    const char* name;
    bool a_first;
    Trace expected;
};

void PrintTo(const EqualTimersCase& value, std::ostream* out) {
    *out << value.name;
}

class EventLoopEqualTimers : public looptest::RuntimeTest, public ::testing::WithParamInterface<EqualTimersCase> {};

// C expires first and blocks until A and B (same interval, started together)
// have expired too; then one timer fires per pass, in start order, each after
// one queued message.
TEST_P(EventLoopEqualTimers, FireInStartOrderOnePerPass) {
    const EqualTimersCase& param = GetParam();
    Trace trace;
    on_thread([&] {
        Scenario s;
        s.stop_after = param.expected.size();
        TaviMessageQueue* queue = new_queue();
        Hook message{&s, "M", take_one};
        Hook a_hook{&s, "A", nullptr};
        Hook b_hook{&s, "B", nullptr};
        Hook c_hook{&s, "C", [&](void*) {
                        // C fires at about 10 ms, and its 100 ms delay outlasts the remaining 40
                        // ms of A and B, so both have expired by the time C returns.
                        tavi_delay_ms(100);
                        put(queue, 2);
                    }};
        tavi_event_loop_subscribe_message_queue(s.loop, queue, TaviEventLoopEventIn, Hook::event, &message);
        TaviEventLoopTimer* a = tavi_event_loop_timer_alloc(s.loop, Hook::plain, TaviEventLoopTimerTypeOnce, &a_hook);
        TaviEventLoopTimer* b = tavi_event_loop_timer_alloc(s.loop, Hook::plain, TaviEventLoopTimerTypeOnce, &b_hook);
        TaviEventLoopTimer* c = tavi_event_loop_timer_alloc(s.loop, Hook::plain, TaviEventLoopTimerTypeOnce, &c_hook);
        tavi_event_loop_timer_start(c, 10);
        // These two calls are the only difference between the cases: the start order alone decides
        // which of the equal timers fires first.
        tavi_event_loop_timer_start(param.a_first ? a : b, 50);
        tavi_event_loop_timer_start(param.a_first ? b : a, 50);

        s.run();
        trace = s.trace;

        tavi_event_loop_timer_free(a);
        tavi_event_loop_timer_free(b);
        tavi_event_loop_timer_free(c);
        drop_queue(s.loop, queue);
    });
    EXPECT_EQ(trace, param.expected);
}

INSTANTIATE_TEST_SUITE_P(StartOrder, EventLoopEqualTimers,
    ::testing::Values(EqualTimersCase{"AFirst", true, {"C", "M", "A", "M", "B"}},
        EqualTimersCase{"BFirst", false, {"C", "M", "B", "M", "A"}}),
    [](const ::testing::TestParamInfo<EqualTimersCase>& info) { return std::string(info.param.name); });

// Reads the start of the timer's current period: now + remaining - interval.
// Returns false when the period already ended (the thread was held up for a
// whole interval), where the start cannot be told.
bool period_start(const TaviEventLoopTimer* timer, uint32_t* start) {
    for(;;) {
        const uint32_t now = tavi_get_tick();
        const uint32_t remaining = tavi_event_loop_timer_get_remaining_time(timer);
        // The tick moved during the read, so now and remaining could be one tick apart.
        if(tavi_get_tick() != now) {
            continue;
        }
        // A remaining time of 0 is treated as the period having ended, and false is returned.
        if(remaining == 0) {
            return false;
        }
        *start = now + remaining - tavi_event_loop_timer_get_interval(timer);
        return true;
    }
}

// A periodic timer whose first call takes a little over three periods: one
// late call on the very next pass, already in the current period (the missed
// periods are skipped, not replayed one after another), and every later period
// on the original phase.
TEST_F(EventLoop, PeriodicTimerSkipsMissedPeriodsAndKeepsItsPhase) {
    constexpr uint32_t kInterval = 200;
    Trace trace;
    std::vector<uint32_t> starts;
    std::vector<bool> known;
    on_thread([&] {
        Scenario s;
        TaviMessageQueue* queue = new_queue();
        TaviEventLoopTimer* timer = nullptr;
        int calls = 0;
        Hook message{&s, "M", take_one};
        Hook periodic{&s, "T", [&](void*) {
                          uint32_t start = 0;
                          known.push_back(period_start(timer, &start));
                          starts.push_back(start);
                          if(++calls == 1) {
                              // Lasts three whole periods plus 10 ms, so the late second call must
                              // fall in the fourth period after the first one.
                              tavi_delay_ms(3 * kInterval + 10);
                              put(queue, 3);
                          } else if(calls == 4) {
                              tavi_event_loop_stop(s.loop);
                          }
                      }};
        tavi_event_loop_subscribe_message_queue(s.loop, queue, TaviEventLoopEventIn, Hook::event, &message);
        timer = tavi_event_loop_timer_alloc(s.loop, Hook::plain, TaviEventLoopTimerTypePeriodic, &periodic);
        tavi_event_loop_timer_start(timer, kInterval);

        s.run();
        trace = s.trace;

        tavi_event_loop_timer_free(timer);
        drop_queue(s.loop, queue);
    });
    ASSERT_GE(trace.size(), 3u);
    EXPECT_EQ((Trace{trace[0], trace[1], trace[2]}), (Trace{"T", "M", "T"}));
    ASSERT_EQ(starts.size(), 4u);
    // known[0] false means the first call was already past its own period, leaving no base to
    // measure the phase against.
    if(!known[0]) {
        GTEST_SKIP() << "the loop thread was held up for a whole period; phase not measurable";
    }
    // A replayed period would have ended long before the late call.
    ASSERT_TRUE(known[1]) << "the late call does not run in the current period";
    // Shows the periods in between were skipped rather than replayed at once. Differences are
    // unsigned, which also covers a wrapped tick.
    EXPECT_GE(starts[1] - starts[0], 3 * kInterval);
    for(size_t i = 1; i < starts.size(); i++) {
        if(known[i]) {
            // Every measured start must sit a whole number of intervals after the first one: the
            // phase kept.
            EXPECT_EQ((starts[i] - starts[0]) % kInterval, 0u) << "call " << i;
        }
    }
}

// The tick advances by exactly one interval per call: after a call that took
// 350 of its 100, it runs on three consecutive passes (one per queued message)
// until it has caught up.
TEST_F(EventLoop, TickCatchesUpOnConsecutivePasses) {
    Trace trace;
    on_thread([&] {
        Scenario s;
        s.stop_after = 7;
        TaviMessageQueue* queue = new_queue();
        int calls = 0;
        Hook message{&s, "M", take_one};
        Hook tick{&s, "T", [&](void*) {
                      if(++calls == 1) {
                          tavi_delay_ms(350);
                          put(queue, 3);
                      }
                  }};
        tavi_event_loop_subscribe_message_queue(s.loop, queue, TaviEventLoopEventIn, Hook::event, &message);
        tavi_event_loop_tick_set(s.loop, 100, Hook::plain, &tick);

        s.run();
        trace = s.trace;

        // Clears the tick with interval 0 and a null callback, as in the first test.
        tavi_event_loop_tick_set(s.loop, 0, nullptr, nullptr);
        drop_queue(s.loop, queue);
    });
    EXPECT_EQ(trace, (Trace{"T", "M", "T", "M", "T", "M", "T"}));
}

enum class Request { Start, Stop, Restart };

// requests are issued in order while the loop is stopped. running and interval are what the loop
// should report after it has applied them. interval is checked only when running is true.
struct RequestCase {
    const char* name;
    std::vector<std::pair<Request, uint32_t>> requests;
    bool running;
    uint32_t interval;
};

void PrintTo(const RequestCase& value, std::ostream* out) {
    *out << value.name;
}

class EventLoopTimerRequests : public looptest::RuntimeTest, public ::testing::WithParamInterface<RequestCase> {};

// Requests made before the loop applies them: only the latest counts.
TEST_P(EventLoopTimerRequests, LatestRequestWins) {
    const RequestCase& param = GetParam();
    bool running = false;
    uint32_t interval = 0;
    Trace trace;
    on_thread([&] {
        Scenario s;
        Hook fired{&s, "fired", nullptr};
        TaviEventLoopTimer* timer = tavi_event_loop_timer_alloc(s.loop, Hook::plain, TaviEventLoopTimerTypeOnce, &fired);
        // A first run gives the timer a current interval of 100.
        tavi_event_loop_timer_start(timer, 100);
        // Stops within the first pass, after the start of 100 is applied but long before 100 ms
        // pass, so "fired" is not recorded.
        Hook first{&s, "", [&](void*) { tavi_event_loop_stop(s.loop); }};
        tavi_event_loop_pend_callback(s.loop, Hook::plain, &first);
        s.run();

        for(const auto& [request, value] : param.requests) {
            switch(request) {
            case Request::Start:
                tavi_event_loop_timer_start(timer, value);
                break;
            case Request::Stop:
                tavi_event_loop_timer_stop(timer);
                break;
            case Request::Restart:
                tavi_event_loop_timer_restart(timer);
                break;
            }
        }
        // Pending callbacks run after the requests of the same pass are applied.
        Hook check{&s, "", [&](void*) {
                       running = tavi_event_loop_timer_is_running(timer);
                       interval = tavi_event_loop_timer_get_interval(timer);
                       tavi_event_loop_stop(s.loop);
                   }};
        tavi_event_loop_pend_callback(s.loop, Hook::plain, &check);
        s.run();
        trace = s.trace;
        tavi_event_loop_timer_free(timer);
    });
    EXPECT_EQ(running, param.running);
    if(param.running) {
        EXPECT_EQ(interval, param.interval);
    }
    EXPECT_EQ(trace, Trace{});
}

// StartThenRestart expects the interval of 100 from the first run, not the pending 7000: the
// restart replaces the start made before it.
INSTANTIATE_TEST_SUITE_P(Sequences, EventLoopTimerRequests,
    ::testing::Values(RequestCase{"StopThenStart", {{Request::Stop, 0}, {Request::Start, 5000}}, true, 5000},
        RequestCase{"StartThenStop", {{Request::Start, 5000}, {Request::Stop, 0}}, false, 0},
        RequestCase{"SecondStart", {{Request::Start, 4000}, {Request::Start, 6000}}, true, 6000},
        RequestCase{"StartThenRestart", {{Request::Start, 7000}, {Request::Restart, 0}}, true, 100}),
    [](const ::testing::TestParamInfo<RequestCase>& info) { return std::string(info.param.name); });

// A timer that has expired but has a stop request waiting does not fire.
TEST_F(EventLoop, PendingStopKeepsAnExpiredTimerFromFiring) {
    Trace trace;
    on_thread([&] {
        Scenario s;
        s.stop_after = 3;
        TaviMessageQueue* queue = new_queue();
        Hook fired{&s, "X", nullptr};
        TaviEventLoopTimer* timer = tavi_event_loop_timer_alloc(s.loop, Hook::plain, TaviEventLoopTimerTypeOnce, &fired);
        Hook end{&s, "end", nullptr};
        Hook message{&s, "M", [&](void* object) {
                         take_one(object);
                         tavi_delay_ms(250);
                         tavi_event_loop_timer_stop(timer);
                         tavi_event_loop_pend_callback(s.loop, Hook::plain, &end);
                     }};
        Hook feed{&s, "P", [&](void*) { put(queue); }};
        tavi_event_loop_subscribe_message_queue(s.loop, queue, TaviEventLoopEventIn, Hook::event, &message);
        tavi_event_loop_timer_start(timer, 200);
        tavi_event_loop_pend_callback(s.loop, Hook::plain, &feed);

        s.run();
        trace = s.trace;
        EXPECT_FALSE(tavi_event_loop_timer_is_running(timer));

        tavi_event_loop_timer_free(timer);
        drop_queue(s.loop, queue);
    });
    EXPECT_EQ(trace, (Trace{"P", "M", "end"}));
}

// Each case leaves exactly one kind of waiting work on the loop: a queued message, a timer start
// of 0, a pending callback or a custom event bit.
struct LeftoverCase {
    const char* name;
    // Leaves work waiting on the loop (called from a callback, right before stop).
    std::function<void(TaviEventLoop* loop, TaviMessageQueue* work_queue, TaviEventLoopTimer* work_timer, void* work)>
        leave_work;
};

void PrintTo(const LeftoverCase& value, std::ostream* out) {
    *out << value.name;
}

class EventLoopRerun : public looptest::RuntimeTest, public ::testing::WithParamInterface<LeftoverCase> {};

// Work that is left when the loop stops is done as soon as it runs again, not
// at the next unrelated wake-up (here the watchdog).
TEST_P(EventLoopRerun, WorkLeftAtStopIsDoneWhenRunAgain) {
    const LeftoverCase& param = GetParam();
    Trace first;
    Trace second;
    on_thread([&] {
        Scenario s;
        TaviMessageQueue* trigger = new_queue();
        TaviMessageQueue* work_queue = new_queue();
        // object is null when this hook runs as a timer or pending callback, and set when it runs
        // as a queue subscription. It takes a message only in the subscription case.
        Hook work{&s, "work", [&](void* object) {
                      if(object) {
                          take_one(object);
                      }
                      tavi_event_loop_stop(s.loop);
                  }};
        // Used for the custom event: the signature adapter at 864 drops the event bits, so this
        // hook writes its own "work" entry.
        Hook custom_work{&s, "", [&](void*) {
                             s.add("work");
                             tavi_event_loop_stop(s.loop);
                         }};
        TaviEventLoopTimer* work_timer =
            tavi_event_loop_timer_alloc(s.loop, Hook::plain, TaviEventLoopTimerTypeOnce, &work);
        // The hook records "stop" only after the work is left and the stop is requested, so the
        // first trace holds just that entry.
        Hook stopper{&s, "stop", [&](void* object) {
                         take_one(object);
                         param.leave_work(s.loop, work_queue, work_timer, &work);
                         tavi_event_loop_stop(s.loop);
                     }};
        tavi_event_loop_subscribe_message_queue(s.loop, trigger, TaviEventLoopEventIn, Hook::event, &stopper);
        tavi_event_loop_subscribe_message_queue(s.loop, work_queue, TaviEventLoopEventIn, Hook::event, &work);
        // Adapts the custom-event signature (bits, context) to Hook::plain, dropping the bits.
        tavi_event_loop_set_custom_event_callback(
            s.loop, [](uint32_t, void* context) { Hook::plain(context); }, &custom_work);
        // The trigger arrives in the second pass, after the first has applied the
        // watchdog's start: only the work left by the trigger is outstanding.
        Hook feed{&s, "", [&](void*) { put(trigger); }};
        tavi_event_loop_pend_callback(s.loop, Hook::plain, &feed);

        s.run();
        first = s.trace;
        s.trace.clear();
        s.run();
        second = s.trace;

        tavi_event_loop_timer_free(work_timer);
        drop_queue(s.loop, trigger);
        drop_queue(s.loop, work_queue);
    });
    EXPECT_EQ(first, Trace{"stop"});
    EXPECT_EQ(second, Trace{"work"});
}

INSTANTIATE_TEST_SUITE_P(Kinds, EventLoopRerun,
    ::testing::Values(LeftoverCase{"WaitingSubscription",
                          [](TaviEventLoop*, TaviMessageQueue* queue, TaviEventLoopTimer*, void*) { put(queue); }},
        LeftoverCase{"TimerRequest",
            [](TaviEventLoop*, TaviMessageQueue*, TaviEventLoopTimer* timer, void*) {
                // An interval of 0 lets a one-shot timer expire at once, unlike a periodic timer
                // (see PeriodicTimerWithIntervalZero).
                tavi_event_loop_timer_start(timer, 0);
            }},
        LeftoverCase{"PendingCallback",
            [](TaviEventLoop* loop, TaviMessageQueue*, TaviEventLoopTimer*, void* work) {
                tavi_event_loop_pend_callback(loop, Hook::plain, work);
            }},
        LeftoverCase{"CustomEvent",
            [](TaviEventLoop* loop, TaviMessageQueue*, TaviEventLoopTimer*, void*) {
                tavi_event_loop_set_custom_event(loop, 0x1);
            }}),
    [](const ::testing::TestParamInfo<LeftoverCase>& info) { return std::string(info.param.name); });

// Bits from two threads are merged and delivered in one call as "custom 5" (0x1 and 0x4).
// stop_after 1 ends the run after that single call.
TEST_F(EventLoop, CustomEventsAccumulateUntilTheCallbackTakesThem) {
    Trace trace;
    on_thread([&] {
        Scenario s;
        s.stop_after = 1;
        Hook custom{&s, "custom", nullptr};
        tavi_event_loop_set_custom_event(s.loop, 0x1);
        // Another thread adds its bits before the callback is set.
        on_thread([&] { tavi_event_loop_set_custom_event(s.loop, 0x4); }, "CustomSetter");
        tavi_event_loop_set_custom_event_callback(s.loop, Hook::custom, &custom);
        s.run();
        trace = s.trace;
    });
    EXPECT_EQ(trace, Trace{"custom 5"});
}

// A loop thread shared with the test: the loop is published once allocated.
struct LoopThread {
    std::atomic<TaviEventLoop*> loop{nullptr};
    std::function<void(TaviEventLoop*)> body;
    TaviThread* thread = nullptr;

    // Returns once the loop is both published and reports the running state, so the test acts only
    // after the loop is inside run. A failed ASSERT returns from start alone.
    void start(const char* name) {
        thread = tavi_thread_alloc_ex(name, 8192, entry, this);
        tavi_thread_start(thread);
        ASSERT_TRUE(wait_until([this] {
            TaviEventLoop* current = loop.load();
            return current && tavi_event_loop_get_state(current) == TaviEventLoopStateRunning;
        }));
    }
    void join() {
        tavi_thread_join(thread);
        tavi_thread_free(thread);
    }
    // The body receives nullptr and stores the loop it allocates into the loop field itself.
    static int32_t entry(void* context) {
        auto* self = static_cast<LoopThread*>(context);
        self->body(nullptr);
        return 0;
    }
};

// The queue belongs to the test and outlives the loop thread. The body unsubscribes it before its
// Scenario is destroyed, and the test frees it only after join.
TEST_F(EventLoop, MessageFromAnInterruptWakesTheLoop) {
    Trace trace;
    TaviMessageQueue* queue = new_queue();
    LoopThread worker;
    worker.body = [&](TaviEventLoop*) {
        Scenario s;
        s.stop_after = 1;
        Hook received{&s, "received", take_one};
        tavi_event_loop_subscribe_message_queue(s.loop, queue, TaviEventLoopEventIn, Hook::event, &received);
        worker.loop = s.loop;
        s.run();
        trace = s.trace;
        tavi_event_loop_unsubscribe(s.loop, queue);
    };
    worker.start("IrqLoop");

    int value = 7;
    // Between these two calls the puts are made as if from an interrupt: a nonzero timeout is
    // rejected with an error, and a timeout of 0 is accepted and wakes the loop.
    kport_isr_enter("TestIrq");
    EXPECT_EQ(tavi_message_queue_put(queue, &value, 5), TaviStatusErrorParameter);
    EXPECT_EQ(tavi_message_queue_put(queue, &value, 0), TaviStatusOk);
    kport_isr_exit();

    worker.join();
    tavi_message_queue_free(queue);
    EXPECT_EQ(trace, Trace{"received"});
}

// Returns true for every signal; used only to check that the loop keeps a callback the thread
// installed itself.
bool own_signal_callback(uint32_t, void*, void*) {
    return true;
}

// The loop installs a signal callback on its thread. Only TaviSignalExit is reported as handled,
// and it stops the loop, which lets the body free it and the thread end. After the free the
// callback is gone from the thread.
TEST_F(EventLoop, ExitSignalStopsTheLoopOtherSignalsAreNotHandled) {
    bool removed_after_free = false;
    LoopThread worker;
    worker.body = [&](TaviEventLoop*) {
        TaviEventLoop* loop = tavi_event_loop_alloc();
        worker.loop = loop;
        tavi_event_loop_run(loop);
        tavi_event_loop_free(loop);
        // Read on the loop thread itself, after the free.
        removed_after_free = tavi_thread_get_signal_callback(tavi_thread_get_current()) == nullptr;
    };
    worker.start("SignalLoop");
    EXPECT_FALSE(tavi_thread_signal(worker.thread, TaviSignalAboutToExit, nullptr));
    EXPECT_FALSE(tavi_thread_signal(worker.thread, TaviSignalCustom, nullptr));
    EXPECT_TRUE(tavi_thread_signal(worker.thread, TaviSignalExit, nullptr));
    worker.join();
    EXPECT_TRUE(removed_after_free);
}

// The callback set before the loop is allocated must still be there both while the loop exists and
// after it is freed.
TEST_F(EventLoop, ThreadsOwnSignalCallbackIsKept) {
    bool kept = false;
    on_thread([&] {
        tavi_thread_set_signal_callback(tavi_thread_get_current(), own_signal_callback, nullptr);
        TaviEventLoop* loop = tavi_event_loop_alloc();
        kept = tavi_thread_get_signal_callback(tavi_thread_get_current()) == own_signal_callback;
        tavi_event_loop_free(loop);
        kept = kept && tavi_thread_get_signal_callback(tavi_thread_get_current()) == own_signal_callback;
    });
    EXPECT_TRUE(kept);
}

// Appends each write to the std::string passed as context.
void capture_log(const uint8_t* data, size_t size, void* context) {
    static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), size);
}

// The notice is written at debug level, hence the level change. The handler is removed and the
// previous level restored only after on_thread returns, so the loop thread's writes are all
// captured. The custom event bit is set but never processed before the free.
TEST_F(EventLoop, FreeLogsNotificationsThatWereNeverProcessed) {
    std::string log;
    const TaviLogLevel level = tavi_log_get_level();
    tavi_log_set_level(TaviLogLevelDebug);
    tavi_log_add_handler(capture_log, &log);
    on_thread([] {
        TaviEventLoop* loop = tavi_event_loop_alloc();
        tavi_event_loop_set_custom_event(loop, 0x1);
        tavi_event_loop_free(loop);
    });
    tavi_log_remove_handler(capture_log, &log);
    tavi_log_set_level(level);
    EXPECT_NE(log.find("[D][TaviEventLoop] "), std::string::npos) << log;
    EXPECT_NE(log.find("Some events were not processed: 0x10"), std::string::npos) << log;
}

// Fatal misuse

void noop_event(void*, void*) {
}

// Do-nothing callbacks for misuse cases that crash before any callback could run.
void noop(void*) {
}

// message is matched as a regular expression after "[CRASH]" in the child's output.
struct DeathCase {
    const char* name;
    std::function<void()> misuse;
    const char* message;
};

void PrintTo(const DeathCase& value, std::ostream* out) {
    *out << value.name;
}

class EventLoopDeath : public looptest::RuntimeTest, public ::testing::WithParamInterface<DeathCase> {};

// Runs each misuse in a death-test child process. The fixture selects the threadsafe death-test
// style, and the child starts the runtime again in its own process.
TEST_P(EventLoopDeath, EndsInTheCrashReport) {
    const DeathCase& param = GetParam();
    EXPECT_DEATH(param.misuse(), std::string("\\[CRASH\\].*") + param.message);
}

// Every misuse below ends in the crash report, either from a failed tavi_check or as a fatal
// error.
const DeathCase kDeathCases[] = {
    {"PeriodicTimerWithIntervalZero",
        [] {
            TaviEventLoop* loop = tavi_event_loop_alloc();
            TaviEventLoopTimer* timer = tavi_event_loop_timer_alloc(loop, noop, TaviEventLoopTimerTypePeriodic, nullptr);
            // A periodic timer with interval 0 crashes; a one-shot timer with 0 is accepted.
            tavi_event_loop_timer_start(timer, 0);
        },
        "tavi_check failed"},
    {"TickWithIntervalZero",
        [] {
            TaviEventLoop* loop = tavi_event_loop_alloc();
            tavi_event_loop_tick_set(loop, 0, noop, nullptr);
        },
        "tavi_check failed"},
    {"FreeWithTimerLeft",
        [] {
            TaviEventLoop* loop = tavi_event_loop_alloc();
            // The timer is still allocated when the loop is freed.
            tavi_event_loop_timer_alloc(loop, noop, TaviEventLoopTimerTypeOnce, nullptr);
            tavi_event_loop_free(loop);
        },
        "tavi_check failed"},
    {"FreeWithObjectSubscribed",
        [] {
            TaviEventLoop* loop = tavi_event_loop_alloc();
            // The queue is still subscribed when the loop is freed.
            tavi_event_loop_subscribe_message_queue(loop, new_queue(), TaviEventLoopEventIn, noop_event, nullptr);
            tavi_event_loop_free(loop);
        },
        "tavi_check failed"},
    {"FreeWhileRunning",
        [] {
            TaviEventLoop* loop = tavi_event_loop_alloc();
            // Frees the loop from its own pending callback, while the loop is running.
            tavi_event_loop_pend_callback(
                loop, [](void* context) { tavi_event_loop_free(static_cast<TaviEventLoop*>(context)); }, loop);
            tavi_event_loop_run(loop);
        },
        "tavi_check failed"},
    {"TimerUsedAfterFree",
        [] {
            TaviEventLoop* loop = tavi_event_loop_alloc();
            TaviEventLoopTimer* timer = tavi_event_loop_timer_alloc(loop, noop, TaviEventLoopTimerTypeOnce, nullptr);
            tavi_event_loop_timer_free(timer);
            tavi_event_loop_timer_start(timer, 10);
        },
        "tavi_check failed"},
    {"SubscribeTwice",
        [] {
            TaviEventLoop* loop = tavi_event_loop_alloc();
            TaviMessageQueue* queue = new_queue();
            tavi_event_loop_subscribe_message_queue(loop, queue, TaviEventLoopEventIn, noop_event, nullptr);
            // A second subscription of the same object crashes even when it asks for the other
            // direction.
            tavi_event_loop_subscribe_message_queue(loop, queue, TaviEventLoopEventOut, noop_event, nullptr);
        },
        "tavi_check failed"},
    {"DirectionTakenByAnotherLoop",
        [] {
            TaviEventLoop* loop = tavi_event_loop_alloc();
            TaviMessageQueue* queue = new_queue();
            tavi_event_loop_subscribe_message_queue(loop, queue, TaviEventLoopEventIn, noop_event, nullptr);
            // A second loop, on another thread, asks for the direction this loop already holds.
            on_thread([queue] {
                TaviEventLoop* other = tavi_event_loop_alloc();
                tavi_event_loop_subscribe_message_queue(other, queue, TaviEventLoopEventIn, noop_event, nullptr);
            });
        },
        "tavi_check failed"},
    {"UnsubscribeUnknownObject",
        [] {
            TaviEventLoop* loop = tavi_event_loop_alloc();
            // A fresh queue that was never subscribed.
            tavi_event_loop_unsubscribe(loop, new_queue());
        },
        "tavi_check failed"},
    {"BothDirections",
        [] {
            TaviEventLoop* loop = tavi_event_loop_alloc();
            // Asking for both directions at once crashes with "Fatal Error" rather than a failed
            // tavi_check.
            tavi_event_loop_subscribe_message_queue(loop, new_queue(),
                static_cast<TaviEventLoopEvent>(TaviEventLoopEventIn | TaviEventLoopEventOut), noop_event, nullptr);
        },
        "Fatal Error"},
    {"NoDirection",
        [] {
            TaviEventLoop* loop = tavi_event_loop_alloc();
            // Only a mode bit and no direction.
            tavi_event_loop_subscribe_message_queue(loop, new_queue(), TaviEventLoopEventFlagEdge, noop_event, nullptr);
        },
        "Fatal Error"},
    {"NullCallback",
        [] {
            TaviEventLoop* loop = tavi_event_loop_alloc();
            tavi_event_loop_subscribe_message_queue(loop, new_queue(), TaviEventLoopEventIn, nullptr, nullptr);
        },
        "tavi_check failed"},
    {"OperationFromAnotherThread",
        [] {
            TaviEventLoop* loop = tavi_event_loop_alloc();
            // Pending a callback from a thread other than the loop's crashes, unlike setting a
            // custom event.
            on_thread([loop] { tavi_event_loop_pend_callback(loop, noop, nullptr); });
        },
        "tavi_check failed"},
    {"FreeSubscribedPrimitive",
        [] {
            TaviEventLoop* loop = tavi_event_loop_alloc();
            TaviSemaphore* semaphore = tavi_semaphore_alloc(1, 0);
            tavi_event_loop_subscribe_semaphore(loop, semaphore, TaviEventLoopEventIn, noop_event, nullptr);
            // The semaphore is freed while still subscribed.
            tavi_semaphore_free(semaphore);
        },
        "tavi_check failed"},
};

// Names each instance after its case, such as "FreeWhileRunning".
INSTANTIATE_TEST_SUITE_P(Misuse, EventLoopDeath, ::testing::ValuesIn(kDeathCases),
    [](const ::testing::TestParamInfo<DeathCase>& info) { return std::string(info.param.name); });

} // namespace
