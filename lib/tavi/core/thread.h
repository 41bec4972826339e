// TaviThread: named threads with appids, state callbacks, signals and
// redirectable standard input and output.
#pragma once

#include <stdarg.h>

#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TaviThread TaviThread;
typedef void* TaviThreadId;

// Stopped is 0, so zeroed memory reads as Stopped. The start-up hooks' state callback frees the
// thread when it reports Stopped.
typedef enum {
    TaviThreadStateStopped = 0,
    TaviThreadStateStopping = 1,
    TaviThreadStateStarting = 2,
    TaviThreadStateRunning = 3,
} TaviThreadState;

// Priorities are kernel priority numbers, ordered from Idle (0) to Isr (31). The thread list casts
// a kernel task's priority straight to this type, so a task may carry a number between the named
// values, such as 5.
typedef enum {
    TaviThreadPriorityIdle = 0,
    TaviThreadPriorityInit = 4,
    TaviThreadPriorityLowest = 14,
    TaviThreadPriorityLow = 15,
    TaviThreadPriorityNormal = 16,
    TaviThreadPriorityHigh = 17,
    TaviThreadPriorityHighest = 18,
    TaviThreadPriorityIsr = 31,
} TaviThreadPriority;

typedef int32_t (*TaviThreadCallback)(void* context);
// Receives the thread itself. The start-up hook callback calls tavi_thread_free on that thread
// from inside this callback when the state is Stopped.
typedef void (*TaviThreadStateCallback)(TaviThread* thread, TaviThreadState state, void* context);
typedef bool (*TaviThreadSignalCallback)(uint32_t signal, void* argument, void* context);
// The writing thread is passed as the last argument, so one callback and context can serve output
// from several threads.
typedef void (*TaviThreadStdoutWriteCallback)(const char* data, size_t size, void* context, TaviThread* thread);
typedef size_t (*TaviThreadStdinReadCallback)(char* buffer, size_t size, uint32_t timeout, void* context);

TaviThread* tavi_thread_alloc(void);
TaviThread* tavi_thread_alloc_ex(const char* name, uint32_t stack_size, TaviThreadCallback callback, void* context);
// The service table is started through this call with a null context. The appid is set after
// allocation and before tavi_thread_start.
TaviThread* tavi_thread_alloc_service(const char* name, uint32_t stack_size, TaviThreadCallback callback, void* context);
void tavi_thread_free(TaviThread* thread);

void tavi_thread_set_name(TaviThread* thread, const char* name);
void tavi_thread_set_appid(TaviThread* thread, const char* appid);
void tavi_thread_set_stack_size(TaviThread* thread, size_t stack_size);
void tavi_thread_set_callback(TaviThread* thread, TaviThreadCallback callback);
void tavi_thread_set_context(TaviThread* thread, void* context);
void tavi_thread_set_priority(TaviThread* thread, TaviThreadPriority priority);
void tavi_thread_set_state_callback(TaviThread* thread, TaviThreadStateCallback callback);
void tavi_thread_set_state_context(TaviThread* thread, void* context);
void tavi_thread_enable_heap_trace(TaviThread* thread);
void tavi_thread_disable_heap_trace(TaviThread* thread);
// The signal callback and its context are installed together in one call.
void tavi_thread_set_signal_callback(TaviThread* thread, TaviThreadSignalCallback callback, void* context);
TaviThreadSignalCallback tavi_thread_get_signal_callback(const TaviThread* thread);
bool tavi_thread_signal(const TaviThread* thread, uint32_t signal, void* argument);

void tavi_thread_start(TaviThread* thread);
bool tavi_thread_join(TaviThread* thread);

TaviThreadState tavi_thread_get_state(TaviThread* thread);
int32_t tavi_thread_get_return_code(TaviThread* thread);
size_t tavi_thread_get_heap_size(TaviThread* thread);
TaviThread* tavi_thread_get_current(void);
TaviThreadId tavi_thread_get_current_id(void);
TaviThreadId tavi_thread_get_id(TaviThread* thread);
// These lookups take a TaviThreadId, not a TaviThread*. The thread list calls
// tavi_thread_get_appid with the kernel task handle of every enumerated task, including tasks
// whose TaviThread pointer is null.
const char* tavi_thread_get_name(TaviThreadId thread_id);
const char* tavi_thread_get_appid(TaviThreadId thread_id);
uint32_t tavi_thread_get_stack_space(TaviThreadId thread_id);
bool tavi_thread_is_service(TaviThread* thread);
void tavi_thread_set_current_priority(TaviThreadPriority priority);
TaviThreadPriority tavi_thread_get_current_priority(void);
void tavi_thread_yield(void);
void tavi_thread_suspend(TaviThreadId thread_id);

// tavi_thread_flags_set addresses another thread by id. Clear, get and wait take no id.
uint32_t tavi_thread_flags_set(TaviThreadId thread_id, uint32_t flags);
uint32_t tavi_thread_flags_clear(uint32_t flags);
uint32_t tavi_thread_flags_get(void);
uint32_t tavi_thread_flags_wait(uint32_t flags, uint32_t options, uint32_t timeout);

// These setters take no thread argument; the console helpers below route through the calling
// thread's output and input.
void tavi_thread_set_stdout_callback(TaviThreadStdoutWriteCallback callback, void* context);
void tavi_thread_set_stdin_callback(TaviThreadStdinReadCallback callback, void* context);
TaviThreadStdoutWriteCallback tavi_thread_get_stdout_callback(void);
size_t tavi_thread_stdout_write(const char* data, size_t size);
int32_t tavi_thread_stdout_flush(void);
size_t tavi_thread_stdin_read(char* buffer, size_t size, uint32_t timeout);
void tavi_thread_stdin_unread(const char* buffer, size_t size);

// Console helpers: the system's printf/puts/putchar/getchar, routed through the
// calling thread's standard output and input.
int tavi_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int tavi_vprintf(const char* format, va_list args);
int tavi_puts(const char* text);
int tavi_putchar(int c);
int tavi_getchar(void);

// The index selects a local storage slot. Because the id is passed, another thread's slots can be
// read or written.
void* tavi_thread_local_storage_pointer_get(TaviThreadId thread_id, uint32_t index);
void tavi_thread_local_storage_pointer_set(TaviThreadId thread_id, uint32_t index, void* value);

// Internal: the init thread's release loop and the release queue.
void tavi_thread_init(void);
void tavi_thread_scrub(void); // releases finished threads forever

#ifdef __cplusplus
}
#endif
