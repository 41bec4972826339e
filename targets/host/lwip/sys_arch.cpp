// The TCP/IP stack's operating-system layer on the kernel layer: threads, semaphores, mailboxes, mutexes, the
// core-lock check, the per-thread socket semaphore, memory, time, randomness and the stack's text output.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "lwip/opt.h"
#include "lwip/sys.h"
#include "lwip/tcpip.h"

#include "tavi/core/core.h"
#include "tavi/port/tavi_hal.h"

// The tag on every log line written here: the stack's assertion text and its debug output.
#define TAG "LwipGlue"

namespace {

// Created once by sys_init. It is recursive, so a thread may nest the stack's protection regions
// without blocking on itself.
TaviMutex* g_protect = nullptr;
// What a thread without its own socket semaphore gets: never valid, so that a socket call there stops with a
// message that names the fix instead of waiting on nothing.
sys_sem_t g_no_thread_sem = nullptr;
// Null until the core thread marks itself; sys_check_core_locking treats null as the
// single-threaded setup phase and skips its owner check.
std::atomic<TaviThreadId> g_tcpip_thread{nullptr};

// Carries the stack's thread function and argument through the kernel's single context pointer. It
// is heap-allocated in sys_thread_new and freed by thread_state when the thread stops.
struct ThreadStart {
    lwip_thread_fn function;
    void* argument;
};

// Adapts the stack's void function to the kernel's int32_t body and returns 0 once it comes back.
int32_t thread_body(void* context) {
    auto* start = static_cast<ThreadStart*>(context);
    start->function(start->argument);
    return 0;
}

// The stack's threads are never joined: each is released once the kernel has finished it.
void thread_state(TaviThread* thread, TaviThreadState state, void* context) {
    // Only the Stopped transition releases anything. The context is the ThreadStart block, freed
    // before the handle that owned it.
    if(state != TaviThreadStateStopped) return;
    tavi_free(context);
    tavi_thread_free(thread);
}

// Any other value passes through unchanged, so 250 stays 250 and 0 becomes TaviWaitForever.
uint32_t kernel_timeout(u32_t timeout) {
    // The stack's 0 means "without limit".
    return timeout == 0 ? TaviWaitForever : timeout;
}

} // namespace

