// Timer engine decisions driven by a fake clock: events in order, counting, snapshots, debounce, profiles, hooks.
#include "zuvo_timer_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Events = std::vector<std::string>;

// A 36-character card id, stored in every test slot and compared in snapshot tests; the truncation
// test relies on the length 36.
constexpr const char* kCardId = "0123abcd-ABCD-4ef0-89ab-cdef01234567";
// The engine logs this value as the timestamp of the first snapshot when a session starts before
// the wall clock moves.
constexpr int64_t kEpoch = 1700000000000; // an ordinary UTC time in milliseconds

// Takes seconds and stores milliseconds, with fields in the order work, rest, cycle count,
// autostart.
ZuvoTimerConfig interval(uint32_t work_s, uint32_t rest_s, uint32_t cycles, bool autostart) {
    ZuvoTimerConfig c{};
    c.mode = ZuvoTimerModeInterval;
    c.interval = {work_s * 1000, rest_s * 1000, cycles, autostart};
    return c;
}

ZuvoTimerConfig simple(uint32_t total_s) {
    ZuvoTimerConfig c{};
    c.mode = ZuvoTimerModeSimple;
    c.simple.total_time_ms = total_s * 1000;
    return c;
}

ZuvoTimerConfig endless() {
    ZuvoTimerConfig c{};
    c.mode = ZuvoTimerModeInfinite;
    return c;
}

// Turns a snapshot into the text that the event lists compare against, e.g. "Snapshot Interval
// running #0 1200/1200"; times are whole seconds, truncated, with time left before total.
std::string describe(const ZuvoTimerSnapshot& s) {
    static const char* const types[] = {"NotStarted", "Infinite", "Simple", "Interval"};
    // A type outside the four known ones prints as "?" instead of reading past the array.
    std::string text = std::string("Snapshot ") + (s.type < 4 ? types[s.type] : "?");
    if(s.type != ZuvoTimerSnapshotTypeNotStarted) text += s.common.is_paused ? " paused" : " running";
    if(s.type == ZuvoTimerSnapshotTypeSimple) text += " " + std::to_string(s.simple.time_left_ms / 1000);
    if(s.type == ZuvoTimerSnapshotTypeInterval) {
        text += " #" + std::to_string(s.interval.state.index) + " " +
                std::to_string(s.interval.state.time_left_ms / 1000) + "/" +
                std::to_string(s.interval.state.time_total_ms / 1000);
    }
    return text;
}

// Turns each event into a short text; a Tick shows elapsed/remaining seconds, e.g. "Tick 1/9".
std::string describe(const ZuvoTimerEvent& e) {
    switch(e.type) {
    case ZuvoTimerEventTypeTick:
        return "Tick " + std::to_string(e.tick.time_elapsed_s) + "/" + std::to_string(e.tick.time_remaining_s);
    case ZuvoTimerEventTypeModeChanged:
        return std::string("Mode ") + zuvo_timer_mode_names[e.mode];
    case ZuvoTimerEventTypeStateChanged:
        return std::string("State ") + zuvo_timer_state_names[e.state];
    case ZuvoTimerEventTypeIntervalEnded:
        return e.interval_ended.is_forced ? "IntervalEnded forced" : "IntervalEnded";
    case ZuvoTimerEventTypePaused:
        return e.paused.is_paused ? "Paused yes" : "Paused no";
    case ZuvoTimerEventTypeProfileChanged:
        return std::string("Profile ") + zuvo_timer_profile_id_names[e.profile_changed.profile_id];
    case ZuvoTimerEventTypeSnapshotCreated:
        // A snapshot event carries a pointer, so it is described on the spot rather than stored.
        return describe(*e.snapshot);
    default:
        return "?";
    }
}

// A fake device around one engine: clocks, recorded output and the neighbouring parts.
class Engine : public ::testing::Test {
protected:
    // The wall clock in milliseconds, which the engine counts session time by; tick is the kernel
    // clock that drives polls and debounce, starting at 5000.
    int64_t rtc = kEpoch;
    uint32_t tick = 5000;
    Events events;
    std::vector<std::string> logs; // "<level letter> <text>"
    std::vector<std::string> calls; // neighbouring parts, in order
    std::vector<ZuvoTimerSnapshot> published_snapshots; // what the cloud link was handed
    // One stored settings file per slot; an empty optional stands for a missing file.
    std::optional<ZuvoTimerSettings> stored[ZuvoTimerProfileIdMax];
    // Counts save calls per slot, so tests can tell repaired files from untouched ones.
    int saves[ZuvoTimerProfileIdMax] = {};
    // The value the switch hook returns; false makes the engine log a failed switch update.
    bool switch_works = true;
    // When false, init leaves env.smart_home zeroed, as on a device without the switch.
    bool connect_switch = true;
    ZuvoTimerEngine engine{};

    // Every test starts with the zuvo slot as a 20/5-minute interval of 3 cycles and the custom
    // slot endless, unless the test changes stored before calling init.
    void SetUp() override {
        // The test slots: "zuvo" a 20/5-minute interval of 3 cycles, "custom" endless.
        stored[ZuvoTimerProfileIdZuvo] = slot(interval(1200, 300, 3, false));
        stored[ZuvoTimerProfileIdCustom] = slot(endless());
    }

    // Every slot has theme "theme", title "TITLE", the fixed card id and timestamp 1000; the
    // profile tests expect that 1000 in their log lines.
    static ZuvoTimerSettings slot(ZuvoTimerConfig config, bool demo = false) {
        ZuvoTimerSettings s{};
        strcpy(s.profile.app_config.theme_name, "theme");
        s.profile.app_config.is_smart_home_enabled = false;
        s.profile.timer_config = config;
        strcpy(s.profile.metadata.title, "TITLE");
        strcpy(s.profile.metadata.card_id, kCardId);
        s.profile.timestamp_ms = 1000;
        s.is_demo_mode_enabled = demo;
        return s;
    }

    // Rebuilds the environment and initialises the engine again from the current stored slots, so
    // a test can change stored and call init once more for a fresh engine.
    void init() {
        ZuvoTimerEngineEnv env{};
        env.clock = {[](void* c) { return static_cast<Engine*>(c)->rtc; },
                     [](void* c) { return static_cast<Engine*>(c)->tick; }, this};
        env.output = {[](const ZuvoTimerEvent* e, void* c) { static_cast<Engine*>(c)->events.push_back(describe(*e)); },
                      [](ZuvoTimerLogLevel level, const char* tag, const char* text, void* c) {
                          EXPECT_STREQ(tag, "ZuvoTimer");
                          // The log level indexes this string, so level 2 writes 'E', 3 'W', 4 'I'
                          // and 5 'D'.
                          const char letters[] = "??EWID";
                          static_cast<Engine*>(c)->logs.push_back(std::string(1, letters[level]) + " " + text);
                      },
                      [](const char* message, void*) {
                          // The message goes to stderr before abort, where EXPECT_DEATH matches
                          // it.
                          fprintf(stderr, "fatal: %s\n", message);
                          abort();
                      },
                      this};
        env.settings = {[](ZuvoTimerProfileId id, ZuvoTimerSettings* s, void* c) {
                            auto* self = static_cast<Engine*>(c);
                            // With no stored file the engine's own record is left untouched.
                            if(self->stored[id]) *s = *self->stored[id];
                        },
                        [](ZuvoTimerProfileId id, const ZuvoTimerSettings* s, void* c) {
                            auto* self = static_cast<Engine*>(c);
                            self->stored[id] = *s;
                            self->saves[id]++;
                        },
                        this};
        // Cloud hooks: subscribing and profile publications are recorded as calls, while published
        // snapshots are kept whole.
        env.cloud = {[](void* c) { static_cast<Engine*>(c)->calls.push_back("cloud subscribe"); },
                     [](const ZuvoTimerSnapshot* s, void* c) { static_cast<Engine*>(c)->published_snapshots.push_back(*s); },
                     [](ZuvoTimerProfileId id, const ZuvoTimerProfile*, void* c) {
                         static_cast<Engine*>(c)->calls.push_back(std::string("cloud profile ") +
                                                                  zuvo_timer_profile_id_names[id]);
                     },
                     this};
        // Opening the app records the theme and adds " smart" when the smart-home flag is set,
        // e.g. "app open theme smart".
        env.app = {[](const ZuvoAppConfig* config, void* c) {
                       static_cast<Engine*>(c)->calls.push_back(std::string("app open ") + config->theme_name +
                                                                (config->is_smart_home_enabled ? " smart" : ""));
                   },
                   [](void* c) { static_cast<Engine*>(c)->calls.push_back("app exit"); }, this};
        if(connect_switch) {
            // Each switch request is recorded, then reports success or failure according to
            // switch_works.
            env.smart_home = {[](ZuvoTimerSwitchState state, void* c) {
                                  auto* self = static_cast<Engine*>(c);
                                  self->calls.push_back(state == ZuvoTimerSwitchStateOn ? "switch on" : "switch off");
                                  return self->switch_works;
                              },
                              this};
        }
        // Every status-light update is recorded with the state name, e.g. "lights Work".
        env.lights = {[](ZuvoTimerState state, void* c) {
                          static_cast<Engine*>(c)->calls.push_back(std::string("lights ") + zuvo_timer_state_names[state]);
                      },
                      this};
        zuvo_timer_engine_init(&engine, &env);
    }

