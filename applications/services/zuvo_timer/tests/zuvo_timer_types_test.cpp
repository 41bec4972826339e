// Validity rules of timer records and saturating conversion of outside numbers.
#include "zuvo_timer_types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

// Dashes at positions 8, 13, 18 and 23, with both letter cases among the hex digits, 36 characters
// in all.
constexpr const char* kCardId = "0123abcd-ABCD-4ef0-89ab-cdef01234567";

struct CardIdCase {
    const char* id;
    bool valid;
};

TEST(ZuvoTimerCardId, AcceptsOnlyDashesAtFixedPositionsAndHexDigitsElsewhere) {
    // Text after the first 36 characters is not checked. An empty string, and one cut short right
    // after a dash, both fail.
    const CardIdCase cases[] = {
        {kCardId, true},
        {"00000000-0000-0000-0000-000000000000", true},
        {"0123abcd-ABCD-4ef0-89ab-cdef0123456g", false}, // g in a digit position
        {"0123abcd0ABCD-4ef0-89ab-cdef01234567", false}, // no dash at 8
        {"0123abcd-ABCD-4ef0-89ab-cdef0123456", false},  // 35 characters
        {"0123abcd-ABCD-4ef0-89ab-cdef01234567-extra", true}, // only the first 36 count
        {"0123abcd-ABCD-4ef0-89ab-", false},
        {"", false},
        {"0123abcd-ABCD-4ef0-89ab-cdef0123456-", false}, // dash in a digit position
    };
    for(const auto& c : cases) {
        EXPECT_EQ(zuvo_timer_card_id_is_valid(c.id), c.valid) << c.id;
    }
    // A null pointer is rejected rather than read.
    EXPECT_FALSE(zuvo_timer_card_id_is_valid(nullptr));
}

TEST(ZuvoTimerCardId, StopsAtTheFirstTerminatorInsteadOfReadingBeyondIt) {
    // The 37 bytes hold the 36 characters and the terminator. The terminator put at index 20 makes
    // the string 20 characters long, so a checker that stops there rejects it.
    char buffer[37];
    memcpy(buffer, kCardId, 37);
    buffer[20] = '\0';
    EXPECT_FALSE(zuvo_timer_card_id_is_valid(buffer));
}

struct IntervalCase {
    uint32_t work_ms, rest_ms, cycles;
    bool valid;
};

TEST(ZuvoTimerConfigValidity, IntervalBoundsAreInclusive) {
    // Work and rest must lie in 300000..28800000 ms and cycles in 2..35, bounds included. Each
    // invalid row breaks exactly one of these bounds.
    const IntervalCase cases[] = {
        {300000, 300000, 2, true},      {28800000, 28800000, 35, true}, {1200000, 300000, 1, false},
        {1200000, 300000, 36, false},   {1200000, 240000, 3, false},    {299999, 300000, 3, false},
        {28800001, 300000, 3, false},   {1200000, 28800001, 3, false},  {1200000, 300000, 0, false},
    };
    for(const auto& c : cases) {
        // The fields are work, rest, cycles and autostart, in that order.
        const ZuvoTimerIntervalConfig config{c.work_ms, c.rest_ms, c.cycles, false};
        EXPECT_EQ(zuvo_timer_interval_config_is_valid(&config), c.valid)
            << c.work_ms << " " << c.rest_ms << " " << c.cycles;
    }
}

TEST(ZuvoTimerConfigValidity, SimpleAllowsUpToOneDay) {
    // 86400000 ms is one day, and zero is accepted as well.
    ZuvoTimerSimpleConfig config{86400000};
    EXPECT_TRUE(zuvo_timer_simple_config_is_valid(&config));
    config.total_time_ms = 0;
    EXPECT_TRUE(zuvo_timer_simple_config_is_valid(&config));
    config.total_time_ms = 86400001;
    EXPECT_FALSE(zuvo_timer_simple_config_is_valid(&config));
}

