// Pipe sides over two stream buffers, with instance semaphores that tell each side when the other is gone.
#include "pipe.h"

#include <atomic>
#include <cstring>

#include "tavi/core/check.h"
#include "tavi/core/memmgr.h"
#include "tavi/core/primitives.h"
#include "tavi/core/thread.h"

namespace {

// Stream-buffer waits last at most this long, so the send and receive loops check pipe_state at
// least every 100 ms. Without this limit, a side blocked on a full or empty buffer would not
// notice that the other side has gone.
constexpr uint32_t kStateCheckPeriodMs = 100;

// Shared by both sides of one pipe. The last pipe_free frees it.
struct PipeShared {
    // One unit per side, taken while the side lives: a released unit means "that side is gone", and the other
    // side's broken callback listens for it.
    TaviSemaphore* instance[2];
    // Makes release_instance release each semaphore once, even when pipe_close and pipe_free both
    // release it.
    bool released[2];
    TaviMutex* mutex;
    // Read by either side's sender and receiver without the mutex.
    std::atomic<bool> forced_broken;
    // Sides not yet freed, 2 at first. It changes only under mutex, and the side that brings it to
    // 0 frees everything shared.
    uint8_t live_sides;
};

struct Callback {
    void* function;
    TaviEventLoopEvent event;
};

} // namespace

struct PipeSide {
    PipeRole role;
    PipeShared* shared;
    TaviStreamBuffer* receiving;
    TaviStreamBuffer* sending;
    TaviEventLoop* loop;
    void* callback_context;
    PipeSideDataArrivedCallback on_data_arrived;
    PipeSideSpaceFreedCallback on_space_freed;
    PipeSideBrokenCallback on_broken;
    uint32_t state_check_period;
};

namespace {

// receiving is the buffer this side reads; sending is the other side's receiving buffer.
PipeSide* side_alloc(PipeRole role, PipeShared* shared, TaviStreamBuffer* receiving, TaviStreamBuffer* sending) {
    PipeSide* side = tavi::make<PipeSide>();
    side->role = role;
    side->shared = shared;
    side->receiving = receiving;
    side->sending = sending;
    side->state_check_period = kStateCheckPeriodMs;
    return side;
}

// The other side's semaphore: a count above 0 means that side has released it.
TaviSemaphore* other_instance(PipeSide* pipe) {
    return pipe->shared->instance[pipe->role == PipeRoleAlice ? PipeRoleBob : PipeRoleAlice];
}

// Caller holds the shared mutex.
void release_instance(PipeShared* shared, PipeRole role) {
    if(!shared->released[role]) {
        shared->released[role] = true;
        tavi_semaphore_release(shared->instance[role]);
    }
}

// The caller may pass only the edge and once flags; the direction bits are added here, and
// anything else fails the checks.
TaviEventLoopEvent with_direction(TaviEventLoopEvent event, TaviEventLoopEvent direction) {
    tavi_check((event & TaviEventLoopEventMask) == 0);
    tavi_check((event & ~(TaviEventLoopEventFlagEdge | TaviEventLoopEventFlagOnce)) == 0);
    return static_cast<TaviEventLoopEvent>(event | direction);
}

void data_arrived_trampoline(void* object, void* context) {
    (void)object;
    PipeSide* pipe = static_cast<PipeSide*>(context);
    // The stored callback is checked on each call because setting it to null leaves the side
    // without one.
    if(pipe->on_data_arrived) pipe->on_data_arrived(pipe, pipe->callback_context);
}

void space_freed_trampoline(void* object, void* context) {
    (void)object;
    PipeSide* pipe = static_cast<PipeSide*>(context);
    if(pipe->on_space_freed) pipe->on_space_freed(pipe, pipe->callback_context);
}

void broken_trampoline(void* object, void* context) {
    (void)object;
    PipeSide* pipe = static_cast<PipeSide*>(context);
    if(pipe->on_broken) pipe->on_broken(pipe, pipe->callback_context);
}

void stdout_write(const char* data, size_t size, void* context, TaviThread* thread) {
    (void)thread;
    // pipe_send waits until everything is sent or the pipe breaks; the remaining output is dropped
    // without notice.
    pipe_send(static_cast<PipeSide*>(context), data, size);
}

size_t stdin_read(char* buffer, size_t size, uint32_t timeout, void* context) {
    PipeSide* pipe = static_cast<PipeSide*>(context);
    // A zero-size read returns at once; otherwise one receive with the caller's timeout, which may
    // return fewer bytes than asked.
    if(size == 0) return 0;
    return tavi_stream_buffer_receive(pipe->receiving, buffer, size, timeout);
}

} // namespace

