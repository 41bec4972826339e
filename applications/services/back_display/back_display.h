// The back display service: turns 8-bit grey frames into the OLED's 4-bit
// format and sends them at the panel's frame sync.
#pragma once

#include <stdint.h>
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_BACK_DISPLAY "back_display"

#define BACK_DISPLAY_WIDTH 160
#define BACK_DISPLAY_HEIGHT 80
#define BACK_DISPLAY_FRAME_SIZE (BACK_DISPLAY_WIDTH * BACK_DISPLAY_HEIGHT)
#define BACK_DISPLAY_PANEL_SIZE (BACK_DISPLAY_FRAME_SIZE / 2)

typedef struct BackDisplaySrv BackDisplaySrv;

typedef struct {
    uint8_t val;
} BackDisplayContrast;

typedef enum {
    BackDisplayEventDraw = (1 << 0),
    BackDisplayEventTearing = (1 << 1),
    BackDisplayEventUpdateContrast = (1 << 2),
    BackDisplayEventUpdateSleep = (1 << 4),
} BackDisplayEvent;

int32_t back_display_srv(void* context);

// Converts a 12800-byte grey frame into the draw half and posts a draw.
void back_display_draw(BackDisplaySrv* srv, const uint8_t* data);
void back_display_set_contrast(BackDisplaySrv* srv, BackDisplayContrast contrast);
// Each party that wants the panel asleep holds it; the panel sleeps while any does.
void back_display_sleep_mode(BackDisplaySrv* srv, bool sleep);
uint16_t back_display_get_width(void);
uint16_t back_display_get_height(void);

// L8 -> L4: byte i = (pixel 2i+1 & 0xF0) | (pixel 2i >> 4).
void buffer_l8_to_l4(const uint8_t* source, uint8_t* destination, uint32_t output_size);

#ifdef __cplusplus
}
#endif
