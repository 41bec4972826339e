// A small USB device stack over the hardware layer's controller (port 0): the device core (control transfers,
// standard requests, descriptors through callbacks, configuration and suspend state) and one CDC-NCM network
// function whose Ethernet frames travel in NTB16 blocks.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "tavi/port/tavi_hal_usb.h"

#ifdef __cplusplus
extern "C" {
#endif

// A SETUP packet, fields in host order.
typedef struct {
    uint8_t bmRequestType;
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
    uint16_t wLength;
} UsbSetup;

#define USB_REQ_TYPE_DIR_IN 0x80u
#define USB_REQ_TYPE_MASK 0x60u
#define USB_REQ_TYPE_STANDARD 0x00u
#define USB_REQ_TYPE_CLASS 0x20u
#define USB_REQ_TYPE_VENDOR 0x40u
#define USB_REQ_RECIPIENT_MASK 0x1Fu
#define USB_REQ_RECIPIENT_DEVICE 0u
#define USB_REQ_RECIPIENT_INTERFACE 1u
#define USB_REQ_RECIPIENT_ENDPOINT 2u

#define USB_DESC_DEVICE 1u
#define USB_DESC_CONFIGURATION 2u
#define USB_DESC_STRING 3u
#define USB_DESC_INTERFACE 4u
#define USB_DESC_ENDPOINT 5u
#define USB_DESC_DEVICE_QUALIFIER 6u
#define USB_DESC_OTHER_SPEED_CONFIG 7u
#define USB_DESC_IAD 11u
#define USB_DESC_BOS 15u
#define USB_DESC_CS_INTERFACE 0x24u

// What the system gives the stack. A returned descriptor stays valid until the next call of the same callback;
// null means "no such descriptor" and the request is refused (stall).
typedef struct {
    const uint8_t* (*device)(void* context);
    const uint8_t* (*qualifier)(void* context);
    // Configuration for the speed in use; the other-speed one is the other variant with descriptor type 7.
    const uint8_t* (*configuration)(uint8_t index, TaviHalUsbSpeed speed, void* context);
    const uint8_t* (*other_speed_configuration)(uint8_t index, TaviHalUsbSpeed speed, void* context);
    // A string descriptor (length and type in the first two bytes), or null when there is none.
    const uint8_t* (*string)(uint8_t index, uint16_t language, void* context);
    const uint8_t* (*bos)(void* context);
    // A device-to-host vendor request: true with the reply in *data and *length, false to refuse it.
    bool (*vendor_request)(const UsbSetup* setup, const uint8_t** data, uint16_t* length, void* context);
    // The stack's debug lines (each ends with a line end).
    void (*debug)(const char* line, void* context);
} UsbDeviceCallbacks;

// Network function callbacks. recv runs on the device task; the system calls usb_ncm_recv_renew() once it is
// done with the frame, which lets the next one come. xmit_copy copies the frame given to usb_ncm_xmit (at most
// length bytes) into dst and returns how many it copied.
typedef struct {
    void (*recv)(const uint8_t* frame, uint16_t size, void* context);
    uint16_t (*xmit_copy)(uint8_t* dst, void* reference, uint16_t length, void* context);
} UsbNcmCallbacks;

// Starts the stack on port 0 at most at max_speed: the controller is started and the device connected.
void usb_device_init(const UsbDeviceCallbacks* callbacks, const UsbNcmCallbacks* ncm, void* context,
    TaviHalUsbSpeed max_speed);
// The interrupt handler for port 0 (given to tavi_hal_usb_set_irq); wakes the device task.
void usb_device_irq_handler(void* context);
// Runs the device task: handles what the controller reported, waiting at most timeout_ms for it.
void usb_device_task(uint32_t timeout_ms);
// Stops the stack and disconnects (tests).
void usb_device_deinit(void);

bool usb_device_mounted(void);   // configured by the computer
bool usb_device_suspended(void);
TaviHalUsbSpeed usb_device_speed(void);

// The network function.
bool usb_ncm_can_xmit(uint16_t size);
// Queues a frame of length bytes; xmit_copy is called before this returns. False when it cannot be taken now.
bool usb_ncm_xmit(void* reference, uint16_t length);
void usb_ncm_recv_renew(void);
// Whether a received frame is waiting for usb_ncm_recv_renew (no new one comes meanwhile).
bool usb_ncm_recv_held(void);

// Transfer block sizes the function offers the computer.
#define USB_NCM_NTB_IN_MAX 8192u
#define USB_NCM_NTB_OUT_MAX 8192u

#ifdef __cplusplus
}
#endif