    // The wall clock moves by ms and the kernel tick by at least one poll period, so that a running
    // countdown polls exactly once, at the new wall-clock time.
    void advance(uint32_t ms) {
        rtc += ms;
        // The kernel tick moves at least one poll period even for a small ms, so the poll timer is
        // always due and the engine polls once at the new wall-clock time.
        tick += std::max(ms, ZUVO_TIMER_POLL_PERIOD_MS);
        zuvo_timer_engine_process_timers(&engine);
    }
    // Wakes the engine every poll period, as the service thread does.
    void run_for(uint32_t ms) {
        // Splits ms into poll-period steps, with a shorter last step for any remainder, so
        // counting sees the same sequence of polls as on the device.
        for(uint32_t done = 0; done < ms;) {
            const uint32_t step = std::min(ZUVO_TIMER_POLL_PERIOD_MS, ms - done);
            advance(step);
            done += step;
        }
    }
    // Lets the publication debounce expire without the wall clock moving.
    void settle() {
        // Only the kernel tick moves, so trailing publications fire while no session time is
        // counted.
        tick += ZUVO_TIMER_DEBOUNCE_MS;
        zuvo_timer_engine_process_timers(&engine);
    }

    ZuvoTimerRunInfo run_info() {
        ZuvoTimerRunInfo info{};
        zuvo_timer_engine_get_run_info(&engine, &info);
        return info;
    }
    ZuvoTimerSnapshot snapshot() {
        ZuvoTimerSnapshot s{};
        zuvo_timer_engine_get_snapshot(&engine, &s);
        return s;
    }
    // Swapping hands back the collected events and leaves the list empty for the next expectation.
    Events take_events() {
        Events e;
        e.swap(events);
        return e;
    }
    std::vector<std::string> take_calls() {
        std::vector<std::string> c;
        c.swap(calls);
        return c;
    }
    bool logged(const std::string& line) {
        return std::find(logs.begin(), logs.end(), line) != logs.end();
    }
};

// ---- The state machine as sequences of requests and the events each publishes in order.

enum class Op { Start, StartCustom, Stop, Toggle, Skip, Finalize, AddTime, Advance, Settle };

// arg holds milliseconds for Advance and minutes for AddTime; other steps ignore it.
struct Step {
    Op op;
    int64_t arg = 0;
};

struct Sequence {
    const char* name;
    ZuvoTimerConfig config; // of slot "zuvo"
    std::vector<Step> steps;
    Events expected;
};

// Starting an interval publishes state, tick and mode first, and the snapshot last.
const Events kStartInterval = {"State Work", "Tick 0/1200", "Mode Interval", "Snapshot Interval running #0 1200/1200"};

std::vector<Sequence> sequences() {
    const ZuvoTimerConfig manual = interval(1200, 300, 3, false);
    const ZuvoTimerConfig automatic = interval(1200, 300, 3, true);
    // Settle steps let the publication debounce expire, so a request's snapshot event follows its
    // own events; without a settle, a quick second request publishes no snapshot event at once.
    std::vector<Sequence> all = {
        {"start from idle", manual, {{Op::Start}}, kStartInterval},
        {"pause and resume by toggle",
         manual,
         {{Op::Start}, {Op::Settle}, {Op::Toggle}, {Op::Settle}, {Op::Toggle}},
         {"State Work", "Tick 0/1200", "Mode Interval", "Snapshot Interval running #0 1200/1200", "Paused yes",
          "Snapshot Interval paused #0 1200/1200", "Paused no", "Snapshot Interval running #0 1200/1200"}},
        {"start resumes a paused session and announces the whole state",
         manual,
         {{Op::Start}, {Op::Settle}, {Op::Toggle}, {Op::Settle}, {Op::Start}},
         {"State Work", "Tick 0/1200", "Mode Interval", "Snapshot Interval running #0 1200/1200", "Paused yes",
          "Snapshot Interval paused #0 1200/1200", "Mode Interval", "State Work", "Tick 0/1200", "Paused no",
          "Snapshot Interval running #0 1200/1200"}},
        {"stop", manual, {{Op::Start}, {Op::Settle}, {Op::Stop}},
         {"State Work", "Tick 0/1200", "Mode Interval", "Snapshot Interval running #0 1200/1200", "State Idle",
          "Snapshot NotStarted"}},
        {"stop while paused", manual, {{Op::Start}, {Op::Settle}, {Op::Toggle}, {Op::Settle}, {Op::Stop}},
         {"State Work", "Tick 0/1200", "Mode Interval", "Snapshot Interval running #0 1200/1200", "Paused yes",
          "Snapshot Interval paused #0 1200/1200", "State Idle", "Snapshot NotStarted"}},
        {"skip work runs the rest phase", manual, {{Op::Start}, {Op::Settle}, {Op::Skip}},
         {"State Work", "Tick 0/1200", "Mode Interval", "Snapshot Interval running #0 1200/1200", "State Rest",
          "Tick 0/300", "Snapshot Interval running #1 300/300"}},
        {"skip a simple session ends it", simple(600), {{Op::Start}, {Op::Settle}, {Op::Skip}},
         {"State Work", "Tick 0/600", "Mode Simple", "Snapshot Simple running 600", "State Idle",
          "IntervalEnded forced", "Snapshot NotStarted"}},
        {"skip an endless session ends it", endless(), {{Op::Start}, {Op::Settle}, {Op::Skip}},
         {"State Work", "Tick 0/0", "Mode Off", "Snapshot Infinite running", "State Idle", "IntervalEnded forced",
          "Snapshot NotStarted"}},
        {"skip, add time, stop and finalize in the wrong state change nothing",
         manual,
         {{Op::Stop}, {Op::Toggle}, {Op::Skip}, {Op::AddTime, 5}, {Op::Start}, {Op::Settle}, {Op::Toggle},
          {Op::Settle}, {Op::Skip}, {Op::AddTime, 5}, {Op::AddTime, -5}, {Op::Finalize}, {Op::Advance, 5000}},
         {"State Work", "Tick 0/1200", "Mode Interval", "Snapshot Interval running #0 1200/1200", "Paused yes",
          "Snapshot Interval paused #0 1200/1200"}},
        {"finalize after the session publishes a fresh not-started snapshot",
         manual,
         {{Op::Start}, {Op::Settle}, {Op::Stop}, {Op::Settle}, {Op::Finalize}},
         {"State Work", "Tick 0/1200", "Mode Interval", "Snapshot Interval running #0 1200/1200", "State Idle",
          "Snapshot NotStarted", "Snapshot NotStarted"}},
        {"phase end without autostart waits paused in the next phase with its full time",
         manual,
         {{Op::Start}, {Op::Settle}, {Op::Advance, 1200 * 1000}, {Op::Advance, 1000}, {Op::Advance, 5000}},
         {"State Work", "Tick 0/1200", "Mode Interval", "Snapshot Interval running #0 1200/1200", "Tick 1200/0",
          "IntervalEnded"}},
        {"start after a phase end resumes into the waiting phase",
         manual,
         {{Op::Start}, {Op::Settle}, {Op::Advance, 1201 * 1000}, {Op::Start}, {Op::Advance, 1000}},
         {"State Work", "Tick 0/1200", "Mode Interval", "Snapshot Interval running #0 1200/1200", "IntervalEnded",
          "Mode Interval", "State Rest", "Tick 0/300", "Paused no", "Snapshot Interval running #1 300/300",
          "Tick 1/299"}},
        {"phase end with autostart runs the next phase", automatic, {{Op::Start}, {Op::Settle}, {Op::Advance, 1201000}},
         {"State Work", "Tick 0/1200", "Mode Interval", "Snapshot Interval running #0 1200/1200", "State Rest",
          "Tick 0/300"}},
        {"last work phase ends the session",
         automatic,
         {{Op::Start}, {Op::Settle}, {Op::Skip}, {Op::Skip}, {Op::Skip}, {Op::Settle}, {Op::Skip}, {Op::Settle},
          {Op::Advance, 1201000}},
         {"State Work", "Tick 0/1200", "Mode Interval", "Snapshot Interval running #0 1200/1200", "State Rest",
          "Tick 0/300", "Snapshot Interval running #1 300/300", "State Work", "Tick 0/1200", "State Rest",
          "Tick 0/300", "Snapshot Interval running #3 300/300", "State Work", "Tick 0/1200",
          "Snapshot Interval running #4 1200/1200", "State Idle", "IntervalEnded"}},
        {"a simple session of 0 ms ends one second after it starts",
         simple(0),
         {{Op::Start}, {Op::Settle}, {Op::Advance, 999}, {Op::Advance, 1}},
         {"State Work", "Tick 0/0", "Mode Simple", "Snapshot Simple running 0", "State Idle", "IntervalEnded"}},
        {"add time to an endless session makes a 5-minute countdown",
         endless(),
         {{Op::Start}, {Op::Settle}, {Op::AddTime, -5}, {Op::AddTime, 1}, {Op::Settle}, {Op::Advance, 1000}},
         {"State Work", "Tick 0/0", "Mode Off", "Snapshot Infinite running", "Mode Simple", "State Work",
          "Tick 0/300", "Paused no", "Tick 1/299"}},
        {"add time to a countdown", simple(450), {{Op::Start}, {Op::Settle}, {Op::AddTime, 5}},
         {"State Work", "Tick 0/450", "Mode Simple", "Snapshot Simple running 450", "Tick 0/600",
          "Snapshot Simple running 600"}},
        {"a cycle count of 0 (presets are not range-checked) ends after the first work phase",
         interval(300, 300, 0, true),
         {{Op::Start}, {Op::Settle}, {Op::Advance, 301000}},
         {"State Work", "Tick 0/300", "Mode Interval", "Snapshot Interval running #0 300/300", "State Idle",
          "IntervalEnded"}},
        {"an endless session never counts", endless(), {{Op::Start}, {Op::Settle}, {Op::Advance, 3600000}},
         {"State Work", "Tick 0/0", "Mode Off", "Snapshot Infinite running"}},
    };
    return all;
}

