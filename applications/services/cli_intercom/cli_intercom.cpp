// The command-line relay: one session at a time between a local pipe and the co-processor's shell. Terminal
// data from the pipe goes out through a worker thread; data from the link is buffered and moved into the pipe
// on the relay's own loop.
#include "cli_intercom.h"

#include <algorithm>
#include <atomic>

#include "intercom.h"
#include "tavi/core/core.h"

#define TAG "CliIntercom"

namespace {

// The API request queue holds four requests; callers of spawn and join block on a full queue
// because they put with TaviWaitForever.
constexpr size_t kQueueSize = 4;
// Up to 4096 link bytes are kept while no pipe takes them. Anything beyond that is dropped while
// no session is attached, and the next session receives the kept bytes first.
constexpr size_t kRxStreamSize = 4096;
// This is the largest length the six low bits of the status byte can carry (data[0] & 0x3F).
constexpr size_t kMessageDataMax = 63;
// This bounds the stack buffer and each pipe_send in move_to_pipe.
constexpr size_t kPipeChunk = 126;
constexpr uint32_t kSpawnTimeoutMs = 100;
constexpr uint32_t kDataTimeoutMs = 2000;
constexpr uint32_t kDisconnectTimeoutMs = 100;
constexpr uint32_t kWorkerPollMs = 100;
// How long the receive thread may wait for the relay to make room while a session is attached: every other
// channel waits meanwhile.
constexpr uint32_t kRxAttachedWaitMs = 100;
// At most four callers may wait in cli_intercom_join at once; api_join crashes on a fifth.
constexpr size_t kJoinersMax = 4;

// The numeric values double as bit positions for the custom events below, so the protocol and
// desync bits (0, 1, 4) keep these numbers; CustomEventLinkUp sits at bit 8, clear of them.
typedef enum {
    CliIntercomInternalEventTypeProtocolSpawn = 0,
    CliIntercomInternalEventTypeProtocolDisconnect = 1,
    CliIntercomInternalEventTypeApiSpawn = 2,
    CliIntercomInternalEventTypeApiJoin = 3,
    CliIntercomInternalEventTypeIntercomDesync = 4,
} CliIntercomInternalEventType;

// Requests of API callers, through the queue.
struct CliIntercomInternalEvent {
    CliIntercomInternalEventType type;
    // The caller blocks on this lock until the loop unlocks it, which is what keeps status, a
    // pointer into the caller's stack, valid while the loop writes it.
    TaviApiLock lock;
    PipeSide* pipe;
    CliIntercomSpawnStatus* status;
    bool close_pipe_on_detach;
};

// What the receive thread, the worker and the link status raise: custom events of the loop, which neither
// block nor get lost when several come at once.
enum : uint32_t {
    CustomEventProtocolSpawn = (1U << CliIntercomInternalEventTypeProtocolSpawn),
    CustomEventProtocolDisconnect = (1U << CliIntercomInternalEventTypeProtocolDisconnect),
    CustomEventIntercomDesync = (1U << CliIntercomInternalEventTypeIntercomDesync),
    CustomEventLinkUp = (1U << 8),
};

} // namespace

// A non-null pipe marks a running session. The channel stays null until the link is up, and desync
// is never cleared once set, so afterwards every spawn fails.
struct CliIntercom {
    Intercom* intercom;
    IntercomChannel* channel; // opened once the link is up
    TaviMessageQueue* queue;
    TaviStreamBuffer* rx_stream;
    TaviEventLoop* loop;
    PipeSide* pipe;
    bool close_pipe_on_detach;
    TaviThread* worker;
    TaviSemaphore* worker_signal;
    std::atomic<bool> worker_stop; // set on the relay's loop, read by the worker
    TaviApiLock joiners[kJoinersMax];
    std::atomic<bool> attached; // read by the link's receive thread
    bool desync;
};

