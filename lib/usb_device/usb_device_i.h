// What the device core and the network function share inside the stack.
#pragma once

#include "usb_device.h"

// The network function as the core drives it. Each runs on the device task.
void usb_ncm_init(const UsbNcmCallbacks* callbacks, void* context);
void usb_ncm_deinit(void);
void usb_ncm_reset(void);                       // bus reset, unplug or deconfiguration
bool usb_ncm_open(const uint8_t* configuration, uint16_t length, TaviHalUsbSpeed speed); // SET_CONFIGURATION
bool usb_ncm_owns_interface(uint8_t interface);
// SET_INTERFACE / GET_INTERFACE on one of its interfaces.
bool usb_ncm_set_interface(uint8_t interface, uint8_t alternate);
bool usb_ncm_get_interface(uint8_t interface, uint8_t* alternate);
// A class request to one of its interfaces. Device-to-host: *reply and *reply_length. Host-to-device with data:
// called again with the data once it has arrived (data non-null).
bool usb_ncm_control(const UsbSetup* setup, const uint8_t* data, const uint8_t** reply, uint16_t* reply_length);
bool usb_ncm_xfer_complete(uint8_t ep, uint32_t length, bool ok);
// Runs after every batch of events: delivers received frames the system has made room for.
void usb_ncm_service(void);

// Wakes the device task from any thread.
void usb_device_wake(void);
void usb_device_debugf(const char* format, ...) __attribute__((format(printf, 1, 2)));