// Each sequence gets an empty event list, its own zuvo slot and a fresh engine, so none depends on
// the one before.
TEST_F(Engine, RequestSequencesPublishTheirEventsInOrder) {
    for(const Sequence& seq : sequences()) {
        SCOPED_TRACE(seq.name);
        events.clear();
        stored[ZuvoTimerProfileIdZuvo] = slot(seq.config);
        init();
        for(const Step& step : seq.steps) {
            switch(step.op) {
            case Op::Start: zuvo_timer_engine_start(&engine, ZuvoTimerProfileIdZuvo); break;
            case Op::StartCustom: zuvo_timer_engine_start(&engine, ZuvoTimerProfileIdCustom); break;
            case Op::Stop: zuvo_timer_engine_stop(&engine); break;
            case Op::Toggle: zuvo_timer_engine_toggle(&engine); break;
            case Op::Skip: zuvo_timer_engine_skip(&engine); break;
            case Op::Finalize: zuvo_timer_engine_finalize(&engine); break;
            case Op::AddTime: zuvo_timer_engine_add_time(&engine, static_cast<int32_t>(step.arg)); break;
            case Op::Advance: advance(static_cast<uint32_t>(step.arg)); break;
            case Op::Settle: settle(); break;
            }
        }
        // The whole list must match in order, so an extra or missing event fails the sequence.
        EXPECT_THAT(events, ElementsAreArray(seq.expected));
    }
}

TEST_F(Engine, RequestsAreLoggedAndEventsCarryTheirDebugLines) {
    init();
    zuvo_timer_engine_start(&engine, ZuvoTimerProfileIdZuvo);
    // A start logs the state change, its debug lines and "Started", then the snapshot with the
    // unmoved wall clock as its timestamp.
    EXPECT_THAT(logs, ElementsAre("I State change: Idle -> Work", "D New state: Work", "D New mode: Interval",
                                  "I Started", "D Snapshot created with timestamp: 1700000000000"));
    logs.clear();
    zuvo_timer_engine_toggle(&engine);
    // Start on a paused session resumes it, logging the mode, state and pause lines again before
    // "Resumed".
    zuvo_timer_engine_start(&engine, ZuvoTimerProfileIdZuvo);
    zuvo_timer_engine_skip(&engine);
    EXPECT_THAT(logs, ElementsAre("I Paused", "D Paused: Work", "D New mode: Interval", "D New state: Work",
                                  "D Paused: Work", "I Resumed", "I State change: Work -> Rest", "D New state: Rest",
                                  "I Skipped"));
    settle();
    logs.clear();
    // The 300-second rest phase ends one second after reaching 0; without autostart the next work
    // phase is entered paused, hence the change to Work.
    advance(301000);
    zuvo_timer_engine_stop(&engine);
    zuvo_timer_engine_finalize(&engine);
    // Stop captures a snapshot at the advanced wall clock, kEpoch plus 301000.
    EXPECT_THAT(logs, ElementsAre("I State change: Rest -> Work", "D Interval ended: Work", "D New state: Idle",
                                  "I Stopped", "D Snapshot created with timestamp: 1700000301000", "I Finalized"));
}

// One request record is reused: each message type reads only its own field of data.
TEST_F(Engine, RequestTableDispatchesToTheRequests) {
    init();
    ZuvoTimerApiMessageData data{};
    data.profile_id = ZuvoTimerProfileIdCustom;
    // Slot custom is endless, so the run info afterwards shows Work in infinite mode.
    zuvo_timer_engine_handle_request(&engine, ZuvoTimerApiMessageTypeStart, &data);
    ZuvoTimerRunInfo info{};
    data.run_info = &info;
    zuvo_timer_engine_handle_request(&engine, ZuvoTimerApiMessageTypeGetRunInfo, &data);
    EXPECT_EQ(info.state, ZuvoTimerStateWork);
    EXPECT_EQ(info.config.mode, ZuvoTimerModeInfinite);
    data.add_time_minutes = 5;
    // Adding time to an endless session turns it into a countdown in simple mode.
    zuvo_timer_engine_handle_request(&engine, ZuvoTimerApiMessageTypeAddTime, &data);
    EXPECT_EQ(run_info().config.mode, ZuvoTimerModeSimple);
    ZuvoTimerPreset preset{};
    data.get_preset = {ZuvoTimerProfileIdZuvo, &preset};
    zuvo_timer_engine_handle_request(&engine, ZuvoTimerApiMessageTypeGetPreset, &data);
    // The zuvo slot stores 1200 s of work, i.e. 1200000 ms.
    EXPECT_EQ(preset.timer_config.interval.work_time_ms, 1200000u);
    zuvo_timer_engine_handle_request(&engine, ZuvoTimerApiMessageTypeStop, &data);
    EXPECT_EQ(run_info().state, ZuvoTimerStateIdle);
}

// ---- Counting.

TEST_F(Engine, SecondsEndAtExactBoundariesWhateverThePollJitter) {
    stored[ZuvoTimerProfileIdZuvo] = slot(simple(10));
    init();
    // The session starts 123 ms into a wall-clock second; seconds are then counted from the start,
    // not from whole seconds.
    advance(123); // the session starts in the middle of a wall-clock second
    zuvo_timer_engine_start(&engine, ZuvoTimerProfileIdZuvo);
    events.clear();
    run_for(999);
    EXPECT_THAT(events, ElementsAre()) << "999 ms is not a second";
    run_for(1);
    EXPECT_THAT(events, ElementsAre("Tick 1/9"));
    events.clear();
    // Polls that land at odd times keep the fraction: the next second ends exactly at 2000 ms.
    advance(1500);
    // From 1000 to 2500 ms one second ends, at 2000 ms, and the 500 ms past it carry into the next
    // second.
    EXPECT_THAT(take_events(), ElementsAre("Tick 2/8"));
    advance(499);
    EXPECT_THAT(take_events(), ElementsAre());
    advance(1);
    EXPECT_THAT(take_events(), ElementsAre("Tick 3/7"));
    // Seven more seconds bring the count to 10 elapsed, 0 remaining, one Tick per second.
    run_for(7000);
    EXPECT_EQ(events.size(), 7u);
    EXPECT_EQ(events.back(), "Tick 10/0");
    events.clear();
    run_for(999);
    // Reaching 0 does not end the phase; the end comes one full second later.
    EXPECT_THAT(take_events(), ElementsAre()) << "the phase ends one counted second after reaching 0";
    run_for(1);
    EXPECT_THAT(take_events(), ElementsAre("State Idle", "IntervalEnded"));
    // Once idle, no wait time is asked for, so the service thread sleeps until the next request.
    EXPECT_EQ(zuvo_timer_engine_get_wait_ms(&engine), ZUVO_TIMER_ENGINE_WAIT_FOREVER) << "no poll after the end";
}

