/* The status bar service: a column of small indicators at the right edge of the back display. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "status_bar_indicators.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_STATUS_BAR "status_bar"

typedef struct StatusBar StatusBar;

typedef enum {
    StatusBarEventTypeWifi = 0,
    StatusBarEventTypeBle = 1,
} StatusBarEventType;

/* Queued by the Wi-Fi and BLE notifications, applied on the status bar's thread. */
typedef struct {
    StatusBarEventType type;
    union {
        WifiStatusIndicatorState wifi;
        BleStatusIndicatorState ble;
    };
} StatusBarEvent;

/* Set from the power and audio notifications; the data is read when the flags are handled. */
typedef enum {
    StatusBarUpdateEventPowerChargingState = 1,
    StatusBarUpdateEventPowerChargeAmount = 2,
    StatusBarUpdateEventAudioVolume = 4,
    StatusBarUpdateEventUsbConnectionState = 8,
} StatusBarUpdateEvent;

/* What the power and audio services report, read without the toolkit lock. */
typedef struct {
    uint8_t charge;      /* gauge, percent */
    bool fully_charged;  /* the charger says the battery is full */
    bool charging;
    bool usb_connected;
    float volume;
} StatusBarReadings;

int32_t status_bar_srv(void* context);

/* Posts an event to the status bar's queue (from any thread). */
void status_bar_post_event(StatusBar* status_bar, const StatusBarEvent* event);

/* The charge shown: 100 when the charger reports a full battery, whatever the gauge says. */
uint8_t status_bar_shown_charge(uint8_t gauge, bool fully_charged);

#ifdef __cplusplus
}
#endif