TEST(ZuvoTimerConfigValidity, ProfileNeedsCardIdAndAKnownModeInRange) {
    // The factory Zuvo slot is an interval profile with 3 cycles, so setting cycles to 1 falls
    // below the minimum of 2.
    ZuvoTimerProfile p = zuvo_timer_settings_v1_defaults[ZuvoTimerProfileIdZuvo].profile;
    EXPECT_TRUE(zuvo_timer_profile_is_valid(&p));
    p.timer_config.interval.cycles_count = 1;
    EXPECT_FALSE(zuvo_timer_profile_is_valid(&p));
    p.timer_config = {};
    p.timer_config.mode = ZuvoTimerModeMax;
    EXPECT_FALSE(zuvo_timer_profile_is_valid(&p));
    // An Infinite profile is valid with every other config field zeroed.
    p.timer_config.mode = ZuvoTimerModeInfinite;
    EXPECT_TRUE(zuvo_timer_profile_is_valid(&p));
    // Position 8 must hold a dash.
    p.metadata.card_id[8] = 'x';
    EXPECT_FALSE(zuvo_timer_profile_is_valid(&p));
}

// Builds an interval snapshot with a valid card id and the 20-minute work, 5-minute rest, 3-cycle
// config, varying only the phase state.
ZuvoTimerSnapshot interval_snapshot(uint32_t index, uint32_t total_ms, uint32_t left_ms) {
    ZuvoTimerSnapshot s{};
    s.type = ZuvoTimerSnapshotTypeInterval;
    strcpy(s.common.card_id, kCardId);
    s.interval.state = {index, total_ms, left_ms};
    s.interval.config = {1200000, 300000, 3, false};
    return s;
}

TEST(ZuvoTimerSnapshotValidity, FollowsTheType) {
    ZuvoTimerSnapshot s{};
    // NotStarted needs no card id, while the other types do.
    s.type = ZuvoTimerSnapshotTypeNotStarted;
    EXPECT_TRUE(zuvo_timer_snapshot_is_valid(&s));
    s.type = ZuvoTimerSnapshotTypeInfinite;
    EXPECT_FALSE(zuvo_timer_snapshot_is_valid(&s)) << "no card id";
    strcpy(s.common.card_id, kCardId);
    EXPECT_TRUE(zuvo_timer_snapshot_is_valid(&s));
    s.type = ZuvoTimerSnapshotTypeSimple;
    s.simple.time_left_ms = 86400000;
    EXPECT_TRUE(zuvo_timer_snapshot_is_valid(&s));
    s.simple.time_left_ms = 86400001;
    EXPECT_FALSE(zuvo_timer_snapshot_is_valid(&s));
    s.type = ZuvoTimerSnapshotTypeMax;
    EXPECT_FALSE(zuvo_timer_snapshot_is_valid(&s));

    // Index 68 passes and 69 fails even though the config has 3 cycles. 68 matches the last index
    // of the largest cycle count: 2*35-1 = 69 phases.
    EXPECT_TRUE(zuvo_timer_snapshot_is_valid(&(s = interval_snapshot(68, 1200000, 1200000))));
    EXPECT_FALSE(zuvo_timer_snapshot_is_valid(&(s = interval_snapshot(69, 1200000, 1000))));
    // Time left above the phase total is rejected.
    EXPECT_FALSE(zuvo_timer_snapshot_is_valid(&(s = interval_snapshot(0, 1000, 1001))));
    // Only time left is bounded by the 28800000 ms phase maximum. A total of 30000000 ms passes
    // while time left stays within that bound.
    EXPECT_FALSE(zuvo_timer_snapshot_is_valid(&(s = interval_snapshot(0, 30000000, 28800001))));
    EXPECT_TRUE(zuvo_timer_snapshot_is_valid(&(s = interval_snapshot(0, 30000000, 28800000))));
    s = interval_snapshot(0, 1000, 1000);
    // The embedded config is checked too, and 36 cycles exceed the maximum of 35.
    s.interval.config.cycles_count = 36;
    EXPECT_FALSE(zuvo_timer_snapshot_is_valid(&s));
}