TEST_F(Engine, IntervalWithAutostartRunsEveryPhaseInTurn) {
    stored[ZuvoTimerProfileIdZuvo] = slot(interval(1200, 300, 3, true));
    init();
    zuvo_timer_engine_start(&engine, ZuvoTimerProfileIdZuvo);
    struct Phase {
        ZuvoTimerState state;
        uint32_t index;
        uint32_t length_s;
    };
    // Work phases have even indices and rest phases odd ones; three cycles make five phases.
    const Phase phases[] = {{ZuvoTimerStateWork, 0, 1200}, {ZuvoTimerStateRest, 1, 300}, {ZuvoTimerStateWork, 2, 1200},
                            {ZuvoTimerStateRest, 3, 300},  {ZuvoTimerStateWork, 4, 1200}};
    for(const Phase& p : phases) {
        EXPECT_EQ(run_info().state, p.state);
        EXPECT_EQ(run_info().current_interval_idx, p.index);
        // After the phase's length the state is unchanged; only the next second ends the phase.
        advance(p.length_s * 1000);
        EXPECT_EQ(run_info().state, p.state) << "a phase lasts one second beyond reaching 0";
        advance(1000);
    }
    EXPECT_EQ(run_info().state, ZuvoTimerStateIdle);
    // After the last work phase the index goes one past it, to 5.
    EXPECT_EQ(run_info().current_interval_idx, 5u) << "(index + 1) / 2 counts all three work phases";
}

TEST_F(Engine, DemoModeCountsInShrinkingSteps) {
    stored[ZuvoTimerProfileIdZuvo] = slot(simple(36), true);
    init();
    zuvo_timer_engine_start(&engine, ZuvoTimerProfileIdZuvo);
    events.clear();
    // Four polls, one second each: from 36 s the counted steps are 30, 5 and 1, and the fourth
    // poll ends the session.
    for(int i = 0; i < 4; ++i) advance(1000);
    EXPECT_THAT(events, ElementsAre("Tick 30/6", "Tick 35/1", "Tick 36/0", "State Idle", "IntervalEnded"));

    stored[ZuvoTimerProfileIdZuvo] = slot(simple(200), true);
    init();
    zuvo_timer_engine_start(&engine, ZuvoTimerProfileIdZuvo);
    events.clear();
    advance(5000); // 60, 60, 60, 15, then 1 (5 left is not more than 5) in one poll
    // In one poll five counted seconds consume 60+60+60+15+1 = 196 and publish a single Tick with
    // the total.
    EXPECT_THAT(events, ElementsAre("Tick 196/4"));
}

TEST_F(Engine, ClockStepBackwardsCostsNoSessionTime) {
    stored[ZuvoTimerProfileIdZuvo] = slot(simple(600));
    init();
    zuvo_timer_engine_start(&engine, ZuvoTimerProfileIdZuvo);
    // Two seconds are counted and 500 ms remain in the current second.
    advance(2500);
    events.clear();
    rtc -= 3600 * 1000; // the owner sets the clock back an hour
    run_for(33);
    // The first poll after the step republishes the unchanged count of 2 and restarts the second
    // from then, dropping both the hour and the 500 ms.
    EXPECT_THAT(take_events(), ElementsAre("Tick 2/598"));
    run_for(999);
    EXPECT_THAT(take_events(), ElementsAre());
    run_for(34);
    // The next second ends about 1000 ms after that first poll, a poll later than the 999 ms
    // already run.
    EXPECT_THAT(take_events(), ElementsAre("Tick 3/597")) << "counting restarts from the new time";
}

TEST_F(Engine, ClockStepForwardIsCaughtUpAtOnceAcrossPhases) {
    stored[ZuvoTimerProfileIdZuvo] = slot(interval(60, 30, 3, true));
    init();
    zuvo_timer_engine_start(&engine, ZuvoTimerProfileIdZuvo);
    events.clear();
    rtc += 100 * 1000;
    run_for(33);
    // 100 s cover work of 60+1 s and rest of 30+1 s, leaving 8 s into the second work phase, all
    // published in one poll.
    EXPECT_THAT(events, ElementsAre("State Rest", "Tick 0/30", "State Work", "Tick 0/60", "Tick 8/52"));
    EXPECT_EQ(run_info().current_interval_idx, 2u);
}

TEST_F(Engine, ClockStepForward90SecondsConsumes90Seconds) {
    stored[ZuvoTimerProfileIdZuvo] = slot(simple(600));
    init();
    zuvo_timer_engine_start(&engine, ZuvoTimerProfileIdZuvo);
    events.clear();
    rtc += 90 * 1000;
    run_for(33);
    // A 90-second jump is counted in one poll as one Tick of 90 elapsed.
    EXPECT_THAT(events, ElementsAre("Tick 90/510"));
}

TEST_F(Engine, GapLongerThan32BitsOfMillisecondsIsNotTruncated) {
    stored[ZuvoTimerProfileIdZuvo] = slot(simple(86400));
    init();
    zuvo_timer_engine_start(&engine, ZuvoTimerProfileIdZuvo);
    events.clear();
    // 2^32 ms plus 5 s is far beyond the 86400-second session, so that session must end.
    rtc += (INT64_C(1) << 32) + 5000; // about 50 days asleep; 32 bits would see only 5 s
    run_for(33);
    EXPECT_THAT(events, ElementsAre("State Idle", "IntervalEnded"));
}

TEST_F(Engine, PollRunsOnlyWhileACountdownRuns) {
    init();
    // Before any session there is nothing to poll.
    EXPECT_EQ(zuvo_timer_engine_get_wait_ms(&engine), ZUVO_TIMER_ENGINE_WAIT_FOREVER);
    zuvo_timer_engine_start(&engine, ZuvoTimerProfileIdCustom); // endless
    settle();
    // Endless sessions never count, so even running they ask for no polls.
    EXPECT_EQ(zuvo_timer_engine_get_wait_ms(&engine), ZUVO_TIMER_ENGINE_WAIT_FOREVER);
    zuvo_timer_engine_stop(&engine);
    settle();
    zuvo_timer_engine_start(&engine, ZuvoTimerProfileIdZuvo);
    settle();
    // A running countdown asks to be woken within one poll period; pausing it stops polling again.
    EXPECT_LE(zuvo_timer_engine_get_wait_ms(&engine), ZUVO_TIMER_POLL_PERIOD_MS);
    zuvo_timer_engine_toggle(&engine);
    settle();
    EXPECT_EQ(zuvo_timer_engine_get_wait_ms(&engine), ZUVO_TIMER_ENGINE_WAIT_FOREVER);
}

// ---- Adding time.

struct AddTimeCase {
    // The seconds left when time is added, the minutes added (negative to remove), and the seconds
    // expected afterwards.
    uint32_t remaining_s;
    int32_t minutes;
    uint32_t expected_s;
};

TEST_F(Engine, AddTimeRoundsToTheStepAndClamps) {
    // Worked cases: 450 s +5 min gives 600, -5 gives 300; 250 s -5 stays 250; 250 +5 gives 300;
    // 1000 -5 gives 900; 86300 +5 is held at 86400; the extreme minute counts stop at 86400 and
    // 300.
    const AddTimeCase cases[] = {
        {450, 5, 600},   {450, -5, 300},     {600, 5, 900},       {600, -5, 300},     {250, -5, 250},
        {86300, 5, 86400}, {86400, 5, 86400}, {250, 5, 300},       {1000, -5, 900},    {700, 0, 700},
        {600, INT32_MAX, 86400}, {600, INT32_MIN, 300}, {36000, 5, 36300},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.remaining_s) + " " + std::to_string(c.minutes));
        stored[ZuvoTimerProfileIdZuvo] = slot(simple(c.remaining_s));
        init();
        zuvo_timer_engine_start(&engine, ZuvoTimerProfileIdZuvo);
        // 500 ms completes no second, so the time left is still remaining_s when time is added.
        advance(500);
        const ZuvoTimerSnapshot before = snapshot();
        zuvo_timer_engine_add_time(&engine, c.minutes);
        EXPECT_EQ(snapshot().simple.time_left_ms, c.expected_s * 1000);
        // When the time stays the same and no time was added, the request is ignored and the
        // snapshot keeps its earlier timestamp.
        if(c.expected_s == c.remaining_s && c.minutes <= 0) {
            EXPECT_EQ(snapshot().timestamp_ms, before.timestamp_ms) << "ignored: nothing captured";
        }
    }
}

