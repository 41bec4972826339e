/* Host hardware layer: the serial ports of tavi/port/tavi_hal_serial.h carried over a Unix socket to the
 * co-processor simulator (zuvo-coproc), and their set-up. */
#pragma once

#include "tavi/port/tavi_hal_serial.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- host set-up, called by the host platform before the firmware starts ---------------------------------- */

/* Socket of the simulator that serves the port. A port without a socket behaves like an unconnected line:
 * CTS reads high, transmissions wait for CTS. */
void tavi_hal_serial_host_set_socket(TaviHalSerialId id, const char* socket_path);

/* Pacing: a port sends no faster than its baud rate allows (ten bits a byte), as the wire would. On by
 * default; off for the ports initialised after this call with false, or when the environment variable
 * ZUVO_SERIAL_PACING is "off" or "0" (for tests that need the line fast). */
void tavi_hal_serial_host_set_pacing(bool on);

/* HOOK for the kernel layer: called around every callback of the interrupt thread, so that the kernel's
 * "in interrupt" flag is set while it runs (from-ISR variants of the kernel calls). Either may be NULL. */
void tavi_hal_serial_host_set_isr_hooks(void (*enter)(void), void (*leave)(void));

#ifdef __cplusplus
}
#endif
