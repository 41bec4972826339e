// The font registry: a table of loaded fonts by path with reference counts, under one mutex.
#include "font_registry.h"

#include "lvgl_addons/fonts/lv_font_zuvo_regular_5.h"
#include "tavi/core/core.h"

#include <cstring>

#define TAG "FontRegistry"

namespace {

// A built-in font row: load answers its path with the compiled-in font and never reads the card,
// so no file need exist at that path.
struct FontRegistryBaked {
    const char* simulated_path;
    const GfxFont* font;
};

constexpr FontRegistryBaked kBaked[] = {
    {"/ext/shared/fonts/zuvo_regular_5.font", &lv_font_zuvo_regular_5},
};

// One node per distinct path that loaded from the card. references counts load calls minus unload
// calls for this font, and the node is unlinked and freed when it reaches zero.
struct LoadedFont {
    char* path; // own copy
    GfxFont* loaded_data;
    size_t references;
    LoadedFont* next;
};

// Matches by pointer, so unload can ignore built-in fonts without taking the mutex or walking the
// list.
bool is_baked(const GfxFont* font) {
    for(const FontRegistryBaked& row : kBaked) {
        if(row.font == font) return true;
    }
    return false;
}

} // namespace

struct FontRegistry {
    TaviMutex* mutex;
    // A handful of fonts at most: a list keyed by path does the work of a map.
    LoadedFont* loaded_fonts;
};

extern "C" FontRegistry* font_registry_alloc(void) {
    auto* registry = tavi::make<FontRegistry>();
    registry->mutex = tavi_mutex_alloc(TaviMutexTypeNormal);
    registry->loaded_fonts = nullptr;
    return registry;
}

// Frees every remaining entry whatever its reference count and does not take the mutex, so callers
// must be done with the registry and its fonts.
extern "C" void font_registry_free(FontRegistry* registry) {
    if(registry == nullptr) return;
    while(LoadedFont* entry = registry->loaded_fonts) {
        registry->loaded_fonts = entry->next;
        gfx_font_free(entry->loaded_data);
        tavi_free(entry->path);
        tavi_free(entry);
    }
    tavi_mutex_free(registry->mutex);
    tavi::destroy(registry);
}

// Looks in three places in order: the built-in table, then the loaded list by exact path, then the
// card. The whole search runs under the mutex, so two threads asking for the same path load it
// once and share one entry.
extern "C" const GfxFont* font_registry_load_font(FontRegistry* registry, const char* path) {
    tavi_check(registry != nullptr);
    tavi_check(path != nullptr);
    tavi::MutexLock lock(registry->mutex);
    for(const FontRegistryBaked& row : kBaked) {
        if(std::strcmp(row.simulated_path, path) == 0) {
            TAVI_LOG_T(TAG, "Font \"%s\": baked", path);
            return row.font;
        }
    }
    for(LoadedFont* entry = registry->loaded_fonts; entry != nullptr; entry = entry->next) {
        if(std::strcmp(entry->path, path) == 0) {
            entry->references++;
            TAVI_LOG_D(TAG, "Font \"%s\": references=%zu (+1)", path, entry->references);
            return entry->loaded_data;
        }
    }
    GfxFont* font = gfx_font_load(path);
    if(font == nullptr) {
        TAVI_LOG_W(TAG, "Font \"%s\" failed to load, using default", path);
        // The fallback is a built-in font, so unloading it is ignored. Nothing is recorded for the
        // failed path, so the next request tries the card again and warns again.
        return &lv_font_zuvo_regular_5;
    }
    auto* entry = static_cast<LoadedFont*>(tavi_malloc(sizeof(LoadedFont)));
    *entry = {tavi_strdup(path), font, 1, registry->loaded_fonts};
    registry->loaded_fonts = entry;
    TAVI_LOG_D(TAG, "Font \"%s\": references=1 (newly loaded)", path);
    return font;
}

// Matches the font by pointer, not by path.
extern "C" void font_registry_unload_font(FontRegistry* registry, const GfxFont* font) {
    tavi_check(registry != nullptr);
    if(font == nullptr || is_baked(font)) return;
    tavi::MutexLock lock(registry->mutex);
    // Walking by pointer-to-link lets the head and inner nodes be unlinked the same way.
    for(LoadedFont** link = &registry->loaded_fonts; *link != nullptr; link = &(*link)->next) {
        LoadedFont* entry = *link;
        if(entry->loaded_data != font) continue;
        entry->references--;
        TAVI_LOG_D(TAG, "Font \"%s\": references=%zu (-1)", entry->path, entry->references);
        if(entry->references == 0) {
            TAVI_LOG_D(TAG, "Font \"%s\": unloading", entry->path);
            *link = entry->next;
            gfx_font_free(entry->loaded_data);
            tavi_free(entry->path);
            tavi_free(entry);
        }
        return;
    }
    // A font that did not come from the registry is a caller's fault.
    tavi_crash("Font is not in the registry");
}

extern "C" void font_registry_startup(void) {
    tavi_record_create(RECORD_FONT_REGISTRY, font_registry_alloc());
}
