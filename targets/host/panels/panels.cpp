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

// Everything the panels hold, made once and deliberately never destroyed: the display services' threads, the
// frame-sync thread and a viewer's long poll use it until the process is gone, also while static destructors
// run (destroying a condition variable that a thread waits on would hold up the end of the program).
struct Panels {
    // Guards every field below except sync_auto, which is atomic, and sync_thread_once;
    // changed_locked is only called with it held.
    std::mutex mutex;
    std::condition_variable changed;
    // Goes up by one on every change to either panel; panels_wait_change tests it for inequality,
    // so wrapping past UINT32_MAX still counts as a change.
    uint32_t change_count = 0;

    BackPanelState back = {};
    uint8_t front[FRONT_PANEL_BUFFER_SIZE] = {};
    uint32_t front_frames = 0;

    // Callback and context are always written and read together under the mutex, so a pulse never
    // pairs a new callback with an old context.
    Ssd1320FrameSyncCallback sync_callback = nullptr;
    void* sync_context = nullptr;
    // Atomic because the frame-sync thread reads it on every tick without taking the mutex.
    std::atomic<bool> sync_auto{true};
    bool hold_transfers = false;
    // How many ssd1320_draw calls are blocked right now on hold_transfers.
    uint32_t transfers_waiting = 0;
    std::once_flag sync_thread_once;
};

// A function-local static is initialised once, thread-safely, by whichever thread calls first.
Panels& panels() {
    static Panels* const state = new Panels();
    return *state;
}

// The caller must hold p.mutex. notify_all is used because one condition variable serves both held
// transfers and viewers waiting for a new count.
void changed_locked(Panels& p) {
    p.change_count++;
    p.changed.notify_all();
}

// The callback is copied under the lock and then called without it: std::mutex is not recursive,
// so a callback that called back into these functions would otherwise deadlock.
void raise_frame_sync() {
    Panels& p = panels();
    Ssd1320FrameSyncCallback callback;
    void* context;
    {
        std::lock_guard<std::mutex> guard(p.mutex);
        callback = p.sync_callback;
        context = p.sync_context;
    }
    // With no callback attached, a pulse does nothing, not even the interrupt entry and exit.
    if(!callback) return;
    kport_isr_enter("DISPLAY_TE");
    callback(context);
    kport_isr_exit();
}

void frame_sync_thread() {
    pthread_setname_np(pthread_self(), "PanelSync");
    // Deadlines are absolute: each one is the last plus the period, so time spent in the callback
    // does not make the 16667 µs (about 60 Hz) rhythm drift.
    auto next = std::chrono::steady_clock::now();
    const auto period = std::chrono::microseconds(16667);
    for(;;) {
        next += period;
        std::this_thread::sleep_until(next);
        auto now = std::chrono::steady_clock::now();
        // For example, after a 70 ms stall the gap exceeds the 66.7 ms limit, so the schedule
        // restarts from now instead of firing several pulses with no sleep between them.
        if(now - next > period * 4) next = now; // after a pause, do not replay missed pulses
        // When automatic pulses are off the thread keeps ticking and only skips the pulse; tests
        // then pulse by hand.
        if(panels().sync_auto) raise_frame_sync();
    }
}

} // namespace

extern "C" {

void ssd1320_init(void) {
    Panels& p = panels();
    std::lock_guard<std::mutex> guard(p.mutex);
    p.back.initialised = true;
    changed_locked(p);
}

void ssd1320_draw(const uint8_t* buffer) {
    Panels& p = panels();
    std::unique_lock<std::mutex> guard(p.mutex);
    // A held transfer first counts itself and announces the change, so a test can see that it is
    // blocked; the wait then releases the mutex until the hold is lifted.
    if(p.hold_transfers) {
        p.transfers_waiting++;
        changed_locked(p);
        p.changed.wait(guard, [&p] { return !p.hold_transfers; });
        p.transfers_waiting--;
    }
    // Copies BACK_PANEL_BUFFER_SIZE bytes, 160 × 80 / 2 = 6400, that is two 4-bit pixels per byte.
    std::memcpy(p.back.pixels, buffer, BACK_PANEL_BUFFER_SIZE);
    p.back.frames++;
    changed_locked(p);
}

void ssd1320_set_contrast(uint8_t value) {
    Panels& p = panels();
    std::lock_guard<std::mutex> guard(p.mutex);
    p.back.contrast = value;
    changed_locked(p);
}

void ssd1320_sleep_mode(bool sleep) {
    Panels& p = panels();
    std::lock_guard<std::mutex> guard(p.mutex);
    p.back.sleeping = sleep;
    changed_locked(p);
}

void ssd1320_attach_frame_sync(Ssd1320FrameSyncCallback callback, void* context) {
    Panels& p = panels();
    {
        std::lock_guard<std::mutex> guard(p.mutex);
        p.sync_callback = callback;
        p.sync_context = context;
    }
    // The thread starts on the first attach only, even if that attach passes a null callback; it
    // is detached and runs until the process ends.
    std::call_once(p.sync_thread_once, [] { std::thread(frame_sync_thread).detach(); });
}

void back_panel_set_frame_sync_auto(bool automatic) {
    panels().sync_auto = automatic;
}

void back_panel_hold_transfers(bool hold) {
    Panels& p = panels();
    std::lock_guard<std::mutex> guard(p.mutex);
    p.hold_transfers = hold;
    // Releasing notifies, which wakes every draw that is blocked in the wait.
    changed_locked(p);
}

uint32_t back_panel_transfers_waiting(void) {
    Panels& p = panels();
    std::lock_guard<std::mutex> guard(p.mutex);
    return p.transfers_waiting;
}

void back_panel_pulse_frame_sync(void) {
    raise_frame_sync();
}

void back_panel_get_state(BackPanelState* state) {
    Panels& p = panels();
    std::lock_guard<std::mutex> guard(p.mutex);
    *state = p.back;
}

void front_panel_show(const uint8_t* frame) {
    Panels& p = panels();
    std::lock_guard<std::mutex> guard(p.mutex);
    std::memcpy(p.front, frame, FRONT_PANEL_BUFFER_SIZE);
    p.front_frames++;
    changed_locked(p);
}

// Either pointer may be null, and that part is then skipped.
void front_panel_get_frame(uint8_t* frame, uint32_t* frames) {
    Panels& p = panels();
    std::lock_guard<std::mutex> guard(p.mutex);
    if(frame) std::memcpy(frame, p.front, FRONT_PANEL_BUFFER_SIZE);
    if(frames) *frames = p.front_frames;
}

uint32_t panels_get_change_count(void) {
    Panels& p = panels();
    std::lock_guard<std::mutex> guard(p.mutex);
    return p.change_count;
}

uint32_t panels_wait_change(uint32_t after, uint32_t timeout_ms) {
    Panels& p = panels();
    std::unique_lock<std::mutex> lock(p.mutex);
    // Returns at once if the count already differs from after. The count is returned whether or
    // not the wait timed out, so the caller learns of a timeout when the result still equals
    // after.
    p.changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&p, after] { return p.change_count != after; });
    return p.change_count;
}

} // extern "C"
