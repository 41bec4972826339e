// The host kernel: tasks on Linux threads with their own stacks, indexed
// notifications, queues, semaphores, mutexes, event groups, stream buffers, a
// timer thread and a millisecond tick. Every object has a lock of its own and
// wakes only the waiters that can go on; one recursive kernel lock stands for
// critical sections and scheduler suspension.
#include "tavi/port/tavi_kernel_port.h"
#include "kernel_host.h"
#include "tavi/core/check.h"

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

#if defined(__SANITIZE_THREAD__)
#define KERNEL_HOST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KERNEL_HOST_TSAN 1
#endif
#endif
#if defined(KERNEL_HOST_TSAN) || defined(__SANITIZE_ADDRESS__)
#define KERNEL_HOST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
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

// The kernel's own failures end in the firmware's crash report, as a board's
// kernel assertion does. The message is a literal that starts with "kernel: ".
[[noreturn]] void kernel_panic(const char* message) {
    tavi_crash_impl(message);
}

// A condition variable and the number of threads waiting on it (under the
// owning object's mutex), so that a change with nobody waiting wakes no one.
struct WaitQueue {
    std::condition_variable cv;
    uint32_t waiters = 0;
};

// Wake-ups decided inside a critical section are given when it ends, as on a
// board, where a task woken there runs only once the section is left; the woken
// task then finds the section free. Each keeps its object's busy count raised
// until it has been given: a thread woken (or timed out) meanwhile may free the
// object at once, and deletion waits for the count to drop.
struct DeferredWakeup {
    WaitQueue* queue;
    bool all;
    std::atomic<uint32_t>* busy;
};

constexpr int kMaxDeferredWakeups = 16;
thread_local DeferredWakeup t_deferred[kMaxDeferredWakeups];
thread_local int t_deferred_count = 0;

void give_wakeup(const DeferredWakeup& wakeup) {
    if(wakeup.all) {
        wakeup.queue->cv.notify_all();
    } else {
        wakeup.queue->cv.notify_one();
    }
    wakeup.busy->fetch_sub(1, std::memory_order_release);
}

void give_deferred_wakeups() {
    for(int i = 0; i < t_deferred_count; i++) give_wakeup(t_deferred[i]);
    t_deferred_count = 0;
}

// The kernel lock: critical sections and scheduler suspension, nothing else.
// Recursive, and given up in full while its holder waits in a kernel object.
// Owner and depth are read without the mutex (to recognise the owner coming
// back, and by the gate below), so they are atomic; only the owner itself ever
// stores its own id.
class KernelLock {
public:
    void lock() {
        if(held_by_me()) {
            depth_.store(depth_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            return;
        }
        pthread_mutex_lock(&mutex_);
        owner_.store(pthread_self(), std::memory_order_relaxed);
        depth_.store(1, std::memory_order_relaxed);
    }
    void unlock() {
        if(!held_by_me()) kernel_panic("kernel: kernel lock not held");
        int depth = depth_.load(std::memory_order_relaxed) - 1;
        depth_.store(depth, std::memory_order_relaxed);
        if(depth == 0) {
            owner_.store(pthread_t{}, std::memory_order_relaxed);
            pthread_mutex_unlock(&mutex_);
            give_deferred_wakeups();
        }
    }
    bool held_by_me() const {
        return depth_.load(std::memory_order_relaxed) > 0 &&
               pthread_equal(owner_.load(std::memory_order_relaxed), pthread_self());
    }
    bool held_elsewhere() const {
        return depth_.load(std::memory_order_relaxed) > 0 &&
               !pthread_equal(owner_.load(std::memory_order_relaxed), pthread_self());
    }
    // Gives the lock up in full when this thread holds it; the depth to restore.
    int release_all() {
        if(!held_by_me()) return 0;
        int saved = depth_.load(std::memory_order_relaxed);
        depth_.store(0, std::memory_order_relaxed);
        owner_.store(pthread_t{}, std::memory_order_relaxed);
        pthread_mutex_unlock(&mutex_);
        give_deferred_wakeups();
        return saved;
    }
    void restore(int saved) {
        if(saved == 0) return;
        pthread_mutex_lock(&mutex_);
        owner_.store(pthread_self(), std::memory_order_relaxed);
        depth_.store(saved, std::memory_order_relaxed);
    }

private:
    // Critical sections are short: a thread finding the lock taken spins a
    // little before it sleeps, which spares two context switches.
    pthread_mutex_t mutex_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
    std::atomic<pthread_t> owner_{};
    std::atomic<int> depth_{0};
};

KernelLock g_lock;

// On a board a critical section keeps every other task from running. Here
// other threads run on, so a task leaving a kernel call does not go on while
// another task is inside a critical section: that task may have just woken it
// (or changed the object it looked at) and may still touch the object, which
// the woken task could otherwise free at once (a completion flag is used once
// and freed by its waiter).
void gate() {
    if(g_lock.held_elsewhere()) {
        g_lock.lock();
        g_lock.unlock();
    }
}

// Wakes the waiters chosen under an object's mutex once that mutex is let go
// (declare it before the lock), so that the woken thread does not run into the
// mutex still held; inside a critical section, once that ends.
class Waker {
public:
    explicit Waker(std::atomic<uint32_t>& busy)
        : busy_(busy) {
    }
    ~Waker() {
        for(int i = 0; i < count_; i++) {
            DeferredWakeup wakeup = {queues_[i], all_[i], &busy_};
            if(t_deferred_count < kMaxDeferredWakeups && g_lock.held_by_me()) {
                t_deferred[t_deferred_count++] = wakeup;
            } else {
                give_wakeup(wakeup);
            }
        }
    }
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;

