// The Lottie animation view module: a canvas that copies each rendered frame in under the toolkit lock.
#include "lottie_animation.h"

#include "lottie_service.h"
#include "tavi/core/core.h"

#include <cstring>

struct LottieAnimation {
    Widget widget; // first: the toolkit object
    GfxObj* canvas;
    LottieServiceTask* task;
    uint8_t* canvas_buf;
    size_t canvas_buf_size;
};

namespace {

// Frames arrive on the service thread: take the toolkit lock briefly, or skip the frame so that the
// service never waits on the GUI.
void frame_callback(const uint8_t* buffer, void* context) {
    auto* animation = static_cast<LottieAnimation*>(context);
    if(!gfx_lock_timeout(16)) return;
    if(animation->canvas_buf != nullptr) {
        std::memcpy(animation->canvas_buf, buffer, animation->canvas_buf_size);
        gfx_obj_invalidate(animation->canvas);
    }
    gfx_unlock();
}

void constructor(const GfxObjClass*, GfxObj* obj) {
    auto* animation = reinterpret_cast<LottieAnimation*>(obj);
    animation->canvas = gfx_canvas_create(obj);
    animation->canvas_buf = nullptr;
    animation->canvas_buf_size = 0;
    auto* service = static_cast<LottieService*>(tavi_record_open(RECORD_LOTTIE));
    animation->task = lottie_service_task_alloc(service, frame_callback, animation);
}

void destructor(const GfxObjClass*, GfxObj* obj) {
    auto* animation = reinterpret_cast<LottieAnimation*>(obj);
    // The service thread may be waiting for the toolkit lock in the callback: freeing the task waits for
    // the service, which gives up on the lock after 16 ms, so this cannot deadlock.
    lottie_service_task_free(animation->task);
    tavi_record_close(RECORD_LOTTIE);
    tavi_free(animation->canvas_buf);
}

} // namespace

extern "C" {

const GfxObjClass lottie_animation_class =
    widget_module_class("widget-lottie-animation", constructor, destructor, sizeof(LottieAnimation));

LottieAnimation* lottie_animation_alloc(GfxObj* parent) {
    return reinterpret_cast<LottieAnimation*>(gfx_obj_class_create_obj(&lottie_animation_class, parent));
}

void lottie_animation_free(LottieAnimation* animation) {
    gfx_obj_delete(&animation->widget.obj);
}

Widget* lottie_animation_get_base(LottieAnimation* animation) {
    return &animation->widget;
}

bool lottie_animation_set_source(LottieAnimation* animation, const char* path) {
    if(!lottie_service_task_set_source(animation->task, path)) return false;
    LottieServiceTaskInfo info;
    if(!lottie_service_task_get_info(animation->task, &info)) return false;
    uint8_t* old = animation->canvas_buf;
    animation->canvas_buf = static_cast<uint8_t*>(tavi_malloc(info.canvas_buf_size));
    std::memset(animation->canvas_buf, 0, info.canvas_buf_size);
    animation->canvas_buf_size = info.canvas_buf_size;
    gfx_canvas_set_buffer(animation->canvas, animation->canvas_buf, static_cast<uint16_t>(info.canvas_width),
                          static_cast<uint16_t>(info.canvas_height), GfxColorFormatArgb8888Premultiplied);
    tavi_free(old);
    return lottie_service_task_start(animation->task);
}

bool lottie_animation_override_slot(LottieAnimation* animation, const char* slot_str) {
    return lottie_service_task_override_slot(animation->task, slot_str);
}

} // extern "C"
