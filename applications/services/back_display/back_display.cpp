// The back display service: L8 to L4 conversion into a double buffer, sent to
// the panel only at its frame sync; contrast and counted sleep.
#include "back_display.h"
#include "back_display_i.h"

#include "drivers/ssd1320.h"
#include "tavi/core/core.h"

#define TAG "BackDisplay"

struct BackDisplaySrv {
    TaviEventLoop* event_loop;
    uint8_t data[2][BACK_DISPLAY_PANEL_SIZE];
    TaviMutex* buffers_mutex;
    uint8_t* send_buffer;
    uint8_t* draw_buffer;
    bool fresh; // a frame was converted into the draw half since the last swap (under buffers_mutex)
    bool dirty; // the send half holds a frame the panel has not had (service thread only)
    TaviMutex* property_mutex;
    uint8_t sensor_contrast;
    int32_t sleep_holders;
};

namespace {

constexpr uint8_t kDefaultContrast = 25;

void lock(TaviMutex* mutex) {
    tavi_check(tavi_mutex_acquire(mutex, TaviWaitForever) == TaviStatusOk);
}

void unlock(TaviMutex* mutex) {
    tavi_check(tavi_mutex_release(mutex) == TaviStatusOk);
}

void on_custom_event(uint32_t events, void* context) {
    back_display_process(static_cast<BackDisplaySrv*>(context), events);
}

// Frame-sync interrupt: only posts the event.
void on_frame_sync(void* context) {
    auto* srv = static_cast<BackDisplaySrv*>(context);
    tavi_event_loop_set_custom_event(srv->event_loop, BackDisplayEventTearing);
}

} // namespace

BackDisplaySrv* back_display_alloc(void) {
    auto* srv = static_cast<BackDisplaySrv*>(tavi_malloc(sizeof(BackDisplaySrv)));
    srv->event_loop = tavi_event_loop_alloc();
    srv->buffers_mutex = tavi_mutex_alloc(TaviMutexTypeNormal);
    srv->property_mutex = tavi_mutex_alloc(TaviMutexTypeNormal);
    srv->send_buffer = srv->data[0];
    srv->draw_buffer = srv->data[1];
    srv->fresh = false;
    srv->dirty = false;
    srv->sensor_contrast = kDefaultContrast;
    tavi_event_loop_set_custom_event_callback(srv->event_loop, on_custom_event, srv);
    ssd1320_init();
    ssd1320_set_contrast(srv->sensor_contrast);
    return srv;
}

void back_display_free(BackDisplaySrv* srv) {
    tavi_event_loop_free(srv->event_loop);
    tavi_mutex_free(srv->buffers_mutex);
    tavi_mutex_free(srv->property_mutex);
    tavi_free(srv);
}

void back_display_process(BackDisplaySrv* srv, uint32_t events) {
    if(events & BackDisplayEventDraw) {
        // A draw that lands after the loop took the bit is swapped in here and raises the bit again; without a
        // new frame behind that bit a swap would bring the previous frame back.
        lock(srv->buffers_mutex);
        if(srv->fresh) {
            uint8_t* swap = srv->send_buffer;
            srv->send_buffer = srv->draw_buffer;
            srv->draw_buffer = swap;
            srv->fresh = false;
            srv->dirty = true;
        }
        unlock(srv->buffers_mutex);
    }
    if(events & BackDisplayEventTearing) {
        // Without the buffer lock: drawing writes only the draw half, and the halves are swapped only on this
        // thread, so the GUI never waits for the transfer.
        if(srv->dirty) {
            ssd1320_draw(srv->send_buffer);
            srv->dirty = false;
        }
    }
    if(events & (BackDisplayEventUpdateContrast | BackDisplayEventUpdateSleep)) {
        lock(srv->property_mutex);
        if(events & BackDisplayEventUpdateContrast) ssd1320_set_contrast(srv->sensor_contrast);
        if(events & BackDisplayEventUpdateSleep) ssd1320_sleep_mode(srv->sleep_holders != 0);
        unlock(srv->property_mutex);
    }
}

extern "C" {

void buffer_l8_to_l4(const uint8_t* source, uint8_t* destination, uint32_t output_size) {
    for(uint32_t i = 0; i < output_size; i++) {
        destination[i] = (uint8_t)((source[2 * i + 1] & 0xF0) | (source[2 * i] >> 4));
    }
}

void back_display_draw(BackDisplaySrv* srv, const uint8_t* data) {
    tavi_check(srv && data);
    lock(srv->buffers_mutex);
    buffer_l8_to_l4(data, srv->draw_buffer, BACK_DISPLAY_PANEL_SIZE);
    srv->fresh = true;
    unlock(srv->buffers_mutex);
    tavi_event_loop_set_custom_event(srv->event_loop, BackDisplayEventDraw);
}

void back_display_set_contrast(BackDisplaySrv* srv, BackDisplayContrast contrast) {
    tavi_check(srv);
    lock(srv->property_mutex);
    srv->sensor_contrast = contrast.val;
    unlock(srv->property_mutex);
    tavi_event_loop_set_custom_event(srv->event_loop, BackDisplayEventUpdateContrast);
}

void back_display_sleep_mode(BackDisplaySrv* srv, bool sleep) {
    tavi_check(srv);
    lock(srv->property_mutex);
    if(sleep) {
        srv->sleep_holders++;
    } else if(srv->sleep_holders > 0) {
        srv->sleep_holders--;
    } else {
        // A wake without a matching sleep would make the count negative and
        // keep the panel asleep for the next holder's release.
        TAVI_LOG_W(TAG, "Wake without a sleep holder");
    }
    unlock(srv->property_mutex);
    tavi_event_loop_set_custom_event(srv->event_loop, BackDisplayEventUpdateSleep);
}

uint16_t back_display_get_width(void) {
    return BACK_DISPLAY_WIDTH;
}

uint16_t back_display_get_height(void) {
    return BACK_DISPLAY_HEIGHT;
}

int32_t back_display_srv(void* context) {
    (void)context;
    BackDisplaySrv* srv = back_display_alloc();
    ssd1320_attach_frame_sync(on_frame_sync, srv);
    tavi_thread_set_current_priority(TaviThreadPriorityHigh);
    tavi_record_create(RECORD_BACK_DISPLAY, srv);
    for(;;) tavi_event_loop_run(srv->event_loop);
}

} // extern "C"
