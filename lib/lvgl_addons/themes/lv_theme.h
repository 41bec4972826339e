/* The themes of the two displays: which styles every class of view module gets, so that modules set
 * almost no colours or fonts themselves. */
#pragma once

#include "gfx/gfx_display.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Build the style set of a display's theme, loading its fonts through the font registry (record
 * "font_registry", waited for). The GUI service passes the result to gfx_display_set_theme. */
GfxTheme* lv_theme_front_alloc(GfxDisplay* display);
GfxTheme* lv_theme_back_alloc(GfxDisplay* display);

/* Releases a theme from either function and its fonts. No object may use it any more. */
void lv_theme_free(GfxTheme* theme);

#define LV_THEME_FONT_REGULAR_5 "/ext/shared/fonts/zuvo_regular_5.font"
#define LV_THEME_FONT_REGULAR_7 "/ext/shared/fonts/zuvo_regular_7.font"
#define LV_THEME_FONT_REGULAR_9 "/ext/shared/fonts/zuvo_regular_9.font"
#define LV_THEME_FONT_BOLD_10 "/ext/shared/fonts/zuvo_bold_10.font"
#define LV_THEME_FONT_REGULAR_14 "/ext/shared/fonts/zuvo_regular_14.font"

#ifdef __cplusplus
}
#endif