extern "C" {

PipeSideBundle pipe_alloc(size_t capacity, size_t trigger_level) {
    const PipeSideReceiveSettings settings = {capacity, trigger_level};
    // Both directions get the same capacity and trigger level.
    return pipe_alloc_ex(settings, settings);
}

PipeSideBundle pipe_alloc_ex(PipeSideReceiveSettings alice_settings, PipeSideReceiveSettings bob_settings) {
    PipeShared* shared = tavi::make<PipeShared>();
    // Count 0 while the side lives, at most 1 once released, which pipe_state reads as broken.
    shared->instance[PipeRoleAlice] = tavi_semaphore_alloc(1, 0);
    shared->instance[PipeRoleBob] = tavi_semaphore_alloc(1, 0);
    shared->mutex = tavi_mutex_alloc(TaviMutexTypeNormal);
    shared->live_sides = 2;

    TaviStreamBuffer* to_alice = tavi_stream_buffer_alloc(alice_settings.capacity, alice_settings.trigger_level);
    TaviStreamBuffer* to_bob = tavi_stream_buffer_alloc(bob_settings.capacity, bob_settings.trigger_level);
    PipeSideBundle bundle;
    // to_alice is Alice's receiving buffer and Bob's sending one, and to_bob the reverse.
    bundle.alices_side = side_alloc(PipeRoleAlice, shared, to_alice, to_bob);
    bundle.bobs_side = side_alloc(PipeRoleBob, shared, to_bob, to_alice);
    return bundle;
}

void pipe_free(PipeSide* pipe) {
    tavi_check(pipe);
    // The side must be detached from its loop first, so no subscription still points at it.
    tavi_check(pipe->loop == nullptr);
    PipeShared* shared = pipe->shared;
    tavi_mutex_acquire(shared->mutex, TaviWaitForever);
    // Released before the count drops, so the other side sees Broken even while this side's memory
    // goes away.
    release_instance(shared, pipe->role);
    // The two sides share the same two buffers, so the last side frees both through its own
    // receiving and sending.
    const bool last = --shared->live_sides == 0;
    if(last) {
        // Alice's side owns the stream Alice reads; both go with the last side.
        tavi_stream_buffer_free(pipe->receiving);
        tavi_stream_buffer_free(pipe->sending);
    }
    tavi_mutex_release(shared->mutex);
    // The semaphores and the mutex are freed only after the mutex is released; no other side is
    // left to use them.
    if(last) {
        tavi_semaphore_free(shared->instance[PipeRoleAlice]);
        tavi_semaphore_free(shared->instance[PipeRoleBob]);
        tavi_mutex_free(shared->mutex);
        tavi::destroy(shared);
    }
    tavi::destroy(pipe);
}

// Both sides become Broken, and both broken callbacks can fire, while both sides stay allocated;
// each still needs pipe_free.
void pipe_close(PipeSide* pipe) {
    tavi_check(pipe);
    PipeShared* shared = pipe->shared;
    tavi_mutex_acquire(shared->mutex, TaviWaitForever);
    shared->forced_broken = true;
    release_instance(shared, PipeRoleAlice);
    release_instance(shared, PipeRoleBob);
    tavi_mutex_release(shared->mutex);
}

PipeRole pipe_role(PipeSide* pipe) {
    tavi_check(pipe);
    return pipe->role;
}

PipeState pipe_state(PipeSide* pipe) {
    tavi_check(pipe);
    // Broken when the pipe was closed or the other side has released its semaphore.
    if(pipe->shared->forced_broken || tavi_semaphore_get_count(other_instance(pipe)) > 0) return PipeStateBroken;
    return PipeStateOpen;
}

size_t pipe_send(PipeSide* pipe, const void* data, size_t length) {
    tavi_check(pipe);
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    size_t sent = 0;
    // Each try waits at most state_check_period, and partial sends add up. Fewer than length bytes
    // come back only when the pipe broke. Example: length 10 with 4 sent before the break returns
    // 4.
    while(sent < length) {
        if(pipe_state(pipe) == PipeStateBroken) break;
        sent += tavi_stream_buffer_send(pipe->sending, bytes + sent, length - sent, pipe->state_check_period);
    }
    return sent;
}

size_t pipe_receive(PipeSide* pipe, void* data, size_t length) {
    tavi_check(pipe);
    uint8_t* bytes = static_cast<uint8_t*>(data);
    size_t received = 0;
    while(received < length) {
        const size_t n =
            tavi_stream_buffer_receive(pipe->receiving, bytes + received, length - received, pipe->state_check_period);
        received += n;
        // Ends only when nothing arrived, the pipe is broken and the buffer is empty, so bytes
        // sent before the other side left are still delivered. Until then it keeps waiting.
        if(n == 0 && pipe_state(pipe) == PipeStateBroken &&
           tavi_stream_buffer_bytes_available(pipe->receiving) == 0) {
            break;
        }
    }
    return received;
}

size_t pipe_bytes_available(PipeSide* pipe) {
    tavi_check(pipe);
    return tavi_stream_buffer_bytes_available(pipe->receiving);
}

size_t pipe_spaces_available(PipeSide* pipe) {
    tavi_check(pipe);
    return tavi_stream_buffer_spaces_available(pipe->sending);
}

// stdout writes then go through pipe_send on this side and stdin reads come from its receiving
// buffer.
void pipe_install_as_stdio(PipeSide* pipe) {
    tavi_check(pipe);
    tavi_thread_set_stdout_callback(stdout_write, pipe);
    tavi_thread_set_stdin_callback(stdin_read, pipe);
}

void pipe_attach_to_event_loop(PipeSide* pipe, TaviEventLoop* loop) {
    tavi_check(pipe && loop);
    tavi_check(pipe->loop == nullptr);
    // Only records the loop; the callback setters subscribe to it.
    pipe->loop = loop;
}

void pipe_detach_from_event_loop(PipeSide* pipe) {
    tavi_check(pipe);
    tavi_check(pipe->loop);
    // Unsubscribes only the callbacks that are set, then clears them all, so pipe_free's check
    // passes afterwards.
    if(pipe->on_data_arrived) tavi_event_loop_unsubscribe(pipe->loop, pipe->receiving);
    if(pipe->on_space_freed) tavi_event_loop_unsubscribe(pipe->loop, pipe->sending);
    if(pipe->on_broken) tavi_event_loop_unsubscribe(pipe->loop, other_instance(pipe));
    pipe->on_data_arrived = nullptr;
    pipe->on_space_freed = nullptr;
    pipe->on_broken = nullptr;
    pipe->loop = nullptr;
}

void pipe_set_callback_context(PipeSide* pipe, void* context) {
    tavi_check(pipe);
    pipe->callback_context = context;
}

void pipe_set_data_arrived_callback(PipeSide* pipe, PipeSideDataArrivedCallback callback, TaviEventLoopEvent event) {
    tavi_check(pipe && pipe->loop);
    // An old subscription is dropped before the new one; a null callback only removes it.
    if(pipe->on_data_arrived) tavi_event_loop_unsubscribe(pipe->loop, pipe->receiving);
    pipe->on_data_arrived = callback;
    if(callback) {
        tavi_event_loop_subscribe_stream_buffer(pipe->loop, pipe->receiving,
            with_direction(event, TaviEventLoopEventIn), data_arrived_trampoline, pipe);
    }
}

void pipe_set_space_freed_callback(PipeSide* pipe, PipeSideSpaceFreedCallback callback, TaviEventLoopEvent event) {
    tavi_check(pipe && pipe->loop);
    if(pipe->on_space_freed) tavi_event_loop_unsubscribe(pipe->loop, pipe->sending);
    pipe->on_space_freed = callback;
    if(callback) {
        tavi_event_loop_subscribe_stream_buffer(pipe->loop, pipe->sending,
            with_direction(event, TaviEventLoopEventOut), space_freed_trampoline, pipe);
    }
}

void pipe_set_broken_callback(PipeSide* pipe, PipeSideBrokenCallback callback, TaviEventLoopEvent event) {
    tavi_check(pipe && pipe->loop);
    if(pipe->on_broken) tavi_event_loop_unsubscribe(pipe->loop, other_instance(pipe));
    pipe->on_broken = callback;
    if(callback) {
        // Listens on the other side's semaphore, which gets a unit when that side is freed or the
        // pipe is closed.
        tavi_event_loop_subscribe_semaphore(pipe->loop, other_instance(pipe),
            with_direction(event, TaviEventLoopEventIn), broken_trampoline, pipe);
    }
}

// Copies bytes from source to destination until the terminator has been read; the terminator
// itself is consumed and never forwarded. Returns true when it was found. An empty terminator
// returns true without reading anything.
bool pipe_copy_until(PipeSide* source, PipeSide* destination, const char* terminator) {
    tavi_check(source && destination && terminator);
    const size_t length = std::strlen(terminator);
    if(length == 0) return true;
    // Failure table: how much of the terminator still matches after a mismatch.
    size_t* failure = static_cast<size_t*>(tavi_malloc(length * sizeof(size_t)));
    failure[0] = 0;
    // failure[i] is the length of the longest proper prefix of terminator[0..i] that also ends it.
    // Example: "aab" gives {0, 1, 0}.
    for(size_t i = 1, k = 0; i < length; i++) {
        while(k > 0 && terminator[i] != terminator[k]) k = failure[k - 1];
        if(terminator[i] == terminator[k]) k++;
        failure[i] = k;
    }
    bool found = false;
    size_t matched = 0;
    while(true) {
        char c;
        // A failed receive means the pipe broke with nothing left to read.
        if(pipe_receive(source, &c, 1) != 1) break;
        const size_t before = matched;
        while(matched > 0 && c != terminator[matched]) matched = failure[matched - 1];
        const size_t keep = c == terminator[matched] ? matched + 1 : 0;
        // The held bytes and c that fell out of the partial match were not the terminator after all.
        const size_t drop = before + 1 - keep;
        const size_t from_held = drop > before ? before : drop;
        // The oldest held bytes are terminator's first from_held bytes, so they are sent from
        // terminator itself.
        if(from_held && pipe_send(destination, terminator, from_held) != from_held) break;
        if(drop > before && pipe_send(destination, &c, 1) != 1) break;
        matched = keep;
        // Stops right after the match, so nothing past the terminator is taken from source.
        if(matched == length) {
            found = true;
            break;
        }
    }
    // A partial match cut off by a broken pipe was not the terminator either.
    if(!found && matched > 0) pipe_send(destination, terminator, matched);
    tavi_free(failure);
    return found;
}

} // extern "C"
