// The host kernel: tasks on Linux threads with their own stacks, indexed
// notifications, queues, semaphores, mutexes, event groups, stream buffers, a
// timer thread and a millisecond tick. One recursive kernel lock stands for the
// critical section and scheduler suspension; every blocking wait releases it.
#include "tavi/port/tavi_kernel_port.h"
#include "kernel_host.h"

#include <pthread.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define KERNEL_HOST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define KERNEL_HOST_SANITIZED 1
#endif
#endif

constexpr uint8_t kStackPaint = 0xA5;
constexpr size_t kStackScale = 32;
constexpr size_t kMinHostStack = 256 * 1024;
// A thread given its own stack also holds its static thread-local storage at
// the top of it, and sanitizers keep large per-thread state there
// (ThreadSanitizer wants about 900 KiB, else no task can be created) and use
// larger frames; sanitized builds add this on top of what the task needs.
#ifdef KERNEL_HOST_SANITIZED
constexpr size_t kSanitizerStackReserve = 2 * 1024 * 1024;
#else
constexpr size_t kSanitizerStackReserve = 0;
#endif

[[noreturn]] void kernel_panic(const char* what) {
    std::fprintf(stderr, "\r\nkernel: %s\r\n", what);
    std::fflush(stderr);
    std::abort();
}

// The kernel lock: recursive, and releasable in full around a wait.
class KernelLock {
public:
    void lock() {
        auto self = pthread_self();
        if(depth_ > 0 && pthread_equal(owner_, self)) {
            depth_++;
            return;
        }
        mutex_.lock();
        owner_ = self;
        depth_ = 1;
    }
    void unlock() {
        if(depth_ == 0 || !pthread_equal(owner_, pthread_self())) kernel_panic("kernel lock not held");
        if(--depth_ == 0) {
            owner_ = pthread_t{};
            mutex_.unlock();
        }
    }
    bool held_by_me() const {
        return depth_ > 0 && pthread_equal(owner_, pthread_self());
    }
    // Waits on cv with the lock fully released; returns false on time-out.
    template <typename Predicate>
    bool wait(std::condition_variable& cv, uint32_t timeout, Predicate ready) {
        if(ready()) return true;
        if(timeout == 0) return false;
        int saved = depth_;
        depth_ = 0;
        owner_ = pthread_t{};
        std::unique_lock<std::mutex> guard(mutex_, std::adopt_lock);
        bool result;
        if(timeout == KPORT_WAIT_FOREVER) {
            cv.wait(guard, ready);
            result = true;
        } else {
            result = cv.wait_for(guard, std::chrono::milliseconds(timeout), ready);
        }
        guard.release();
        owner_ = pthread_self();
        depth_ = saved;
        return result;
    }

private:
    std::mutex mutex_;
    pthread_t owner_{};
    int depth_ = 0;
};

KernelLock g_lock;

struct Guard {
    Guard() {
        g_lock.lock();
    }
    ~Guard() {
        g_lock.unlock();
    }
};

std::atomic<bool> g_running{false};
std::atomic<bool> g_initialised{false};
Clock::time_point g_start = Clock::now();
uint32_t g_tick_offset = 0;

thread_local int t_isr_depth = 0;
thread_local const char* t_isr_name = nullptr;

} // namespace

struct KportTask {
    std::string name;
    uint32_t priority = 16;
    KportTaskEntry entry = nullptr;
    void* arg = nullptr;
    pthread_t thread{};
    bool foreign = false; // a host thread adopted on first use
    void* stack = nullptr;
    size_t stack_size = 0; // host bytes
    uint32_t declared_stack = 0;
    void* tls[KPORT_TLS_SLOTS] = {};
    uint32_t notify_value[KPORT_NOTIFY_SLOTS] = {};
    bool notify_pending[KPORT_NOTIFY_SLOTS] = {};
    std::condition_variable cv;
    bool has_blocked = false; // ran until its first block (or end)
    bool suspended = false;
    bool blocked = false;
    bool finished = false;
    bool delete_requested = false;
};