TEST_F(Engine, AddTimeKeepsElapsedAndRestartsTheSecond) {
    stored[ZuvoTimerProfileIdZuvo] = slot(simple(600));
    init();
    zuvo_timer_engine_start(&engine, ZuvoTimerProfileIdZuvo);
    // 10.7 s in: 10 seconds counted, 590 left, 700 ms into the eleventh second.
    advance(10700);
    events.clear();
    zuvo_timer_engine_add_time(&engine, 5);
    // 590 s plus 5 minutes gives 600; the elapsed 10 is kept and a snapshot is captured at once.
    EXPECT_THAT(take_events(), ElementsAre("Tick 10/600", "Snapshot Simple running 600"));
    EXPECT_TRUE(logged("I Interval override"));
    advance(999);
    EXPECT_THAT(take_events(), ElementsAre()) << "the 700 ms counted before are dropped";
    advance(1);
    EXPECT_THAT(take_events(), ElementsAre("Tick 11/599"));
}

// An 8-hour work phase plus 5 minutes would exceed ZUVO_TIMER_INTERVAL_PHASE_MAX_MS, so the phase
// is clamped to that maximum and a warning is logged.
TEST_F(Engine, AddTimeNeverMakesAnIntervalPhaseLongerThanTheLongestValidPhase) {
    stored[ZuvoTimerProfileIdZuvo] = slot(interval(28800, 300, 2, false));
    init();
    zuvo_timer_engine_start(&engine, ZuvoTimerProfileIdZuvo);
    settle();
    zuvo_timer_engine_add_time(&engine, 5);
    const ZuvoTimerSnapshot s = snapshot();
    EXPECT_EQ(s.interval.state.time_left_ms, ZUVO_TIMER_INTERVAL_PHASE_MAX_MS);
    EXPECT_TRUE(zuvo_timer_snapshot_is_valid(&s)) << "other clients must accept what we publish";
    EXPECT_TRUE(logged("W Added time limited to the longest phase: 28800 s"));

    // Below the limit nothing is clamped and nothing is said.
    logs.clear();
    stored[ZuvoTimerProfileIdZuvo] = slot(interval(1200, 300, 2, false));
    init();
    zuvo_timer_engine_start(&engine, ZuvoTimerProfileIdZuvo);
    zuvo_timer_engine_add_time(&engine, 5);
    // 1200 s plus 5 minutes gives 1500 s, and both the time left and the phase total grow.
    EXPECT_EQ(snapshot().interval.state.time_left_ms, 1500000u);
    EXPECT_EQ(snapshot().interval.state.time_total_ms, 1500000u);
    EXPECT_FALSE(logged("W Added time limited to the longest phase: 28800 s"));
    EXPECT_EQ(run_info().config.interval.work_time_ms, 1200000u) << "only the current phase changes";
}

// ---- Snapshots.

TEST_F(Engine, EveryCapturingRequestTakesAFreshTimestamp) {
    // Before any request the snapshot is NotStarted with timestamp 0.
    init();
    EXPECT_EQ(snapshot().type, ZuvoTimerSnapshotTypeNotStarted);
    EXPECT_EQ(snapshot().timestamp_ms, 0);
    struct Case {
        const char* name;
        void (*request)(ZuvoTimerEngine*);
    };
    // The order forms a valid path through states: each request is one the engine accepts at that
    // point, so each one captures.
    const Case requests[] = {
        {"start", [](ZuvoTimerEngine* e) { zuvo_timer_engine_start(e, ZuvoTimerProfileIdZuvo); }},
        {"toggle", zuvo_timer_engine_toggle},
        {"resume by start", [](ZuvoTimerEngine* e) { zuvo_timer_engine_start(e, ZuvoTimerProfileIdZuvo); }},
        {"add time", [](ZuvoTimerEngine* e) { zuvo_timer_engine_add_time(e, 5); }},
        {"skip", zuvo_timer_engine_skip},
        {"stop", zuvo_timer_engine_stop},
        {"finalize", zuvo_timer_engine_finalize},
    };
    for(const Case& c : requests) {
        // The wall clock moves 1234 ms before each request, so a kept timestamp would fail the
        // check.
        rtc += 1234;
        c.request(&engine);
        EXPECT_EQ(snapshot().timestamp_ms, rtc) << c.name;
    }
}

TEST_F(Engine, PhaseEndsByThemselvesCaptureNothing) {
    stored[ZuvoTimerProfileIdZuvo] = slot(interval(300, 300, 2, true));
    init();
    zuvo_timer_engine_start(&engine, ZuvoTimerProfileIdZuvo);
    const ZuvoTimerSnapshot at_start = snapshot();
    settle();
    // The work phase ends by itself and autostart moves to rest, yet the snapshot and the one
    // publication from start stay as they were.
    advance(301000);
    EXPECT_EQ(run_info().state, ZuvoTimerStateRest);
    EXPECT_EQ(snapshot().timestamp_ms, at_start.timestamp_ms);
    EXPECT_EQ(published_snapshots.size(), 1u);
}

TEST_F(Engine, CapturedSnapshotDescribesTheSession) {
    init();
    zuvo_timer_engine_start(&engine, ZuvoTimerProfileIdZuvo);
    // 100.5 s counts 100 seconds, so 1100 s of the 1200-second work phase remain.
    advance(100500);
    zuvo_timer_engine_toggle(&engine);
    const ZuvoTimerSnapshot s = snapshot();
    ASSERT_EQ(s.type, ZuvoTimerSnapshotTypeInterval);
    EXPECT_STREQ(s.common.card_id, kCardId);
    EXPECT_TRUE(s.common.is_paused);
    EXPECT_EQ(s.interval.state.index, 0u);
    EXPECT_EQ(s.interval.state.time_left_ms, 1100000u);
    EXPECT_EQ(s.interval.state.time_total_ms, 1200000u);
    EXPECT_EQ(s.interval.config.cycles_count, 3u);
    EXPECT_STREQ(s.app_config.theme_name, "theme");
    EXPECT_EQ(s.timestamp_ms, rtc);
}

class EngineSnapshot : public Engine {
protected:
    // Builds a remote snapshot with its own theme, smart-home flag and card id; interval snapshots
    // are in rest phase 3 with 120.5 of 300 s left, and simple ones have 754 s left.
    ZuvoTimerSnapshot offered(ZuvoTimerSnapshotType type, int64_t timestamp_ms, bool paused = false) {
        ZuvoTimerSnapshot s{};
        s.type = type;
        s.timestamp_ms = timestamp_ms;
        strcpy(s.app_config.theme_name, "remote");
        s.app_config.is_smart_home_enabled = true;
        if(type == ZuvoTimerSnapshotTypeNotStarted) return s;
        strcpy(s.common.card_id, "ffffffff-0000-0000-0000-000000000000");
        s.common.is_paused = paused;
        if(type == ZuvoTimerSnapshotTypeSimple) s.simple.time_left_ms = 754000;
        if(type == ZuvoTimerSnapshotTypeInterval) {
            s.interval.state = {3, 300000, 120500};
            s.interval.config = {1200000, 300000, 3, true};
        }
        return s;
    }
};

TEST_F(EngineSnapshot, OnlyAStrictlyNewerValidSnapshotIsTakenOver) {
    init();
    zuvo_timer_engine_start(&engine, ZuvoTimerProfileIdZuvo);
    settle();
    const int64_t own = snapshot().timestamp_ms;
    events.clear();

    // A timestamp equal to our own is treated as our own snapshot coming back.
    ZuvoTimerSnapshot s = offered(ZuvoTimerSnapshotTypeSimple, own);
    zuvo_timer_engine_set_snapshot(&engine, &s);
    EXPECT_TRUE(logged("D Ignoring stale/own snapshot with timestamp 1700000000000"));
    s.timestamp_ms = own - 1;
    zuvo_timer_engine_set_snapshot(&engine, &s);
    s = offered(ZuvoTimerSnapshotTypeSimple, own + 1);
    // One millisecond over 86400 s fails the validity check even though it is newer.
    s.simple.time_left_ms = 86400001;
    zuvo_timer_engine_set_snapshot(&engine, &s);
    EXPECT_TRUE(logged("W Ignoring invalid snapshot with timestamp 1700000000001"));
    EXPECT_THAT(events, ElementsAre());
    EXPECT_EQ(run_info().config.mode, ZuvoTimerModeInterval) << "the engine is untouched";
    EXPECT_EQ(snapshot().timestamp_ms, own);

    s = offered(ZuvoTimerSnapshotTypeSimple, own + 1);
    zuvo_timer_engine_set_snapshot(&engine, &s);
    // Taking over a running simple snapshot announces mode, state, tick and pause, then publishes
    // the snapshot.
    EXPECT_THAT(events, ElementsAre("Mode Simple", "State Work", "Tick 0/754", "Paused no", "Snapshot Simple running 754"));
    EXPECT_EQ(snapshot().timestamp_ms, own + 1) << "an applied snapshot keeps the sender's timestamp";
    ASSERT_EQ(published_snapshots.size(), 2u);
    // The republished snapshot carries the sender's timestamp, so the same snapshot coming back is
    // equal, not newer.
    EXPECT_EQ(published_snapshots.back().timestamp_ms, own + 1) << "so its echo from the cloud is ignored";
    EXPECT_THAT(calls, ::testing::Contains("app open remote smart"));
}

