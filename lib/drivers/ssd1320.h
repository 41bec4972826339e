// Driver of the back OLED controller (160 x 80, 4-bit grey).
#pragma once

#include <stdint.h>
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SSD1320_BUFFER_SIZE 6400

void ssd1320_init(void);
// Sets the column window 0..79 and the row window 0..159, then streams the
// 6400-byte buffer (two pixels a byte, the left one in the low nibble).
void ssd1320_draw(const uint8_t* buffer);
// Command 0x81 followed by the value.
void ssd1320_set_contrast(uint8_t value);
// Command 0xAE to sleep, 0xAF to wake.
void ssd1320_sleep_mode(bool sleep);

// The panel's frame-sync pin as a rising-edge interrupt.
typedef void (*Ssd1320FrameSyncCallback)(void* context);
void ssd1320_attach_frame_sync(Ssd1320FrameSyncCallback callback, void* context);

#ifdef __cplusplus
}
#endif
