// The front display service: receives whole 72 x 16 frames from the GUI and
// shows them on the LED matrix.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_FRONT_DISPLAY "front_display"
#define FRONT_DISPLAY_WIDTH 72
#define FRONT_DISPLAY_HEIGHT 16
#define FRONT_DISPLAY_FRAME_SIZE (FRONT_DISPLAY_WIDTH * FRONT_DISPLAY_HEIGHT * 3)

typedef struct FrontDisplay FrontDisplay;

int32_t front_display_srv(void* context);

// Copies a 3456-byte frame (blue, green, red a pixel) before returning.
void front_display_draw(FrontDisplay* display, const uint8_t* data);

#ifdef __cplusplus
}
#endif
