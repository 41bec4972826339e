/* Hardware layer: the serial ports of the board, and the co-processor's reset and boot-strap lines. The host build
 * carries them over a Unix socket to the co-processor simulator (targets/host/hal_serial). */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    TaviHalSerialIdUsart1 = 0, /* the intercom link to the network co-processor */
    TaviHalSerialIdUsart2 = 1, /* the co-processor's bootloader port */
    TaviHalSerialIdMax,
} TaviHalSerialId;

typedef enum {
    TaviHalSerialHwFlowControlNone = 0,
    TaviHalSerialHwFlowControlRts = 1,    /* receive side: RTS falls when the receive buffer is full */
    TaviHalSerialHwFlowControlCts = 2,    /* transmit side: bytes leave only while CTS is low */
    TaviHalSerialHwFlowControlRtsCts = 3,
} TaviHalSerialHwFlowControl;

typedef enum {
    TaviHalSerialPinCts = 0, /* input: the peer's RTS; low means the peer is ready */
    TaviHalSerialPinRts = 1, /* output: this side's RTS */
} TaviHalSerialPin;

/* Level of an output line; Released leaves it undriven (the co-processor's pull-ups read it as high). */
typedef enum {
    TaviHalSerialLevelLow = 0,
    TaviHalSerialLevelHigh = 1,
    TaviHalSerialLevelReleased = 2,
} TaviHalSerialLevel;

typedef enum {
    TaviHalSerialTxEventComplete = 0, /* the whole DMA transmission has left */
} TaviHalSerialTxEvent;

typedef enum {
    TaviHalSerialRxEventData = 0, /* the DMA reception buffer is full */
} TaviHalSerialRxEvent;

typedef struct TaviHalSerialHandle TaviHalSerialHandle;

/* Callbacks run in interrupt context (on the host: the port's interrupt thread, between the kernel's hooks). */
typedef void (*TaviHalSerialTxCallback)(TaviHalSerialTxEvent event, void* context);
typedef void (*TaviHalSerialRxCallback)(TaviHalSerialRxEvent event, void* context);
typedef void (*TaviHalSerialCtsCallback)(bool cts_high, void* context);

/* ---- the port -------------------------------------------------------------------------------------------- */

/* Takes the port for exclusive use; NULL when it is already taken. */
TaviHalSerialHandle* tavi_hal_serial_control_acquire(TaviHalSerialId id);
/* Gives the port back and stops it. */
void tavi_hal_serial_control_release(TaviHalSerialHandle* handle);

/* Starts the port at a baud rate. (The host records it, its socket having no line speed, and connects to the
 * simulator in the background, retrying until it is there.) */
void tavi_hal_serial_init(TaviHalSerialHandle* handle, uint32_t baud);
void tavi_hal_serial_set_hw_flow_control(TaviHalSerialHandle* handle, TaviHalSerialHwFlowControl mode);

/* Current level of a pin: true = high. CTS is high while the peer holds this side off or is absent. */
bool tavi_hal_serial_get_pin_state(TaviHalSerialHandle* handle, TaviHalSerialPin pin);
/* Called on every change of CTS, in interrupt context. */
void tavi_hal_serial_set_cts_callback(TaviHalSerialHandle* handle, TaviHalSerialCtsCallback callback, void* context);

/* Polled transmission: returns the number of bytes that left within timeout_ms (flow control may hold them). */
size_t tavi_hal_serial_tx(TaviHalSerialHandle* handle, const uint8_t* data, size_t size, uint32_t timeout_ms);
/* Waits until everything handed to tavi_hal_serial_tx has left; false on timeout. */
bool tavi_hal_serial_tx_wait_complete(TaviHalSerialHandle* handle, uint32_t timeout_ms);
/* Polled reception: bytes waiting, and a read of up to size of them without waiting. */
size_t tavi_hal_serial_rx_available(TaviHalSerialHandle* handle);
size_t tavi_hal_serial_rx(TaviHalSerialHandle* handle, uint8_t* data, size_t size);

/* DMA mode. After dma_init, received bytes go only to a started DMA reception (they are buffered until one is
 * started); a reception completes when its whole buffer is full. */
void tavi_hal_serial_dma_init(TaviHalSerialHandle* handle);
void tavi_hal_serial_set_tx_callback(TaviHalSerialHandle* handle, TaviHalSerialTxCallback callback, void* context);
void tavi_hal_serial_set_rx_callback(TaviHalSerialHandle* handle, TaviHalSerialRxCallback callback, void* context);
/* Starts sending size bytes from data (kept by the caller until the Complete callback). One at a time. */
void tavi_hal_serial_dma_tx(TaviHalSerialHandle* handle, const uint8_t* data, size_t size);
/* Starts receiving exactly size bytes into buffer (kept by the caller until the Data callback). One at a time. */
void tavi_hal_serial_dma_rx_start(TaviHalSerialHandle* handle, uint8_t* buffer, size_t size);

/* ---- the co-processor's control lines, carried on the same connection ---------------------------------- */

void tavi_hal_serial_set_peer_reset(TaviHalSerialHandle* handle, TaviHalSerialLevel level);
void tavi_hal_serial_set_peer_boot(TaviHalSerialHandle* handle, TaviHalSerialLevel level);
/* Resets the co-processor: boot strap high (low for the bootloader), reset low for 20 ms, reset released;
 * for the bootloader the strap stays low 150 ms more; then both lines are released. Blocks meanwhile. */
void tavi_hal_serial_reset_peer(TaviHalSerialHandle* handle, bool bootloader);

/* Bytes lost because the port stopped while its receive buffer was full. */
uint32_t tavi_hal_serial_rx_overruns(TaviHalSerialHandle* handle);

#ifdef __cplusplus
}
#endif
