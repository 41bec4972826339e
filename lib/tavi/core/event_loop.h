// TaviEventLoop: the per-thread event loop over queues, semaphores, stream
// buffers, event flags, timers, a tick and pending callbacks.
#pragma once

#include "base.h"
#include "event_loop_link.h"
#include "primitives.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TaviEventLoop TaviEventLoop;
typedef struct TaviEventLoopTimer TaviEventLoopTimer;

typedef enum {
    TaviEventLoopFlagEvent = (1U << 0),
    TaviEventLoopFlagStop = (1U << 1),
    TaviEventLoopFlagTimer = (1U << 2),
    TaviEventLoopFlagPending = (1U << 3),
    TaviEventLoopFlagCustom = (1U << 4),
    // 0x1F is the OR of the five flag bits above, bits 0 through 4.
    TaviEventLoopFlagAll = 0x1F,
} TaviEventLoopFlag;

typedef enum {
    TaviEventLoopStateStopped = 0,
    TaviEventLoopStateRunning = 1,
} TaviEventLoopState;

// Three outcomes, so a result can ask for more processing or a deferred free as well as report
// completion.
typedef enum {
    TaviEventLoopProcessStatusComplete = 0,
    TaviEventLoopProcessStatusIncomplete = 1,
    TaviEventLoopProcessStatusFreeLater = 2,
} TaviEventLoopProcessStatus;

typedef enum {
    TaviEventLoopTimerTypeOnce = 0,
    TaviEventLoopTimerTypePeriodic = 1,
} TaviEventLoopTimerType;

// Four request values: none, plus one for each of the start, stop and free operations.
typedef enum {
    TaviEventLoopTimerRequestNone = 0,
    TaviEventLoopTimerRequestStart = 1,
    TaviEventLoopTimerRequestStop = 2,
    TaviEventLoopTimerRequestFree = 3,
} TaviEventLoopTimerRequest;

typedef void (*TaviEventLoopEventCallback)(void* object, void* context);
typedef void (*TaviEventLoopTickCallback)(void* context);
typedef void (*TaviEventLoopPendingCallback)(void* context);
// Unlike the other callbacks, this one also receives a 32-bit events word.
typedef void (*TaviEventLoopCustomEventCallback)(uint32_t events, void* context);
typedef void (*TaviEventLoopTimerCallback)(void* context);

TaviEventLoop* tavi_event_loop_alloc(void);
void tavi_event_loop_free(TaviEventLoop* loop);
// Every loop function takes the loop as its first argument; the timer functions below take only
// the timer, which is tied to a loop when it is allocated.
void tavi_event_loop_run(TaviEventLoop* loop);
void tavi_event_loop_stop(TaviEventLoop* loop);
TaviEventLoopState tavi_event_loop_get_state(TaviEventLoop* loop);

void tavi_event_loop_tick_set(
    TaviEventLoop* loop, uint32_t interval, TaviEventLoopTickCallback callback, void* context);
void tavi_event_loop_pend_callback(TaviEventLoop* loop, TaviEventLoopPendingCallback callback, void* context);
void tavi_event_loop_set_custom_event_callback(
    TaviEventLoop* loop, TaviEventLoopCustomEventCallback callback, void* context);
// The events word is a plain 32-bit mask, not a TaviEventLoopEvent.
void tavi_event_loop_set_custom_event(TaviEventLoop* loop, uint32_t events);

// The event argument combines a direction (In 0x1 or Out 0x2, under TaviEventLoopEventMask 0x3)
// with modifier bits from TaviEventLoopEventFlagMask such as Edge 0x4 and Once 0x8. The four
// subscribe calls differ only in the primitive type.
void tavi_event_loop_subscribe_message_queue(TaviEventLoop* loop, TaviMessageQueue* queue,
    TaviEventLoopEvent event, TaviEventLoopEventCallback callback, void* context);
void tavi_event_loop_subscribe_semaphore(TaviEventLoop* loop, TaviSemaphore* semaphore,
    TaviEventLoopEvent event, TaviEventLoopEventCallback callback, void* context);
void tavi_event_loop_subscribe_stream_buffer(TaviEventLoop* loop, TaviStreamBuffer* stream,
    TaviEventLoopEvent event, TaviEventLoopEventCallback callback, void* context);
void tavi_event_loop_subscribe_event_flag(TaviEventLoop* loop, TaviEventFlag* flag,
    TaviEventLoopEvent event, TaviEventLoopEventCallback callback, void* context);
// The object is untyped here, so it is the same primitive pointer that was given to one of the
// subscribe calls.
void tavi_event_loop_unsubscribe(TaviEventLoop* loop, void* object);
bool tavi_event_loop_is_subscribed(TaviEventLoop* loop, void* object);

// The type is fixed at allocation; the interval is given only when the timer is started.
TaviEventLoopTimer* tavi_event_loop_timer_alloc(
    TaviEventLoop* loop, TaviEventLoopTimerCallback callback, TaviEventLoopTimerType type, void* context);
void tavi_event_loop_timer_free(TaviEventLoopTimer* timer);
void tavi_event_loop_timer_start(TaviEventLoopTimer* timer, uint32_t interval);
// Takes no interval, so the timer runs again with the interval it already holds.
void tavi_event_loop_timer_restart(TaviEventLoopTimer* timer);
void tavi_event_loop_timer_stop(TaviEventLoopTimer* timer);
uint32_t tavi_event_loop_timer_get_remaining_time(const TaviEventLoopTimer* timer);
uint32_t tavi_event_loop_timer_get_interval(const TaviEventLoopTimer* timer);
bool tavi_event_loop_timer_is_running(const TaviEventLoopTimer* timer);

#ifdef __cplusplus
}
#endif
