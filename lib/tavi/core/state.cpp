// TaviState: a value cell whose subscribers are told of every change.
#include "state.h"
#include "check.h"
#include "memmgr.h"

#include "tavi/port/tavi_kernel_port.h"

#include <cstring>

namespace {
// The longest wait for a state's mutex. A longer wait stops at the check in lock.
constexpr uint32_t kStateLockTimeout = 5000;
}

struct TaviStateSub {
    TaviState* state;
    TaviStateCallback callback;
    void* context;
    TaviStateSub* next;
};

// item holds item_size bytes right after the header, allocated together in tavi_state_alloc and
// aligned to 16.
struct TaviState {
    KportMutex* mutex;
    TaviStateSub* head;
    size_t item_size;
    alignas(16) uint8_t item[];
};

namespace {

void lock(TaviState* state) {
    tavi_check(kport_mutex_take(state->mutex, kStateLockTimeout));
}

void unlock(TaviState* state) {
    tavi_check(kport_mutex_give(state->mutex));
}

// The caller holds the mutex, so callbacks run on the caller's thread under the lock. A callback
// that sets, gets, acquires or subscribes on the same state waits on its own non-recursive mutex
// until the check fails.
void notify(TaviState* state) {
    for(TaviStateSub* sub = state->head; sub; sub = sub->next) sub->callback(state->item, sub->context);
}

TaviStateSub* add_sub(TaviState* state, TaviStateCallback callback, void* context) {
    auto* sub = static_cast<TaviStateSub*>(tavi_malloc(sizeof(TaviStateSub)));
    sub->state = state;
    sub->callback = callback;
    sub->context = context;
    // Appending at the tail makes notify call the oldest subscriber first.
    TaviStateSub** link = &state->head;
    while(*link) link = &(*link)->next;
    *link = sub;
    return sub;
}

} // namespace

extern "C" {

TaviState* tavi_state_alloc(size_t item_size) {
    tavi_check(item_size > 0);
    auto* state = static_cast<TaviState*>(tavi_malloc(sizeof(TaviState) + item_size));
    state->mutex = kport_mutex_create(false);
    state->item_size = item_size;
    return state;
}

void tavi_state_free(TaviState* state) {
    tavi_check(state && state->head == nullptr);
    kport_mutex_delete(state->mutex);
    tavi_free(state);
}

void tavi_state_set(TaviState* state, const void* item) {
    tavi_check(state && item);
    lock(state);
    // Every subscriber is notified, even when the new bytes equal the old ones.
    std::memcpy(state->item, item, state->item_size);
    notify(state);
    unlock(state);
}

void tavi_state_get(TaviState* state, void* item) {
    tavi_check(state && item);
    lock(state);
    std::memcpy(item, state->item, state->item_size);
    unlock(state);
}

// Returns with the mutex held. The caller may edit the item in place and must then call
// tavi_state_release from the same thread, which notifies.
void* tavi_state_acquire(TaviState* state) {
    tavi_check(state);
    lock(state);
    return state->item;
}

void tavi_state_release(TaviState* state) {
    tavi_check(state);
    // A release from a thread that does not own the mutex stops here.
    tavi_check(kport_mutex_owner(state->mutex) == kport_task_current());
    notify(state);
    unlock(state);
}

TaviStateSub* tavi_state_subscribe(TaviState* state, TaviStateCallback callback, void* context) {
    tavi_check(state && callback);
    lock(state);
    TaviStateSub* sub = add_sub(state, callback, context);
    // The new subscriber gets the current value at once, under the lock, so no change can slip in
    // between subscribing and the first callback.
    callback(state->item, context);
    unlock(state);
    return sub;
}

TaviStateSub* tavi_state_get_subscribe(TaviState* state, void* item, TaviStateCallback callback, void* context) {
    tavi_check(state && callback);
    lock(state);
    TaviStateSub* sub = add_sub(state, callback, context);
    // Copies the current value instead of calling the callback. A null item only subscribes.
    if(item) std::memcpy(item, state->item, state->item_size);
    unlock(state);
    return sub;
}

void tavi_state_unsubscribe(TaviStateSub* sub) {
    tavi_check(sub);
    TaviState* state = sub->state;
    lock(state);
    TaviStateSub** link = &state->head;
    while(*link && *link != sub) link = &(*link)->next;
    tavi_check(*link);
    *link = sub->next;
    unlock(state);
    // Freed after the unlock; it is already unlinked, so notify can no longer reach it.
    tavi_free(sub);
}

} // extern "C"
