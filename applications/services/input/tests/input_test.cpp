// The input service without the link: reports and key calls in, events and the switch cell out.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

#include "input_i.h"
#include "kernel_host.h"
#include "tavi/core/core.h"
#include "tavi/port/tavi_kernel_port.h"
#include "tavi_hal_host.h"
#include "test_support/core.h"
#include "test_support/wait.h"

namespace {

constexpr int kWaitMs = 15000;

bool wait_until(const std::function<bool()>& done) {
    return zuvotest::wait_until(done, std::chrono::milliseconds(kWaitMs), std::chrono::milliseconds(2));
}

struct Seen {
    InputEvent event;
    uint32_t tick;
    uint8_t switch_position; // the cell's value when the event was published
};

// One input service for the whole program, with a recorder on its hub. The marker keys Right and Left, which
// the hardware never reports, steer the tests: a Right press holds the input thread until it is let go, and a
// Left toggle marks the end of a case.
class Service {
public:
    static Service& get() {
        static Service* service = new Service();
        return *service;
    }

    Input* input = nullptr;

    void clear() {
        std::lock_guard lock(mu_);
        seen_.clear();
    }

    std::vector<Seen> seen() {
        std::lock_guard lock(mu_);
        return seen_;
    }

    // Every event so far except the markers'. The end marker goes round twice: the first Left may share a pass
    // with the case's own keys (and, being a lower key, come first); the second cannot.
    std::vector<Seen> until_marker() {
        for(size_t round = 1; round <= 2; round++) {
            input_key_toggle(input, InputKeyLeft);
            EXPECT_TRUE(wait_until([&] {
                size_t releases = 0;
                for(const auto& s : seen()) releases += s.event.key == InputKeyLeft && s.event.type == InputTypeRelease;
                return releases >= round;
            }));
        }
        std::vector<Seen> out;
        for(const auto& s : seen()) {
            if(s.event.key != InputKeyLeft) out.push_back(s);
        }
        return out;
    }

    // Runs body while the input thread is busy, so that everything body does lands in one later pass.
    void while_held(const std::function<void()>& body) {
        holding_ = true;
        input_key_toggle(input, InputKeyRight);
        held_.acquire();
        body();
        holding_ = false;
        release_.release();
    }

private:
    Service() {
        zuvotest::start_core_quiet();
        TaviThread* thread = tavi_thread_alloc_service(
            "InputSrv", 1024,
            [](void* context) -> int32_t {
                auto* self = static_cast<Service*>(context);
                Input* input = input_alloc();
                tavi_pubsub_subscribe(input_get_event_pubsub(input), on_event, self);
                self->input_ = input;
                input_run(input);
                return 0;
            },
            this);
        tavi_thread_start(thread);
        EXPECT_TRUE(wait_until([&] { return input_ != nullptr; }));
        input = input_;
    }

    static void on_event(const void* message, void* context) {
        auto* self = static_cast<Service*>(context);
        const auto* event = static_cast<const InputEvent*>(message);
        if(event->key == InputKeyRight) {
            if(event->type == InputTypePress && self->holding_) {
                self->held_.release();
                self->release_.acquire();
            }
            return;
        }
        uint8_t position = 0;
        tavi_state_get(input_get_switch_pos(self->input_), &position);
        std::lock_guard lock(self->mu_);
        self->seen_.push_back({*event, tavi_get_tick(), position});
    }

    std::atomic<Input*> input_{nullptr};
    std::atomic<bool> holding_{false};
    std::binary_semaphore held_{0};
    std::binary_semaphore release_{0};
    std::mutex mu_;
    std::vector<Seen> seen_;
};

class InputTest : public ::testing::Test {
protected:
    void SetUp() override {
        service_ = &Service::get();
        service_->clear();
    }

    void report(std::initializer_list<uint8_t> bytes) {
        const std::vector<uint8_t> data(bytes);
        input_on_report(data.data(), data.size(), service_->input);
    }

