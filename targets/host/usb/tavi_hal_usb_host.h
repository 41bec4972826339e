/* Host hardware layer: the USB device controller of tavi/port/tavi_hal_usb.h served on a Unix socket, where the
 * computer program (tools/usb_host) plugs in, and its set-up. */
#pragma once

#include "tavi/port/tavi_hal_usb.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Where the controller listens once the stack starts it (e.g. DIR/usb.sock). Without a socket the device acts
 * as one whose cable is never plugged in. */
void tavi_hal_usb_host_set_socket(const char* path);
/* Called around the stack's interrupt handler so that the kernel's "in interrupt" flag is set meanwhile. */
void tavi_hal_usb_host_set_isr_hooks(void (*enter)(void), void (*leave)(void));
/* Ends the controller's threads and removes the socket (tests; the device process just ends). */
void tavi_hal_usb_host_stop(void);
/* OUT transfers the computer sent to an endpoint that had not asked for one (they are dropped). */
uint32_t tavi_hal_usb_host_out_dropped(void);
/* The file in which the unique identifier is kept (made with random bytes when missing): each state directory
 * is a device of its own. Without one the identifier is fixed. */
void tavi_hal_usb_host_set_identity_file(const char* path);

#ifdef __cplusplus
}
#endif
