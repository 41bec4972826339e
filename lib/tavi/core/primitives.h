// Synchronisation primitives: message queue, semaphore, mutex, event flag,
// stream buffer. Each carries an event loop link.
#pragma once

#include "base.h"
#include "event_loop_link.h"
#include "thread.h"

#ifdef __cplusplus
extern "C" {
#endif

// Messages have a fixed size and are copied in and out. From an interrupt, put and get only try
// (timeout 0).
typedef struct TaviMessageQueue TaviMessageQueue;
TaviMessageQueue* tavi_message_queue_alloc(uint32_t msg_count, uint32_t msg_size);
void tavi_message_queue_free(TaviMessageQueue* queue);
TaviStatus tavi_message_queue_put(TaviMessageQueue* queue, const void* message, uint32_t timeout);
TaviStatus tavi_message_queue_get(TaviMessageQueue* queue, void* message, uint32_t timeout);
uint32_t tavi_message_queue_get_capacity(TaviMessageQueue* queue);
uint32_t tavi_message_queue_get_message_size(TaviMessageQueue* queue);
uint32_t tavi_message_queue_get_count(TaviMessageQueue* queue);
uint32_t tavi_message_queue_get_space(TaviMessageQueue* queue);
TaviStatus tavi_message_queue_reset(TaviMessageQueue* queue);

// Counting semaphore. Release has no interrupt check; acquire from an interrupt only tries.
typedef struct TaviSemaphore TaviSemaphore;
TaviSemaphore* tavi_semaphore_alloc(uint32_t max_count, uint32_t initial_count);
void tavi_semaphore_free(TaviSemaphore* semaphore);
TaviStatus tavi_semaphore_acquire(TaviSemaphore* semaphore, uint32_t timeout);
TaviStatus tavi_semaphore_release(TaviSemaphore* semaphore);
uint32_t tavi_semaphore_get_count(TaviSemaphore* semaphore);
uint32_t tavi_semaphore_get_space(TaviSemaphore* semaphore);

// Selects whether the kernel mutex is created recursive; other values stop at the check in
// tavi_mutex_alloc.
typedef enum {
    TaviMutexTypeNormal = 0,
    TaviMutexTypeRecursive = 1,
} TaviMutexType;

// Acquire and release are refused from an interrupt, and get_owner returns nullptr there.
typedef struct TaviMutex TaviMutex;
TaviMutex* tavi_mutex_alloc(TaviMutexType type);
void tavi_mutex_free(TaviMutex* mutex);
TaviStatus tavi_mutex_acquire(TaviMutex* mutex, uint32_t timeout);
TaviStatus tavi_mutex_release(TaviMutex* mutex);
TaviThreadId tavi_mutex_get_owner(TaviMutex* mutex);

// Only the low 24 bits are usable. Wait returns either the matched bits or a TaviFlagError code.
typedef struct TaviEventFlag TaviEventFlag;
TaviEventFlag* tavi_event_flag_alloc(void);
void tavi_event_flag_free(TaviEventFlag* flag);
uint32_t tavi_event_flag_set(TaviEventFlag* flag, uint32_t flags);
uint32_t tavi_event_flag_clear(TaviEventFlag* flag, uint32_t flags);
uint32_t tavi_event_flag_get(TaviEventFlag* flag);
uint32_t tavi_event_flag_wait(TaviEventFlag* flag, uint32_t flags, uint32_t options, uint32_t timeout);

// Byte stream. Send and receive can move fewer bytes than asked, and a reset is refused while a
// sender or receiver is blocked.
typedef struct TaviStreamBuffer TaviStreamBuffer;
TaviStreamBuffer* tavi_stream_buffer_alloc(size_t size, size_t trigger_level);
void tavi_stream_buffer_free(TaviStreamBuffer* stream);
bool tavi_stream_set_trigger_level(TaviStreamBuffer* stream, size_t trigger_level);
size_t tavi_stream_buffer_send(TaviStreamBuffer* stream, const void* data, size_t length, uint32_t timeout);
size_t tavi_stream_buffer_receive(TaviStreamBuffer* stream, void* data, size_t length, uint32_t timeout);
size_t tavi_stream_buffer_bytes_available(TaviStreamBuffer* stream);
size_t tavi_stream_buffer_spaces_available(TaviStreamBuffer* stream);
bool tavi_stream_buffer_is_full(TaviStreamBuffer* stream);
bool tavi_stream_buffer_is_empty(TaviStreamBuffer* stream);
TaviStatus tavi_stream_buffer_reset(TaviStreamBuffer* stream);

// Event loop contracts of the primitives.
extern const TaviEventLoopContract tavi_message_queue_event_loop_contract;
// Each contract gives the event loop the object's link and a level test for In and Out.
extern const TaviEventLoopContract tavi_semaphore_event_loop_contract;
extern const TaviEventLoopContract tavi_event_flag_event_loop_contract;
extern const TaviEventLoopContract tavi_stream_buffer_event_loop_contract;

// Synchronous requests: an event flag used once as a completion signal.
typedef TaviEventFlag* TaviApiLock;
// The single bit the api lock uses as its completion signal.
#define TAVI_API_LOCK_EVENT (1U << 0)
#define api_lock_alloc_locked() tavi_event_flag_alloc()
// Waits without limit for TAVI_API_LOCK_EVENT. Only the holder of the lock should call this.
#define api_lock_wait_unlock(lock) \
    tavi_event_flag_wait((lock), TAVI_API_LOCK_EVENT, TaviFlagWaitAny, TaviWaitForever)
#define api_lock_free(lock) tavi_event_flag_free(lock)
// Sets the bit and notifies inside one critical section. The waiter may free the lock right after
// this, so the unlocking side must not touch it afterwards.
#define api_lock_unlock(lock) tavi_event_flag_set((lock), TAVI_API_LOCK_EVENT)
// The waiting side owns the lock and frees it as soon as the wait returns.
#define api_lock_wait_unlock_and_free(lock) \
    do {                                    \
        api_lock_wait_unlock(lock);         \
        api_lock_free(lock);                \
    } while(0)

#ifdef __cplusplus
}

namespace tavi {
// Scoped mutex ownership.
class MutexLock {
public:
    // The acquire status is discarded. From an interrupt the acquire returns TaviStatusErrorISR
    // without taking the mutex, yet the destructor still calls release.
    explicit MutexLock(TaviMutex* mutex)
        : mutex_(mutex) {
        TaviStatus status = tavi_mutex_acquire(mutex_, TaviWaitForever);
        (void)status;
    }
    // Releases on every exit from the scope, including early returns.
    ~MutexLock() {
        tavi_mutex_release(mutex_);
    }
    // Copying is deleted so that each acquire is matched by exactly one release.
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    TaviMutex* mutex_;
};
} // namespace tavi
#endif
