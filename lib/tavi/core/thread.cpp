// TaviThread: kernel tasks with names, appids, state callbacks, signals, heap
// accounting and per-thread standard input and output.
#include "thread.h"
#include "check.h"
#include "kernel.h"
#include "log.h"
#include "memmgr.h"
#include "string.h"

#include "tavi/port/tavi_hal.h"
#include "tavi/port/tavi_kernel_port.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#define TAG "TaviThread"

namespace {

// Kernel local-storage slot 1 holds each task's TaviThread. Slot 0 is left to callers through
// tavi_thread_local_storage_pointer_get and set.
constexpr uint32_t kThreadTlsSlot = 1;
// Notification slot that set, clear, get and wait all use for thread flags.
constexpr uint32_t kThreadFlagsSlot = 1;
// Up to eight stopping threads can wait for release at once. Another one blocks in thread_body's
// queue send until tavi_thread_scrub takes one.
constexpr uint32_t kReleaseQueueSize = 8;
// The largest multiple of 4 below 262144, so the bound and the multiple-of-4 rule agree at the
// top.
constexpr size_t kMaxStackSize = 262140;

// Created on demand by tavi_thread_init, which both start and scrub call first.
KportQueue* g_release_queue = nullptr;
// The thread whose release (state Stopped and its callback) is in progress on
// the init thread; a join waits until that has finished.
TaviThread* volatile g_releasing = nullptr;

} // namespace

// buffer holds bytes written since the last line feed. They go to write_callback, or to the log
// when it is null.
struct TaviThreadStdout {
    TaviThreadStdoutWriteCallback write_callback;
    TaviString* buffer;
    void* context;
};

// unread_buffer holds pushed-back bytes, which tavi_thread_stdin_read hands out before it asks
// read_callback.
struct TaviThreadStdin {
    TaviThreadStdinReadCallback read_callback;
    TaviString* unread_buffer;
    void* context;
};

struct TaviThread {
    // The task and the state are written by the thread's own body while its
    // starter, joiner and observers read them.
    std::atomic<KportTask*> task;
    void* stack_buffer;
    std::atomic<TaviThreadState> state;
    // The callback's result, readable only once the thread is Stopped.
    int32_t ret;
    TaviThreadCallback callback;
    void* context;
    TaviThreadStateCallback state_callback;
    void* state_context;
    TaviThreadSignalCallback signal_callback;
    void* signal_context;
    // Heap copies owned by the thread and freed by tavi_thread_free; null is allowed.
    char* name;
    char* appid;
    TaviThreadPriority priority;
    size_t stack_size;
    // The allocation balance read at the end of a traced run.
    size_t heap_size;
    TaviThreadStdout output;
    TaviThreadStdin input;
    // A service comes from the memory pool, and tavi_thread_free and tavi_thread_join refuse it.
    bool is_service;
    bool heap_trace_enabled;
};

