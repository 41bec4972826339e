// Synchronisation primitives over the kernel port, each carrying the link that
// wakes the event loop subscribed to it.
#include <tavi/core/primitives.h>

#include <tavi/core/check.h>
#include <tavi/core/event_loop.h>
#include <tavi/core/kernel.h>
#include <tavi/core/memmgr.h>
#include <tavi/port/tavi_kernel_port.h>

namespace {

// Callers may set, clear or wait on only the low 24 bits. Set, clear and wait check their argument
// against this mask, and get and wait strip any other bits from what they return.
constexpr uint32_t kEventFlagUsableBits = 0x00FFFFFFU;

// A wait that did not succeed: a try reports a missing resource, a real wait a time-out.
TaviStatus failed_wait_status(uint32_t timeout) {
    // Example: a try with timeout 0 on a full queue gives TaviStatusErrorResource, while the same
    // failure with timeout 100 gives TaviStatusErrorTimeout. The event flag wait uses the same
    // split with its own TaviFlag codes.
    return timeout == 0 ? TaviStatusErrorResource : TaviStatusErrorTimeout;
}

// Serves as get_link for every contract below. The event loop passes back the object it was given,
// so the cast holds only for the primitive type the contract was instantiated with.
template <typename T>
TaviEventLoopLinkRef link_of(void* object) {
    return &static_cast<T*>(object)->link;
}

// Every *_free ends here after deleting its kernel object. The checks stop a primitive that is
// still subscribed in either direction from being freed.
template <typename T>
void free_with_link(T* object) {
    // The subscription would otherwise point at freed memory.
    tavi_check(__atomic_load_n(&object->link.item_in, __ATOMIC_RELAXED) == nullptr);
    tavi_check(__atomic_load_n(&object->link.item_out, __ATOMIC_RELAXED) == nullptr);
    tavi::destroy(object);
}

} // namespace

// Message queue

struct TaviMessageQueue {
    // Notified with In after a message is added, and with Out after one is removed or the queue is
    // reset.
    TaviEventLoopLink link;
    KportQueue* queue;
    uint32_t capacity;
    uint32_t message_size;
};

TaviMessageQueue* tavi_message_queue_alloc(uint32_t msg_count, uint32_t msg_size) {
    tavi_check(!kport_in_isr());
    tavi_check(msg_count > 0 && msg_size > 0);
    TaviMessageQueue* queue = tavi::make<TaviMessageQueue>();
    queue->queue = kport_queue_create(msg_count, msg_size);
    // A failed kernel queue creation stops at this check instead of returning a queue that has no
    // kernel queue behind it.
    tavi_check(queue->queue);
    // Capacity and message size are kept here so that their getters answer from the struct, while
    // count and space are read from the kernel port on each call.
    queue->capacity = msg_count;
    queue->message_size = msg_size;
    return queue;
}

void tavi_message_queue_free(TaviMessageQueue* queue) {
    tavi_check(queue);
    tavi_check(!kport_in_isr());
    kport_queue_delete(queue->queue);
    free_with_link(queue);
}

TaviStatus tavi_message_queue_put(TaviMessageQueue* queue, const void* message, uint32_t timeout) {
    tavi_check(queue);
    // From an interrupt only a try (timeout 0) is allowed. A null message is rejected before the
    // kernel queue is touched.
    if(message == nullptr || (kport_in_isr() && timeout != 0)) {
        return TaviStatusErrorParameter;
    }
    // The wake-up and the notification happen in one critical section: a
    // woken receiver may free the object as soon as it runs.
    tavi::CriticalSection critical;
    if(!kport_queue_send(queue->queue, message, timeout)) {
        return failed_wait_status(timeout);
    }
    // In wakes event loops that are waiting for something to read.
    tavi_event_loop_link_notify(&queue->link, TaviEventLoopEventIn);
    return TaviStatusOk;
}

TaviStatus tavi_message_queue_get(TaviMessageQueue* queue, void* message, uint32_t timeout) {
    tavi_check(queue);
    if(message == nullptr || (kport_in_isr() && timeout != 0)) {
        return TaviStatusErrorParameter;
    }
    if(!kport_queue_receive(queue->queue, message, timeout)) {
        return failed_wait_status(timeout);
    }
    // Out tells writers that are waiting for room that a slot has been freed.
    tavi_event_loop_link_notify(&queue->link, TaviEventLoopEventOut);
    return TaviStatusOk;
}

