/* The 5-pixel regular font compiled into the firmware: printable ASCII and a few signs the screens show
 * ("∞", "°", "…", German umlauts). Capitals and digits are 5 pixels high, the line is 6. */
#pragma once

#include "gfx/gfx_font.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const GfxFont lv_font_zuvo_regular_5;

#ifdef __cplusplus
}
#endif