    void one(WaitQueue& queue) {
        add(queue, false);
    }
    void all(WaitQueue& queue) {
        add(queue, true);
    }

private:
    void add(WaitQueue& queue, bool all) {
        if(queue.waiters == 0 || count_ == 2) return;
        busy_.fetch_add(1, std::memory_order_relaxed);
        queues_[count_] = &queue;
        all_[count_] = all;
        count_++;
    }

    std::atomic<uint32_t>& busy_;
    WaitQueue* queues_[2] = {};
    bool all_[2] = {};
    int count_ = 0;
};

// Before an object is deleted: wakers still on their way out are done with it
// (this thread's own deferred ones are given now).
void retire(const std::atomic<uint32_t>& busy) {
    give_deferred_wakeups();
    while(busy.load(std::memory_order_acquire) != 0) sched_yield();
}

std::atomic<bool> g_running{false};
std::atomic<bool> g_initialised{false};
Clock::time_point g_start = Clock::now();
std::atomic<uint32_t> g_tick_offset{0};

thread_local int t_isr_depth = 0;
thread_local const char* t_isr_name = nullptr;

} // namespace

struct KportTask {
    std::string name;
    std::atomic<uint32_t> priority{16};
    KportTaskEntry entry = nullptr;
    void* arg = nullptr;
    pthread_t thread{}; // written under the task table's lock
    bool foreign = false; // a host thread adopted on first use
    void* stack = nullptr;
    size_t stack_size = 0; // host bytes
    uint32_t declared_stack = 0;
    std::atomic<void*> tls[KPORT_TLS_SLOTS] = {};

    // The notifications, and the task's own waits on them.
    std::mutex mutex;
    WaitQueue wakeup;
    std::atomic<uint32_t> busy{0};
    uint32_t notify_value[KPORT_NOTIFY_SLOTS] = {};
    bool notify_pending[KPORT_NOTIFY_SLOTS] = {};

    std::atomic<bool> has_blocked{false}; // ran until its first block (or end); set under mutex
    std::atomic<bool> suspended{false};
    std::atomic<bool> blocked{false};
    std::atomic<bool> finished{false};
    std::atomic<bool> delete_requested{false}; // set under mutex
};

