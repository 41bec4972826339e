// The front LED matrix as the front display hands it whole frames.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FRONT_PANEL_FRAME_SIZE (72 * 16 * 3)

// 72 x 16 pixels, 3 bytes a pixel in the order blue, green, red, row by row.
void front_panel_show(const uint8_t* frame);

#ifdef __cplusplus
}
#endif