namespace {

// The status byte is type × 64 + size: a Data message (2) of 63 bytes gives 128 + 63 = 0xBF. Size
// must not exceed 63, or it spills into the type bits and past message. This returns what
// intercom_tx reports, or 0 without a channel; callers expect 1 + size.
size_t send_message(CliIntercom* relay, CliIntercomMessageType type, const uint8_t* data, size_t size, uint32_t timeout) {
    if(relay->channel == nullptr) return 0;
    uint8_t message[1 + kMessageDataMax];
    message[0] = static_cast<uint8_t>(type * 64 + size);
    std::copy(data, data + size, message + 1);
    return intercom_tx(relay->channel, message, 1 + size, timeout);
}

// ---- the transmit worker ------------------------------------------------------------------------------

int32_t worker_thread(void* context) {
    CliIntercom* relay = static_cast<CliIntercom*>(context);
    while(!relay->worker_stop) {
        // The bounded wait lets the worker notice worker_stop even when no release comes.
        tavi_semaphore_acquire(relay->worker_signal, kWorkerPollMs);
        while(!relay->worker_stop) {
            // The pipe is drained in messages of at most 63 bytes until it is empty.
            const size_t size = std::min(pipe_bytes_available(relay->pipe), kMessageDataMax);
            if(size == 0) break;
            uint8_t data[kMessageDataMax];
            const size_t got = pipe_receive(relay->pipe, data, size);
            if(send_message(relay, CliIntercomMessageTypeData, data, got, kDataTimeoutMs) != got + 1) {
                TAVI_LOG_E(TAG, "TX failed, disconnecting");
                // On a failed send the loop ends the session; returning here skips the Disconnect
                // message below.
                tavi_event_loop_set_custom_event(relay->loop, CustomEventProtocolDisconnect);
                return 0;
            }
        }
    }
    // A normal stop tells the co-processor that the session ended, with only a short wait.
    send_message(relay, CliIntercomMessageTypeDisconnect, nullptr, 0, kDisconnectTimeoutMs);
    return 0;
}

// ---- the session ----------------------------------------------------------------------------------------

void move_to_pipe(CliIntercom* relay) {
    // The stream and space callbacks are edge-triggered, so this keeps moving until the stream is
    // empty, the pipe is full or there is no pipe.
    while(relay->pipe) {
        const size_t size = std::min(
            {tavi_stream_buffer_bytes_available(relay->rx_stream), pipe_spaces_available(relay->pipe), kPipeChunk});
        if(size == 0) break;
        uint8_t data[kPipeChunk];
        const size_t got = tavi_stream_buffer_receive(relay->rx_stream, data, size, 0);
        if(got == 0) break;
        pipe_send(relay->pipe, data, got);
    }
}

void release_joiners(CliIntercom* relay) {
    for(TaviApiLock& lock : relay->joiners) {
        if(lock) api_lock_unlock(lock);
        lock = nullptr;
    }
}

// A second call after the session has ended does nothing, so broken and disconnect may both
// arrive. The attached flag is cleared first so the receive thread stops waiting for room. The
// worker is joined before the pipe is detached or freed, so it never reads a released pipe.
// Leftover received bytes are discarded.
void end_session(CliIntercom* relay) {
    if(relay->pipe == nullptr) return;
    relay->attached = false;
    if(relay->worker) {
        relay->worker_stop = true;
        tavi_semaphore_release(relay->worker_signal);
        tavi_thread_join(relay->worker);
        tavi_thread_free(relay->worker);
        relay->worker = nullptr;
    }
    pipe_detach_from_event_loop(relay->pipe);
    if(relay->close_pipe_on_detach) pipe_free(relay->pipe);
    relay->pipe = nullptr;
    tavi_stream_buffer_reset(relay->rx_stream);
    // Every cli_intercom_join caller waiting on this session is woken last, once the pipe has been
    // let go.
    release_joiners(relay);
}

void pipe_data_arrived(PipeSide* pipe, void* context) {
    (void)pipe;
    tavi_semaphore_release(static_cast<CliIntercom*>(context)->worker_signal);
}

void pipe_space_freed(PipeSide* pipe, void* context) {
    (void)pipe;
    move_to_pipe(static_cast<CliIntercom*>(context));
}

void pipe_broken(PipeSide* pipe, void* context) {
    (void)pipe;
    end_session(static_cast<CliIntercom*>(context));
}

void rx_stream_data(void* object, void* context) {
    (void)object;
    move_to_pipe(static_cast<CliIntercom*>(context));
}

// The callbacks and the worker are set up before data moves: bytes kept in rx_stream are
// delivered, and the worker is woken for input already in the pipe. Only then is Spawn sent. A
// desynced link or a failed send ends the session at once, freeing the pipe when asked.
void api_spawn(CliIntercom* relay, const CliIntercomInternalEvent& event) {
    TAVI_LOG_D(TAG, "ApiSpawn");
    if(relay->pipe) {
        *event.status = CliIntercomSpawnStatusChannelTaken;
        return;
    }
    relay->pipe = event.pipe;
    relay->close_pipe_on_detach = event.close_pipe_on_detach;
    pipe_attach_to_event_loop(relay->pipe, relay->loop);
    pipe_set_callback_context(relay->pipe, relay);
    pipe_set_data_arrived_callback(relay->pipe, pipe_data_arrived, TaviEventLoopEventFlagEdge);
    pipe_set_space_freed_callback(relay->pipe, pipe_space_freed, TaviEventLoopEventFlagEdge);
    pipe_set_broken_callback(relay->pipe, pipe_broken, TaviEventLoopEventFlagEdge);
    relay->worker_stop = false;
    relay->worker = tavi_thread_alloc_ex("CliIntercomTx", 1024, worker_thread, relay);
    tavi_thread_start(relay->worker);
    relay->attached = true;
    move_to_pipe(relay);
    tavi_semaphore_release(relay->worker_signal);
    // A zero-length message counts as sent when exactly its status byte went out, hence == 1.
    if(!relay->desync && send_message(relay, CliIntercomMessageTypeSpawn, nullptr, 0, kSpawnTimeoutMs) == 1) {
        *event.status = CliIntercomSpawnStatusOk;
        // A pipe that broke before the callback was in place raises no edge.
        if(pipe_state(relay->pipe) == PipeStateBroken) end_session(relay);
    } else {
        *event.status = CliIntercomSpawnStatusTimeout;
        end_session(relay);
    }
}

void api_join(CliIntercom* relay, const CliIntercomInternalEvent& event) {
    TAVI_LOG_D(TAG, "ApiJoin");
    // With no session the joiner is released at once; otherwise its lock waits in a free slot
    // until end_session.
    if(relay->pipe == nullptr) {
        api_lock_unlock(event.lock);
        return;
    }
    for(TaviApiLock& lock : relay->joiners) {
        if(lock == nullptr) {
            lock = event.lock;
            return;
        }
    }
    tavi_crash("Too many joiners of the command-line relay");
}

void queue_event(void* object, void* context) {
    CliIntercom* relay = static_cast<CliIntercom*>(context);
    CliIntercomInternalEvent event;
    // One request is taken per call with no wait. A spawn's lock is unlocked only after api_spawn
    // has written the status.
    if(tavi_message_queue_get(static_cast<TaviMessageQueue*>(object), &event, 0) != TaviStatusOk) return;
    if(event.type == CliIntercomInternalEventTypeApiSpawn) {
        api_spawn(relay, event);
        api_lock_unlock(event.lock);
    } else if(event.type == CliIntercomInternalEventTypeApiJoin) {
        api_join(relay, event);
    }
}

// ---- what the link reports ------------------------------------------------------------------------------

void push_received(CliIntercom* relay, const uint8_t* data, size_t size) {
    // This runs on the link's receive thread. Attached, it waits up to 100 ms for room; otherwise
    // it takes what fits without waiting. For 80 messages of 63 bytes with no session, 65 fit
    // entirely (4095 bytes), the 66th keeps 1 byte and drops 62, and the last 14 are dropped
    // whole.
    const bool attached = relay->attached;
    const size_t taken = tavi_stream_buffer_send(relay->rx_stream, data, size, attached ? kRxAttachedWaitMs : 0);
    if(taken < size) {
        // Waiting longer would hold the receive thread, and every channel with it.
        TAVI_LOG_W(TAG, attached ? "Receive buffer full, %zu bytes dropped" : "No session attached, %zu bytes dropped",
            size - taken);
    }
}

void intercom_rx(const uint8_t* data, size_t size, void* context) {
    CliIntercom* relay = static_cast<CliIntercom*>(context);
    if(size == 0) return;
    // For 0xBF this gives type 2 (Data) and length 63. Type 3 falls to the default case.
    const uint8_t type = data[0] >> 6;
    const size_t length = data[0] & 0x3F;
    // A message whose size disagrees with its length byte is dropped whole.
    if(size != 1 + length) {
        TAVI_LOG_W(TAG, "Malformed message dropped: %zu bytes for a length of %zu", size, length);
        return;
    }
    switch(type) {
    case CliIntercomMessageTypeData:
        if(length > 0) push_received(relay, data + 1, length);
        break;
    case CliIntercomMessageTypeDisconnect:
        tavi_event_loop_set_custom_event(relay->loop, CustomEventProtocolDisconnect);
        break;
    case CliIntercomMessageTypeSpawn:
        tavi_event_loop_set_custom_event(relay->loop, CustomEventProtocolSpawn);
        break;
    default:
        TAVI_LOG_W(TAG, "Message of unknown type %u dropped", static_cast<unsigned>(type));
        break;
    }
}

void link_status(const void* item, void* context) {
    CliIntercom* relay = static_cast<CliIntercom*>(context);
    // The state item is read as a single status byte. Every status at or above
    // IntercomStatusErrorSync counts as lost sync.
    const uint8_t status = *static_cast<const uint8_t*>(item);
    if(status == IntercomStatusOk) tavi_event_loop_set_custom_event(relay->loop, CustomEventLinkUp);
    if(status >= IntercomStatusErrorSync) tavi_event_loop_set_custom_event(relay->loop, CustomEventIntercomDesync);
}

void custom_event(uint32_t events, void* context) {
    CliIntercom* relay = static_cast<CliIntercom*>(context);
    // The channel is opened once, on the loop thread, and never after a desync. Several event bits
    // may arrive in one call and each is handled.
    if((events & CustomEventLinkUp) && relay->channel == nullptr && !relay->desync) {
        relay->channel = intercom_channel_open(relay->intercom, IntercomChannelIdCli, intercom_rx, relay);
    }
    if(events & CustomEventProtocolSpawn) {
        // Sessions are opened from this side only.
        TAVI_LOG_D(TAG, "ProtocolSpawn");
    }
    if(events & CustomEventProtocolDisconnect) {
        TAVI_LOG_D(TAG, "ProtocolDisconnect");
        end_session(relay);
    }
    // Desync is handled only once; the flag stays set.
    if((events & CustomEventIntercomDesync) && !relay->desync) {
        relay->desync = true;
        TAVI_LOG_W(TAG, "Intercom lost sync, signaling death");
        end_session(relay);
    }
}

} // namespace