namespace {

std::mutex g_table_mutex;

std::list<KportTask*>& task_table() {
    // Never destroyed: tasks keep running while the process exits.
    static std::list<KportTask*>& tasks = *new std::list<KportTask*>();
    return tasks;
}

thread_local KportTask* t_current = nullptr;

// Marks the task as having blocked, with its mutex held: a creator waiting for
// it to reach its first block may go on.
void note_block_locked(KportTask* task) {
    if(!task->has_blocked.load(std::memory_order_relaxed)) {
        task->has_blocked = true;
        task->wakeup.cv.notify_all();
    }
}

void note_block(KportTask* task) {
    if(task && !task->has_blocked.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> guard(task->mutex);
        note_block_locked(task);
    }
}

// Waits in queue (whose object's mutex lock holds) until ready() or the
// time-out; false on time-out. self is the waiting task, shown as blocked
// meanwhile; self_locked tells that lock is self's own mutex. A critical section
// held by the caller is given up while it waits and taken again before it
// returns, with the object's mutex let go first (the kernel lock comes first).
// No spinning before sleeping: on a busy machine it takes the processor from
// the very thread being waited for.
template <typename Predicate>
bool wait_in(std::unique_lock<std::mutex>& lock, WaitQueue& queue, uint32_t timeout, Predicate ready,
    KportTask* self, bool self_locked = false) {
    if(ready()) return true;
    if(timeout == 0) return false;
    if(self) {
        if(self_locked) {
            note_block_locked(self);
        } else {
            note_block(self);
        }
        self->blocked.store(true, std::memory_order_relaxed);
    }
    const bool forever = timeout == KPORT_WAIT_FOREVER;
    const auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeout);
    bool result;
    for(;;) {
        int saved = g_lock.release_all();
        queue.waiters++;
        if(forever) {
            queue.cv.wait(lock, ready);
            result = true;
        } else {
            result = queue.cv.wait_until(lock, deadline, ready);
        }
        queue.waiters--;
        if(saved == 0) break;
        lock.unlock();
        g_lock.restore(saved);
        lock.lock();
        result = ready();
        if(result || (!forever && Clock::now() >= deadline)) break;
    }
    if(self) self->blocked.store(false, std::memory_order_relaxed);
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
    g_lock.release_all();
    std::lock_guard<std::mutex> guard(task->mutex);
    task->finished = true;
    note_block_locked(task);
    task->wakeup.cv.notify_all();
    return nullptr;
}

// Reads another task's stack while it runs, as a board's high-water scan does;
// a stale byte only shifts the figure, so the race checker is told to look away.
#ifdef KERNEL_HOST_TSAN
__attribute__((no_sanitize("thread")))
#endif
uint32_t stack_free_bytes(const KportTask* task) {
    if(!task->stack) return task->declared_stack;
    auto* bytes = static_cast<const uint8_t*>(task->stack);
    size_t untouched = 0;
    while(untouched < task->stack_size && bytes[untouched] == kStackPaint) untouched++;
    // Report in the units of the declared stack so figures read as on the device.
    uint64_t scaled = (uint64_t)untouched * task->declared_stack / task->stack_size;
    return (uint32_t)scaled;
}

// With the task table's lock held.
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
    if(stack == MAP_FAILED) kernel_panic("kernel: no memory for a task stack");
    std::memset(stack, kStackPaint, host_size);
    task->stack = stack;
    task->stack_size = host_size;

    KportTask* creator = kport_task_current();
    {
        std::lock_guard<std::mutex> guard(g_table_mutex);
        task_table().push_back(task);
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstack(&attr, stack, host_size);
        int created = pthread_create(&task->thread, &attr, task_trampoline, task);
        pthread_attr_destroy(&attr);
        if(created != 0) kernel_panic("kernel: cannot create a task");
    }
    // A task started by a lower-priority task runs until it first blocks
    // before its creator goes on, as under a preemptive priority scheduler.
    if(g_running && creator && creator->priority < priority && t_isr_depth == 0) {
        std::unique_lock<std::mutex> lock(task->mutex);
        wait_in(lock, task->wakeup, KPORT_WAIT_FOREVER, [task] { return task->has_blocked || task->finished; }, nullptr);
    }
    return task;
}

