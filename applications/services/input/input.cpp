// The input service: key events from the co-processor's reports, with the timing of short, long and repeated
// presses run on the service's own loop.
#include "input.h"
#include "input_i.h"

#include <atomic>

#include "intercom.h"
#include "tavi/core/core.h"

#define TAG "Input"

namespace {

constexpr uint32_t kPressTimerPeriodMs = 150;
constexpr uint8_t kLongCount = 2; // periods of the press timer until Long
constexpr uint32_t kReleaseBitOffset = InputKeyMAX;
// Toggles are counted per key rather than merged into the press and release bits: every encoder step that
// arrives between two passes of the loop is a key press of its own.
constexpr uint32_t kTogglesPendingBit = 1U << (2 * InputKeyMAX);

constexpr const char* kKeyNames[InputKeyMAX] = {
    "InputKeyUp", "InputKeyDown", "InputKeyRight", "InputKeyLeft", "InputKeyOk", "InputKeyBack",
    "InputKeyStart", "InputKeyZuvo", "InputKeyCustom", "InputKeyOff", "InputKeyApps", "InputKeySettings",
};

constexpr const char* kTypeNames[InputTypeMAX] = {
    "InputTypePress", "InputTypeRelease", "InputTypeShort", "InputTypeLong", "InputTypeRepeat",
};

constexpr uint8_t kFirstSwitchKey = InputKeyZuvo;
constexpr uint8_t kFirstButtonKey = InputKeyOk;
constexpr uint8_t kButtonCount = 3;
constexpr uint8_t kSwitchPositionCount = InputSwitchPositionMAX;

struct InputPinState {
    TaviEventLoopTimer* press_timer;
    uint32_t sequence;
    InputKey key;
    uint8_t press_counter;
    Input* input;
};

} // namespace

struct Input {
    TaviPubSub* event_pubsub;
    TaviState* switch_pos;
    TaviEventLoop* loop;
    InputPinState pins[InputKeyMAX];
    std::atomic<uint32_t> toggles[InputKeyMAX]; // complete presses asked for and not yet made
    uint32_t sequence;
};

namespace {

void publish(InputPinState* pin, InputType type) {
    InputEvent event = {};
    event.key = pin->key;
    event.type = type;
    event.sequence_source = 0;
    event.sequence_number = pin->sequence;
    TAVI_LOG_D(TAG, "key: %s type: %s sequence: %lu", kKeyNames[pin->key], kTypeNames[type],
        static_cast<unsigned long>(pin->sequence));
    tavi_pubsub_publish(pin->input->event_pubsub, &event);
}

// Only a press moves the switch: the position is the last switch key pressed.
void update_switch_position(InputPinState* pin) {
    if(pin->key >= kFirstSwitchKey) {
        const uint8_t position = static_cast<uint8_t>(pin->key - kFirstSwitchKey);
        tavi_state_set(pin->input->switch_pos, &position);
    }
}

void press_timer_tick(void* context) {
    InputPinState* pin = static_cast<InputPinState*>(context);
    pin->press_counter++;
    if(pin->press_counter == kLongCount) {
        publish(pin, InputTypeLong);
    } else if(pin->press_counter > kLongCount) {
        pin->press_counter = kLongCount;
        publish(pin, InputTypeRepeat);
    }
}

void key_pressed(InputPinState* pin) {
    Input* input = pin->input;
    input->sequence++;
    pin->sequence = input->sequence;
    tavi_event_loop_timer_start(pin->press_timer, kPressTimerPeriodMs);
    update_switch_position(pin);
    publish(pin, InputTypePress);
}

void key_released(InputPinState* pin) {
    tavi_event_loop_timer_stop(pin->press_timer);
    if(pin->press_counter < kLongCount) publish(pin, InputTypeShort);
    pin->press_counter = 0;
    publish(pin, InputTypeRelease);
}

// Presses before releases, key by key: a press and release that came within one pass make a complete press.
void process_keys(uint32_t events, void* context) {
    Input* input = static_cast<Input*>(context);
    for(uint8_t key = 0; key < InputKeyMAX; key++) {
        if(events & (1U << key)) key_pressed(&input->pins[key]);
        if(events & (1U << (key + kReleaseBitOffset))) key_released(&input->pins[key]);
        if(events & kTogglesPendingBit) {
            for(uint32_t n = input->toggles[key].exchange(0); n > 0; n--) {
                key_pressed(&input->pins[key]);
                key_released(&input->pins[key]);
            }
        }
    }
}

void check_key(InputKey key) {
    tavi_check(static_cast<unsigned>(key) < InputKeyMAX);
}

} // namespace

