// Records (openers wait for their creator), publish/subscribe order and state
// cells (notification order, subscribe versus get_subscribe).
#include "core_test_support.h"

using coretest::CrashExit;
using coretest::CrashMessage;
using coretest::make_thread;
using coretest::on_thread;
using coretest::wait_until;

namespace {

// Takes a snapshot of at most 128 task statuses and looks for the given task in it. A task missing
// from the snapshot counts as not blocked: it may not have started yet, may have ended, or may lie
// beyond the first 128. Callers therefore poll this check rather than trust a single look.
bool task_is_blocked(KportTask* task) {
    KportTaskStatus statuses[128];
    size_t count = kport_task_enumerate(statuses, 128);
    for(size_t i = 0; i < count; i++) {
        if(statuses[i].task == task) {
            return statuses[i].state == KportTaskStateBlocked;
        }
    }
    return false;
}

// An opener on a thread of its own.
struct Opener {
    const char* name;
    // The opener thread writes task while the test thread polls waiting(), hence the atomic. It
    // stays null until the body's first line has run.
    std::atomic<KportTask*> task{nullptr};
    // This flips only after tavi_record_open has come back, so the test can tell a still-blocked
    // opener from one that has finished.
    std::atomic<bool> returned{false};
    // This is a plain field. The tests read it only after seeing returned become true, and
    // returned is stored atomically after this write.
    void* data = nullptr;
    coretest::Body body;
    TaviThread* thread = nullptr;

