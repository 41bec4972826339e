// Host panels: hold what the display services last sent and raise the back
// panel's frame-sync interrupt.
#include "panels.h"

#include "tavi/port/tavi_kernel_port.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

std::mutex g_mutex;
std::condition_variable g_changed;
uint32_t g_change_count = 0;

BackPanelState g_back = {};
uint8_t g_front[FRONT_PANEL_BUFFER_SIZE] = {};
uint32_t g_front_frames = 0;

Ssd1320FrameSyncCallback g_sync_callback = nullptr;
void* g_sync_context = nullptr;
std::atomic<bool> g_sync_auto{true};
bool g_hold_transfers = false;
uint32_t g_transfers_waiting = 0;
std::once_flag g_sync_thread_once;

void changed_locked() {
    g_change_count++;
    g_changed.notify_all();
}

void raise_frame_sync() {
    Ssd1320FrameSyncCallback callback;
    void* context;
    {
        std::lock_guard<std::mutex> guard(g_mutex);
        callback = g_sync_callback;
        context = g_sync_context;
    }
    if(!callback) return;
    kport_isr_enter("DISPLAY_TE");
    callback(context);
    kport_isr_exit();
}

void frame_sync_thread() {
    pthread_setname_np(pthread_self(), "PanelSync");
    auto next = std::chrono::steady_clock::now();
    const auto period = std::chrono::microseconds(16667);
    for(;;) {
        next += period;
        std::this_thread::sleep_until(next);
        auto now = std::chrono::steady_clock::now();
        if(now - next > period * 4) next = now; // after a pause, do not replay missed pulses
        if(g_sync_auto) raise_frame_sync();
    }
}

} // namespace

extern "C" {

void ssd1320_init(void) {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_back.initialised = true;
    changed_locked();
}

void ssd1320_draw(const uint8_t* buffer) {
    std::unique_lock<std::mutex> guard(g_mutex);
    if(g_hold_transfers) {
        g_transfers_waiting++;
        changed_locked();
        g_changed.wait(guard, [] { return !g_hold_transfers; });
        g_transfers_waiting--;
    }
    std::memcpy(g_back.pixels, buffer, BACK_PANEL_BUFFER_SIZE);
    g_back.frames++;
    changed_locked();
}

void ssd1320_set_contrast(uint8_t value) {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_back.contrast = value;
    changed_locked();
}

void ssd1320_sleep_mode(bool sleep) {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_back.sleeping = sleep;
    changed_locked();
}

void ssd1320_attach_frame_sync(Ssd1320FrameSyncCallback callback, void* context) {
    {
        std::lock_guard<std::mutex> guard(g_mutex);
        g_sync_callback = callback;
        g_sync_context = context;
    }
    std::call_once(g_sync_thread_once, [] { std::thread(frame_sync_thread).detach(); });
}

void back_panel_set_frame_sync_auto(bool automatic) {
    g_sync_auto = automatic;
}

void back_panel_hold_transfers(bool hold) {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_hold_transfers = hold;
    changed_locked();
}

uint32_t back_panel_transfers_waiting(void) {
    std::lock_guard<std::mutex> guard(g_mutex);
    return g_transfers_waiting;
}

void back_panel_pulse_frame_sync(void) {
    raise_frame_sync();
}

void back_panel_get_state(BackPanelState* state) {
    std::lock_guard<std::mutex> guard(g_mutex);
    *state = g_back;
}

void front_panel_show(const uint8_t* frame) {
    std::lock_guard<std::mutex> guard(g_mutex);
    std::memcpy(g_front, frame, FRONT_PANEL_BUFFER_SIZE);
    g_front_frames++;
    changed_locked();
}

void front_panel_get_frame(uint8_t* frame, uint32_t* frames) {
    std::lock_guard<std::mutex> guard(g_mutex);
    if(frame) std::memcpy(frame, g_front, FRONT_PANEL_BUFFER_SIZE);
    if(frames) *frames = g_front_frames;
}

uint32_t panels_get_change_count(void) {
    std::lock_guard<std::mutex> guard(g_mutex);
    return g_change_count;
}

uint32_t panels_wait_change(uint32_t after, uint32_t timeout_ms) {
    std::unique_lock<std::mutex> lock(g_mutex);
    g_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [after] { return g_change_count != after; });
    return g_change_count;
}

} // extern "C"