namespace {

// A null task gives nullptr. Otherwise it returns whatever slot 1 holds, which thread_body fills
// and tavi_thread_scrub clears.
TaviThread* thread_of(KportTask* task) {
    return task ? static_cast<TaviThread*>(kport_task_tls_get(task, kThreadTlsSlot)) : nullptr;
}

// Stores the state before calling the callback, so a callback reading it sees the new value. The
// callback runs on the caller's thread.
void set_state(TaviThread* thread, TaviThreadState state) {
    thread->state = state;
    if(thread->state_callback) thread->state_callback(thread, state, thread->state_context);
}

// An empty buffer delivers nothing, so no zero-length write reaches the callback or the log. The
// buffer is reset only after delivery.
void flush_output(TaviThread* thread) {
    TaviString* buffer = thread->output.buffer;
    if(tavi_string_size(buffer) == 0) return;
    if(thread->output.write_callback) {
        thread->output.write_callback(
            tavi_string_get_cstr(buffer), tavi_string_size(buffer), thread->output.context, thread);
    } else {
        tavi_log_tx(reinterpret_cast<const uint8_t*>(tavi_string_get_cstr(buffer)), tavi_string_size(buffer));
    }
    tavi_string_reset(buffer);
}

// Sends data without touching the buffer. Callers flush first so earlier bytes keep their place.
void write_direct(TaviThread* thread, const char* data, size_t size) {
    if(thread->output.write_callback) {
        thread->output.write_callback(data, size, thread->output.context, thread);
    } else {
        tavi_log_tx(reinterpret_cast<const uint8_t*>(data), size);
    }
}

// Entry of every task created by tavi_thread_start. It runs the callback between Running and
// Stopping, then queues its thread for tavi_thread_scrub and suspends. That loop deletes the task
// and reports Stopped.
void thread_body(void* argument) {
    auto* thread = static_cast<TaviThread*>(argument);
    tavi_check(thread);
    KportTask* task = kport_task_current();
    // Stored here as well as in tavi_thread_start, because the body can run before
    // kport_task_create returns there.
    thread->task = task;
    tavi_check(kport_task_tls_get(task, kThreadTlsSlot) == nullptr);
    kport_task_tls_set(task, kThreadTlsSlot, thread);
    // tavi_thread_start sets Starting before it creates the task, so the body must find that
    // state.
    tavi_check(thread->state == TaviThreadStateStarting);
    set_state(thread, TaviThreadStateRunning);

    if(thread->heap_trace_enabled) memmgr_heap_enable_thread_trace(thread);

    thread->ret = thread->callback(thread->context);

    // Placed after the callback returns, so a service that returns crashes the system.
    if(thread->is_service) tavi_crash("Service threads MUST NOT return");

    if(thread->heap_trace_enabled) {
        // Objects released by other threads on the way out are counted too.
        tavi_delay_ms(33);
        // Read after the delay. The balance is the bytes still attributed to this thread: 100 if
        // it kept one 100-byte block, logged as an error when non-zero.
        thread->heap_size = memmgr_heap_get_thread_memory(thread);
        tavi_log_print_format(thread->heap_size ? TaviLogLevelError : TaviLogLevelInfo, TAG,
            "%s allocation balance: %zu", thread->name ? thread->name : "Thread", thread->heap_size);
        memmgr_heap_disable_thread_trace(thread);
    }

    tavi_check(thread->state == TaviThreadStateRunning);
    // Buffered output goes out before Stopping, so a joiner has seen all of it.
    flush_output(thread);
    set_state(thread, TaviThreadStateStopping);
    // Deletion is left to tavi_thread_scrub. The body queues its thread and suspends, waiting in
    // the send while the queue is full.
    tavi_check(kport_queue_send(g_release_queue, &thread, KPORT_WAIT_FOREVER));
    kport_task_suspend_self();
}

// Services come from the memory pool, other threads from tavi_malloc. Value-initialisation zeroes
// every field, leaving the state at the value the setters accept as Stopped.
TaviThread* thread_alloc_common(bool service) {
    TaviThread* thread = service ? static_cast<TaviThread*>(memmgr_alloc_from_pool(sizeof(TaviThread)))
                                 : static_cast<TaviThread*>(tavi_malloc(sizeof(TaviThread)));
    new(thread) TaviThread();
    thread->output.buffer = tavi_string_alloc();
    thread->input.unread_buffer = tavi_string_alloc();
    thread->priority = TaviThreadPriorityNormal;
    thread->is_service = service;

    // Before the scheduler runs, a thread belongs to "driver". Afterwards it takes its creator's
    // appid, or "unknown" when the creator has no TaviThread or no appid.
    const char* appid = "driver";
    TaviThread* parent = nullptr;
    if(kport_is_running()) {
        parent = tavi_thread_get_current();
        appid = parent && parent->appid ? parent->appid : "unknown";
    }
    thread->appid = tavi_strdup(appid);

    // All traces every thread. Tree traces a thread only if its creator is traced, so before the
    // scheduler, with no creator, tracing stays off.
    switch(tavi_hal_memory_get_heap_track_mode()) {
    case TaviHalMemoryHeapTrackModeAll:
        thread->heap_trace_enabled = true;
        break;
    case TaviHalMemoryHeapTrackModeTree:
        thread->heap_trace_enabled = parent && parent->heap_trace_enabled;
        break;
    default:
        thread->heap_trace_enabled = false;
        break;
    }
    return thread;
}

} // namespace