    // The thread starts inside the constructor, so by the caller's next line the opener may
    // already be blocked in tavi_record_open.
    explicit Opener(const char* record_name)
        : name(record_name) {
        // The lambda captures this, so an Opener must stay in place. The body is a member so that
        // it lives as long as the thread that runs it.
        body = [this] {
            task = kport_task_current();
            data = tavi_record_open(name);
            returned = true;
            return 0;
        };
        thread = make_thread(&body, "Opener");
        tavi_thread_start(thread);
    }
    // The join makes the destructor wait for the opener thread to end, which needs the record to
    // have been created first.
    ~Opener() {
        tavi_thread_join(thread);
        tavi_thread_free(thread);
    }
    // Both parts of the test are needed. Before the body runs, task is null. After it starts, the
    // status scan is the only sign that the open is still pending.
    bool waiting() {
        return task.load() != nullptr && task_is_blocked(task.load());
    }
};

class Record : public coretest::RuntimeTest {};

// The opener is seen blocked while the name still reads as absent. Creating the record then
// releases it, and it receives the creator's pointer.
TEST_F(Record, OpenWaitsUntilTheOwnerCreatesIt) {
    int time_service = 0;
    {
        Opener opener("time");
        ASSERT_TRUE(wait_until([&] { return opener.waiting(); }));
        EXPECT_FALSE(opener.returned);
        EXPECT_FALSE(tavi_record_exists("time"));

        tavi_record_create("time", &time_service);
        ASSERT_TRUE(wait_until([&] { return opener.returned.load(); }));
        EXPECT_EQ(opener.data, &time_service);
    }
    // The opener's successful open holds the record. This close drops that hold, which lets the
    // destroy below succeed.
    tavi_record_close("time");
    EXPECT_TRUE(tavi_record_destroy("time"));
}

TEST_F(Record, ManyOpenersWaitForOneName) {
    int loader = 0;
    {
        Opener first("loader");
        Opener second("loader");
        ASSERT_TRUE(wait_until([&] { return first.waiting() && second.waiting(); }));
        tavi_record_create("loader", &loader);
        ASSERT_TRUE(wait_until([&] { return first.returned && second.returned; }));
        EXPECT_EQ(first.data, &loader);
        EXPECT_EQ(second.data, &loader);
    }
    tavi_record_close("loader");
    // Two openers took two holds. The first close leaves one holder, so destroy refuses; only
    // after the second close does destroy succeed.
    EXPECT_FALSE(tavi_record_destroy("loader"));
    tavi_record_close("loader");
    EXPECT_TRUE(tavi_record_destroy("loader"));
}

TEST_F(Record, ExistsOnlyOnceCreatedAndDestroySucceedsOnlyWithoutHolders) {
    int gui = 0;
    {
        Opener opener("gui");
        ASSERT_TRUE(wait_until([&] { return opener.waiting(); }));
        EXPECT_FALSE(tavi_record_exists("gui")) << "opened only";
        // A waiting opener alone is enough to block destroy, even though the name does not exist
        // yet.
        EXPECT_FALSE(tavi_record_destroy("gui")) << "an opener still waits";
        tavi_record_create("gui", &gui);
        EXPECT_TRUE(tavi_record_exists("gui"));
    }
    // The opener has returned by the end of the scope, but its hold remains until the close below.
    EXPECT_FALSE(tavi_record_destroy("gui")) << "one holder";
    EXPECT_TRUE(tavi_record_exists("gui"));
    tavi_record_close("gui");
    EXPECT_TRUE(tavi_record_destroy("gui"));
    EXPECT_FALSE(tavi_record_exists("gui"));

    // The name is free again: a new owner may publish under it.
    int second_gui = 0;
    // After destroy the name can be reused, and opening it returns the new pointer, not the
    // earlier one.
    tavi_record_create("gui", &second_gui);
    EXPECT_EQ(tavi_record_open("gui"), &second_gui);
    tavi_record_close("gui");
    EXPECT_TRUE(tavi_record_destroy("gui"));
}

// The name buffer is changed after create, so a passing lookup shows the registry copied the
// string. The "Audio" lookup shows that matching is case sensitive.
TEST_F(Record, NamesCompareByContentNotByPointer) {
    int audio = 0;
    char name[] = "audio";
    tavi_record_create(name, &audio);
    name[0] = 'X';
    EXPECT_TRUE(tavi_record_exists("audio")) << "the registry keeps its own copy of the name";
    EXPECT_FALSE(tavi_record_exists("Audio"));
    std::string other = "audio";
    EXPECT_EQ(tavi_record_open(other.c_str()), &audio);
    tavi_record_close("audio");
    EXPECT_TRUE(tavi_record_destroy("audio"));
}

TEST_F(Record, OpenerOfAMissingRecordIsNamedInTheLog) {
    coretest::LogCapture capture;
    // A 50 ms delay makes the still-waiting warning appear quickly. The value is set back to 3000
    // below so later tests see the longer delay.
    tavi_record_set_open_warning_delay(50);
    int wifi = 0;
    {
        Opener opener("wifi_missing");
        ASSERT_TRUE(wait_until([&] { return capture.contains("wifi_missing"); }));
        EXPECT_FALSE(opener.returned) << "the warning does not end the wait";
        tavi_record_create("wifi_missing", &wifi);
    }
    tavi_record_set_open_warning_delay(3000);
    // Checks the exact warning line, including the level and module tags and the line ending.
    EXPECT_THAT(capture.text(), ::testing::HasSubstr("[W][TaviRecord] \x1b[0mStill waiting for record \"wifi_missing\"\r\n"));
    tavi_record_close("wifi_missing");
    EXPECT_TRUE(tavi_record_destroy("wifi_missing"));
}

// EXPECT_EXIT runs each action in a child process, so the double create leaves nothing registered
// in this process. Each action is a plain function pointer, which is why the lambdas capture
// nothing and service is static.
TEST_F(Record, MisuseIsFatal) {
    static int service = 0;
    const struct {
        const char* name;
        void (*action)();
    } cases[] = {
        {"second create of a published name",
            [] {
                tavi_record_create("storage", &service);
                tavi_record_create("storage", &service);
            }},
        {"close of an unknown name", [] { tavi_record_close("nobody"); }},
        {"destroy of an unknown name", [] { tavi_record_destroy("nobody"); }},
        {"null name", [] { tavi_record_exists(nullptr); }},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(c.action(), CrashExit(), CrashMessage("tavi_check failed"));
    }
}

// ---------------------------------------------------------------------------
// Publish/subscribe

struct Listener {
    std::string name;
    std::vector<std::string>* calls;
    // Builds "name:message" from the callback. This assumes every published message is a
    // null-terminated string.
    static void callback(const void* message, void* context) {
        auto* self = static_cast<Listener*>(context);
        self->calls->push_back(self->name + ":" + static_cast<const char*>(message));
    }
};

class PubSub : public coretest::RuntimeTest {};

// Subscribers are called newest first. Removing one from the middle keeps the others in the same
// order, and a hub with no subscribers calls nothing.
TEST_F(PubSub, NewestSubscriberIsCalledFirst) {
    std::vector<std::string> calls;
    Listener a{"A", &calls}, b{"B", &calls}, c{"C", &calls};
    TaviPubSub* hub = tavi_pubsub_alloc();
    TaviPubSubSubscription* sa = tavi_pubsub_subscribe(hub, Listener::callback, &a);
    TaviPubSubSubscription* sb = tavi_pubsub_subscribe(hub, Listener::callback, &b);
    TaviPubSubSubscription* sc = tavi_pubsub_subscribe(hub, Listener::callback, &c);

    char first[] = "1";
    tavi_pubsub_publish(hub, first);
    EXPECT_EQ(calls, (std::vector<std::string>{"C:1", "B:1", "A:1"}));

    calls.clear();
    tavi_pubsub_unsubscribe(hub, sb);
    char second[] = "2";
    tavi_pubsub_publish(hub, second);
    EXPECT_EQ(calls, (std::vector<std::string>{"C:2", "A:2"}));

    tavi_pubsub_unsubscribe(hub, sa);
    tavi_pubsub_unsubscribe(hub, sc);
    calls.clear();
    tavi_pubsub_publish(hub, second);
    EXPECT_TRUE(calls.empty());
    tavi_pubsub_free(hub);
}

// Recording the publishing task and the task seen inside the callback shows that publish calls the
// callback itself, on the publisher's thread.
TEST_F(PubSub, CallbacksRunOnThePublishingThread) {
    TaviPubSub* hub = tavi_pubsub_alloc();
    KportTask* seen = nullptr;
    TaviPubSubSubscription* subscription = tavi_pubsub_subscribe(
        hub, [](const void*, void* context) { *static_cast<KportTask**>(context) = kport_task_current(); }, &seen);
    KportTask* publisher = nullptr;
    on_thread([&] {
        publisher = kport_task_current();
        tavi_pubsub_publish(hub, nullptr);
        return 0;
    });
    EXPECT_EQ(seen, publisher);
    tavi_pubsub_unsubscribe(hub, subscription);
    tavi_pubsub_free(hub);
}

// Three misuses are each fatal: unsubscribing through a hub other than the one that issued the
// subscription, subscribing with a null callback, and publishing to a null hub.
TEST_F(PubSub, MisuseIsFatal) {
    EXPECT_EXIT(
        {
            TaviPubSub* hub = tavi_pubsub_alloc();
            TaviPubSub* other = tavi_pubsub_alloc();
            TaviPubSubSubscription* subscription = tavi_pubsub_subscribe(other, Listener::callback, nullptr);
            tavi_pubsub_unsubscribe(hub, subscription);
        },
        CrashExit(), CrashMessage("tavi_check failed"));
    EXPECT_EXIT(tavi_pubsub_subscribe(tavi_pubsub_alloc(), nullptr, nullptr), CrashExit(),
        CrashMessage("tavi_check failed"));
    EXPECT_EXIT(tavi_pubsub_publish(nullptr, nullptr), CrashExit(), CrashMessage("tavi_check failed"));
}

// ---------------------------------------------------------------------------
// State cells

struct Reading {
    int32_t lux;
    int32_t level;
};

struct Watcher {
    std::string name;
    std::vector<std::string>* calls;
    // Formats "name:lux/level". The cast assumes the cell was allocated with sizeof(Reading).
    static void callback(const void* item, void* context) {
        auto* self = static_cast<Watcher*>(context);
        auto* reading = static_cast<const Reading*>(item);
        self->calls->push_back(self->name + ":" + std::to_string(reading->lux) + "/" + std::to_string(reading->level));
    }
};

class State : public coretest::RuntimeTest {};

// subscribe calls the new callback once, at once, with the current value. get_subscribe instead
// copies the value out, or skips the copy when given null, and makes no call.
TEST_F(State, SubscribeCallsAtOnceAndGetSubscribeDoesNot) {
    std::vector<std::string> calls;
    Watcher first{"first", &calls}, second{"second", &calls};
    TaviState* cell = tavi_state_alloc(sizeof(Reading));
    Reading initial{120, 3};
    tavi_state_set(cell, &initial);

    TaviStateSub* s1 = tavi_state_subscribe(cell, Watcher::callback, &first);
    EXPECT_EQ(calls, (std::vector<std::string>{"first:120/3"}));

    calls.clear();
    Reading copy{};
    TaviStateSub* s2 = tavi_state_get_subscribe(cell, &copy, Watcher::callback, &second);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(copy.lux, 120);
    EXPECT_EQ(copy.level, 3);

    TaviStateSub* s3 = tavi_state_get_subscribe(cell, nullptr, Watcher::callback, &second);
    EXPECT_TRUE(calls.empty());

    tavi_state_unsubscribe(s3);
    tavi_state_unsubscribe(s2);
    tavi_state_unsubscribe(s1);
    tavi_state_free(cell);
}

// State cells notify the oldest subscriber first, the reverse of the pub/sub order above. A
// release after acquire notifies subscribers the same way set does.
TEST_F(State, SubscribersAreToldOldestFirstOnSetAndRelease) {
    std::vector<std::string> calls;
    Watcher a{"A", &calls}, b{"B", &calls}, c{"C", &calls};
    TaviState* cell = tavi_state_alloc(sizeof(Reading));
    Reading zero{};
    TaviStateSub* sa = tavi_state_get_subscribe(cell, &zero, Watcher::callback, &a);
    TaviStateSub* sb = tavi_state_get_subscribe(cell, &zero, Watcher::callback, &b);
    TaviStateSub* sc = tavi_state_get_subscribe(cell, &zero, Watcher::callback, &c);
    // The value copied out by get_subscribe shows that a fresh cell is zero-filled.
    EXPECT_EQ(zero.lux, 0) << "a new cell holds zeroes";

    Reading bright{900, 8};
    tavi_state_set(cell, &bright);
    EXPECT_EQ(calls, (std::vector<std::string>{"A:900/8", "B:900/8", "C:900/8"}));

    calls.clear();
    tavi_state_unsubscribe(sb);
    // acquire hands out the cell's own storage, which is edited in place. release then calls each
    // remaining subscriber with the whole updated value, so 900/8 becomes 900/9.
    auto* item = static_cast<Reading*>(tavi_state_acquire(cell));
    item->level = 9;
    tavi_state_release(cell);
    EXPECT_EQ(calls, (std::vector<std::string>{"A:900/9", "C:900/9"}));

    Reading now{};
    tavi_state_get(cell, &now);
    EXPECT_EQ(now.lux, 900);
    EXPECT_EQ(now.level, 9);

    tavi_state_unsubscribe(sa);
    tavi_state_unsubscribe(sc);
    calls.clear();
    // With no subscribers left, set stores the value and calls nothing.
    tavi_state_set(cell, &bright);
    EXPECT_TRUE(calls.empty());
    tavi_state_free(cell);
}

TEST_F(State, MisuseIsFatal) {
    // A zero-size cell is fatal, and so is a release with no acquire before it.
    EXPECT_EXIT(tavi_state_alloc(0), CrashExit(), CrashMessage("tavi_check failed"));
    EXPECT_EXIT(tavi_state_release(tavi_state_alloc(4)), CrashExit(), CrashMessage("tavi_check failed"));
    // A cell held by another thread for longer than its lock waits.
    EXPECT_EXIT(
        {
            static TaviState* cell = tavi_state_alloc(4);
            static std::atomic<bool> held{false};
            static coretest::Body holder = [] {
                // The holder takes the cell and never releases it. tavi_state_get on the test
                // thread then waits longer than the lock allows, and the check fails. Everything
                // is static so the lambda can reach it without captures.
                tavi_state_acquire(cell);
                held = true;
                for(;;) {
                    tavi_delay_ms(100);
                }
                // This line is never reached; it gives the body its int return type.
                return 0;
            };
            tavi_thread_start(make_thread(&holder, "Holder"));
            wait_until([] { return held.load(); });
            int value = 0;
            tavi_state_get(cell, &value);
        },
        CrashExit(), CrashMessage("tavi_check failed"));
}

} // namespace