void kport_task_delete(KportTask* task) {
    if(!task) return;
    if(task == t_current) kernel_panic("kernel: a task cannot delete itself");
    {
        std::lock_guard<std::mutex> guard(task->mutex);
        task->delete_requested = true;
        task->wakeup.cv.notify_all();
    }
    if(!task->foreign) pthread_join(task->thread, nullptr);
    retire(task->busy);
    {
        std::lock_guard<std::mutex> guard(g_table_mutex);
        task_table().remove(task);
    }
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
        task->foreign = true;
        task->has_blocked = true;
        std::lock_guard<std::mutex> guard(g_table_mutex);
        task->thread = pthread_self();
        task_table().push_back(task);
        t_current = task;
    }
    return t_current;
}

const char* kport_task_name(KportTask* task) {
    return task ? task->name.c_str() : nullptr;
}

uint32_t kport_task_priority(KportTask* task) {
    return task ? task->priority.load() : 0;
}

void kport_task_set_priority(KportTask* task, uint32_t priority) {
    task->priority = priority;
}

void kport_task_suspend_self(void) {
    KportTask* self = kport_task_current();
    // A suspended task holds no critical section; it never takes it back.
    g_lock.release_all();
    std::unique_lock<std::mutex> lock(self->mutex);
    self->suspended = true;
    note_block_locked(self);
    self->wakeup.waiters++;
    self->wakeup.cv.wait(lock, [self] { return self->delete_requested.load(); });
    if(self->foreign) {
        // An adopted host thread cannot be ended by the kernel; it stays parked.
        for(;;) self->wakeup.cv.wait(lock);
    }
    lock.unlock();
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
    note_block(self);
    self->blocked = true; // a delayed task is blocked, as "top" shows it
    // Sleep to an absolute deadline so that delays do not drift.
    auto deadline = Clock::now() + std::chrono::milliseconds(ticks);
    timespec ts{};
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    ts.tv_sec = ns / 1000000000;
    ts.tv_nsec = ns % 1000000000;
    while(clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
    }
    self->blocked = false;
}

uint32_t kport_task_stack_min_free(KportTask* task) {
    return task ? stack_free_bytes(task) : 0;
}

void* kport_task_tls_get(KportTask* task, uint32_t index) {
    if(!task || index >= KPORT_TLS_SLOTS) return nullptr;
    return task->tls[index].load();
}

void kport_task_tls_set(KportTask* task, uint32_t index, void* value) {
    if(!task || index >= KPORT_TLS_SLOTS) return;
    task->tls[index].store(value);
}

size_t kport_task_count(void) {
    std::lock_guard<std::mutex> guard(g_table_mutex);
    return task_table().size();
}

size_t kport_task_enumerate(KportTaskStatus* out, size_t capacity) {
    std::lock_guard<std::mutex> guard(g_table_mutex);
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
    if(!task || index >= KPORT_NOTIFY_SLOTS) kernel_panic("kernel: bad notification");
    Waker waker(task->busy);
    std::lock_guard<std::mutex> guard(task->mutex);
    if(previous) *previous = task->notify_value[index];
    task->notify_value[index] |= bits;
    task->notify_pending[index] = true;
    waker.all(task->wakeup);
}

bool kport_notify_wait(uint32_t index, uint32_t bits_to_clear_on_entry, uint32_t bits_to_clear_on_exit,
    uint32_t* value, uint32_t timeout) {
    KportTask* self = kport_task_current();
    if(index >= KPORT_NOTIFY_SLOTS) kernel_panic("kernel: bad notification slot");
    bool got;
    {
        std::unique_lock<std::mutex> lock(self->mutex);
        if(!self->notify_pending[index]) self->notify_value[index] &= ~bits_to_clear_on_entry;
        got = wait_in(lock, self->wakeup, timeout, [self, index] { return self->notify_pending[index]; }, self, true);
        if(value) *value = self->notify_value[index];
        if(got) {
            self->notify_value[index] &= ~bits_to_clear_on_exit;
            self->notify_pending[index] = false;
        }
    }
    gate();
    return got;
}