Input* input_alloc(void) {
    Input* input = tavi::make<Input>();
    input->event_pubsub = tavi_pubsub_alloc();
    input->loop = tavi_event_loop_alloc();
    for(uint8_t key = 0; key < InputKeyMAX; key++) {
        InputPinState* pin = &input->pins[key];
        pin->key = static_cast<InputKey>(key);
        pin->input = input;
        pin->press_timer =
            tavi_event_loop_timer_alloc(input->loop, press_timer_tick, TaviEventLoopTimerTypePeriodic, pin);
    }
    tavi_event_loop_set_custom_event_callback(input->loop, process_keys, input);
    input->switch_pos = tavi_state_alloc(sizeof(uint8_t));
    const uint8_t unknown = InputSwitchPositionMAX;
    tavi_state_set(input->switch_pos, &unknown);
    return input;
}

TaviPubSub* input_get_event_pubsub(Input* input) {
    tavi_check(input);
    return input->event_pubsub;
}

void input_on_report(const uint8_t* data, size_t size, void* context) {
    Input* input = static_cast<Input*>(context);
    if(size != sizeof(InputCommonEvent)) {
        TAVI_LOG_W(TAG, "Report of %zu bytes ignored", size);
        return;
    }
    const InputCommonEvent* report = reinterpret_cast<const InputCommonEvent*>(data);
    switch(report->device) {
    case InputDeviceButton: {
        if(report->button >= kButtonCount) {
            TAVI_LOG_W(TAG, "Report of unknown button %u ignored", static_cast<unsigned>(report->button));
            return;
        }
        const InputKey key = static_cast<InputKey>(report->button + kFirstButtonKey);
        if(report->action == InputActionPress) {
            input_key_press(input, key);
        } else {
            input_key_release(input, key);
        }
        break;
    }
    case InputDeviceSwitch:
        // A position outside the switch would name a key outside the table.
        if(report->switch_position >= kSwitchPositionCount) {
            TAVI_LOG_W(TAG, "Report of switch position %u ignored", static_cast<unsigned>(report->switch_position));
            return;
        }
        input_key_toggle(input, static_cast<InputKey>(report->switch_position + kFirstSwitchKey));
        break;
    case InputDeviceEncoder: {
        const int16_t delta = report->encoder_delta;
        input_key_toggle(input, delta > 0 ? InputKeyUp : InputKeyDown);
        break;
    }
    default:
        TAVI_LOG_W(TAG, "Report of unknown device %u ignored", static_cast<unsigned>(report->device));
        break;
    }
}

void input_run(Input* input) {
    while(true) tavi_event_loop_run(input->loop);
}

extern "C" {

TaviState* input_get_switch_pos(Input* input) {
    tavi_check(input);
    return input->switch_pos;
}

void input_key_press(Input* input, InputKey key) {
    tavi_check(input);
    check_key(key);
    tavi_event_loop_set_custom_event(input->loop, 1U << key);
}

void input_key_release(Input* input, InputKey key) {
    tavi_check(input);
    check_key(key);
    tavi_event_loop_set_custom_event(input->loop, 1U << (key + kReleaseBitOffset));
}

void input_key_toggle(Input* input, InputKey key) {
    tavi_check(input);
    check_key(key);
    // Counted before the bit is raised, so the pass that sees the bit also sees the count.
    input->toggles[key].fetch_add(1);
    tavi_event_loop_set_custom_event(input->loop, kTogglesPendingBit);
}

const char* input_get_key_name(InputKey key) {
    check_key(key);
    return kKeyNames[key];
}

const char* input_get_type_name(InputType type) {
    tavi_check(static_cast<unsigned>(type) < InputTypeMAX);
    return kTypeNames[type];
}

int32_t input_srv(void* context) {
    (void)context;
    Input* input = input_alloc();
    tavi_record_create(RECORD_INPUT_EVENTS, input->event_pubsub);
    Intercom* intercom = static_cast<Intercom*>(tavi_record_open(RECORD_INTERCOM));
    // Waits until the link is up; the co-processor then reports the switch position.
    intercom_channel_open(intercom, IntercomChannelIdInput, input_on_report, input);
    tavi_record_create(RECORD_INPUT, input);
    input_run(input);
    return 0;
}

} // extern "C"
