// Label objects of the graphics toolkit: UTF-8 text with long modes and inline recolour markup.
#pragma once

#include "gfx_obj.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    GfxLabelLongWrap = 0,            // wrap at the width; the height grows with content height
    GfxLabelLongDots = 1,            // wrap; a last line that does not fit ends in "..."
    GfxLabelLongScroll = 2,          // one line moving back and forth when too wide
    GfxLabelLongScrollCircular = 3,  // one line running round when too wide
    GfxLabelLongClip = 4,            // cut at the edges
} GfxLabelLongMode;

extern const GfxObjClass gfx_label_class;

GfxObj* gfx_label_create(GfxObj* parent);
void gfx_label_set_text(GfxObj* label, const char* text);         // copies the text
void gfx_label_set_text_static(GfxObj* label, const char* text);  // the text must outlive the label
const char* gfx_label_get_text(const GfxObj* label);
void gfx_label_set_long_mode(GfxObj* label, GfxLabelLongMode mode);
GfxLabelLongMode gfx_label_get_long_mode(const GfxObj* label);
// Time of one scroll run in milliseconds (0: at 25 pixels a second).
void gfx_label_set_scroll_duration(GfxObj* label, uint32_t duration_ms);
// "#RRGGBB text#" colours the text between the marks.
void gfx_label_set_recolor(GfxObj* label, bool enable);
// Width of the label's text in its font, markup excluded.
GfxCoord gfx_label_get_text_width(const GfxObj* label);

#ifdef __cplusplus
}
#endif