void kport_notify_clear(KportTask* task, uint32_t index) {
    if(!task || index >= KPORT_NOTIFY_SLOTS) kernel_panic("kernel: bad notification");
    std::lock_guard<std::mutex> guard(task->mutex);
    task->notify_value[index] = 0;
    task->notify_pending[index] = false;
}

bool kport_notify_wait_bits(
    uint32_t index, uint32_t bits, bool wait_all, bool clear, uint32_t* value, uint32_t timeout) {
    KportTask* self = kport_task_current();
    if(index >= KPORT_NOTIFY_SLOTS) kernel_panic("kernel: bad notification slot");
    bool got;
    {
        std::unique_lock<std::mutex> lock(self->mutex);
        auto matched = [self, index, bits, wait_all] {
            uint32_t v = self->notify_value[index];
            return wait_all ? (v & bits) == bits : (v & bits) != 0;
        };
        got = wait_in(lock, self->wakeup, timeout, matched, self, true);
        if(value) *value = self->notify_value[index];
        if(got && clear) self->notify_value[index] &= ~bits;
        if(self->notify_value[index] == 0) self->notify_pending[index] = false;
    }
    gate();
    return got;
}

} // extern "C"

// ---------------------------------------------------------------------------
// Queues: one waiter is woken per message or per free slot.

struct KportQueue {
    std::mutex mutex;
    std::atomic<uint32_t> busy{0};
    WaitQueue not_empty;
    WaitQueue not_full;
    uint32_t count;
    uint32_t item_size;
    std::vector<uint8_t> storage; // a ring of count items
    uint32_t head = 0;
    std::atomic<uint32_t> used{0}; // changed under the mutex, read without it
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
    retire(queue->busy);
    delete queue;
}

bool kport_queue_send(KportQueue* queue, const void* item, uint32_t timeout) {
    KportTask* self = kport_task_current();
    bool sent;
    {
        Waker waker(queue->busy);
        std::unique_lock<std::mutex> lock(queue->mutex);
        sent = wait_in(lock, queue->not_full, timeout, [queue] { return queue->used < queue->count; }, self);
        if(sent) {
            uint32_t slot = (queue->head + queue->used) % queue->count;
            std::memcpy(queue->storage.data() + (size_t)slot * queue->item_size, item, queue->item_size);
            queue->used.store(queue->used + 1, std::memory_order_relaxed);
            waker.one(queue->not_empty);
        }
    }
    gate();
    return sent;
}

bool kport_queue_receive(KportQueue* queue, void* item, uint32_t timeout) {
    KportTask* self = kport_task_current();
    bool received;
    {
        Waker waker(queue->busy);
        std::unique_lock<std::mutex> lock(queue->mutex);
        received = wait_in(lock, queue->not_empty, timeout, [queue] { return queue->used > 0; }, self);
        if(received) {
            std::memcpy(item, queue->storage.data() + (size_t)queue->head * queue->item_size, queue->item_size);
            queue->head = (queue->head + 1) % queue->count;
            queue->used.store(queue->used - 1, std::memory_order_relaxed);
            waker.one(queue->not_full);
        }
    }
    gate();
    return received;
}

uint32_t kport_queue_count(KportQueue* queue) {
    return queue->used;
}

uint32_t kport_queue_space(KportQueue* queue) {
    return queue->count - queue->used;
}

void kport_queue_reset(KportQueue* queue) {
    Waker waker(queue->busy);
    std::lock_guard<std::mutex> guard(queue->mutex);
    queue->head = 0;
    queue->used = 0;
    waker.all(queue->not_full);
}

} // extern "C"

// ---------------------------------------------------------------------------
// Semaphores: one waiter is woken per unit given.

struct KportSemaphore {
    std::mutex mutex;
    std::atomic<uint32_t> busy{0};
    WaitQueue available;
    uint32_t max;
    std::atomic<uint32_t> count; // changed under the mutex, read without it
};