    Service* service_ = nullptr;
};

using Expected = std::vector<std::pair<InputKey, InputType>>;

std::string describe(const std::vector<Seen>& seen) {
    std::string out;
    for(const auto& s : seen) {
        out += std::string(input_get_key_name(s.event.key)) + "/" + input_get_type_name(s.event.type) + " ";
    }
    return out;
}

void expect_events(const std::vector<Seen>& seen, const Expected& expected) {
    ASSERT_EQ(seen.size(), expected.size()) << describe(seen);
    for(size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(seen[i].event.key, expected[i].first) << describe(seen);
        EXPECT_EQ(seen[i].event.type, expected[i].second) << describe(seen);
        EXPECT_EQ(seen[i].event.sequence_source, 0);
    }
}

struct ReportCase {
    const char* name;
    std::vector<std::vector<uint8_t>> reports;
    Expected expected;
};

const Expected complete(InputKey key) {
    return {{key, InputTypePress}, {key, InputTypeShort}, {key, InputTypeRelease}};
}

TEST_F(InputTest, ReportsBecomeCompleteKeyPresses) {
    const ReportCase cases[] = {
        {"ok press and release", {{0, 0, 0, 0}, {0, 0, 0, 1}}, complete(InputKeyOk)},
        {"back", {{0, 0, 1, 0}, {0, 0, 1, 1}}, complete(InputKeyBack)},
        {"start, any action but 0 releases", {{0, 0, 2, 0}, {0, 0, 2, 7}}, complete(InputKeyStart)},
        {"switch to apps", {{1, 0, 3, 0}}, complete(InputKeyApps)},
        {"switch to zuvo", {{1, 0, 0, 0}}, complete(InputKeyZuvo)},
        {"encoder forward 5", {{2, 0, 5, 0}}, complete(InputKeyUp)},
        {"encoder back 3", {{2, 0, 0xFD, 0xFF}}, complete(InputKeyDown)},
        {"encoder 0 counts as back", {{2, 0, 0, 0}}, complete(InputKeyDown)},
        {"unknown device", {{7, 0, 0, 0}}, {}},
        {"switch position 5", {{1, 0, 5, 0}}, {}},
        {"switch position 255", {{1, 0, 255, 0}}, {}},
        {"button 3", {{0, 0, 3, 0}}, {}},
        {"short report", {{0, 0, 0}}, {}},
        {"long report", {{0, 0, 0, 0, 0}}, {}},
    };
    for(const ReportCase& c : cases) {
        SCOPED_TRACE(c.name);
        service_->clear();
        service_->while_held([&] {
            for(const auto& r : c.reports) input_on_report(r.data(), r.size(), service_->input);
        });
        const auto seen = service_->until_marker();
        expect_events(seen, c.expected);
        for(const auto& s : seen) EXPECT_EQ(s.event.sequence_number, seen.front().event.sequence_number);
    }
}

// Turning the encoder quickly brings many reports between two passes of the input loop; each step is a key
// press of its own, with its own sequence number.
TEST_F(InputTest, EveryEncoderStepWithinOnePassIsAKeyPress) {
    service_->while_held([&] {
        for(int i = 0; i < 10; i++) report({2, 0, 1, 0});
        for(int i = 0; i < 4; i++) report({2, 0, 0xFF, 0xFF});
    });
    const auto seen = service_->until_marker();
    Expected expected;
    for(int i = 0; i < 10; i++) {
        for(const auto& e : complete(InputKeyUp)) expected.push_back(e);
    }
    for(int i = 0; i < 4; i++) {
        for(const auto& e : complete(InputKeyDown)) expected.push_back(e);
    }
    expect_events(seen, expected);
    for(size_t i = 3; i < seen.size(); i += 3) {
        EXPECT_EQ(seen[i].event.sequence_number, seen[i - 3].event.sequence_number + 1) << i;
    }
}

TEST_F(InputTest, SwitchCellFollowsPressesAndChangesBeforeThePressIsPublished) {
    report({1, 0, 3, 0});
    auto seen = service_->until_marker();
    ASSERT_EQ(seen.size(), 3u);
    for(const auto& s : seen) EXPECT_EQ(s.switch_position, InputSwitchPositionApps);

    service_->clear();
    report({1, 0, 1, 0});
    seen = service_->until_marker();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().event.type, InputTypePress);
    EXPECT_EQ(seen.front().switch_position, InputSwitchPositionStatus);

    // A position out of range leaves the cell alone; other keys never move it.
    report({1, 0, 9, 0});
    report({0, 0, 0, 0});
    report({0, 0, 0, 1});
    service_->until_marker();
    uint8_t position = 0;
    tavi_state_get(input_get_switch_pos(service_->input), &position);
    EXPECT_EQ(position, InputSwitchPositionStatus);
}