TEST(ZuvoTimerDefaults, SlotsCarryTheFactorySettings) {
    // These are the factory records that load_slot falls back to for each slot.
    const ZuvoTimerProfile& zuvo = zuvo_timer_settings_v1_defaults[ZuvoTimerProfileIdZuvo].profile;
    EXPECT_STREQ(zuvo.app_config.theme_name, "zuvo");
    EXPECT_TRUE(zuvo.app_config.is_smart_home_enabled);
    EXPECT_FALSE(zuvo.app_config.is_show_work_only_enabled);
    EXPECT_EQ(zuvo.timer_config.mode, ZuvoTimerModeInterval);
    EXPECT_EQ(zuvo.timer_config.interval.work_time_ms, 1200000u);
    EXPECT_EQ(zuvo.timer_config.interval.rest_time_ms, 300000u);
    EXPECT_EQ(zuvo.timer_config.interval.cycles_count, 3u);
    EXPECT_FALSE(zuvo.timer_config.interval.is_autostart_enabled);
    EXPECT_EQ(zuvo.metadata.sort_order, -1);
    EXPECT_STREQ(zuvo.metadata.title, "ZUVO");
    EXPECT_STREQ(zuvo.metadata.card_id, "00000000-0000-0000-0000-000000000000");

    const ZuvoTimerProfile& custom = zuvo_timer_settings_v1_defaults[ZuvoTimerProfileIdCustom].profile;
    EXPECT_STREQ(custom.app_config.theme_name, "keep_out");
    EXPECT_TRUE(custom.app_config.is_show_work_only_enabled);
    EXPECT_EQ(custom.timer_config.mode, ZuvoTimerModeInfinite);
    EXPECT_STREQ(custom.metadata.title, "ZEN");
    EXPECT_STREQ(custom.metadata.card_id, "00000000-0000-0000-0000-000000000001");
    EXPECT_FALSE(zuvo_timer_settings_v1_defaults[ZuvoTimerProfileIdCustom].is_demo_mode_enabled);
}

// Fractions truncate toward zero. Out-of-range values and infinities clamp to the type's limits,
// and NaN becomes zero.
TEST(ZuvoTimerConversion, OutsideNumbersSaturateInsteadOfOverflowing) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();

    EXPECT_EQ(zuvo_timer_double_to_u32(1500.9), 1500u);
    EXPECT_EQ(zuvo_timer_double_to_u32(-1.0), 0u);
    // 4294967295.0 is exactly UINT32_MAX and is kept as is.
    EXPECT_EQ(zuvo_timer_double_to_u32(4294967295.0), UINT32_MAX);
    EXPECT_EQ(zuvo_timer_double_to_u32(1e20), UINT32_MAX);
    EXPECT_EQ(zuvo_timer_double_to_u32(inf), UINT32_MAX);
    EXPECT_EQ(zuvo_timer_double_to_u32(nan), 0u);

    EXPECT_EQ(zuvo_timer_double_to_i32(-7.9), -7);
    EXPECT_EQ(zuvo_timer_double_to_i32(3e9), INT32_MAX);
    EXPECT_EQ(zuvo_timer_double_to_i32(-3e9), INT32_MIN);
    EXPECT_EQ(zuvo_timer_double_to_i32(-inf), INT32_MIN);
    EXPECT_EQ(zuvo_timer_double_to_i32(nan), 0);

    EXPECT_EQ(zuvo_timer_double_to_i64(1700000000123.0), 1700000000123);
    // 2^53 + 1 has no double, so the literal is already 9007199254740992 before the conversion
    // runs.
    EXPECT_EQ(zuvo_timer_double_to_i64(9007199254740993.0), 9007199254740992); // nearest double
    // 9.3e18 exceeds INT64_MAX, which is about 9.22e18, so it clamps.
    EXPECT_EQ(zuvo_timer_double_to_i64(9.3e18), INT64_MAX);
    EXPECT_EQ(zuvo_timer_double_to_i64(-9.3e18), INT64_MIN);
    EXPECT_EQ(zuvo_timer_double_to_i64(inf), INT64_MAX);
    EXPECT_EQ(zuvo_timer_double_to_i64(nan), 0);
    // 2^62 is exact in a double and fits in int64, so it converts without loss.
    EXPECT_EQ(zuvo_timer_double_to_i64(std::ldexp(1.0, 62)), INT64_C(1) << 62);
}

} // namespace
