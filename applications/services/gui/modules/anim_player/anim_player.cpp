// The animation player: a canvas fed by the ".anim" reader from a toolkit timer on the GUI thread.
#include "anim_player.h"

#include "anim_file_storage.h"
#include "storage.h"
#include "tavi/core/core.h"

#include <cstring>

struct AnimPlayer {
    Widget widget; // first: the toolkit object
    GfxObj* canvas;
    char* path;
    AnimFile* file;
    Storage* storage;
    GfxTimer* timer;
    uint8_t* canvas_buf;
    AnimPlayerFrameCallback frame_cb;
    void* frame_cb_context;
    bool quiet_start; // the section was chosen by opening, not asked for: its first frame reports no switch
};

namespace {

// Shown when a file cannot be opened: a crossed box, one bit a pixel.
constexpr uint8_t kErrorSize = 9;
constexpr uint16_t kErrorRows[kErrorSize] = {
    0b111111111, 0b110000011, 0b101000101, 0b100101001, 0b100010001,
    0b100101001, 0b101000101, 0b110000011, 0b111111111,
};
uint8_t g_error_picture[kErrorSize * kErrorSize * 3];

void timer_callback(GfxTimer* timer) {
    auto* player = static_cast<AnimPlayer*>(gfx_timer_get_user_data(timer));
    if(player->file == nullptr) return;
    AnimFileFrameInfo info = anim_file_frame(player->file);
    if(player->quiet_start) {
        info.flags &= ~static_cast<uint32_t>(AnimFileFrameFlagSwitchToRequested);
        player->quiet_start = false;
    }
    gfx_obj_invalidate(player->canvas);
    if(player->frame_cb != nullptr) player->frame_cb(player, &info, player->frame_cb_context);
}

void constructor(const GfxObjClass*, GfxObj* obj) {
    auto* player = reinterpret_cast<AnimPlayer*>(obj);
    player->canvas = gfx_canvas_create(obj);
    player->path = nullptr;
    player->file = nullptr;
    player->canvas_buf = nullptr;
    player->frame_cb = nullptr;
    player->frame_cb_context = nullptr;
    player->quiet_start = false;
    player->storage = static_cast<Storage*>(tavi_record_open(RECORD_STORAGE));
    player->timer = gfx_timer_create(timer_callback, 1000, player);
    gfx_timer_set_repeat_count(player->timer, GFX_TIMER_REPEAT_FOREVER);
    gfx_timer_pause(player->timer);
}

void destructor(const GfxObjClass*, GfxObj* obj) {
    auto* player = reinterpret_cast<AnimPlayer*>(obj);
    gfx_timer_delete(player->timer);
    tavi_free(player->path);
    anim_file_free(player->file);
    tavi_free(player->canvas_buf);
    tavi_record_close(RECORD_STORAGE);
}

void show_error_picture(AnimPlayer* player) {
    for(uint32_t y = 0; y < kErrorSize; y++) {
        for(uint32_t x = 0; x < kErrorSize; x++) {
            const uint8_t v = (kErrorRows[y] >> (kErrorSize - 1 - x)) & 1 ? 0xFF : 0x00;
            std::memset(&g_error_picture[(y * kErrorSize + x) * 3], v, 3);
        }
    }
    gfx_canvas_set_buffer(player->canvas, g_error_picture, kErrorSize, kErrorSize, GfxColorFormatRgb888);
}

void unload(AnimPlayer* player) {
    gfx_timer_pause(player->timer);
    tavi_free(player->path);
    player->path = nullptr;
    anim_file_free(player->file);
    player->file = nullptr;
}

} // namespace

extern "C" {

const GfxObjClass anim_player_class =
    widget_module_class("widget-anim-play", constructor, destructor, sizeof(AnimPlayer));

AnimPlayer* anim_player_alloc(GfxObj* parent) {
    return reinterpret_cast<AnimPlayer*>(gfx_obj_class_create_obj(&anim_player_class, parent));
}

void anim_player_free(AnimPlayer* player) {
    gfx_obj_delete(&player->widget.obj);
}

Widget* anim_player_get_base(AnimPlayer* player) {
    return &player->widget;
}

bool anim_player_set_source(AnimPlayer* player, const char* path) {
    tavi_check(player != nullptr);
    if(path != nullptr && player->path != nullptr && std::strcmp(path, player->path) == 0) {
        return player->file != nullptr;
    }
    unload(player);
    if(path == nullptr) return false;
    player->path = tavi_strdup(path);
    player->file = anim_file_alloc(player->storage, path);
    if(player->file == nullptr) {
        show_error_picture(player);
        return false;
    }
    const AnimFileInfo info = anim_file_info(player->file);
    player->canvas_buf = static_cast<uint8_t*>(tavi_realloc(player->canvas_buf, info.out_buffer_size));
    std::memset(player->canvas_buf, 0, info.out_buffer_size);
    anim_file_set_out_buf(player->file, player->canvas_buf);
    gfx_canvas_set_buffer(player->canvas, player->canvas_buf, info.width, info.height, GfxColorFormatRgb888);
    // Opening plays "default" in a loop as the file opened it: no switch is reported for it.
    anim_file_set_section(player->file, AnimFilePlayFlagLoop, "default");
    player->quiet_start = true;
    gfx_timer_set_period(player->timer, info.fps != 0 ? 1000u / info.fps : 0u);
    anim_player_start(player);
    return true;
}

bool anim_player_set_section(AnimPlayer* player, uint32_t flags, const char* name) {
    if(player->file == nullptr) return false;
    if(!anim_file_set_section(player->file, flags, name)) return false;
    // A section that starts at once is reported with the next frame, also when that is the first; one that
    // waits for the current section to finish is reported when it starts.
    if(!(flags & AnimFilePlayFlagFinishCurrent)) player->quiet_start = false;
    return true;
}

bool anim_player_start(AnimPlayer* player) {
    if(player->file == nullptr) return false;
    gfx_timer_resume(player->timer);
    gfx_timer_ready(player->timer);
    return true;
}

bool anim_player_pause(AnimPlayer* player) {
    if(player->file == nullptr) return false;
    gfx_timer_pause(player->timer);
    return true;
}

void anim_player_set_frame_callback(AnimPlayer* player, AnimPlayerFrameCallback callback, void* context) {
    tavi_check(callback != nullptr || context == nullptr);
    player->frame_cb = callback;
    player->frame_cb_context = context;
}

} // extern "C"
