/* Hardware layer: the USB device controller (port 0) as the device stack drives it, and the identity the board
 * gives the USB port (unique ID for the serial number, the MAC address announced to the computer). The host build
 * serves the bus on a Unix socket in the state directory, where a "computer" program plugs in (targets/host/usb). */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    TaviHalUsbSpeedFull = 0, /* 12 Mbit/s: bulk packets of 64 bytes */
    TaviHalUsbSpeedHigh = 1, /* 480 Mbit/s: bulk packets of 512 bytes */
} TaviHalUsbSpeed;

typedef enum {
    TaviHalUsbEpTypeControl = 0,
    TaviHalUsbEpTypeIsochronous = 1,
    TaviHalUsbEpTypeBulk = 2,
    TaviHalUsbEpTypeInterrupt = 3,
} TaviHalUsbEpType;

typedef enum {
    TaviHalUsbEventBusReset = 0,     /* attached or reset by the computer: address 0, nothing configured; `speed` */
    TaviHalUsbEventSetup = 1,        /* a SETUP packet on endpoint 0: `setup` */
    TaviHalUsbEventXferComplete = 2, /* a transfer started with tavi_hal_usb_ep_xfer ended: `ep`, `length`, `ok` */
    TaviHalUsbEventSuspend = 3,      /* the bus went idle */
    TaviHalUsbEventResume = 4,
    TaviHalUsbEventUnplugged = 5,    /* the cable is gone: every transfer in flight is dropped */
} TaviHalUsbEventType;

typedef struct {
    TaviHalUsbEventType type;
    TaviHalUsbSpeed speed;
    uint8_t ep;      /* endpoint address, bit 7 set for IN */
    bool ok;         /* false when the transfer was cut (reset, unplug) */
    uint32_t length; /* bytes moved */
    uint8_t setup[8];
} TaviHalUsbEvent;

/* The USB interrupt. It only says that events are waiting; the stack reads them with tavi_hal_usb_event_get
 * from its task. The handler runs in interrupt context. NULL removes it. */
typedef void (*TaviHalUsbIrqHandler)(void* context);
void tavi_hal_usb_set_irq(TaviHalUsbIrqHandler handler, void* context);

/* Starts the controller at most at max_speed and connects the pull-up: the computer sees the device. */
void tavi_hal_usb_init(TaviHalUsbSpeed max_speed);
/* Connects or disconnects the pull-up. */
void tavi_hal_usb_connect(bool connected);

/* Takes the oldest waiting event; false when there is none. */
bool tavi_hal_usb_event_get(TaviHalUsbEvent* event);

/* The address the computer assigned (after the status stage of SET_ADDRESS). */
void tavi_hal_usb_set_address(uint8_t address);

/* Endpoints other than 0: opened when a configuration or alternate setting selects them. */
bool tavi_hal_usb_ep_open(uint8_t ep, TaviHalUsbEpType type, uint16_t max_packet_size);
void tavi_hal_usb_ep_close(uint8_t ep);
/* Starts a transfer of length bytes (an IN transfer sends them, an OUT transfer receives at most length). The
 * buffer stays the caller's until the transfer's XferComplete event. One transfer per endpoint at a time; false
 * when the endpoint is busy, closed or the bus is not there. Endpoint 0 carries the data and status stages of
 * the control transfer in progress (0x80 IN, 0x00 OUT). */
bool tavi_hal_usb_ep_xfer(uint8_t ep, uint8_t* buffer, uint32_t length);
/* Stalls an endpoint; on endpoint 0 it refuses the control transfer in progress. */
void tavi_hal_usb_ep_stall(uint8_t ep);
void tavi_hal_usb_ep_clear_stall(uint8_t ep);

/* The microcontroller's unique identifier (serial number of the USB device). */
const uint8_t* tavi_hal_version_uid(void);
size_t tavi_hal_version_uid_size(void);
/* The MAC address the board announces on the USB network adapter. */
void tavi_hal_version_get_usb_mac(uint8_t mac[6]);

#ifdef __cplusplus
}
#endif