namespace {

std::list<KportTask*>& task_table() {
    // Never destroyed: tasks keep running while the process exits.
    static std::list<KportTask*>& tasks = *new std::list<KportTask*>();
    return tasks;
}

thread_local KportTask* t_current = nullptr;

// Marks the calling task as having blocked: a creator waiting for it to reach
// its first block may go on.
void note_block(KportTask* task) {
    if(task && !task->has_blocked) {
        task->has_blocked = true;
        task->cv.notify_all();
    }
}

template <typename Predicate>
bool task_wait(std::condition_variable& cv, uint32_t timeout, Predicate ready) {
    if(ready()) return true;
    if(timeout == 0) return false;
    KportTask* self = kport_task_current();
    note_block(self);
    if(self) self->blocked = true;
    bool result = g_lock.wait(cv, timeout, ready);
    if(self) self->blocked = false;
    return result;
}

void* task_trampoline(void* raw) {
    auto* task = static_cast<KportTask*>(raw);
    t_current = task;
    {
        char name[16];
        std::snprintf(name, sizeof(name), "%s", task->name.c_str());
        pthread_setname_np(pthread_self(), name);
    }
    task->entry(task->arg);
    // A task must not return from its entry on the device; the core suspends
    // its threads before that. Reaching here ends the host thread.
    Guard guard;
    task->finished = true;
    note_block(task);
    task->cv.notify_all();
    return nullptr;
}

uint32_t stack_free_bytes(const KportTask* task) {
    if(!task->stack) return task->declared_stack;
    auto* bytes = static_cast<const uint8_t*>(task->stack);
    size_t untouched = 0;
    while(untouched < task->stack_size && bytes[untouched] == kStackPaint) untouched++;
    // Report in the units of the declared stack so figures read as on the device.
    uint64_t scaled = (uint64_t)untouched * task->declared_stack / task->stack_size;
    return (uint32_t)scaled;
}

uint64_t task_cpu_us(const KportTask* task) {
    clockid_t cid;
    if(task->finished || pthread_getcpuclockid(task->thread, &cid) != 0) return 0;
    timespec ts{};
    if(clock_gettime(cid, &ts) != 0) return 0;
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

} // namespace

extern "C" {

void kport_init(void) {
    g_initialised = true;
}

void kport_host_start_scheduler_detached(void) {
    if(g_running) return;
    g_start = Clock::now();
    g_running = true;
}

void kport_start_scheduler(void) {
    kport_host_start_scheduler_detached();
    // The thread that started the scheduler has nothing more to do on the
    // device; on the host it parks here until the process ends.
    for(;;) pause();
}

bool kport_is_running(void) {
    return g_running;
}

void kport_host_set_tick_offset(uint32_t offset) {
    g_tick_offset = offset;
}

uint32_t kport_get_tick(void) {
    if(!g_running) return 0;
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - g_start).count();
    return (uint32_t)((uint64_t)elapsed + g_tick_offset);
}

uint64_t kport_get_runtime_total(void) {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

bool kport_in_isr(void) {
    return t_isr_depth > 0;
}

void kport_isr_enter(const char* name) {
    t_isr_depth++;
    t_isr_name = name;
}

void kport_isr_exit(void) {
    if(t_isr_depth > 0) t_isr_depth--;
    if(t_isr_depth == 0) t_isr_name = nullptr;
}

const char* kport_isr_name(void) {
    return t_isr_depth > 0 ? t_isr_name : nullptr;
}

bool kport_irq_masked(void) {
    return t_isr_depth > 0 || (!g_running && g_lock.held_by_me());
}

void kport_critical_enter(void) {
    g_lock.lock();
}

void kport_critical_exit(void) {
    g_lock.unlock();
}

void kport_scheduler_suspend(void) {
    g_lock.lock();
}

void kport_scheduler_resume(void) {
    g_lock.unlock();
}

KportTask* kport_task_create(
    const char* name, uint32_t stack_size, uint32_t priority, KportTaskEntry entry, void* arg) {
    auto* task = new KportTask();
    task->name = name ? name : "";
    task->priority = priority;
    task->entry = entry;
    task->arg = arg;
    task->declared_stack = stack_size;
    size_t host_size = std::max(kMinHostStack, (size_t)stack_size * kStackScale) + kSanitizerStackReserve;
    long page = sysconf(_SC_PAGESIZE);
    host_size = (host_size + page - 1) / page * page;
    void* stack = mmap(nullptr, host_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if(stack == MAP_FAILED) kernel_panic("no memory for a task stack");
    std::memset(stack, kStackPaint, host_size);
    task->stack = stack;
    task->stack_size = host_size;

    KportTask* creator = kport_task_current();
    Guard guard;
    task_table().push_back(task);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, stack, host_size);
    if(pthread_create(&task->thread, &attr, task_trampoline, task) != 0) kernel_panic("cannot create a task");
    pthread_attr_destroy(&attr);
    // A task started by a lower-priority task runs until it first blocks
    // before its creator goes on, as under a preemptive priority scheduler.
    if(g_running && creator && creator->priority < priority && t_isr_depth == 0) {
        g_lock.wait(task->cv, KPORT_WAIT_FOREVER, [task] { return task->has_blocked || task->finished; });
    }
    return task;
}

void kport_task_delete(KportTask* task) {
    if(!task) return;
    if(task == t_current) kernel_panic("a task cannot delete itself");
    {
        Guard guard;
        task->delete_requested = true;
        task->cv.notify_all();
    }
    if(!task->foreign) pthread_join(task->thread, nullptr);
    Guard guard;
    task_table().remove(task);
    if(task->stack) munmap(task->stack, task->stack_size);
    delete task;
}

KportTask* kport_task_current(void) {
    if(!t_current) {
        // A host thread (a test's main thread, a host helper) is adopted as a
        // task on first use, so it can use every kernel service.
        auto* task = new KportTask();
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        task->name = name;
        task->thread = pthread_self();
        task->foreign = true;
        task->has_blocked = true;
        Guard guard;
        task_table().push_back(task);
        t_current = task;
    }
    return t_current;
}

const char* kport_task_name(KportTask* task) {
    return task ? task->name.c_str() : nullptr;
}

uint32_t kport_task_priority(KportTask* task) {
    return task ? task->priority : 0;
}

void kport_task_set_priority(KportTask* task, uint32_t priority) {
    Guard guard;
    task->priority = priority;
}

void kport_task_suspend_self(void) {
    KportTask* self = kport_task_current();
    // No scoped guard here: pthread_exit unwinds the stack.
    g_lock.lock();
    self->suspended = true;
    note_block(self);
    g_lock.wait(self->cv, KPORT_WAIT_FOREVER, [self] { return self->delete_requested; });
    if(self->foreign) {
        // An adopted host thread cannot be ended by the kernel; it stays parked.
        for(;;) g_lock.wait(self->cv, KPORT_WAIT_FOREVER, [] { return false; });
    }
    g_lock.unlock();
    pthread_exit(nullptr);
}

void kport_task_yield(void) {
    note_block(kport_task_current());
    sched_yield();
}

void kport_task_delay(uint32_t ticks) {
    KportTask* self = kport_task_current();
    if(ticks == 0) {
        kport_task_yield();
        return;
    }
    {
        Guard guard;
        note_block(self);
        self->blocked = true; // a delayed task is blocked, as "top" shows it
    }
    // Sleep to an absolute deadline so that delays do not drift.
    auto deadline = Clock::now() + std::chrono::milliseconds(ticks);
    timespec ts{};
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    ts.tv_sec = ns / 1000000000;
    ts.tv_nsec = ns % 1000000000;
    while(clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
    }
    Guard guard;
    self->blocked = false;
}

uint32_t kport_task_stack_min_free(KportTask* task) {
    return task ? stack_free_bytes(task) : 0;
}

void* kport_task_tls_get(KportTask* task, uint32_t index) {
    if(!task || index >= KPORT_TLS_SLOTS) return nullptr;
    return task->tls[index];
}

void kport_task_tls_set(KportTask* task, uint32_t index, void* value) {
    if(!task || index >= KPORT_TLS_SLOTS) return;
    task->tls[index] = value;
}

size_t kport_task_count(void) {
    Guard guard;
    return task_table().size();
}

size_t kport_task_enumerate(KportTaskStatus* out, size_t capacity) {
    Guard guard;
    size_t count = 0;
    for(KportTask* task : task_table()) {
        if(count >= capacity) break;
        KportTaskStatus& status = out[count++];
        status.task = task;
        status.name = task->name.c_str();
        status.priority = task->priority;
        if(task->finished || task->delete_requested)
            status.state = KportTaskStateDeleted;
        else if(task->suspended)
            status.state = KportTaskStateSuspended;
        else if(task == t_current)
            status.state = KportTaskStateRunning;
        else if(task->blocked)
            status.state = KportTaskStateBlocked;
        else
            status.state = KportTaskStateReady;
        status.stack_base = (uintptr_t)task->stack;
        status.stack_top = (uintptr_t)task->stack + (task->stack ? task->declared_stack - 4 : 0);
        status.stack_min_free = stack_free_bytes(task);
        status.runtime_counter = task_cpu_us(task);
    }
    return count;
}

void kport_notify(KportTask* task, uint32_t index, uint32_t bits, uint32_t* previous) {
    if(!task || index >= KPORT_NOTIFY_SLOTS) kernel_panic("bad notification");
    Guard guard;
    if(previous) *previous = task->notify_value[index];
    task->notify_value[index] |= bits;
    task->notify_pending[index] = true;
    task->cv.notify_all();
}

bool kport_notify_wait(uint32_t index, uint32_t bits_to_clear_on_entry, uint32_t bits_to_clear_on_exit,
    uint32_t* value, uint32_t timeout) {
    KportTask* self = kport_task_current();
    if(index >= KPORT_NOTIFY_SLOTS) kernel_panic("bad notification slot");
    Guard guard;
    if(!self->notify_pending[index]) self->notify_value[index] &= ~bits_to_clear_on_entry;
    bool got = task_wait(self->cv, timeout, [self, index] { return self->notify_pending[index]; });
    if(value) *value = self->notify_value[index];
    if(got) {
        self->notify_value[index] &= ~bits_to_clear_on_exit;
        self->notify_pending[index] = false;
    }
    return got;
}

void kport_notify_clear(KportTask* task, uint32_t index) {
    Guard guard;
    task->notify_value[index] = 0;
    task->notify_pending[index] = false;
}

bool kport_notify_wait_bits(
    uint32_t index, uint32_t bits, bool wait_all, bool clear, uint32_t* value, uint32_t timeout) {
    KportTask* self = kport_task_current();
    Guard guard;
    auto matched = [self, index, bits, wait_all] {
        uint32_t v = self->notify_value[index];
        return wait_all ? (v & bits) == bits : (v & bits) != 0;
    };
    bool got = task_wait(self->cv, timeout, matched);
    if(value) *value = self->notify_value[index];
    if(got && clear) self->notify_value[index] &= ~bits;
    if(self->notify_value[index] == 0) self->notify_pending[index] = false;
    return got;
}

} // extern "C"

// ---------------------------------------------------------------------------
// Queues

struct KportQueue {
    uint32_t count;
    uint32_t item_size;
    std::vector<uint8_t> storage; // a ring of count items
    uint32_t head = 0;
    uint32_t used = 0;
    std::condition_variable cv;
};

extern "C" {

KportQueue* kport_queue_create(uint32_t count, uint32_t item_size) {
    auto* queue = new KportQueue();
    queue->count = count;
    queue->item_size = item_size;
    queue->storage.resize((size_t)count * item_size);
    return queue;
}

void kport_queue_delete(KportQueue* queue) {
    delete queue;
}

bool kport_queue_send(KportQueue* queue, const void* item, uint32_t timeout) {
    Guard guard;
    if(!task_wait(queue->cv, timeout, [queue] { return queue->used < queue->count; })) return false;
    uint32_t slot = (queue->head + queue->used) % queue->count;
    std::memcpy(queue->storage.data() + (size_t)slot * queue->item_size, item, queue->item_size);
    queue->used++;
    queue->cv.notify_all();
    return true;
}

bool kport_queue_receive(KportQueue* queue, void* item, uint32_t timeout) {
    Guard guard;
    if(!task_wait(queue->cv, timeout, [queue] { return queue->used > 0; })) return false;
    std::memcpy(item, queue->storage.data() + (size_t)queue->head * queue->item_size, queue->item_size);
    queue->head = (queue->head + 1) % queue->count;
    queue->used--;
    queue->cv.notify_all();
    return true;
}

uint32_t kport_queue_count(KportQueue* queue) {
    Guard guard;
    return queue->used;
}

uint32_t kport_queue_space(KportQueue* queue) {
    Guard guard;
    return queue->count - queue->used;
}

void kport_queue_reset(KportQueue* queue) {
    Guard guard;
    queue->head = 0;
    queue->used = 0;
    queue->cv.notify_all();
}

} // extern "C"

// ---------------------------------------------------------------------------
// Semaphores

struct KportSemaphore {
    uint32_t max;
    uint32_t count;
    std::condition_variable cv;
};

extern "C" {

KportSemaphore* kport_semaphore_create(uint32_t max, uint32_t initial) {
    auto* semaphore = new KportSemaphore();
    semaphore->max = max;
    semaphore->count = initial;
    return semaphore;
}

void kport_semaphore_delete(KportSemaphore* semaphore) {
    delete semaphore;
}

bool kport_semaphore_take(KportSemaphore* semaphore, uint32_t timeout) {
    Guard guard;
    if(!task_wait(semaphore->cv, timeout, [semaphore] { return semaphore->count > 0; })) return false;
    semaphore->count--;
    return true;
}

bool kport_semaphore_give(KportSemaphore* semaphore) {
    Guard guard;
    if(semaphore->count >= semaphore->max) return false;
    semaphore->count++;
    semaphore->cv.notify_all();
    return true;
}

uint32_t kport_semaphore_count(KportSemaphore* semaphore) {
    Guard guard;
    return semaphore->count;
}

} // extern "C"

// ---------------------------------------------------------------------------
// Mutexes

struct KportMutex {
    bool recursive;
    KportTask* owner = nullptr;
    uint32_t depth = 0;
    std::condition_variable cv;
};

extern "C" {

KportMutex* kport_mutex_create(bool recursive) {
    auto* mutex = new KportMutex();
    mutex->recursive = recursive;
    return mutex;
}

void kport_mutex_delete(KportMutex* mutex) {
    delete mutex;
}

bool kport_mutex_take(KportMutex* mutex, uint32_t timeout) {
    KportTask* self = kport_task_current();
    Guard guard;
    if(mutex->owner == self && mutex->recursive) {
        mutex->depth++;
        return true;
    }
    if(mutex->owner == self) {
        // A normal mutex taken twice by its owner blocks for the time-out, as
        // on the device.
        task_wait(mutex->cv, timeout, [] { return false; });
        return false;
    }
    if(!task_wait(mutex->cv, timeout, [mutex] { return mutex->owner == nullptr; })) return false;
    mutex->owner = self;
    mutex->depth = 1;
    return true;
}

bool kport_mutex_give(KportMutex* mutex) {
    KportTask* self = kport_task_current();
    Guard guard;
    if(mutex->owner != self) return false;
    if(--mutex->depth == 0) {
        mutex->owner = nullptr;
        mutex->cv.notify_all();
    }
    return true;
}

KportTask* kport_mutex_owner(KportMutex* mutex) {
    Guard guard;
    return mutex->owner;
}

} // extern "C"

// ---------------------------------------------------------------------------
// Event groups

struct KportEventGroup {
    uint32_t bits = 0;
    std::condition_variable cv;
};

extern "C" {

KportEventGroup* kport_event_group_create(void) {
    return new KportEventGroup();
}

void kport_event_group_delete(KportEventGroup* group) {
    delete group;
}

uint32_t kport_event_group_set(KportEventGroup* group, uint32_t bits) {
    Guard guard;
    group->bits |= bits;
    group->cv.notify_all();
    return group->bits;
}

uint32_t kport_event_group_clear(KportEventGroup* group, uint32_t bits) {
    Guard guard;
    uint32_t before = group->bits;
    group->bits &= ~bits;
    return before;
}

uint32_t kport_event_group_get(KportEventGroup* group) {
    Guard guard;
    return group->bits;
}

uint32_t kport_event_group_wait(
    KportEventGroup* group, uint32_t bits, bool clear, bool wait_all, uint32_t timeout, bool* matched) {
    Guard guard;
    auto ready = [group, bits, wait_all] {
        return wait_all ? (group->bits & bits) == bits : (group->bits & bits) != 0;
    };
    bool got = task_wait(group->cv, timeout, ready);
    uint32_t value = group->bits;
    if(got && clear) group->bits &= ~bits;
    if(matched) *matched = got;
    return value;
}

} // extern "C"

// ---------------------------------------------------------------------------
// Stream buffers

struct KportStreamBuffer {
    size_t size;
    size_t trigger;
    std::deque<uint8_t> bytes;
    std::condition_variable cv;
};

extern "C" {

KportStreamBuffer* kport_stream_buffer_create(size_t size, size_t trigger_level) {
    auto* stream = new KportStreamBuffer();
    stream->size = size;
    stream->trigger = trigger_level == 0 ? 1 : trigger_level;
    return stream;
}

void kport_stream_buffer_delete(KportStreamBuffer* stream) {
    delete stream;
}

size_t kport_stream_buffer_send(KportStreamBuffer* stream, const void* data, size_t length, uint32_t timeout) {
    Guard guard;
    auto* bytes = static_cast<const uint8_t*>(data);
    size_t sent = 0;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout == KPORT_WAIT_FOREVER ? 0 : timeout);
    while(sent < length) {
        size_t space = stream->size - stream->bytes.size();
        if(space == 0) {
            uint32_t left = timeout;
            if(timeout != KPORT_WAIT_FOREVER) {
                auto now = Clock::now();
                if(now >= deadline) break;
                left = (uint32_t)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
                if(left == 0) left = 1;
            }
            if(timeout == 0) break;
            if(!task_wait(stream->cv, left, [stream] { return stream->bytes.size() < stream->size; })) break;
            continue;
        }
        size_t chunk = std::min(space, length - sent);
        stream->bytes.insert(stream->bytes.end(), bytes + sent, bytes + sent + chunk);
        sent += chunk;
        stream->cv.notify_all();
    }
    return sent;
}

size_t kport_stream_buffer_receive(KportStreamBuffer* stream, void* data, size_t length, uint32_t timeout) {
    Guard guard;
    size_t need = std::min(length, stream->trigger);
    if(!task_wait(stream->cv, timeout, [stream, need] { return stream->bytes.size() >= need; })) {
        // On time-out whatever is there is returned.
        if(stream->bytes.empty()) return 0;
    }
    size_t take = std::min(length, stream->bytes.size());
    std::copy_n(stream->bytes.begin(), take, static_cast<uint8_t*>(data));
    stream->bytes.erase(stream->bytes.begin(), stream->bytes.begin() + (long)take);
    stream->cv.notify_all();
    return take;
}

size_t kport_stream_buffer_available(KportStreamBuffer* stream) {
    Guard guard;
    return stream->bytes.size();
}

size_t kport_stream_buffer_space(KportStreamBuffer* stream) {
    Guard guard;
    return stream->size - stream->bytes.size();
}

void kport_stream_buffer_set_trigger_level(KportStreamBuffer* stream, size_t trigger_level) {
    Guard guard;
    stream->trigger = trigger_level == 0 ? 1 : trigger_level;
    stream->cv.notify_all();
}

bool kport_stream_buffer_reset(KportStreamBuffer* stream) {
    Guard guard;
    stream->bytes.clear();
    stream->cv.notify_all();
    return true;
}

} // extern "C"

