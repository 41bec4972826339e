/* The font registry: loads fonts from the card once and shares them by reference count. */
#pragma once

#include "gfx/gfx_font.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_FONT_REGISTRY "font_registry"

typedef struct FontRegistry FontRegistry;

FontRegistry* font_registry_alloc(void);
/* Destroys every font still loaded. */
void font_registry_free(FontRegistry* registry);

/*
 * The font of a ".font" path. The built-in fonts answer for their card path without touching the card
 * and without counting. A font already loaded gains a reference; otherwise the file is loaded. A file
 * that cannot be loaded gives the built-in 5-pixel font (not counted) and a warning, every time.
 */
const GfxFont* font_registry_load_font(FontRegistry* registry, const char* path);

/* Drops a reference of a font that came from font_registry_load_font; the last one destroys the font.
 * Built-in fonts are ignored. */
void font_registry_unload_font(FontRegistry* registry, const GfxFont* font);

/* Start-up hook: creates the registry and publishes it as "font_registry". */
void font_registry_startup(void);

#ifdef __cplusplus
}
#endif
