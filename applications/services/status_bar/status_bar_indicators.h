/* The indicators of the status bar: small Widgets showing Bluetooth, Wi-Fi, audio, USB and battery. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "gui/widget.h"

#ifdef __cplusplus
extern "C" {
#endif

#define STATUS_BAR_IMAGES "/ext/apps_assets/status_bar/images/"

typedef enum {
    BleStatusIndicatorStateUnknown = 0, /* hidden */
    BleStatusIndicatorStateDisconnected = 1,
    BleStatusIndicatorStateConnectable = 2,
    BleStatusIndicatorStateConnected = 3,
} BleStatusIndicatorState;

typedef enum {
    WifiStatusIndicatorStateUnknown = 0, /* hidden */
    WifiStatusIndicatorStateDisconnected = 1,
    WifiStatusIndicatorStateConnecting = 2,
    WifiStatusIndicatorStateConnected = 3,
} WifiStatusIndicatorState;

typedef struct BleStatusIndicator BleStatusIndicator;
typedef struct WifiStatusIndicator WifiStatusIndicator;
typedef struct AudioStatusIndicator AudioStatusIndicator;
typedef struct UsbStatusIndicator UsbStatusIndicator;
typedef struct BatteryStatusIndicator BatteryStatusIndicator;

/* All calls under the toolkit lock. Each indicator is a Widget whose base object is its first member. */

/* Starts hidden (Unknown). A request for the state already shown changes nothing. */
BleStatusIndicator* ble_status_indicator_alloc(GfxObj* parent);
void ble_status_indicator_set_state(BleStatusIndicator* indicator, BleStatusIndicatorState state);
BleStatusIndicatorState ble_status_indicator_get_state(const BleStatusIndicator* indicator);

WifiStatusIndicator* wifi_status_indicator_alloc(GfxObj* parent);
void wifi_status_indicator_set_state(WifiStatusIndicator* indicator, WifiStatusIndicatorState state);
WifiStatusIndicatorState wifi_status_indicator_get_state(const WifiStatusIndicator* indicator);

/* Shows "sound on" for a volume above 0, "sound off" otherwise; nothing until the first volume. */
AudioStatusIndicator* audio_status_indicator_alloc(GfxObj* parent);
void audio_status_indicator_set_volume(AudioStatusIndicator* indicator, float volume);

/* Shown while USB is connected. */
UsbStatusIndicator* usb_status_indicator_alloc(GfxObj* parent);
void usb_status_indicator_set_connected(UsbStatusIndicator* indicator, bool connected);

/* The battery outline with a charge bar filling from the bottom, the charging and error marks over it and
 * the percentage below. Until the first charge is set the bar is empty and the label blank. */
BatteryStatusIndicator* battery_status_indicator_alloc(GfxObj* parent);
void battery_status_indicator_set_charge(BatteryStatusIndicator* indicator, uint8_t percent);
void battery_status_indicator_set_charging(BatteryStatusIndicator* indicator, bool charging);
void battery_status_indicator_set_error(BatteryStatusIndicator* indicator, bool error);

/* The Widget of any indicator. */
Widget* status_indicator_get_base(void* indicator);

#ifdef __cplusplus
}
#endif