extern "C" {

// ---- memory ----

void* lwip_glue_malloc(size_t size) {
    // The firmware heap treats an empty block as a fault; the stack may ask for one (an empty pbuf).
    return tavi_malloc(size == 0 ? 1 : size);
}

// A zero count or size gets a one-byte block, as in lwip_glue_malloc; otherwise tavi_calloc zeroes
// count × size bytes.
void* lwip_glue_calloc(size_t count, size_t size) {
    if(count == 0 || size == 0) return tavi_malloc(1);
    return tavi_calloc(count, size);
}

void lwip_glue_free(void* pointer) {
    tavi_free(pointer);
}

// Every byte of the result comes from the HAL's random source; LWIP_RAND feeds ports, DNS
// identifiers and sequence numbers from it.
unsigned int lwip_glue_rand(void) {
    unsigned int value = 0;
    tavi_hal_random_fill(&value, sizeof(value));
    return value;
}

// ---- text ----

void lwip_glue_assert(const char* message, int line, const char* file) {
    // Logged first so that the file and line survive; tavi_crash receives only the message.
    TAVI_LOG_E(TAG, "Assertion \"%s\" failed at line %d in %s", message, line, file);
    tavi_crash(message);
}

void lwip_glue_diag(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    // Longer text is cut at 255 characters. length is the untruncated size, so the real length is
    // taken with strlen below.
    int length = std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if(length < 0) return;
    size_t size = std::strlen(text);
    while(size > 0 && (text[size - 1] == '\n' || text[size - 1] == '\r')) size--;
    // Trailing CR and LF are trimmed, so "tcp_close\n" logs as "tcp_close"; a message made only of
    // line ends logs nothing.
    if(size == 0) return;
    text[size] = '\0';
    TAVI_LOG_D(TAG, "%s", text);
}

// ---- initialisation, time, protection ----

void sys_init(void) {
    // A repeated sys_init keeps the existing mutex.
    if(g_protect == nullptr) g_protect = tavi_mutex_alloc(TaviMutexTypeRecursive);
}

u32_t sys_now(void) {
    // The tick is unsigned 32-bit, so elapsed times computed as end − start stay right across
    // wrap-around: 0x10 − 0xFFFFFFF0 gives 0x20.
    return tavi_get_tick();
}

// The level is unused; the recursive mutex keeps the nesting count itself.
sys_prot_t sys_arch_protect(void) {
    tavi_check(tavi_mutex_acquire(g_protect, TaviWaitForever) == TaviStatusOk);
    return 0;
}

void sys_arch_unprotect(sys_prot_t level) {
    (void)level;
    tavi_check(tavi_mutex_release(g_protect) == TaviStatusOk);
}

// ---- core locking ----

void sys_mark_tcpip_thread(void) {
    // The release store pairs with the acquire load in sys_check_core_locking.
    g_tcpip_thread.store(tavi_thread_get_current_id(), std::memory_order_release);
}

void sys_check_core_locking(void) {
    // The ISR check comes first, so it holds even before the core thread is marked.
    if(tavi_kernel_is_irq_or_masked()) tavi_crash("Function called from an ISR");
    // Before the core thread runs, the stack is set up by the one thread that starts it.
    if(g_tcpip_thread.load(std::memory_order_acquire) == nullptr) return;
    // Passes only when this thread owns the stack's core mutex; a core mutex that does not exist
    // yet counts as not held.
    if(lock_tcpip_core == nullptr || tavi_mutex_get_owner(lock_tcpip_core) != tavi_thread_get_current_id()) {
        tavi_crash("Function called without core lock");
    }
}

// ---- semaphores ----

err_t sys_sem_new(sys_sem_t* sem, u8_t count) {
    // count may be only 0 or 1: these semaphores are binary.
    tavi_check(sem != nullptr && count <= 1);
    *sem = tavi_semaphore_alloc(1, count);
    return ERR_OK;
}

void sys_sem_free(sys_sem_t* sem) {
    // The handle is nulled after freeing, so sys_sem_valid reports false from then on.
    tavi_check(sys_sem_valid(sem));
    tavi_semaphore_free(*sem);
    *sem = nullptr;
}

static void check_thread_sem(sys_sem_t* sem) {
    // The placeholder that lwip_glue_thread_sem_get hands out is recognised by its address.
    if(sem == &g_no_thread_sem) tavi_crash("Socket call on a thread without network_init_current_thread");
    tavi_check(sys_sem_valid(sem));
}

void sys_sem_signal(sys_sem_t* sem) {
    check_thread_sem(sem);
    // A binary semaphore: a signal while one is pending is the same wake-up.
    (void)tavi_semaphore_release(*sem);
}

u32_t sys_arch_sem_wait(sys_sem_t* sem, u32_t timeout) {
    check_thread_sem(sem);
    const uint32_t start = tavi_get_tick();
    // Success returns the ticks spent waiting: a start at 100 and a wake at 130 return 30.
    if(tavi_semaphore_acquire(*sem, kernel_timeout(timeout)) != TaviStatusOk) return SYS_ARCH_TIMEOUT;
    return tavi_get_tick() - start;
}

// ---- mutexes ----

err_t sys_mutex_new(sys_mutex_t* mutex) {
    tavi_check(mutex != nullptr);
    *mutex = tavi_mutex_alloc(TaviMutexTypeNormal);
    return ERR_OK;
}

void sys_mutex_free(sys_mutex_t* mutex) {
    tavi_check(sys_mutex_valid(mutex));
    tavi_mutex_free(*mutex);
    *mutex = nullptr;
}

void sys_mutex_lock(sys_mutex_t* mutex) {
    tavi_check(sys_mutex_valid(mutex));
    tavi_check(tavi_mutex_acquire(*mutex, TaviWaitForever) == TaviStatusOk);
}

void sys_mutex_unlock(sys_mutex_t* mutex) {
    tavi_check(sys_mutex_valid(mutex));
    tavi_check(tavi_mutex_release(*mutex) == TaviStatusOk);
}

// ---- mailboxes: queues of pointers ----

err_t sys_mbox_new(sys_mbox_t* mbox, int size) {
    tavi_check(mbox != nullptr && size > 0);
    *mbox = tavi_message_queue_alloc((uint32_t)size, sizeof(void*));
    return ERR_OK;
}

void sys_mbox_free(sys_mbox_t* mbox) {
    tavi_check(sys_mbox_valid(mbox));
    tavi_message_queue_free(*mbox);
    *mbox = nullptr;
}

void sys_mbox_post(sys_mbox_t* mbox, void* msg) {
    tavi_check(sys_mbox_valid(mbox));
    // The address of the local msg is passed, so the queue copies the pointer value itself. The
    // call blocks until there is room.
    tavi_check(tavi_message_queue_put(*mbox, &msg, TaviWaitForever) == TaviStatusOk);
}

err_t sys_mbox_trypost(sys_mbox_t* mbox, void* msg) {
    tavi_check(sys_mbox_valid(mbox));
    // With a zero wait, a full mailbox returns ERR_MEM at once.
    if(tavi_message_queue_put(*mbox, &msg, 0) != TaviStatusOk) {
        return ERR_MEM;
    }
    return ERR_OK;
}

err_t sys_mbox_trypost_fromisr(sys_mbox_t* mbox, void* msg) {
    // There is no separate ISR path: this is the same non-blocking put.
    return sys_mbox_trypost(mbox, msg);
}

u32_t sys_arch_mbox_fetch(sys_mbox_t* mbox, void** msg, u32_t timeout) {
    tavi_check(sys_mbox_valid(mbox));
    void* received = nullptr;
    const uint32_t start = tavi_get_tick();
    if(tavi_message_queue_get(*mbox, &received, kernel_timeout(timeout)) != TaviStatusOk) {
        // On timeout *msg is nulled. msg may be null when the caller only waits.
        if(msg != nullptr) *msg = nullptr;
        return SYS_ARCH_TIMEOUT;
    }
    if(msg != nullptr) *msg = received;
    return tavi_get_tick() - start;
}

u32_t sys_arch_mbox_tryfetch(sys_mbox_t* mbox, void** msg) {
    tavi_check(sys_mbox_valid(mbox));
    void* received = nullptr;
    // Returns 0 elapsed on success, and SYS_MBOX_EMPTY without waiting when the mailbox is empty.
    if(tavi_message_queue_get(*mbox, &received, 0) != TaviStatusOk) return SYS_MBOX_EMPTY;
    if(msg != nullptr) *msg = received;
    return 0;
}

// ---- threads ----

sys_thread_t sys_thread_new(const char* name, lwip_thread_fn thread, void* arg, int stacksize, int prio) {
    tavi_check(thread != nullptr && prio >= 0 && prio <= TaviThreadPriorityIsr);
    // A size of zero or less falls back to DEFAULT_THREAD_STACKSIZE.
    uint32_t stack = stacksize > 0 ? (uint32_t)stacksize : DEFAULT_THREAD_STACKSIZE;
    // Rounds up to a multiple of 4: 1001 becomes 1004, and 4096 stays 4096.
    stack = (stack + 3u) & ~3u;
    auto* start = static_cast<ThreadStart*>(tavi_malloc(sizeof(ThreadStart)));
    start->function = thread;
    start->argument = arg;
    TaviThread* handle = tavi_thread_alloc_ex(name, stack, thread_body, start);
    tavi_thread_set_priority(handle, (TaviThreadPriority)prio);
    // The callback and context are set before start, so even a thread that ends at once frees its
    // ThreadStart.
    tavi_thread_set_state_callback(handle, thread_state);
    tavi_thread_set_state_context(handle, start);
    tavi_thread_start(handle);
    return handle;
}

// ---- the per-thread socket semaphore ----

sys_sem_t* lwip_glue_thread_sem_get(void) {
    TaviThreadId self = tavi_thread_get_current_id();
    // Having no current thread id gives the same placeholder as a thread whose slot 0 is empty.
    auto* sem = self ? static_cast<sys_sem_t*>(tavi_thread_local_storage_pointer_get(self, 0)) : nullptr;
    return sem != nullptr ? sem : &g_no_thread_sem;
}

void lwip_glue_thread_sem_alloc(void) {
    TaviThreadId self = tavi_thread_get_current_id();
    // A second allocation on the same thread stops here.
    tavi_check(self != nullptr && tavi_thread_local_storage_pointer_get(self, 0) == nullptr);
    auto* sem = static_cast<sys_sem_t*>(tavi_malloc(sizeof(sys_sem_t)));
    // Starts at count 0, so the thread's first wait blocks until the core signals it.
    tavi_check(sys_sem_new(sem, 0) == ERR_OK);
    tavi_thread_local_storage_pointer_set(self, 0, sem);
}

void lwip_glue_thread_sem_free(void) {
    TaviThreadId self = tavi_thread_get_current_id();
    auto* sem = static_cast<sys_sem_t*>(tavi_thread_local_storage_pointer_get(self, 0));
    if(sem == nullptr) return;
    // The slot is cleared before the semaphore is freed, so lwip_glue_thread_sem_get never returns
    // a freed pointer; a thread with nothing allocated returns early.
    tavi_thread_local_storage_pointer_set(self, 0, nullptr);
    sys_sem_free(sem);
    tavi_free(sem);
}

} // extern "C"