extern "C" {

// Creates the queue on the first call; later calls do nothing.
void tavi_thread_init(void) {
    if(!g_release_queue) g_release_queue = kport_queue_create(kReleaseQueueSize, sizeof(TaviThread*));
}

// Never returns. It takes each stopped thread in queue order, clears its slot and deletes its
// task, then reports Stopped.
void tavi_thread_scrub(void) {
    tavi_thread_init();
    for(;;) {
        TaviThread* thread = nullptr;
        tavi_check(kport_queue_receive(g_release_queue, &thread, KPORT_WAIT_FOREVER));
        KportTask* task = thread->task;
        tavi_check(kport_task_tls_get(task, kThreadTlsSlot) == thread);
        kport_task_tls_set(task, kThreadTlsSlot, nullptr);
        kport_task_delete(task);
        // Task, state and g_releasing change together. A join therefore never sees Stopped without
        // also seeing the release in progress.
        kport_critical_enter();
        thread->task = nullptr;
        thread->state = TaviThreadStateStopped;
        g_releasing = thread;
        kport_critical_exit();
        // The callback may free the thread, so nothing after it reads the thread.
        if(thread->state_callback) thread->state_callback(thread, TaviThreadStateStopped, thread->state_context);
        kport_critical_enter();
        // Only from now on can a join of this thread return.
        g_releasing = nullptr;
        kport_critical_exit();
    }
}

TaviThread* tavi_thread_alloc(void) {
    return thread_alloc_common(false);
}

// Goes through the setters, so each value gets the same checks as when set one by one.
TaviThread* tavi_thread_alloc_ex(const char* name, uint32_t stack_size, TaviThreadCallback callback, void* context) {
    TaviThread* thread = tavi_thread_alloc();
    tavi_thread_set_name(thread, name);
    tavi_thread_set_stack_size(thread, stack_size);
    tavi_thread_set_callback(thread, callback);
    tavi_thread_set_context(thread, context);
    return thread;
}

TaviThread* tavi_thread_alloc_service(const char* name, uint32_t stack_size, TaviThreadCallback callback, void* context) {
    TaviThread* thread = thread_alloc_common(true);
    tavi_thread_set_name(thread, name);
    // Checked here because tavi_thread_set_stack_size refuses services.
    tavi_check(stack_size > 0 && stack_size % 4 == 0 && stack_size <= kMaxStackSize);
    thread->stack_size = stack_size;
    // The host kernel provides the stacks of its tasks.
    tavi_thread_set_callback(thread, callback);
    tavi_thread_set_context(thread, context);
    return thread;
}

// Only a stopped, non-service thread whose task the release loop has already cleared may be freed.
void tavi_thread_free(TaviThread* thread) {
    tavi_check(thread);
    tavi_check(!thread->is_service);
    tavi_check(thread->state == TaviThreadStateStopped);
    tavi_check(thread->task == nullptr);
    tavi_free(thread->name);
    tavi_free(thread->appid);
    tavi_string_free(thread->output.buffer);
    tavi_string_free(thread->input.unread_buffer);
    tavi_free(thread);
}

void tavi_thread_set_name(TaviThread* thread, const char* name) {
    tavi_check(thread && thread->state == TaviThreadStateStopped);
    tavi_free(thread->name);
    // A null name clears it, and tavi_thread_start then passes "" to the kernel.
    thread->name = name ? tavi_strdup(name) : nullptr;
}

void tavi_thread_set_appid(TaviThread* thread, const char* appid) {
    tavi_check(thread && thread->state == TaviThreadStateStopped);
    tavi_free(thread->appid);
    thread->appid = appid ? tavi_strdup(appid) : nullptr;
}

void tavi_thread_set_stack_size(TaviThread* thread, size_t stack_size) {
    tavi_check(thread && thread->state == TaviThreadStateStopped);
    tavi_check(stack_size > 0 && stack_size % 4 == 0 && stack_size <= kMaxStackSize);
    tavi_check(!thread->is_service);
    thread->stack_size = stack_size;
}

void tavi_thread_set_callback(TaviThread* thread, TaviThreadCallback callback) {
    tavi_check(thread && thread->state == TaviThreadStateStopped);
    thread->callback = callback;
}

void tavi_thread_set_context(TaviThread* thread, void* context) {
    tavi_check(thread && thread->state == TaviThreadStateStopped);
    thread->context = context;
}

void tavi_thread_set_priority(TaviThread* thread, TaviThreadPriority priority) {
    tavi_check(thread && thread->state == TaviThreadStateStopped);
    tavi_check(priority <= TaviThreadPriorityIsr);
    thread->priority = priority;
}

void tavi_thread_set_state_callback(TaviThread* thread, TaviThreadStateCallback callback) {
    tavi_check(thread && thread->state == TaviThreadStateStopped);
    thread->state_callback = callback;
}

void tavi_thread_set_state_context(TaviThread* thread, void* context) {
    tavi_check(thread && thread->state == TaviThreadStateStopped);
    thread->state_context = context;
}

void tavi_thread_enable_heap_trace(TaviThread* thread) {
    tavi_check(thread && thread->state == TaviThreadStateStopped);
    thread->heap_trace_enabled = true;
}

void tavi_thread_disable_heap_trace(TaviThread* thread) {
    tavi_check(thread && thread->state == TaviThreadStateStopped);
    thread->heap_trace_enabled = false;
}

void tavi_thread_set_signal_callback(TaviThread* thread, TaviThreadSignalCallback callback, void* context) {
    tavi_check(thread);
    // Unlike the other setters, a running thread may change its own signal callback.
    tavi_check(thread->state == TaviThreadStateStopped || thread == tavi_thread_get_current());
    thread->signal_callback = callback;
    thread->signal_context = context;
}

TaviThreadSignalCallback tavi_thread_get_signal_callback(const TaviThread* thread) {
    tavi_check(thread);
    return thread->signal_callback;
}

// Calls the callback at once on the caller's thread. Returns false when none is set, otherwise the
// callback's result.
bool tavi_thread_signal(const TaviThread* thread, uint32_t signal, void* argument) {
    tavi_check(thread);
    if(!thread->signal_callback) return false;
    return thread->signal_callback(signal, argument, thread->signal_context);
}

void tavi_thread_start(TaviThread* thread) {
    tavi_check(thread);
    tavi_check(thread->callback);
    tavi_check(thread->state == TaviThreadStateStopped);
    tavi_check(thread->stack_size > 0);
    tavi_thread_init();
    // Set on the caller's thread before the task exists, because the body checks for Starting.
    set_state(thread, TaviThreadStateStarting);
    KportTask* task = kport_task_create(
        thread->name ? thread->name : "", (uint32_t)thread->stack_size, thread->priority, thread_body, thread);
    // The body records its task too; it may already have run to its end.
    kport_critical_enter();
    // If the body has already ended and been released, the state is Stopped and the task cleared.
    // Storing the deleted task then would fail tavi_thread_free's check.
    if(thread->state != TaviThreadStateStopped) thread->task = task;
    kport_critical_exit();
}

// Polls every two ticks until the thread is Stopped and the release loop has left its callback;
// always returns true.
bool tavi_thread_join(TaviThread* thread) {
    tavi_check(thread);
    tavi_check(!thread->is_service);
    tavi_check(thread != tavi_thread_get_current());
    // Stopped is set before the state callback runs; the join ends only after
    // the callback has seen Stopped too.
    for(;;) {
        kport_critical_enter();
        bool released = thread->state == TaviThreadStateStopped && g_releasing != thread;
        kport_critical_exit();
        if(released) break;
        tavi_delay_tick(2);
    }
    return true;
}

TaviThreadState tavi_thread_get_state(TaviThread* thread) {
    tavi_check(thread);
    return thread->state;
}

int32_t tavi_thread_get_return_code(TaviThread* thread) {
    tavi_check(thread && thread->state == TaviThreadStateStopped);
    return thread->ret;
}

size_t tavi_thread_get_heap_size(TaviThread* thread) {
    tavi_check(thread);
    return thread->heap_size;
}

TaviThread* tavi_thread_get_current(void) {
    return thread_of(kport_task_current());
}

TaviThreadId tavi_thread_get_current_id(void) {
    return kport_task_current();
}

TaviThreadId tavi_thread_get_id(TaviThread* thread) {
    tavi_check(thread);
    return thread->task;
}

// Falls back to the kernel's task name for tasks without a TaviThread, and to nullptr for a null
// id.
const char* tavi_thread_get_name(TaviThreadId thread_id) {
    auto* task = static_cast<KportTask*>(thread_id);
    TaviThread* thread = thread_of(task);
    if(thread) return thread->name;
    return task ? kport_task_name(task) : nullptr;
}

const char* tavi_thread_get_appid(TaviThreadId thread_id) {
    TaviThread* thread = thread_of(static_cast<KportTask*>(thread_id));
    // Tasks without a TaviThread report "driver" here, unlike allocation, which gives "unknown".
    return thread ? thread->appid : "driver";
}

uint32_t tavi_thread_get_stack_space(TaviThreadId thread_id) {
    return kport_task_stack_min_free(static_cast<KportTask*>(thread_id));
}

bool tavi_thread_is_service(TaviThread* thread) {
    tavi_check(thread);
    return thread->is_service;
}

void tavi_thread_set_current_priority(TaviThreadPriority priority) {
    tavi_check(priority <= TaviThreadPriorityIsr);
    kport_task_set_priority(kport_task_current(), priority);
}

TaviThreadPriority tavi_thread_get_current_priority(void) {
    return (TaviThreadPriority)kport_task_priority(kport_task_current());
}

void tavi_thread_yield(void) {
    tavi_check(!kport_in_isr());
    kport_task_yield();
}

void tavi_thread_suspend(TaviThreadId thread_id) {
    // Only the calling thread may suspend itself.
    tavi_check(thread_id == kport_task_current());
    kport_task_suspend_self();
}

uint32_t tavi_thread_flags_set(TaviThreadId thread_id, uint32_t flags) {
    // Rejects a null id and any value with the error bits, which are reserved for the error codes
    // these functions return.
    if(!thread_id || (flags & TaviFlagError)) return TaviFlagErrorParameter;
    uint32_t previous = 0;
    // previous receives the flags as they were before this set, e.g. 0x1 when adding 0x6 to 0x1.
    kport_notify(static_cast<KportTask*>(thread_id), kThreadFlagsSlot, flags, &previous);
    return previous;
}

uint32_t tavi_thread_flags_clear(uint32_t flags) {
    if(kport_in_isr()) return TaviFlagErrorISR;
    uint32_t value = 0;
    // Clears the given bits without waiting (timeout 0) and returns the value the wait reports.
    kport_notify_wait_bits(kThreadFlagsSlot, flags, false, true, &value, 0);
    return value;
}

uint32_t tavi_thread_flags_get(void) {
    uint32_t value = 0;
    // A zero mask, no clearing and timeout 0 only read the current flags.
    kport_notify_wait_bits(kThreadFlagsSlot, 0, false, false, &value, 0);
    return value;
}

uint32_t tavi_thread_flags_wait(uint32_t flags, uint32_t options, uint32_t timeout) {
    if(kport_in_isr()) return TaviFlagErrorISR;
    if(flags & TaviFlagError) return TaviFlagErrorParameter;
    uint32_t value = 0;
    // TaviFlagWaitAll needs every bit, otherwise any one bit suffices. Matched bits are cleared
    // unless TaviFlagNoClear is given.
    bool got = kport_notify_wait_bits(kThreadFlagsSlot, flags, (options & TaviFlagWaitAll) != 0,
        (options & TaviFlagNoClear) == 0, &value, timeout);
    // With timeout 0 a failure means the bits were absent (ErrorResource). With a timeout it means
    // they did not arrive in time.
    if(!got) return timeout == 0 ? TaviFlagErrorResource : TaviFlagErrorTimeout;
    return value;
}

void tavi_thread_set_stdout_callback(TaviThreadStdoutWriteCallback callback, void* context) {
    TaviThread* thread = tavi_thread_get_current();
    tavi_check(thread);
    // Flushed first so bytes written before the change reach the old callback.
    flush_output(thread);
    thread->output.write_callback = callback;
    thread->output.context = context;
}

void tavi_thread_set_stdin_callback(TaviThreadStdinReadCallback callback, void* context) {
    TaviThread* thread = tavi_thread_get_current();
    tavi_check(thread);
    thread->input.read_callback = callback;
    thread->input.context = context;
}

TaviThreadStdoutWriteCallback tavi_thread_get_stdout_callback(void) {
    TaviThread* thread = tavi_thread_get_current();
    tavi_check(thread);
    return thread->output.write_callback;
}

size_t tavi_thread_stdout_write(const char* data, size_t size) {
    TaviThread* thread = tavi_thread_get_current();
    if(!thread) {
        // Not a thread of ours (before the scheduler, or a host helper).
        tavi_log_tx(reinterpret_cast<const uint8_t*>(data), size);
        return size;
    }
    // Checked before data[size - 1] is read.
    if(size == 0) return 0;
    // Data ending in a line feed flushes the buffer, then goes out whole as one chunk, earlier
    // line feeds included. Other data is appended byte by byte and flushed at each '\n': "ab\ncd"
    // sends "ab\n" and keeps "cd".
    if(data[size - 1] == '\n') {
        flush_output(thread);
        write_direct(thread, data, size);
    } else {
        for(size_t i = 0; i < size; i++) {
            tavi_string_push_back(thread->output.buffer, data[i]);
            if(data[i] == '\n') flush_output(thread);
        }
    }
    return size;
}

int32_t tavi_thread_stdout_flush(void) {
    TaviThread* thread = tavi_thread_get_current();
    if(thread) flush_output(thread);
    return 0;
}

size_t tavi_thread_stdin_read(char* buffer, size_t size, uint32_t timeout) {
    TaviThread* thread = tavi_thread_get_current();
    tavi_check(thread);
    TaviString* unread = thread->input.unread_buffer;
    // Takes the smaller of the unread count and size. With "xy" unread and size 4, it copies 2 and
    // asks the callback for the other 2.
    size_t taken = tavi_string_size(unread) < size ? tavi_string_size(unread) : size;
    std::memcpy(buffer, tavi_string_get_cstr(unread), taken);
    // Drops the bytes just copied from the front of the unread buffer.
    tavi_string_right(unread, taken);
    if(taken < size && thread->input.read_callback) {
        // Adds the callback's count, so the result covers both sources. Without a callback only
        // the unread part is returned.
        taken += thread->input.read_callback(buffer + taken, size - taken, timeout, thread->input.context);
    }
    return taken;
}

void tavi_thread_stdin_unread(const char* buffer, size_t size) {
    TaviThread* thread = tavi_thread_get_current();
    tavi_check(thread);
    TaviString* unread = thread->input.unread_buffer;
    // Appended at the end, so bytes pushed back later come out after earlier ones.
    for(size_t i = 0; i < size; i++) tavi_string_push_back(unread, buffer[i]);
}

int tavi_vprintf(const char* format, va_list args) {
    TaviString* text = tavi_string_alloc_vprintf(format, args);
    size_t size = tavi_string_size(text);
    tavi_thread_stdout_write(tavi_string_get_cstr(text), size);
    tavi_string_free(text);
    // Returns the formatted byte count.
    return (int)size;
}

int tavi_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = tavi_vprintf(format, args);
    va_end(args);
    return result;
}

int tavi_puts(const char* text) {
    tavi_thread_stdout_write(text, std::strlen(text));
    tavi_thread_stdout_write("\n", 1);
    // Returns 1 in every case. Text and line feed are two writes, so the text waits in the buffer
    // until the "\n" flushes it.
    return 1;
}

int tavi_putchar(int c) {
    char byte = (char)c;
    tavi_thread_stdout_write(&byte, 1);
    return c;
}

int tavi_getchar(void) {
    char byte;
    // Waits without a time limit. The byte is returned as unsigned char so a high byte is never
    // mistaken for the -1 end marker.
    return tavi_thread_stdin_read(&byte, 1, TaviWaitForever) == 1 ? (unsigned char)byte : -1;
}

void* tavi_thread_local_storage_pointer_get(TaviThreadId thread_id, uint32_t index) {
    // Only slot 0 is open to callers; slot 1 holds the TaviThread.
    tavi_check(index == 0);
    return kport_task_tls_get(static_cast<KportTask*>(thread_id), 0);
}

void tavi_thread_local_storage_pointer_set(TaviThreadId thread_id, uint32_t index, void* value) {
    tavi_check(index == 0);
    kport_task_tls_set(static_cast<KportTask*>(thread_id), 0, value);
}

} // extern "C"