TEST_F(EngineSnapshot, IntervalSnapshotResumesItsPhase) {
    init();
    rtc += 60000;
    ZuvoTimerSnapshot s = offered(ZuvoTimerSnapshotTypeInterval, rtc, true);
    zuvo_timer_engine_set_snapshot(&engine, &s);
    // 120.5 s left of 300 gives 179 elapsed, with the half second truncated, and 120 remaining.
    EXPECT_THAT(take_events(), ElementsAre("Mode Interval", "State Rest", "Tick 179/120", "Paused yes",
                                           "Snapshot Interval paused #3 120/300"));
    EXPECT_EQ(run_info().current_interval_idx, 3u);
    EXPECT_TRUE(run_info().config.interval.is_autostart_enabled);
    advance(5000);
    EXPECT_THAT(take_events(), ElementsAre()) << "a paused snapshot stays paused";
    zuvo_timer_engine_toggle(&engine);
    events.clear();
    advance(1000);
    // After resuming, the first counted second completes 180 elapsed.
    EXPECT_THAT(take_events(), ElementsAre("Tick 180/119"));
}

TEST_F(EngineSnapshot, RunningSnapshotCountsTheTimeSinceItWasTaken) {
    init();
    ZuvoTimerSnapshot s = offered(ZuvoTimerSnapshotTypeSimple, rtc - 10000);
    zuvo_timer_engine_set_snapshot(&engine, &s);
    events.clear();
    run_for(33);
    // A running snapshot taken 10 s ago has 10 s counted at the first poll: 744 of 754 left.
    EXPECT_THAT(events, ElementsAre("Tick 10/744"));
}

TEST_F(EngineSnapshot, SnapshotFromTheFutureWaitsForTheClockInsteadOfCounting) {
    init();
    ZuvoTimerSnapshot s = offered(ZuvoTimerSnapshotTypeSimple, rtc + 5000);
    zuvo_timer_engine_set_snapshot(&engine, &s);
    events.clear();
    run_for(33);
    // The 5 s ahead are not counted as negative time; the first poll publishes 0 elapsed.
    EXPECT_THAT(take_events(), ElementsAre("Tick 0/754"));
    run_for(1000);
    EXPECT_THAT(take_events(), ElementsAre("Tick 1/753"));
}

TEST_F(EngineSnapshot, NotStartedSnapshotEndsTheSessionSilently) {
    init();
    zuvo_timer_engine_start(&engine, ZuvoTimerProfileIdZuvo);
    settle();
    const ZuvoTimerSnapshot own = snapshot();
    events.clear();
    calls.clear();
    // The offered timestamp is one newer than ours, so the snapshot is taken over, not ignored as
    // our own.
    ZuvoTimerSnapshot s = offered(ZuvoTimerSnapshotTypeNotStarted, own.timestamp_ms + 1);
    zuvo_timer_engine_set_snapshot(&engine, &s);
    EXPECT_EQ(run_info().state, ZuvoTimerStateIdle);
    EXPECT_THAT(events, ElementsAre());
    EXPECT_THAT(calls, ElementsAre("app exit"));
    // The session ends without events and the stored snapshot is not replaced by the offered one.
    EXPECT_EQ(snapshot().timestamp_ms, own.timestamp_ms) << "the last known snapshot stays";
    EXPECT_EQ(zuvo_timer_engine_get_wait_ms(&engine), ZUVO_TIMER_ENGINE_WAIT_FOREVER);
}

TEST_F(EngineSnapshot, DemoModeIsNotCarriedIntoATakenOverSession) {
    stored[ZuvoTimerProfileIdZuvo] = slot(simple(3600), true);
    init();
    zuvo_timer_engine_start(&engine, ZuvoTimerProfileIdZuvo);
    advance(1000);
    // Demo counting consumes 60 s in the first counted second of a 3600-second session.
    EXPECT_EQ(events.back(), "Tick 60/3540") << "demo counting is on";
    ZuvoTimerSnapshot s = offered(ZuvoTimerSnapshotTypeSimple, rtc + 1);
    zuvo_timer_engine_set_snapshot(&engine, &s);
    events.clear();
    // The snapshot was taken 1 ms ahead, so 1001 ms is one ordinary second: 1 counted, not a demo
    // step.
    advance(1001);
    EXPECT_THAT(events, ElementsAre("Tick 1/753"));
}

TEST_F(EngineSnapshot, UnterminatedTextsFromOutsideStayInsideTheirBuffers) {
    init();
    ZuvoTimerSnapshot s = offered(ZuvoTimerSnapshotTypeInfinite, rtc);
    // The theme is filled to its last byte with no terminator, and the card id's byte after 36
    // characters is overwritten.
    memset(s.app_config.theme_name, 'x', sizeof(s.app_config.theme_name));
    s.common.card_id[36] = '!';
    zuvo_timer_engine_set_snapshot(&engine, &s);
    // The engine's copies stay terminated inside their buffers, at 64 and 36 characters.
    EXPECT_EQ(strlen(snapshot().app_config.theme_name), 64u);
    EXPECT_EQ(strlen(snapshot().common.card_id), 36u);
    zuvo_timer_engine_stop(&engine);
    EXPECT_EQ(strlen(snapshot().app_config.theme_name), 64u);
}

// ---- Publication debounce.

TEST_F(Engine, SnapshotBurstPublishesFirstAtOnceAndOneTrailing) {
    init();
    zuvo_timer_engine_start(&engine, ZuvoTimerProfileIdZuvo);
    EXPECT_EQ(published_snapshots.size(), 1u) << "the first goes out at once";
    // Four toggles 100 ms apart each fall within the debounce window, so none publishes at once.
    for(int i = 0; i < 4; ++i) {
        tick += 100; // each request within 250 ms of the previous one
        zuvo_timer_engine_process_timers(&engine);
        zuvo_timer_engine_toggle(&engine);
    }
    EXPECT_EQ(published_snapshots.size(), 1u);
    // At 249 ms after the last toggle the window is still open.
    tick += 249;
    zuvo_timer_engine_process_timers(&engine);
    EXPECT_EQ(published_snapshots.size(), 1u) << "250 ms after the last request, not before";
    tick += 1;
    zuvo_timer_engine_process_timers(&engine);
    ASSERT_EQ(published_snapshots.size(), 2u);
    // Four toggles after a running start leave the session running, and the trailing publication
    // carries that latest state.
    EXPECT_FALSE(published_snapshots.back().common.is_paused) << "the trailing one is the latest";
    EXPECT_EQ(published_snapshots.back().timestamp_ms, snapshot().timestamp_ms);
    settle();
    EXPECT_EQ(published_snapshots.size(), 2u) << "exactly one trailing publication";
    zuvo_timer_engine_toggle(&engine);
    // The trailing publication closed the burst, so a new request publishes at once.
    EXPECT_EQ(published_snapshots.size(), 3u) << "after the burst the next goes out at once again";
    settle();
    EXPECT_EQ(published_snapshots.size(), 3u) << "a single request has no trailing publication";
}

TEST_F(Engine, SnapshotEventAndCloudPublicationGoTogether) {
    init();
    zuvo_timer_engine_start(&engine, ZuvoTimerProfileIdZuvo);
    zuvo_timer_engine_toggle(&engine);
    settle();
    // Start published at once and the toggle after settle; each publication has exactly one
    // matching snapshot event.
    const auto created = std::count_if(events.begin(), events.end(),
                                       [](const std::string& e) { return e.rfind("Snapshot ", 0) == 0; });
    EXPECT_EQ(created, 2);
    EXPECT_EQ(published_snapshots.size(), 2u);
}