TEST_F(InputTest, EveryPressGetsTheNextSequenceNumber) {
    input_key_toggle(service_->input, InputKeyOk);
    input_key_toggle(service_->input, InputKeyBack);
    const auto first = service_->until_marker();
    service_->clear();
    input_key_toggle(service_->input, InputKeyOk);
    const auto second = service_->until_marker();
    ASSERT_EQ(first.size(), 6u);
    ASSERT_EQ(second.size(), 3u);
    // Ok and Back were pressed one after the other: consecutive numbers, Ok first.
    EXPECT_EQ(first[0].event.key, InputKeyOk);
    const uint32_t ok = first[0].event.sequence_number;
    EXPECT_EQ(first[3].event.key, InputKeyBack);
    EXPECT_EQ(first[3].event.sequence_number, ok + 1);
    EXPECT_GT(second[0].event.sequence_number, ok + 1);
}

TEST_F(InputTest, PressShorterThanOneLoopPassIsStillComplete) {
    service_->while_held([&] {
        input_key_press(service_->input, InputKeyOk);
        input_key_release(service_->input, InputKeyOk);
    });
    expect_events(service_->until_marker(), complete(InputKeyOk));
}

TEST_F(InputTest, QuickReleaseGivesShort) {
    input_key_press(service_->input, InputKeyStart);
    ASSERT_TRUE(wait_until([&] { return !service_->seen().empty(); }));
    const uint32_t pressed = service_->seen().front().tick;
    const uint32_t released = tavi_get_tick();
    input_key_release(service_->input, InputKeyStart);
    const auto seen = service_->until_marker();
    // A machine that stalled for the whole hold time makes this a long press, which the long test covers.
    if(released - pressed < 200) {
        expect_events(seen, complete(InputKeyStart));
    } else {
        EXPECT_EQ(seen.back().event.type, InputTypeRelease);
    }
}

TEST_F(InputTest, HeldKeyGivesLongAfterTheHoldTimeThenRepeatsAndNoShort) {
    input_key_press(service_->input, InputKeyBack);
    ASSERT_TRUE(wait_until([&] {
        size_t repeats = 0;
        for(const auto& s : service_->seen()) repeats += s.event.type == InputTypeRepeat;
        return repeats >= 3;
    }));
    input_key_release(service_->input, InputKeyBack);
    const auto seen = service_->until_marker();
    ASSERT_GE(seen.size(), 6u) << describe(seen);
    EXPECT_EQ(seen[0].event.type, InputTypePress);
    EXPECT_EQ(seen[1].event.type, InputTypeLong);
    for(size_t i = 2; i + 1 < seen.size(); i++) EXPECT_EQ(seen[i].event.type, InputTypeRepeat) << describe(seen);
    EXPECT_EQ(seen.back().event.type, InputTypeRelease);
    const uint32_t pressed = seen[0].tick;
    // Never early: Long after the hold time of two 150 ms periods, the n-th Repeat at least one period per
    // repeat later (a late loop skips periods rather than bunching them).
    EXPECT_GE(seen[1].tick - pressed, 300u);
    for(size_t i = 2; i + 1 < seen.size(); i++) {
        EXPECT_GE(seen[i].tick - pressed, 300u + 150u * (i - 1)) << i;
    }
    for(const auto& s : seen) {
        EXPECT_EQ(s.event.key, InputKeyBack);
        EXPECT_EQ(s.event.sequence_number, seen[0].event.sequence_number);
    }
}

TEST(InputNames, AreTheIdentifiers) {
    EXPECT_STREQ(input_get_key_name(InputKeyUp), "InputKeyUp");
    EXPECT_STREQ(input_get_key_name(InputKeyZuvo), "InputKeyZuvo");
    EXPECT_STREQ(input_get_key_name(InputKeySettings), "InputKeySettings");
    EXPECT_STREQ(input_get_type_name(InputTypePress), "InputTypePress");
    EXPECT_STREQ(input_get_type_name(InputTypeRepeat), "InputTypeRepeat");
}

TEST(InputNamesDeathTest, OutOfRangeIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    tavi_hal_console_set_fd(2);
    EXPECT_DEATH(input_get_key_name(InputKeyMAX), "tavi_check failed");
    EXPECT_DEATH(input_get_type_name(InputTypeMAX), "tavi_check failed");
}

} // namespace