uint32_t tavi_message_queue_get_capacity(TaviMessageQueue* queue) {
    tavi_check(queue);
    return queue->capacity;
}

uint32_t tavi_message_queue_get_message_size(TaviMessageQueue* queue) {
    tavi_check(queue);
    return queue->message_size;
}

uint32_t tavi_message_queue_get_count(TaviMessageQueue* queue) {
    tavi_check(queue);
    // Count and space are read live and can change as soon as they are returned.
    return kport_queue_count(queue->queue);
}

uint32_t tavi_message_queue_get_space(TaviMessageQueue* queue) {
    tavi_check(queue);
    return kport_queue_space(queue->queue);
}

TaviStatus tavi_message_queue_reset(TaviMessageQueue* queue) {
    tavi_check(queue);
    // Reset is refused from an interrupt with TaviStatusErrorISR, not with a parameter error.
    if(kport_in_isr()) {
        return TaviStatusErrorISR;
    }
    kport_queue_reset(queue->queue);
    // Only Out is notified, because an emptied queue has room but nothing new to read.
    tavi_event_loop_link_notify(&queue->link, TaviEventLoopEventOut);
    return TaviStatusOk;
}

// Level test for the event loop: In is ready while at least one message is queued, and Out while
// at least one slot is free. For example, a queue of capacity 4 holding 4 messages gives In true
// and Out false.
static bool message_queue_get_level(void* object, TaviEventLoopEvent event) {
    TaviMessageQueue* queue = static_cast<TaviMessageQueue*>(object);
    if(event == TaviEventLoopEventIn) {
        return kport_queue_count(queue->queue) > 0;
    }
    return kport_queue_space(queue->queue) > 0;
}

const TaviEventLoopContract tavi_message_queue_event_loop_contract = {
    .get_link = link_of<TaviMessageQueue>,
    .get_level = message_queue_get_level,
};

// Semaphore

struct TaviSemaphore {
    TaviEventLoopLink link;
    KportSemaphore* semaphore;
    uint32_t max_count;
};

TaviSemaphore* tavi_semaphore_alloc(uint32_t max_count, uint32_t initial_count) {
    tavi_check(!kport_in_isr());
    tavi_check(max_count > 0);
    // Example: max 3 with initial 3 passes, while initial 4 stops at the check.
    tavi_check(initial_count <= max_count);
    TaviSemaphore* semaphore = tavi::make<TaviSemaphore>();
    semaphore->semaphore = kport_semaphore_create(max_count, initial_count);
    tavi_check(semaphore->semaphore);
    semaphore->max_count = max_count;
    return semaphore;
}

void tavi_semaphore_free(TaviSemaphore* semaphore) {
    tavi_check(semaphore);
    tavi_check(!kport_in_isr());
    kport_semaphore_delete(semaphore->semaphore);
    free_with_link(semaphore);
}

TaviStatus tavi_semaphore_acquire(TaviSemaphore* semaphore, uint32_t timeout) {
    tavi_check(semaphore);
    // From an interrupt an acquire is only a try; at thread level any timeout is allowed.
    if(kport_in_isr() && timeout != 0) {
        return TaviStatusErrorParameter;
    }
    if(!kport_semaphore_take(semaphore->semaphore, timeout)) {
        return failed_wait_status(timeout);
    }
    // Taking a token makes room for a release, so Out is notified.
    tavi_event_loop_link_notify(&semaphore->link, TaviEventLoopEventOut);
    return TaviStatusOk;
}

// Release has no interrupt check and may be called from one. It fails with TaviStatusErrorResource
// when the kernel port refuses the give.
TaviStatus tavi_semaphore_release(TaviSemaphore* semaphore) {
    tavi_check(semaphore);
    tavi::CriticalSection critical;
    if(!kport_semaphore_give(semaphore->semaphore)) {
        return TaviStatusErrorResource;
    }
    tavi_event_loop_link_notify(&semaphore->link, TaviEventLoopEventIn);
    return TaviStatusOk;
}

uint32_t tavi_semaphore_get_count(TaviSemaphore* semaphore) {
    tavi_check(semaphore);
    return kport_semaphore_count(semaphore->semaphore);
}