TEST_F(Engine, ProfileDebounceCountsEachSlotOnItsOwn) {
    init();
    calls.clear();
    ZuvoTimerPreset preset{};
    zuvo_timer_engine_get_preset(&engine, ZuvoTimerProfileIdZuvo, &preset);
    zuvo_timer_engine_set_preset(&engine, ZuvoTimerProfileIdZuvo, &preset);
    zuvo_timer_engine_set_preset(&engine, ZuvoTimerProfileIdCustom, &preset);
    zuvo_timer_engine_set_preset(&engine, ZuvoTimerProfileIdZuvo, &preset);
    // The first preset for each slot goes out at once, even though the two come within one window;
    // the second zuvo preset waits.
    EXPECT_THAT(take_calls(), ElementsAre("cloud profile zuvo", "cloud profile custom"));
    settle();
    EXPECT_THAT(take_calls(), ElementsAre("cloud profile zuvo")) << "only the slot with a burst trails";
    // Profile events go out for every preset immediately; only the cloud publication is debounced.
    EXPECT_THAT(events, ElementsAre("Profile zuvo", "Profile custom", "Profile zuvo"));
}

// ---- Profiles and presets.

TEST_F(Engine, SlotsLoadRepairAndStartFromTheirSettings) {
    // An empty theme makes the zuvo file invalid; the missing custom file stands for a fresh
    // device.
    stored[ZuvoTimerProfileIdZuvo]->profile.app_config.theme_name[0] = '\0'; // damaged
    stored[ZuvoTimerProfileIdCustom].reset();                                  // new device
    init();
    EXPECT_THAT(calls, ElementsAre("cloud subscribe"));
    // Both slots are repaired and saved once each; the zuvo slot gets the factory theme and
    // timestamp 0.
    EXPECT_EQ(saves[ZuvoTimerProfileIdZuvo], 1);
    EXPECT_EQ(saves[ZuvoTimerProfileIdCustom], 1);
    EXPECT_STREQ(stored[ZuvoTimerProfileIdCustom]->profile.metadata.title, "ZEN");
    EXPECT_STREQ(stored[ZuvoTimerProfileIdZuvo]->profile.app_config.theme_name, "zuvo");
    EXPECT_EQ(stored[ZuvoTimerProfileIdZuvo]->profile.timestamp_ms, 0);

    // The repaired files now load as valid, so no further save happens; the custom slot's factory
    // theme is read back.
    init(); // now both files are good and are kept as they are
    EXPECT_EQ(saves[ZuvoTimerProfileIdZuvo], 1);
    ZuvoTimerProfile p{};
    zuvo_timer_engine_get_profile(&engine, ZuvoTimerProfileIdCustom, &p);
    EXPECT_STREQ(p.app_config.theme_name, "keep_out");
    EXPECT_EQ(run_info().state, ZuvoTimerStateIdle);
    EXPECT_EQ(run_info().config.mode, ZuvoTimerModeInfinite);
}

TEST_F(Engine, StartTakesTheSessionFromTheSlotAndAcceptedProfilesWaitForTheNextStart) {
    init();
    zuvo_timer_engine_start(&engine, ZuvoTimerProfileIdZuvo);
    ZuvoTimerProfile p{};
    zuvo_timer_engine_get_profile(&engine, ZuvoTimerProfileIdZuvo, &p);
    p.timer_config = simple(600);
    p.timestamp_ms += 1;
    // A newer valid profile is accepted and saved while the session keeps running with its old
    // config.
    EXPECT_EQ(zuvo_timer_engine_set_profile(&engine, ZuvoTimerProfileIdZuvo, &p), ZuvoTimerSetProfileResultAccepted);
    EXPECT_EQ(run_info().config.mode, ZuvoTimerModeInterval) << "the running session is not changed";
    zuvo_timer_engine_stop(&engine);
    zuvo_timer_engine_start(&engine, ZuvoTimerProfileIdZuvo);
    // The next start reads the session from the slot, now simple.
    EXPECT_EQ(run_info().config.mode, ZuvoTimerModeSimple);
}

TEST_F(Engine, OfferedProfilesAreJudgedByValidityAndTimestamp) {
    init();
    calls.clear();
    ZuvoTimerProfile p{};
    zuvo_timer_engine_get_profile(&engine, ZuvoTimerProfileIdCustom, &p);
    const int64_t stored_ts = p.timestamp_ms;

    // The same timestamp as stored counts as our own profile coming back.
    EXPECT_EQ(zuvo_timer_engine_set_profile(&engine, ZuvoTimerProfileIdCustom, &p), ZuvoTimerSetProfileResultRejectedOwn);
    EXPECT_THAT(take_calls(), ElementsAre()) << "our own profile coming back is not republished";
    EXPECT_TRUE(logged("D Ignoring own profile with timestamp 1000"));

    p.timestamp_ms = stored_ts - 1;
    EXPECT_EQ(zuvo_timer_engine_set_profile(&engine, ZuvoTimerProfileIdCustom, &p),
              ZuvoTimerSetProfileResultRejectedOutdated);
    // An older profile is rejected, and ours is published again so the sender can catch up.
    EXPECT_THAT(take_calls(), ElementsAre("cloud profile custom")) << "the sender is behind: republish ours";
    EXPECT_TRUE(logged("D Ignoring stale profile with timestamp 999"));

    p.timestamp_ms = stored_ts + 1;
    // A 240-second rest phase makes this newer profile invalid.
    p.timer_config = interval(1200, 240, 3, false);
    EXPECT_EQ(zuvo_timer_engine_set_profile(&engine, ZuvoTimerProfileIdCustom, &p),
              ZuvoTimerSetProfileResultRejectedInvalid);
    EXPECT_TRUE(logged("E Ignoring invalid profile with timestamp 1001"));

    p.timer_config = interval(1200, 300, 35, false);
    strcpy(p.metadata.title, "NEW");
    // Settling first closes the debounce window of the republication above, so this publication
    // goes out at once.
    settle();
    EXPECT_EQ(zuvo_timer_engine_set_profile(&engine, ZuvoTimerProfileIdCustom, &p), ZuvoTimerSetProfileResultAccepted);
    EXPECT_STREQ(stored[ZuvoTimerProfileIdCustom]->profile.metadata.title, "NEW") << "saved";
    EXPECT_EQ(stored[ZuvoTimerProfileIdCustom]->profile.timestamp_ms, stored_ts + 1);
    EXPECT_THAT(take_calls(), ElementsAre("cloud profile custom"));
}

TEST_F(Engine, ProfileFromTheFutureIsStoredWithOurClock) {
    stored[ZuvoTimerProfileIdCustom]->is_demo_mode_enabled = true;
    init();
    ZuvoTimerProfile p{};
    zuvo_timer_engine_get_profile(&engine, ZuvoTimerProfileIdCustom, &p);
    p.timestamp_ms = rtc + 3600000;
    EXPECT_EQ(zuvo_timer_engine_set_profile(&engine, ZuvoTimerProfileIdCustom, &p), ZuvoTimerSetProfileResultAccepted);
    EXPECT_TRUE(logged("W Profile from the future with timestamp 1700003600000"));
    zuvo_timer_engine_get_profile(&engine, ZuvoTimerProfileIdCustom, &p);
    // A timestamp an hour ahead is replaced by our wall clock when stored.
    EXPECT_EQ(p.timestamp_ms, rtc);
    EXPECT_TRUE(stored[ZuvoTimerProfileIdCustom]->is_demo_mode_enabled) << "the demo flag stays";
}

TEST_F(Engine, PresetReplacesTheSessionPartAndStampsTheProfile) {
    init();
    ZuvoTimerPreset preset{};
    strcpy(preset.app_config.theme_name, "other");
    preset.timer_config = simple(60);
    preset.is_demo_mode_enabled = true;
    rtc += 777;
    zuvo_timer_engine_set_preset(&engine, ZuvoTimerProfileIdZuvo, &preset);
    const ZuvoTimerSettings& saved = *stored[ZuvoTimerProfileIdZuvo];
    EXPECT_STREQ(saved.profile.app_config.theme_name, "other");
    EXPECT_EQ(saved.profile.timer_config.mode, ZuvoTimerModeSimple);
    EXPECT_TRUE(saved.is_demo_mode_enabled);
    // A preset stamps the profile with the current wall clock, kEpoch plus 777.
    EXPECT_EQ(saved.profile.timestamp_ms, rtc);
    EXPECT_STREQ(saved.profile.metadata.title, "TITLE") << "title and id stay";
    ZuvoTimerPreset read{};
    zuvo_timer_engine_get_preset(&engine, ZuvoTimerProfileIdZuvo, &read);
    EXPECT_TRUE(read.is_demo_mode_enabled);
    EXPECT_EQ(read.timer_config.simple.total_time_ms, 60000u);
}

// ---- Hooks and the smart-home switch.