extern "C" {

CliIntercomSpawnStatus cli_intercom_spawn(CliIntercom* cli_intercom, PipeSide* pipe, bool close_pipe_on_detach) {
    tavi_check(cli_intercom && pipe);
    // The status starts as Timeout and is overwritten by api_spawn before the lock is released.
    CliIntercomSpawnStatus status = CliIntercomSpawnStatusTimeout;
    CliIntercomInternalEvent event = {};
    event.type = CliIntercomInternalEventTypeApiSpawn;
    event.lock = api_lock_alloc_locked();
    event.pipe = pipe;
    event.status = &status;
    event.close_pipe_on_detach = close_pipe_on_detach;
    tavi_check(tavi_message_queue_put(cli_intercom->queue, &event, TaviWaitForever) == TaviStatusOk);
    // The call returns only after the loop has answered, which keeps status alive for the loop to
    // write.
    api_lock_wait_unlock_and_free(event.lock);
    return status;
}

void cli_intercom_join(CliIntercom* cli_intercom) {
    tavi_check(cli_intercom);
    CliIntercomInternalEvent event = {};
    event.type = CliIntercomInternalEventTypeApiJoin;
    event.lock = api_lock_alloc_locked();
    tavi_check(tavi_message_queue_put(cli_intercom->queue, &event, TaviWaitForever) == TaviStatusOk);
    // The call returns when the session ends or at once if there is none. This lock is released by
    // api_join or release_joiners.
    api_lock_wait_unlock_and_free(event.lock);
}

int32_t cli_intercom_srv(void* context) {
    (void)context;
    CliIntercom* relay = tavi::make<CliIntercom>();
    relay->loop = tavi_event_loop_alloc();
    relay->queue = tavi_message_queue_alloc(kQueueSize, sizeof(CliIntercomInternalEvent));
    relay->rx_stream = tavi_stream_buffer_alloc(kRxStreamSize, 1);
    // With a maximum count of one, several releases before the worker runs collapse into a single
    // wake.
    relay->worker_signal = tavi_semaphore_alloc(1, 0);
    tavi_event_loop_subscribe_message_queue(relay->loop, relay->queue, TaviEventLoopEventIn, queue_event, relay);
    tavi_event_loop_subscribe_stream_buffer(
        relay->loop, relay->rx_stream, static_cast<TaviEventLoopEvent>(TaviEventLoopEventIn | TaviEventLoopEventFlagEdge),
        rx_stream_data, relay);
    tavi_event_loop_set_custom_event_callback(relay->loop, custom_event, relay);
    relay->intercom = static_cast<Intercom*>(tavi_record_open(RECORD_INTERCOM));
    // The channel is opened on the loop once the link is up, so that a spawn before then (or after a failed
    // start of the link) is answered instead of waiting for ever.
    tavi_state_subscribe(intercom_get_state(relay->intercom), link_status, relay);
    // The record is published after every subscription is in place; requests queued before the
    // loop runs wait in the queue.
    tavi_record_create(RECORD_CLI_INTERCOM, relay);
    while(true) tavi_event_loop_run(relay->loop);
    return 0;
}

} // extern "C"