uint32_t tavi_semaphore_get_space(TaviSemaphore* semaphore) {
    tavi_check(semaphore);
    // Space is max minus the live count: max 3 with count 1 gives 2.
    return semaphore->max_count - kport_semaphore_count(semaphore->semaphore);
}

// In is ready while a token is available, and Out while the count is below max_count.
static bool semaphore_get_level(void* object, TaviEventLoopEvent event) {
    TaviSemaphore* semaphore = static_cast<TaviSemaphore*>(object);
    uint32_t count = kport_semaphore_count(semaphore->semaphore);
    if(event == TaviEventLoopEventIn) {
        return count > 0;
    }
    return count < semaphore->max_count;
}

const TaviEventLoopContract tavi_semaphore_event_loop_contract = {
    .get_link = link_of<TaviSemaphore>,
    .get_level = semaphore_get_level,
};

// Mutex: carries the link and its notifications; nothing subscribes to it.

struct TaviMutex {
    TaviEventLoopLink link;
    KportMutex* mutex;
    TaviMutexType type;
};

TaviMutex* tavi_mutex_alloc(TaviMutexType type) {
    tavi_check(!kport_in_isr());
    // Only the two listed types pass the check. Recursive is passed to the kernel port as a
    // boolean.
    tavi_check(type == TaviMutexTypeNormal || type == TaviMutexTypeRecursive);
    TaviMutex* mutex = tavi::make<TaviMutex>();
    mutex->mutex = kport_mutex_create(type == TaviMutexTypeRecursive);
    tavi_check(mutex->mutex);
    mutex->type = type;
    return mutex;
}

void tavi_mutex_free(TaviMutex* mutex) {
    tavi_check(mutex);
    tavi_check(!kport_in_isr());
    kport_mutex_delete(mutex->mutex);
    free_with_link(mutex);
}

TaviStatus tavi_mutex_acquire(TaviMutex* mutex, uint32_t timeout) {
    tavi_check(mutex);
    // Unlike the queue and the semaphore, a mutex is refused from an interrupt even for a try,
    // with TaviStatusErrorISR.
    if(kport_in_isr()) {
        return TaviStatusErrorISR;
    }
    if(!kport_mutex_take(mutex->mutex, timeout)) {
        return failed_wait_status(timeout);
    }
    tavi_event_loop_link_notify(&mutex->link, TaviEventLoopEventOut);
    return TaviStatusOk;
}

TaviStatus tavi_mutex_release(TaviMutex* mutex) {
    tavi_check(mutex);
    if(kport_in_isr()) {
        return TaviStatusErrorISR;
    }
    tavi::CriticalSection critical;
    if(!kport_mutex_give(mutex->mutex)) {
        return TaviStatusErrorResource;
    }
    tavi_event_loop_link_notify(&mutex->link, TaviEventLoopEventIn);
    return TaviStatusOk;
}

// From an interrupt this returns nullptr without asking the kernel. Otherwise the kernel's owner
// handle is cast to TaviThreadId.
TaviThreadId tavi_mutex_get_owner(TaviMutex* mutex) {
    tavi_check(mutex);
    if(kport_in_isr()) {
        return nullptr;
    }
    return static_cast<TaviThreadId>(kport_mutex_owner(mutex->mutex));
}

// Event flag

struct TaviEventFlag {
    TaviEventLoopLink link;
    KportEventGroup* group;
};

TaviEventFlag* tavi_event_flag_alloc(void) {
    tavi_check(!kport_in_isr());
    TaviEventFlag* flag = tavi::make<TaviEventFlag>();
    flag->group = kport_event_group_create();
    tavi_check(flag->group);
    return flag;
}

void tavi_event_flag_free(TaviEventFlag* flag) {
    tavi_check(flag);
    tavi_check(!kport_in_isr());
    kport_event_group_delete(flag->group);
    free_with_link(flag);
}