// ---------------------------------------------------------------------------
// Software timers on the kernel timer thread

struct KportTimer {
    KportTimerCallback callback;
    void* context;
    bool periodic;
    bool active = false;
    uint32_t period = 0;
    Clock::time_point expiry;
};

namespace {

enum class TimerCommand { Start, Stop, Delete, Sync };

struct TimerRequest {
    TimerCommand command;
    KportTimer* timer;
    uint32_t ticks;
    uint64_t sequence;
};

struct TimerService {
    std::deque<TimerRequest> commands;
    std::vector<KportTimer*> active;
    std::condition_variable cv;
    uint64_t issued = 0;
    uint64_t processed = 0;
    KportTask* task = nullptr;
};

TimerService& timer_service() {
    // Never destroyed: the timer thread still waits on it while the process
    // exits, and destroying a condition variable with a waiter blocks.
    static TimerService& service = *new TimerService();
    return service;
}

void timer_thread(void*) {
    TimerService& service = timer_service();
    Guard guard;
    for(;;) {
        while(!service.commands.empty()) {
            TimerRequest request = service.commands.front();
            service.commands.pop_front();
            KportTimer* timer = request.timer;
            auto& active = service.active;
            if(timer) active.erase(std::remove(active.begin(), active.end(), timer), active.end());
            switch(request.command) {
            case TimerCommand::Start:
                timer->active = true;
                timer->period = request.ticks;
                timer->expiry = Clock::now() + std::chrono::milliseconds(request.ticks);
                active.push_back(timer);
                break;
            case TimerCommand::Stop:
                timer->active = false;
                break;
            case TimerCommand::Delete:
                delete timer;
                break;
            case TimerCommand::Sync:
                break;
            }
            service.processed = request.sequence;
            service.cv.notify_all();
        }
        KportTimer* due = nullptr;
        auto now = Clock::now();
        for(KportTimer* timer : service.active) {
            if(timer->expiry <= now && (!due || timer->expiry < due->expiry)) due = timer;
        }
        if(due) {
            if(due->periodic) {
                due->expiry += std::chrono::milliseconds(due->period);
            } else {
                due->active = false;
                auto& active = service.active;
                active.erase(std::remove(active.begin(), active.end(), due), active.end());
            }
            KportTimerCallback callback = due->callback;
            void* context = due->context;
            g_lock.unlock();
            callback(context);
            g_lock.lock();
            continue;
        }
        uint32_t wait = KPORT_WAIT_FOREVER;
        for(KportTimer* timer : service.active) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(timer->expiry - now).count() + 1;
            wait = std::min<uint32_t>(wait, (uint32_t)std::max<int64_t>(left, 1));
        }
        // As a task's wait: a starter waiting for this new task to block goes on.
        task_wait(service.cv, wait, [&service] { return !service.commands.empty(); });
    }
}