TEST_F(Engine, StatusLightsFollowTheSession) {
    init();
    zuvo_timer_engine_start(&engine, ZuvoTimerProfileIdZuvo);
    zuvo_timer_engine_toggle(&engine);
    zuvo_timer_engine_toggle(&engine);
    zuvo_timer_engine_skip(&engine);
    advance(301000);
    zuvo_timer_engine_stop(&engine);
    std::vector<std::string> lights;
    for(const auto& c : calls) {
        if(c.rfind("lights ", 0) == 0) lights.push_back(c);
    }
    // Paused and waiting phases show Idle: start, pause, resume, skip to rest, the next work phase
    // entered paused after rest, then stop.
    EXPECT_THAT(lights, ElementsAre("lights Work", "lights Idle", "lights Work", "lights Rest", "lights Idle",
                                    "lights Idle"));
}

TEST_F(Engine, SmartHomeSwitchFollowsTheWorkPhaseOnlyWhenTheSessionAsksForIt) {
    stored[ZuvoTimerProfileIdZuvo]->profile.app_config.is_smart_home_enabled = true;
    init();
    calls.clear();
    zuvo_timer_engine_start(&engine, ZuvoTimerProfileIdZuvo);
    zuvo_timer_engine_toggle(&engine);
    zuvo_timer_engine_toggle(&engine);
    // Skip leaves work, so the switch goes off.
    zuvo_timer_engine_skip(&engine); // into a running rest phase
    zuvo_timer_engine_toggle(&engine);
    zuvo_timer_engine_toggle(&engine); // resuming rest keeps the switch off
    zuvo_timer_engine_skip(&engine);
    std::vector<std::string> switches;
    for(const auto& c : take_calls()) {
        if(c.rfind("switch ", 0) == 0) switches.push_back(c);
    }
    // Seven requests give five switch calls: the pause in rest and resuming rest want off, which
    // the switch already is.
    EXPECT_THAT(switches, ElementsAre("switch on", "switch off", "switch on", "switch off", "switch on"));

    zuvo_timer_engine_stop(&engine);
    // The custom slot has smart home off, so its session never turns the switch on.
    zuvo_timer_engine_start(&engine, ZuvoTimerProfileIdCustom); // smart home off in this session
    zuvo_timer_engine_toggle(&engine);
    EXPECT_THAT(take_calls(), ::testing::Not(::testing::Contains(HasSubstr("switch on"))));
}

TEST_F(Engine, FailedSwitchUpdateIsLoggedAndRetriedAtTheNextChange) {
    stored[ZuvoTimerProfileIdZuvo]->profile.app_config.is_smart_home_enabled = true;
    switch_works = false;
    init();
    zuvo_timer_engine_start(&engine, ZuvoTimerProfileIdZuvo);
    EXPECT_TRUE(logged("E Failed to set matter switch state"));
    switch_works = true;
    calls.clear();
    // After the failure the switch state is unknown, so both the off and the on are sent.
    zuvo_timer_engine_toggle(&engine); // wants off; the switch state is still unknown
    zuvo_timer_engine_toggle(&engine);
    EXPECT_THAT(calls, ::testing::IsSupersetOf({"switch off", "switch on"}));
}

TEST_F(Engine, SwitchOnWhileIdleStartsTheMainSlotInSmartHomeForm) {
    init(); // smart home is off in the stored slot
    calls.clear();
    zuvo_timer_engine_handle_matter(&engine, ZuvoTimerSwitchStateOn);
    EXPECT_EQ(run_info().state, ZuvoTimerStateWork);
    EXPECT_THAT(calls, ::testing::Contains("app open theme smart"));
    EXPECT_THAT(calls, ::testing::Contains("switch on")) << "the session's events now drive the switch";
    // Starting by the switch turns smart home on for this session only; the slot is not saved.
    EXPECT_EQ(saves[ZuvoTimerProfileIdZuvo], 0) << "the flag is set in memory only";
}

TEST_F(Engine, SwitchOffStopsTheSessionAndClosesTheApplication) {
    init();
    zuvo_timer_engine_start(&engine, ZuvoTimerProfileIdZuvo);
    calls.clear();
    zuvo_timer_engine_handle_matter(&engine, ZuvoTimerSwitchStateOff);
    EXPECT_EQ(run_info().state, ZuvoTimerStateIdle);
    EXPECT_THAT(calls, ::testing::Contains("app exit"));
    calls.clear();
    zuvo_timer_engine_handle_matter(&engine, ZuvoTimerSwitchStateOff);
    // A second off request finds nothing to stop and no switch call to make.
    EXPECT_THAT(calls, ElementsAre()) << "the switch is already known to be off";
}

TEST_F(Engine, SwitchOnInAPausedPhaseResumesOrRestarts) {
    // A rest phase that has counted time: resume it and skip to work.
    stored[ZuvoTimerProfileIdZuvo]->profile.app_config.is_smart_home_enabled = true;
    init();
    zuvo_timer_engine_start(&engine, ZuvoTimerProfileIdZuvo);
    zuvo_timer_engine_skip(&engine);
    // Five seconds counted in rest, then paused, so the phase is not waiting with its full time.
    advance(5000);
    zuvo_timer_engine_toggle(&engine);
    ASSERT_EQ(run_info().state, ZuvoTimerStateRest);
    zuvo_timer_engine_handle_matter(&engine, ZuvoTimerSwitchStateOn);
    EXPECT_EQ(run_info().state, ZuvoTimerStateWork);
    // Resuming rest and skipping to work lands on phase index 2.
    EXPECT_EQ(run_info().current_interval_idx, 2u);

    // A rest phase waiting with its full time: start into it; the switch stays off.
    stored[ZuvoTimerProfileIdZuvo]->profile.app_config.is_smart_home_enabled = false;
    init();
    zuvo_timer_engine_start(&engine, ZuvoTimerProfileIdZuvo);
    // Without autostart the rest phase is entered paused with its full 300 s.
    advance(1201000);
    ASSERT_EQ(run_info().state, ZuvoTimerStateRest);
    calls.clear();
    events.clear();
    zuvo_timer_engine_handle_matter(&engine, ZuvoTimerSwitchStateOn);
    EXPECT_EQ(run_info().state, ZuvoTimerStateRest);
    EXPECT_THAT(events, ::testing::IsSupersetOf({"State Rest", "Paused no"}));
    // Smart home is off in this slot, yet the rest phase's state sends the switch off as the last
    // call.
    EXPECT_EQ(calls.back(), "switch off");
}

TEST_F(Engine, UnconnectedPartsAreLeftAlone) {
    connect_switch = false;
    stored[ZuvoTimerProfileIdZuvo]->profile.app_config.is_smart_home_enabled = true;
    init();
    zuvo_timer_engine_start(&engine, ZuvoTimerProfileIdZuvo);
    zuvo_timer_engine_handle_matter(&engine, ZuvoTimerSwitchStateOff);
    // With no switch hook nothing is called, so no failure is logged either.
    EXPECT_FALSE(logged("E Failed to set matter switch state"));

    ZuvoTimerEngine bare{};
    ZuvoTimerEngineEnv env{};
    // An engine with only a clock connected: no settings hooks, so the slots come from the
    // engine's own factory profiles.
    env.clock = {[](void*) { return kEpoch; }, [](void*) { return 0u; }, nullptr};
    zuvo_timer_engine_init(&bare, &env);
    zuvo_timer_engine_start(&bare, ZuvoTimerProfileIdZuvo); // factory "zuvo" slot: interval
    ZuvoTimerRunInfo info{};
    zuvo_timer_engine_get_run_info(&bare, &info);
    EXPECT_EQ(info.config.mode, ZuvoTimerModeInterval);
}

// ---- Programming errors.

TEST_F(Engine, MalformedRequestsAreFatal) {
    init();
    // Profile id 2 is outside the valid ids and stops the program.
    EXPECT_DEATH(zuvo_timer_engine_start(&engine, static_cast<ZuvoTimerProfileId>(2)),
                 "fatal: Invalid ZuvoTimerProfileId value");
    ZuvoTimerApiMessageData data{};
    EXPECT_DEATH(zuvo_timer_engine_handle_request(&engine, ZuvoTimerApiMessageTypeMax, &data),
                 "fatal: Invalid ZuvoTimerApiMessageType value");
    EXPECT_DEATH(zuvo_timer_engine_get_run_info(&engine, nullptr), "fatal: Missing run info record");
    ZuvoTimerPreset broken{};
    strcpy(broken.app_config.theme_name, "x");
    broken.timer_config.mode = ZuvoTimerModeMax;
    // The preset with an invalid mode is stored without complaint; the failure comes only when a
    // session starts from it.
    zuvo_timer_engine_set_preset(&engine, ZuvoTimerProfileIdCustom, &broken);
    EXPECT_DEATH(zuvo_timer_engine_start(&engine, ZuvoTimerProfileIdCustom), "fatal: Invalid ZuvoTimerMode value");
}

} // namespace