uint32_t tavi_event_flag_set(TaviEventFlag* flag, uint32_t flags) {
    tavi_check(flag);
    // Bits outside the usable mask stop at the check instead of being set.
    tavi_check((flags & ~kEventFlagUsableBits) == 0);
    // A woken waiter may free the flag as soon as it runs (the api-lock
    // pattern): set and notify before anyone can return from the wait.
    tavi::CriticalSection critical;
    // The result is whatever kport_event_group_set returns, passed through without masking.
    uint32_t result = kport_event_group_set(flag->group, flags);
    tavi_event_loop_link_notify(&flag->link, TaviEventLoopEventIn);
    return result;
}

uint32_t tavi_event_flag_clear(TaviEventFlag* flag, uint32_t flags) {
    tavi_check(flag);
    tavi_check((flags & ~kEventFlagUsableBits) == 0);
    uint32_t result = kport_event_group_clear(flag->group, flags);
    // Clear notifies Out, because cleared bits can be set again.
    tavi_event_loop_link_notify(&flag->link, TaviEventLoopEventOut);
    return result;
}

uint32_t tavi_event_flag_get(TaviEventFlag* flag) {
    tavi_check(flag);
    return kport_event_group_get(flag->group) & kEventFlagUsableBits;
}

uint32_t tavi_event_flag_wait(TaviEventFlag* flag, uint32_t flags, uint32_t options, uint32_t timeout) {
    tavi_check(flag);
    tavi_check((flags & ~kEventFlagUsableBits) == 0);
    // Waiting on no bits is a parameter error, and from an interrupt only a try is allowed.
    if(flags == 0 || (kport_in_isr() && timeout != 0)) {
        return TaviFlagErrorParameter;
    }
    // With TaviFlagWaitAll every requested bit is needed; otherwise any one is enough. The clear
    // request goes to the kernel wait unless TaviFlagNoClear is given.
    const bool wait_all = (options & TaviFlagWaitAll) != 0;
    const bool clear = (options & TaviFlagNoClear) == 0;
    bool matched = false;
    uint32_t bits = kport_event_group_wait(flag->group, flags, clear, wait_all, timeout, &matched);
    if(!matched) {
        // A missed wait returns an error code instead of bits, with the same try versus time-out
        // split as failed_wait_status.
        return timeout == 0 ? TaviFlagErrorResource : TaviFlagErrorTimeout;
    }
    tavi_event_loop_link_notify(&flag->link, TaviEventLoopEventOut);
    return bits & kEventFlagUsableBits;
}

// In is ready while any usable bit is set, and Out while some usable bit is still clear. Bits
// 0x000001 make both true; 0x00FFFFFF makes only In true.
static bool event_flag_get_level(void* object, TaviEventLoopEvent event) {
    TaviEventFlag* flag = static_cast<TaviEventFlag*>(object);
    uint32_t bits = kport_event_group_get(flag->group) & kEventFlagUsableBits;
    if(event == TaviEventLoopEventIn) {
        return bits != 0;
    }
    return bits != kEventFlagUsableBits;
}

const TaviEventLoopContract tavi_event_flag_event_loop_contract = {
    .get_link = link_of<TaviEventFlag>,
    .get_level = event_flag_get_level,
};

// Stream buffer

struct TaviStreamBuffer {
    TaviEventLoopLink link;
    KportStreamBuffer* stream;
    size_t size;
};

TaviStreamBuffer* tavi_stream_buffer_alloc(size_t size, size_t trigger_level) {
    tavi_check(!kport_in_isr());
    tavi_check(size > 0);
    // The trigger level may equal the size but not exceed it.
    tavi_check(trigger_level <= size);
    TaviStreamBuffer* stream = tavi::make<TaviStreamBuffer>();
    stream->stream = kport_stream_buffer_create(size, trigger_level);
    tavi_check(stream->stream);
    stream->size = size;
    return stream;
}

bool tavi_stream_set_trigger_level(TaviStreamBuffer* stream, size_t trigger_level) {
    tavi_check(stream);
    // A level above the size is rejected, and the kernel's level is left as it was.
    if(trigger_level > stream->size) return false;
    kport_stream_buffer_set_trigger_level(stream->stream, trigger_level);
    return true;
}

void tavi_stream_buffer_free(TaviStreamBuffer* stream) {
    tavi_check(stream);
    tavi_check(!kport_in_isr());
    kport_stream_buffer_delete(stream->stream);
    free_with_link(stream);
}

