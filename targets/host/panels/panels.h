// Host models of the device's two panels: the back OLED controller (4-bit grey,
// contrast, sleep, a frame-sync interrupt at 60 Hz) and the front LED matrix
// (the last frame it was given). Viewers and tests read them.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdbool.h>

#include "drivers/front_panel.h"
#include "drivers/ssd1320.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BACK_PANEL_WIDTH 160
#define BACK_PANEL_HEIGHT 80
#define BACK_PANEL_BUFFER_SIZE (BACK_PANEL_WIDTH * BACK_PANEL_HEIGHT / 2)
#define FRONT_PANEL_WIDTH 72
#define FRONT_PANEL_HEIGHT 16
#define FRONT_PANEL_BUFFER_SIZE (FRONT_PANEL_WIDTH * FRONT_PANEL_HEIGHT * 3)

// The back panel implements the ssd1320 driver; its frame-sync handler runs
// in interrupt context on the panel's own thread.
// Automatic pulses at 60 Hz (the default) or manual pulses for tests.
void back_panel_set_frame_sync_auto(bool automatic);
void back_panel_pulse_frame_sync(void);

// While held, a frame transfer to the back panel (ssd1320_draw) does not finish, as on a bus that stalls;
// the transfers waiting are counted. Releasing lets them finish. For tests.
void back_panel_hold_transfers(bool hold);
uint32_t back_panel_transfers_waiting(void);

typedef struct {
    uint8_t pixels[BACK_PANEL_BUFFER_SIZE]; // as last sent to the panel
    uint8_t contrast;
    bool sleeping;
    bool initialised;
    uint32_t frames; // frames received since start
} BackPanelState;

void back_panel_get_state(BackPanelState* state);

// The front LED matrix (front_panel_show in the driver header); either
// pointer may be null.
void front_panel_get_frame(uint8_t* frame, uint32_t* frames);

// Change counter across both panels, and a wait for the next change (host
// viewers and tests). Returns the counter; waits at most timeout_ms.
uint32_t panels_get_change_count(void);
uint32_t panels_wait_change(uint32_t after, uint32_t timeout_ms);

#ifdef __cplusplus
}
#endif
