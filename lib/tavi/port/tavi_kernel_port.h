// The kernel interface the core runtime is written against: tasks, indexed
// notifications, blocking primitives, a millisecond tick, critical sections and
// the kernel timer thread. The host build implements it over Linux threads
// (targets/host/kernel); a board build implements it over its real-time kernel.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KPORT_WAIT_FOREVER 0xFFFFFFFFu
#define KPORT_NOTIFY_SLOTS 3u
#define KPORT_TLS_SLOTS 2u

typedef struct KportTask KportTask;
typedef struct KportQueue KportQueue;
typedef struct KportSemaphore KportSemaphore;
typedef struct KportMutex KportMutex;
typedef struct KportEventGroup KportEventGroup;
typedef struct KportStreamBuffer KportStreamBuffer;
typedef struct KportTimer KportTimer;

typedef void (*KportTaskEntry)(void* arg);
typedef void (*KportTimerCallback)(void* context);

typedef enum {
    KportTaskStateRunning,
    KportTaskStateReady,
    KportTaskStateBlocked,
    KportTaskStateSuspended,
    KportTaskStateDeleted,
    KportTaskStateInvalid,
} KportTaskState;

typedef struct {
    KportTask* task;
    const char* name;
    uint32_t priority;
    KportTaskState state;
    uintptr_t stack_base;
    uintptr_t stack_top;
    uint32_t stack_min_free;
    uint64_t runtime_counter;
} KportTaskStatus;

// Scheduler.
void kport_init(void);
void kport_start_scheduler(void); // does not return
bool kport_is_running(void);
uint32_t kport_get_tick(void); // milliseconds since the scheduler started, wraps at 2^32
uint64_t kport_get_runtime_total(void); // run-time counter base (microseconds)

// Interrupt context: the host's stand-ins for interrupt handlers run inside
// enter/exit so that interrupt rules hold for them.
bool kport_in_isr(void);
void kport_isr_enter(const char* name);
void kport_isr_exit(void);
const char* kport_isr_name(void);
bool kport_irq_masked(void);

// Critical sections and scheduler suspension (nestable).
void kport_critical_enter(void);
void kport_critical_exit(void);
void kport_scheduler_suspend(void);
void kport_scheduler_resume(void);

// Tasks. The stack buffer is owned by the caller and may be null (the port then
// provides the stack).
KportTask* kport_task_create(
    const char* name, uint32_t stack_size, uint32_t priority, KportTaskEntry entry, void* arg);
void kport_task_delete(KportTask* task); // from another task: the task must be suspended or finished
KportTask* kport_task_current(void);
const char* kport_task_name(KportTask* task);
uint32_t kport_task_priority(KportTask* task);
void kport_task_set_priority(KportTask* task, uint32_t priority);
void kport_task_suspend_self(void); // never returns until deleted
void kport_task_yield(void);
void kport_task_delay(uint32_t ticks);
uint32_t kport_task_stack_min_free(KportTask* task);
void* kport_task_tls_get(KportTask* task, uint32_t index);
void kport_task_tls_set(KportTask* task, uint32_t index, void* value);
size_t kport_task_enumerate(KportTaskStatus* out, size_t capacity);
size_t kport_task_count(void);

// Indexed notifications (set-bits mode).
void kport_notify(KportTask* task, uint32_t index, uint32_t bits, uint32_t* previous);
// Waits until the slot is notified. bits_to_clear_on_entry are cleared first when
// nothing is pending; bits_to_clear_on_exit are cleared from the value returned.
// Returns false on time-out.
bool kport_notify_wait(uint32_t index, uint32_t bits_to_clear_on_entry, uint32_t bits_to_clear_on_exit,
    uint32_t* value, uint32_t timeout);
void kport_notify_clear(KportTask* task, uint32_t index);
// Waits until (value & bits) matches: any bit, or all bits. Optionally clears them.
bool kport_notify_wait_bits(
    uint32_t index, uint32_t bits, bool wait_all, bool clear, uint32_t* value, uint32_t timeout);

// Queues of fixed-size items.
KportQueue* kport_queue_create(uint32_t count, uint32_t item_size);
void kport_queue_delete(KportQueue* queue);
bool kport_queue_send(KportQueue* queue, const void* item, uint32_t timeout);
bool kport_queue_receive(KportQueue* queue, void* item, uint32_t timeout);
uint32_t kport_queue_count(KportQueue* queue);
uint32_t kport_queue_space(KportQueue* queue);
void kport_queue_reset(KportQueue* queue);

// Counting semaphores.
KportSemaphore* kport_semaphore_create(uint32_t max, uint32_t initial);
void kport_semaphore_delete(KportSemaphore* semaphore);
bool kport_semaphore_take(KportSemaphore* semaphore, uint32_t timeout);
bool kport_semaphore_give(KportSemaphore* semaphore);
uint32_t kport_semaphore_count(KportSemaphore* semaphore);

// Mutexes, normal or recursive, with an owner.
KportMutex* kport_mutex_create(bool recursive);
void kport_mutex_delete(KportMutex* mutex);
bool kport_mutex_take(KportMutex* mutex, uint32_t timeout);
bool kport_mutex_give(KportMutex* mutex); // false when the caller is not the owner
KportTask* kport_mutex_owner(KportMutex* mutex);

// Event groups (24 usable bits).
KportEventGroup* kport_event_group_create(void);
void kport_event_group_delete(KportEventGroup* group);
uint32_t kport_event_group_set(KportEventGroup* group, uint32_t bits); // returns bits after setting
uint32_t kport_event_group_clear(KportEventGroup* group, uint32_t bits); // returns bits before clearing
uint32_t kport_event_group_get(KportEventGroup* group);
// Returns the bits at the moment the wait ended; *matched tells whether the condition was met.
uint32_t kport_event_group_wait(
    KportEventGroup* group, uint32_t bits, bool clear, bool wait_all, uint32_t timeout, bool* matched);

// Stream buffers.
KportStreamBuffer* kport_stream_buffer_create(size_t size, size_t trigger_level);
void kport_stream_buffer_delete(KportStreamBuffer* stream);
// Waits at most timeout for room, writes what fits, wakes the reader and
// returns the bytes written: the caller sends the rest.
size_t kport_stream_buffer_send(KportStreamBuffer* stream, const void* data, size_t length, uint32_t timeout);
size_t kport_stream_buffer_receive(KportStreamBuffer* stream, void* data, size_t length, uint32_t timeout);
size_t kport_stream_buffer_available(KportStreamBuffer* stream);
size_t kport_stream_buffer_space(KportStreamBuffer* stream);
bool kport_stream_buffer_reset(KportStreamBuffer* stream);
void kport_stream_buffer_set_trigger_level(KportStreamBuffer* stream, size_t trigger_level);

// Software timers on the kernel timer thread.
KportTimer* kport_timer_create(KportTimerCallback callback, bool periodic, void* context);
void kport_timer_start(KportTimer* timer, uint32_t ticks);
void kport_timer_stop(KportTimer* timer);
// Waits until every command queued before has been processed, then releases.
void kport_timer_delete(KportTimer* timer);
bool kport_timer_is_active(KportTimer* timer);

#ifdef __cplusplus
}
#endif