uint64_t timer_command(TimerCommand command, KportTimer* timer, uint32_t ticks) {
    TimerService& service = timer_service();
    Guard guard;
    if(!service.task) service.task = kport_task_create("Tmr Svc", 2048, 30, timer_thread, nullptr);
    uint64_t sequence = ++service.issued;
    service.commands.push_back({command, timer, ticks, sequence});
    service.cv.notify_all();
    return sequence;
}

void timer_sync(uint64_t sequence) {
    TimerService& service = timer_service();
    if(kport_task_current() == service.task) return;
    Guard guard;
    task_wait(service.cv, KPORT_WAIT_FOREVER, [&service, sequence] { return service.processed >= sequence; });
}

} // namespace

extern "C" {

KportTimer* kport_timer_create(KportTimerCallback callback, bool periodic, void* context) {
    auto* timer = new KportTimer();
    timer->callback = callback;
    timer->context = context;
    timer->periodic = periodic;
    return timer;
}

void kport_timer_start(KportTimer* timer, uint32_t ticks) {
    timer_command(TimerCommand::Start, timer, ticks == 0 ? 1 : ticks);
}

void kport_timer_stop(KportTimer* timer) {
    timer_command(TimerCommand::Stop, timer, 0);
}

void kport_timer_delete(KportTimer* timer) {
    uint64_t sequence = timer_command(TimerCommand::Delete, timer, 0);
    timer_sync(sequence);
}

bool kport_timer_is_active(KportTimer* timer) {
    TimerService& service = timer_service();
    Guard guard;
    // Pending commands for this timer decide over the current state.
    for(auto it = service.commands.rbegin(); it != service.commands.rend(); ++it) {
        if(it->timer == timer) return it->command == TimerCommand::Start;
    }
    return timer->active;
}

} // extern "C"