extern "C" {

KportSemaphore* kport_semaphore_create(uint32_t max, uint32_t initial) {
    auto* semaphore = new KportSemaphore();
    semaphore->max = max;
    semaphore->count = initial;
    return semaphore;
}

void kport_semaphore_delete(KportSemaphore* semaphore) {
    retire(semaphore->busy);
    delete semaphore;
}

bool kport_semaphore_take(KportSemaphore* semaphore, uint32_t timeout) {
    KportTask* self = kport_task_current();
    bool taken;
    {
        std::unique_lock<std::mutex> lock(semaphore->mutex);
        taken = wait_in(lock, semaphore->available, timeout, [semaphore] { return semaphore->count > 0; }, self);
        if(taken) semaphore->count.store(semaphore->count - 1, std::memory_order_relaxed);
    }
    gate();
    return taken;
}

bool kport_semaphore_give(KportSemaphore* semaphore) {
    Waker waker(semaphore->busy);
    std::lock_guard<std::mutex> guard(semaphore->mutex);
    if(semaphore->count >= semaphore->max) return false;
    semaphore->count.store(semaphore->count + 1, std::memory_order_relaxed);
    waker.one(semaphore->available);
    return true;
}

uint32_t kport_semaphore_count(KportSemaphore* semaphore) {
    return semaphore->count;
}

} // extern "C"

// ---------------------------------------------------------------------------
// Mutexes: one waiter is woken per release.

struct KportMutex {
    std::mutex mutex;
    std::atomic<uint32_t> busy{0};
    WaitQueue released;
    bool recursive;
    KportTask* owner = nullptr;
    uint32_t depth = 0;
};

extern "C" {

KportMutex* kport_mutex_create(bool recursive) {
    auto* mutex = new KportMutex();
    mutex->recursive = recursive;
    return mutex;
}

void kport_mutex_delete(KportMutex* mutex) {
    retire(mutex->busy);
    delete mutex;
}

bool kport_mutex_take(KportMutex* mutex, uint32_t timeout) {
    KportTask* self = kport_task_current();
    bool taken;
    {
        std::unique_lock<std::mutex> lock(mutex->mutex);
        if(mutex->owner == self && mutex->recursive) {
            mutex->depth++;
            return true;
        }
        if(mutex->owner == self) {
            // A normal mutex taken twice by its owner blocks for the time-out, as
            // on the device.
            wait_in(lock, mutex->released, timeout, [] { return false; }, self);
            return false;
        }
        taken = wait_in(lock, mutex->released, timeout, [mutex] { return mutex->owner == nullptr; }, self);
        if(taken) {
            mutex->owner = self;
            mutex->depth = 1;
        }
    }
    gate();
    return taken;
}

bool kport_mutex_give(KportMutex* mutex) {
    KportTask* self = kport_task_current();
    Waker waker(mutex->busy);
    std::lock_guard<std::mutex> guard(mutex->mutex);
    if(mutex->owner != self) return false;
    if(--mutex->depth == 0) {
        mutex->owner = nullptr;
        waker.one(mutex->released);
    }
    return true;
}

KportTask* kport_mutex_owner(KportMutex* mutex) {
    std::lock_guard<std::mutex> guard(mutex->mutex);
    return mutex->owner;
}

} // extern "C"

// ---------------------------------------------------------------------------
// Event groups: every waiter may wait for other bits, so all are woken.

struct KportEventGroup {
    std::mutex mutex;
    std::atomic<uint32_t> busy{0};
    WaitQueue changed;
    std::atomic<uint32_t> bits{0}; // changed under the mutex, read without it
};

