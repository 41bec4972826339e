// The input service: turns the co-processor's reports of buttons, mode switch and encoder into key events with
// press, release, short, long and repeat timing, and keeps the mode switch's position.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tavi/core/state.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_INPUT "input"
#define RECORD_INPUT_EVENTS "input_events" // TaviPubSub of InputEvent, called on the input thread

typedef enum __attribute__((packed)) {
    InputKeyUp = 0, // encoder turned forward
    InputKeyDown = 1, // encoder turned back
    InputKeyRight = 2,
    InputKeyLeft = 3,
    InputKeyOk = 4,
    InputKeyBack = 5,
    InputKeyStart = 6,
    InputKeyZuvo = 7, // mode switch at position 0
    InputKeyCustom = 8, // position 1
    InputKeyOff = 9, // position 2
    InputKeyApps = 10, // position 3
    InputKeySettings = 11, // position 4
    InputKeyMAX = 12,
} InputKey;

typedef enum __attribute__((packed)) {
    InputTypePress = 0,
    InputTypeRelease = 1,
    InputTypeShort = 2, // released before the hold time
    InputTypeLong = 3, // held for the hold time
    InputTypeRepeat = 4, // still held, every repeat period after Long
    InputTypeMAX = 5,
} InputType;

typedef struct {
    InputKey key;
    InputType type;
    uint8_t sequence_source; // 0 from this service
    uint32_t sequence_number; // every event of one press carries the number given at its press
} InputEvent;

typedef enum __attribute__((packed)) {
    InputSwitchPositionZuvo = 0,
    InputSwitchPositionStatus = 1,
    InputSwitchPositionOff = 2,
    InputSwitchPositionApps = 3,
    InputSwitchPositionSettings = 4,
    InputSwitchPositionMAX = 5, // not known yet
} InputSwitchPosition;

// The co-processor's report on the input channel, exactly 4 bytes.
typedef enum {
    InputDeviceButton = 0,
    InputDeviceSwitch = 1,
    InputDeviceEncoder = 2,
} InputDevice;

typedef enum {
    InputButtonOk = 0,
    InputButtonBack = 1,
    InputButtonStart = 2,
} InputButton;

typedef enum {
    InputActionPress = 0,
    InputActionRelease = 1,
} InputAction;

typedef struct __attribute__((packed)) {
    uint8_t device; // InputDevice
    uint8_t reserved;
    union {
        struct __attribute__((packed)) {
            uint8_t button; // InputButton
            uint8_t action; // InputAction
        };
        uint8_t switch_position; // 0-4
        int16_t encoder_delta; // steps turned, little-endian
    };
} InputCommonEvent;

typedef struct Input Input;

// The cell holding the InputSwitchPosition (one byte).
TaviState* input_get_switch_pos(Input* input);

// From any thread, also from interrupts. Toggle is a press and a release together.
void input_key_press(Input* input, InputKey key);
void input_key_release(Input* input, InputKey key);
void input_key_toggle(Input* input, InputKey key);

// "InputKeyUp" … "InputKeySettings"; "InputTypePress" … "InputTypeRepeat". Out of range is a fatal check.
const char* input_get_key_name(InputKey key);
const char* input_get_type_name(InputType type);

// Service entry.
int32_t input_srv(void* context);

#ifdef __cplusplus
}

static_assert(sizeof(InputCommonEvent) == 4, "an input report is 4 bytes");
static_assert(sizeof(InputKey) == 1 && sizeof(InputType) == 1 && sizeof(InputSwitchPosition) == 1, "one byte each");
#endif
