// Cost of the engine's counting path: one poll per second, and catching up after a long sleep.
#include "zuvo_timer_engine.h"

#include <benchmark/benchmark.h>

namespace {

struct Clock {
    int64_t rtc = 1700000000000;
    uint32_t tick = 0;
};

void init(ZuvoTimerEngine* engine, Clock* clock, ZuvoTimerConfig config, bool demo) {
    ZuvoTimerEngineEnv env{};
    env.clock = {[](void* c) { return static_cast<Clock*>(c)->rtc; },
                 [](void* c) { return static_cast<Clock*>(c)->tick; }, clock};
    zuvo_timer_engine_init(engine, &env);
    ZuvoTimerPreset preset{};
    preset.app_config.theme_name[0] = 't';
    preset.timer_config = config;
    preset.is_demo_mode_enabled = demo;
    zuvo_timer_engine_set_preset(engine, ZuvoTimerProfileIdZuvo, &preset);
    zuvo_timer_engine_start(engine, ZuvoTimerProfileIdZuvo);
}

ZuvoTimerConfig long_interval() {
    ZuvoTimerConfig c{};
    c.mode = ZuvoTimerModeInterval;
    c.interval = {28800000, 28800000, 35, true};
    return c;
}

// A poll that counts one second, as during a normal session.
void BM_PollOneSecond(benchmark::State& state) {
    ZuvoTimerEngine engine{};
    Clock clock;
    init(&engine, &clock, long_interval(), false);
    for(auto _ : state) {
        clock.rtc += 1000;
        clock.tick += 1000;
        zuvo_timer_engine_process_timers(&engine);
        if(engine.state == ZuvoTimerStateIdle) {
            state.PauseTiming();
            zuvo_timer_engine_start(&engine, ZuvoTimerProfileIdZuvo);
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_PollOneSecond);

// A poll after the device slept through a whole 35-cycle session of 8-hour phases.
void BM_CatchUpWholeSession(benchmark::State& state) {
    const bool demo = state.range(0) != 0;
    ZuvoTimerEngine engine{};
    Clock clock;
    for(auto _ : state) {
        state.PauseTiming();
        init(&engine, &clock, long_interval(), demo);
        clock.rtc += INT64_C(69) * 28800 * 1000 + 5000;
        clock.tick += 1000;
        state.ResumeTiming();
        zuvo_timer_engine_process_timers(&engine);
    }
}
BENCHMARK(BM_CatchUpWholeSession)->Arg(0)->Arg(1);

} // namespace

BENCHMARK_MAIN();