extern "C" {

KportEventGroup* kport_event_group_create(void) {
    return new KportEventGroup();
}

void kport_event_group_delete(KportEventGroup* group) {
    retire(group->busy);
    delete group;
}

uint32_t kport_event_group_set(KportEventGroup* group, uint32_t bits) {
    Waker waker(group->busy);
    std::lock_guard<std::mutex> guard(group->mutex);
    group->bits |= bits;
    waker.all(group->changed);
    return group->bits;
}

uint32_t kport_event_group_clear(KportEventGroup* group, uint32_t bits) {
    std::lock_guard<std::mutex> guard(group->mutex);
    uint32_t before = group->bits;
    group->bits &= ~bits;
    return before;
}

uint32_t kport_event_group_get(KportEventGroup* group) {
    uint32_t bits = group->bits;
    gate();
    return bits;
}

uint32_t kport_event_group_wait(
    KportEventGroup* group, uint32_t bits, bool clear, bool wait_all, uint32_t timeout, bool* matched) {
    KportTask* self = kport_task_current();
    uint32_t value;
    bool got;
    {
        std::unique_lock<std::mutex> lock(group->mutex);
        auto ready = [group, bits, wait_all] {
            return wait_all ? (group->bits & bits) == bits : (group->bits & bits) != 0;
        };
        got = wait_in(lock, group->changed, timeout, ready, self);
        value = group->bits;
        if(got && clear) group->bits &= ~bits;
    }
    if(matched) *matched = got;
    gate();
    return value;
}

} // extern "C"

// ---------------------------------------------------------------------------
// Stream buffers: a ring of bytes with one reader and one writer in mind; all
// waiters are woken, as each waits for its own amount.

struct KportStreamBuffer {
    std::mutex mutex;
    std::atomic<uint32_t> busy{0};
    WaitQueue data;
    WaitQueue space;
    size_t size;
    size_t trigger;
    std::vector<uint8_t> ring;
    size_t head = 0;
    std::atomic<size_t> used{0}; // changed under the mutex, read without it
};

namespace {

void stream_put(KportStreamBuffer* stream, const uint8_t* bytes, size_t length) {
    size_t tail = (stream->head + stream->used) % stream->size;
    size_t first = std::min(length, stream->size - tail);
    std::memcpy(stream->ring.data() + tail, bytes, first);
    std::memcpy(stream->ring.data(), bytes + first, length - first);
    stream->used.store(stream->used + length, std::memory_order_relaxed);
}

void stream_take(KportStreamBuffer* stream, uint8_t* bytes, size_t length) {
    size_t first = std::min(length, stream->size - stream->head);
    std::memcpy(bytes, stream->ring.data() + stream->head, first);
    std::memcpy(bytes + first, stream->ring.data(), length - first);
    stream->head = (stream->head + length) % stream->size;
    stream->used.store(stream->used - length, std::memory_order_relaxed);
}

} // namespace

extern "C" {

KportStreamBuffer* kport_stream_buffer_create(size_t size, size_t trigger_level) {
    auto* stream = new KportStreamBuffer();
    stream->size = size;
    stream->trigger = trigger_level == 0 ? 1 : trigger_level;
    stream->ring.resize(size);
    return stream;
}

void kport_stream_buffer_delete(KportStreamBuffer* stream) {
    retire(stream->busy);
    delete stream;
}

size_t kport_stream_buffer_send(KportStreamBuffer* stream, const void* data, size_t length, uint32_t timeout) {
    // Writes what fits as soon as there is room and wakes the reader at once;
    // the caller sends the rest (a reader may need to be told first).
    KportTask* self = kport_task_current();
    size_t chunk = 0;
    {
        Waker waker(stream->busy);
        std::unique_lock<std::mutex> lock(stream->mutex);
        if(wait_in(lock, stream->space, timeout, [stream] { return stream->used < stream->size; }, self)) {
            chunk = std::min(stream->size - stream->used, length);
            stream_put(stream, static_cast<const uint8_t*>(data), chunk);
            waker.all(stream->data);
        }
    }
    gate();
    return chunk;
}

size_t kport_stream_buffer_receive(KportStreamBuffer* stream, void* data, size_t length, uint32_t timeout) {
    KportTask* self = kport_task_current();
    size_t take;
    {
        Waker waker(stream->busy);
        std::unique_lock<std::mutex> lock(stream->mutex);
        size_t need = std::min(length, stream->trigger);
        // On time-out whatever is there is returned.
        wait_in(lock, stream->data, timeout, [stream, need] { return stream->used >= need; }, self);
        take = std::min(length, stream->used.load());
        if(take > 0) {
            stream_take(stream, static_cast<uint8_t*>(data), take);
            waker.all(stream->space);
        }
    }
    gate();
    return take;
}

size_t kport_stream_buffer_available(KportStreamBuffer* stream) {
    return stream->used;
}

size_t kport_stream_buffer_space(KportStreamBuffer* stream) {
    return stream->size - stream->used;
}

void kport_stream_buffer_set_trigger_level(KportStreamBuffer* stream, size_t trigger_level) {
    Waker waker(stream->busy);
    std::lock_guard<std::mutex> guard(stream->mutex);
    stream->trigger = trigger_level == 0 ? 1 : trigger_level;
    waker.all(stream->data);
}

bool kport_stream_buffer_reset(KportStreamBuffer* stream) {
    Waker waker(stream->busy);
    std::lock_guard<std::mutex> guard(stream->mutex);
    stream->head = 0;
    stream->used = 0;
    waker.all(stream->space);
    return true;
}

} // extern "C"

