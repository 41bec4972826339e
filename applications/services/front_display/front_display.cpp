// The front display service as far as the host panel needs it: each frame is
// copied and handed to the LED matrix as it is. The LED driver pipeline
// (gamma, brightness, row scan) takes this place when it is built.
#include "front_display.h"

#include "drivers/front_panel.h"
#include "tavi/core/core.h"

#include <cstring>

struct FrontDisplay {
    TaviEventLoop* event_loop;
    TaviMutex* mutex;
    uint8_t frame[FRONT_DISPLAY_FRAME_SIZE];
};

namespace {
constexpr uint32_t kEventDraw = 1;

void on_custom_event(uint32_t events, void* context) {
    auto* display = static_cast<FrontDisplay*>(context);
    if(events & kEventDraw) {
        uint8_t frame[FRONT_DISPLAY_FRAME_SIZE];
        tavi_check(tavi_mutex_acquire(display->mutex, TaviWaitForever) == TaviStatusOk);
        std::memcpy(frame, display->frame, sizeof(frame));
        tavi_check(tavi_mutex_release(display->mutex) == TaviStatusOk);
        front_panel_show(frame);
    }
}
} // namespace

extern "C" {

void front_display_draw(FrontDisplay* display, const uint8_t* data) {
    tavi_check(display && data);
    tavi_check(tavi_mutex_acquire(display->mutex, TaviWaitForever) == TaviStatusOk);
    std::memcpy(display->frame, data, FRONT_DISPLAY_FRAME_SIZE);
    tavi_check(tavi_mutex_release(display->mutex) == TaviStatusOk);
    tavi_event_loop_set_custom_event(display->event_loop, kEventDraw);
}

int32_t front_display_srv(void* context) {
    (void)context;
    auto* display = static_cast<FrontDisplay*>(tavi_malloc(sizeof(FrontDisplay)));
    display->event_loop = tavi_event_loop_alloc();
    display->mutex = tavi_mutex_alloc(TaviMutexTypeNormal);
    tavi_event_loop_set_custom_event_callback(display->event_loop, on_custom_event, display);
    tavi_record_create(RECORD_FRONT_DISPLAY, display);
    for(;;) tavi_event_loop_run(display->event_loop);
}

} // extern "C"