size_t tavi_stream_buffer_send(TaviStreamBuffer* stream, const void* data, size_t length, uint32_t timeout) {
    tavi_check(stream);
    tavi_check(data || length == 0);
    // An interrupt cannot wait: a request to wait moves nothing.
    if(length == 0 || (kport_in_isr() && timeout != 0)) {
        return 0;
    }
    // Part by part: each part wakes the reader before the send waits for room
    // for the next, so a reader that makes the room is never left asleep.
    const auto* bytes = static_cast<const uint8_t*>(data);
    // The start tick is taken once, so the timeout covers the whole send. Example: timeout 100 and
    // start at tick 1000. The first part moves 10 of 30 bytes. At tick 1040 the next call gets 60.
    // If tick 1100 is reached before another part, the loop stops and returns what was sent. The
    // unsigned subtraction keeps elapsed correct across a tick wrap.
    const uint32_t start = kport_get_tick();
    size_t sent = 0;
    while(sent < length) {
        uint32_t left = timeout;
        // The first part always gets the full timeout, and TaviWaitForever is never shortened.
        if(timeout != TaviWaitForever && sent > 0) {
            const uint32_t elapsed = kport_get_tick() - start;
            if(elapsed >= timeout) {
                break;
            }
            left = timeout - elapsed;
        }
        tavi::CriticalSection critical;
        const size_t part = kport_stream_buffer_send(stream->stream, bytes + sent, length - sent, left);
        // A part of 0 means no room came in time, or with timeout 0 none was there. The bytes sent
        // so far are still returned.
        if(part == 0) {
            break;
        }
        sent += part;
        tavi_event_loop_link_notify(&stream->link, TaviEventLoopEventIn);
    }
    // This can be less than length, so callers compare the two.
    return sent;
}

size_t tavi_stream_buffer_receive(TaviStreamBuffer* stream, void* data, size_t length, uint32_t timeout) {
    tavi_check(stream);
    tavi_check(data || length == 0);
    // An interrupt cannot wait: a request to wait moves nothing.
    if(length == 0 || (kport_in_isr() && timeout != 0)) {
        return 0;
    }
    // A single kernel receive, which can return fewer bytes than length.
    size_t received = kport_stream_buffer_receive(stream->stream, data, length, timeout);
    if(received > 0) {
        // Out is notified only when bytes were actually removed.
        tavi_event_loop_link_notify(&stream->link, TaviEventLoopEventOut);
    }
    return received;
}

size_t tavi_stream_buffer_bytes_available(TaviStreamBuffer* stream) {
    tavi_check(stream);
    return kport_stream_buffer_available(stream->stream);
}

size_t tavi_stream_buffer_spaces_available(TaviStreamBuffer* stream) {
    tavi_check(stream);
    return kport_stream_buffer_space(stream->stream);
}

// Full and empty are derived from the live space and available counts.
bool tavi_stream_buffer_is_full(TaviStreamBuffer* stream) {
    return tavi_stream_buffer_spaces_available(stream) == 0;
}

bool tavi_stream_buffer_is_empty(TaviStreamBuffer* stream) {
    return tavi_stream_buffer_bytes_available(stream) == 0;
}

TaviStatus tavi_stream_buffer_reset(TaviStreamBuffer* stream) {
    tavi_check(stream);
    if(kport_in_isr()) {
        return TaviStatusErrorISR;
    }
    // A reset is refused while a sender or receiver is blocked on the buffer.
    if(!kport_stream_buffer_reset(stream->stream)) {
        return TaviStatusError;
    }
    // Only Out is notified, because an emptied buffer has room but nothing to read.
    tavi_event_loop_link_notify(&stream->link, TaviEventLoopEventOut);
    return TaviStatusOk;
}

// In is ready while any byte is buffered, and Out while any space is free.
static bool stream_buffer_get_level(void* object, TaviEventLoopEvent event) {
    TaviStreamBuffer* stream = static_cast<TaviStreamBuffer*>(object);
    if(event == TaviEventLoopEventIn) {
        return kport_stream_buffer_available(stream->stream) > 0;
    }
    return kport_stream_buffer_space(stream->stream) > 0;
}

const TaviEventLoopContract tavi_stream_buffer_event_loop_contract = {
    .get_link = link_of<TaviStreamBuffer>,
    .get_level = stream_buffer_get_level,
};