// ---------------------------------------------------------------------------
// Software timers on the kernel timer thread

struct KportTimer {
    KportTimerCallback callback;
    void* context;
    bool periodic;
    bool active = false; // the timer thread's view, under the service's lock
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
    std::mutex mutex;
    WaitQueue changed;
    std::deque<TimerRequest> commands;
    std::vector<KportTimer*> active;
    uint64_t issued = 0;
    uint64_t processed = 0;
    std::once_flag started;
    std::atomic<KportTask*> task{nullptr};
};

TimerService& timer_service() {
    // Never destroyed: the timer thread still waits on it while the process
    // exits, and destroying a condition variable with a waiter blocks.
    static TimerService& service = *new TimerService();
    return service;
}

void timer_thread(void*) {
    TimerService& service = timer_service();
    KportTask* self = kport_task_current();
    std::unique_lock<std::mutex> lock(service.mutex);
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
            service.changed.cv.notify_all();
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
            lock.unlock();
            callback(context);
            lock.lock();
            continue;
        }
        uint32_t wait = KPORT_WAIT_FOREVER;
        for(KportTimer* timer : service.active) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(timer->expiry - now).count() + 1;
            wait = std::min<uint32_t>(wait, (uint32_t)std::max<int64_t>(left, 1));
        }
        // As a task's wait: a starter waiting for this new task to block goes on.
        wait_in(lock, service.changed, wait, [&service] { return !service.commands.empty(); }, self);
    }
}

uint64_t timer_command(TimerCommand command, KportTimer* timer, uint32_t ticks) {
    TimerService& service = timer_service();
    // Created outside the service's lock: the new task runs until it first
    // waits there before its creator goes on.
    std::call_once(service.started, [&service] { service.task = kport_task_create("Tmr Svc", 2048, 30, timer_thread, nullptr); });
    std::lock_guard<std::mutex> guard(service.mutex);
    uint64_t sequence = ++service.issued;
    service.commands.push_back({command, timer, ticks, sequence});
    service.changed.cv.notify_all();
    return sequence;
}

void timer_sync(uint64_t sequence) {
    TimerService& service = timer_service();
    KportTask* self = kport_task_current();
    if(self == service.task) return;
    std::unique_lock<std::mutex> lock(service.mutex);
    wait_in(lock, service.changed, KPORT_WAIT_FOREVER, [&service, sequence] { return service.processed >= sequence; }, self);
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
    std::lock_guard<std::mutex> guard(service.mutex);
    // Pending commands for this timer decide over the current state.
    for(auto it = service.commands.rbegin(); it != service.commands.rend(); ++it) {
        if(it->timer == timer) return it->command == TimerCommand::Start;
    }
    return timer->active;
}

} // extern "C"
