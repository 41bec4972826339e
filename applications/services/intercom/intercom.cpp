// The intercom link: brings the serial line up (reset, presence, revision handshake), then moves one
// 1024-byte frame at a time in each direction and hands received frames to the channels.
#include "intercom.h"
#include "intercom_frame.h"

#include <atomic>
#include <cstring>

#include "tavi/core/core.h"
#include "tavi/port/tavi_hal.h"
#include "tavi/port/tavi_hal_serial.h"

#define TAG "Intercom"
#define TAG_SYNC "IntercomSync"
#define TAG_META "IntercomMeta"
#define TAG_CHANNEL "IntercomChannel"

#ifndef INTERCOM_LINK_REVISION
#error "INTERCOM_LINK_REVISION (eight hexadecimal characters) comes from the build"
#endif

namespace {

// Eight characters plus the terminating NUL give the size of 9; sync_handshake sends only the
// eight characters.
constexpr char kRevision[] = INTERCOM_LINK_REVISION;
static_assert(sizeof(kRevision) == 9, "the link revision is eight characters");

constexpr uint32_t kBaudRate = 11250000;
// One budget for the whole start: sync_presence and sync_handshake both measure from the same
// start tick, so a slow presence phase leaves less time for the handshake.
constexpr uint32_t kSyncBudgetMs = 2000;
// sync_presence needs the count to exceed this, so at least ten more CTS-low samples than high
// ones, about ten milliseconds of steady signal at one sample per millisecond.
constexpr int kPresenceThreshold = 9;
// Armed when a frame's transmit starts and stopped when it completes; if it fires, the status
// becomes ErrorTimeout and the loop suspends.
constexpr uint32_t kTxWatchdogMs = 1000;
constexpr uint32_t kHeartbeatPeriodMs = 5000;
// One past the last data channel, so it never indexes the channel table; process_frame routes it
// to process_meta.
constexpr uint8_t kMetaChannel = IntercomChannelIdMax;

// Bits set on the link's event loop from any thread or interrupt and handled together in one pass
// of on_custom_event.
enum : uint32_t {
    IntercomCustomEventStatusChanged = (1U << 0),
    IntercomCustomEventFrameSent = (1U << 1),
    IntercomCustomEventDataAvailable = (1U << 2),
};

// Flags of the receive thread: one from the receive interrupt, one when the status leaves Ok.
enum : uint32_t {
    IntercomRxThreadFlagFrameReceived = (1U << 0),
    IntercomRxThreadFlagErrorOccurred = (1U << 1),
};

// Set by the peer's ChannelReady for that channel and never cleared; intercom_tx waits on it.
constexpr uint32_t IntercomChannelFlagReady = (1U << 0);

// Indexed by channel id, so the order must match the IntercomChannelId values.
constexpr const char* kChannelNames[IntercomChannelIdMax] = {
    "Input", "Wifi", "WifiData", "StatusLights", "Cli", "Ble", "CryptoBackup", "TlsCrypto", "Matter", "SlInfo", "Debug",
};

} // namespace

// The callback and context are atomics because intercom_channel_open may store them on another
// thread while the receive thread reads them.
struct IntercomChannel {
    Intercom* owner;
    TaviEventFlag* flags;
    std::atomic<IntercomRxCallback> callback;
    std::atomic<void*> context;
    uint8_t id;
};

// tx_frame belongs to whoever holds tx_slot until its transmit completes; rx_frame is the DMA
// target reused for every received frame, so a receive callback must be done with its data before
// it returns.
struct Intercom {
    TaviEventLoop* loop;
    TaviSemaphore* tx_slot;
    TaviEventLoopTimer* tx_watchdog;
    TaviHalSerialHandle* serial;
    TaviState* status;
    IntercomChannel channels[IntercomChannelIdMax];
    IntercomFrame tx_frame;
    IntercomFrame rx_frame;

    // Guards so that repeated notifications of the same status run the sync, and start the
    // operating threads, only once.
    bool starting;
    bool operating;
    TaviThread* rx_thread;
    TaviThreadId rx_thread_id;
    TaviThread* heartbeat_thread;
};

namespace {

// ---- status ---------------------------------------------------------------------------------------------

void set_status(Intercom* intercom, IntercomStatus status) {
    const uint8_t value = static_cast<uint8_t>(status);
    tavi_state_set(intercom->status, &value);
}

IntercomStatus get_status(Intercom* intercom) {
    uint8_t value = 0;
    tavi_state_get(intercom->status, &value);
    return static_cast<IntercomStatus>(value);
}

// Runs on the status cell's notification and only marks an event, so the status work happens on
// the link's loop thread.
void link_status_changed(const void* item, void* context) {
    (void)item;
    tavi_event_loop_set_custom_event(static_cast<Intercom*>(context)->loop, IntercomCustomEventStatusChanged);
}

// ---- transmission ---------------------------------------------------------------------------------------

uint32_t time_left(uint32_t start, uint32_t timeout) {
    // WaitForever passes through unchanged; unsigned subtraction survives tick wrap. With start
    // 100 and timeout 50: at tick 130 this gives 20, at tick 160 it gives 0.
    if(timeout == TaviWaitForever) return TaviWaitForever;
    const uint32_t elapsed = tavi_get_tick() - start;
    return elapsed >= timeout ? 0 : timeout - elapsed;
}

// Places one frame in the transmit buffer once the previous one has left; the link's loop starts it.
size_t intercom_tx_internal(Intercom* intercom, uint8_t channel_id, const uint8_t* data, size_t size, uint32_t timeout) {
    // The slot is released in begin_operation and after each completed transmit, so holding it
    // serialises all writers of tx_frame; on timeout nothing is built and 0 is returned.
    if(tavi_semaphore_acquire(intercom->tx_slot, timeout) != TaviStatusOk) return 0;
    const size_t taken = intercom_frame_build(&intercom->tx_frame, channel_id, data, size);
    // The DMA transmit is started by on_custom_event on the loop thread, not here, so this can be
    // called from any thread.
    tavi_event_loop_set_custom_event(intercom->loop, IntercomCustomEventDataAvailable);
    return taken;
}

size_t send_meta(Intercom* intercom, IntercomMetaFrameType type, uint8_t channel_id, uint32_t timeout) {
    IntercomMetaFrame meta = {};
    meta.type = static_cast<uint8_t>(type);
    meta.channel_ready.channel_id = channel_id;
    return intercom_tx_internal(intercom, kMetaChannel, reinterpret_cast<const uint8_t*>(&meta), sizeof(meta), timeout);
}

// Runs in interrupt context: it only raises FrameSent, and the watchdog stop and slot release
// happen on the loop.
void tx_complete_isr(TaviHalSerialTxEvent event, void* context) {
    if(event == TaviHalSerialTxEventComplete) {
        tavi_event_loop_set_custom_event(static_cast<Intercom*>(context)->loop, IntercomCustomEventFrameSent);
    }
}

void tx_watchdog_expired(void* context) {
    set_status(static_cast<Intercom*>(context), IntercomStatusErrorTimeout);
}

// ---- synchronisation ------------------------------------------------------------------------------------

void intercom_reset_other_side(Intercom* intercom) {
    tavi_hal_serial_reset_peer(intercom->serial, false);
}

bool sync_presence(Intercom* intercom, uint32_t start) {
    int confidence = 0;
    while(time_left(start, kSyncBudgetMs) > 0) {
        // CTS low: the other side asserts its RTS.
        confidence += tavi_hal_serial_get_pin_state(intercom->serial, TaviHalSerialPinCts) ? -1 : 1;
        if(confidence > kPresenceThreshold) return true;
        // Clamped at zero, so earlier high samples do not delay detection once CTS stays low.
        if(confidence < 0) confidence = 0;
        tavi_delay_ms(1);
    }
    TAVI_LOG_E(TAG_SYNC, "No presence signal from the other side");
    return false;
}

// Bytes other than the expected echo are read and discarded; returns false only when the shared
// budget runs out.
bool sync_echo(Intercom* intercom, uint8_t expected, uint32_t start) {
    // One byte at a time: the frames that follow the last echo must stay in the port.
    while(time_left(start, kSyncBudgetMs) > 0) {
        uint8_t byte;
        if(tavi_hal_serial_rx(intercom->serial, &byte, 1) == 1) {
            if(byte == expected) return true;
            continue;
        }
        tavi_delay_ms(1);
    }
    return false;
}

// Each of the eight characters is sent, waited on until it has left the line, and then its echo is
// awaited, all within the budget that began at start; any failure ends the handshake.
bool sync_handshake(Intercom* intercom, uint32_t start) {
    for(size_t i = 0; i < sizeof(kRevision) - 1; i++) {
        const uint8_t c = static_cast<uint8_t>(kRevision[i]);
        uint32_t left = time_left(start, kSyncBudgetMs);
        bool echoed = left > 0 && tavi_hal_serial_tx(intercom->serial, &c, 1, left) == 1;
        left = time_left(start, kSyncBudgetMs);
        echoed = echoed && left > 0 && tavi_hal_serial_tx_wait_complete(intercom->serial, left);
        echoed = echoed && sync_echo(intercom, c, start);
        if(!echoed) {
            TAVI_LOG_E(TAG_SYNC, "Handshake failure, possible version mismatch");
            return false;
        }
    }
    return true;
}

// Runs on the loop thread and blocks it for up to the sync budget.
bool intercom_sync(Intercom* intercom) {
    const uint32_t start = tavi_get_tick();
    return sync_presence(intercom, start) && sync_handshake(intercom, start);
}

// ---- reception --------------------------------------------------------------------------------------------

void rx_complete_isr(TaviHalSerialRxEvent event, void* context) {
    if(event == TaviHalSerialRxEventData) {
        // The context is the receive thread's id, registered by intercom_rx_thread itself.
        tavi_thread_flags_set(static_cast<TaviThreadId>(context), IntercomRxThreadFlagFrameReceived);
    }
}

// The context is the receive thread's id; any status other than Ok makes that thread leave its
// loop.
void rx_status_changed(const void* item, void* context) {
    if(*static_cast<const uint8_t*>(item) != IntercomStatusOk) {
        tavi_thread_flags_set(static_cast<TaviThreadId>(context), IntercomRxThreadFlagErrorOccurred);
    }
}

// The payload can carry secrets (relayed HTTP, Wi-Fi credentials, key-store data): its bytes are shown only
// on a device with the debug flag set.
void dump_frame(const IntercomFrame* frame) {
    TaviString* dump = tavi_string_alloc_printf(
        "chan : %hhu\r\nsize : %hu\r\ndata : \r\n", frame->channel_id, static_cast<uint16_t>(frame->data_size));
    if(tavi_hal_nvm_is_flag_set(TaviHalNvmFlagDebug)) {
        for(size_t i = 0; i < INTERCOM_FRAME_DATA_SIZE; i++) {
            if(i > 0 && i % 32 == 0) tavi_string_cat_str(dump, "\r\n");
            tavi_string_cat_printf(dump, "%02X ", frame->data[i]);
        }
    } else {
        tavi_string_cat_printf(dump, "(%hu bytes, shown with the debug flag set)", static_cast<uint16_t>(frame->data_size));
    }
    tavi_string_cat_printf(dump, "\r\ncheck: 0x%04X\r\n", static_cast<unsigned>(frame->check));
    TAVI_LOG_E(TAG, "%s", tavi_string_get_cstr(dump));
    tavi_string_free(dump);
}

void process_meta(Intercom* intercom, const IntercomFrame* frame) {
    // A meta frame must carry exactly one IntercomMetaFrame; any other size is dropped without
    // changing the status.
    if(frame->data_size != sizeof(IntercomMetaFrame)) {
        TAVI_LOG_W(TAG_META, "Meta frame of size %hu ignored", static_cast<uint16_t>(frame->data_size));
        return;
    }
    const IntercomMetaFrame* meta = reinterpret_cast<const IntercomMetaFrame*>(frame->data);
    switch(meta->type) {
    case IntercomMetaFrameTypeChannelReady: {
        // The number comes from the peer and indexes the channel table.
        const uint8_t channel_id = meta->channel_ready.channel_id;
        if(channel_id >= IntercomChannelIdMax) {
            TAVI_LOG_W(TAG_META, "ChannelReady for unknown channel %u ignored", static_cast<unsigned>(channel_id));
            return;
        }
        tavi_event_flag_set(intercom->channels[channel_id].flags, IntercomChannelFlagReady);
        TAVI_LOG_D(TAG_META, "OTHER side ready: %s", kChannelNames[channel_id]);
        break;
    }
    // Heartbeats only keep the line busy; receiving one needs no action.
    case IntercomMetaFrameTypeHeartbeat:
        break;
    default:
        TAVI_LOG_W(TAG_META, "Meta frame of unknown type %u ignored", static_cast<unsigned>(meta->type));
        break;
    }
}

void process_frame(Intercom* intercom, const IntercomFrame* frame) {
    const uint8_t channel_id = frame->channel_id;
    if(channel_id == kMetaChannel) {
        process_meta(intercom, frame);
        return;
    }
    // Ids above the meta channel fit no table entry and are dropped; lower ids index channels
    // directly.
    if(channel_id > kMetaChannel) {
        TAVI_LOG_W(TAG_CHANNEL, "Frame for unknown channel %u dropped", static_cast<unsigned>(channel_id));
        return;
    }
    IntercomChannel* channel = &intercom->channels[channel_id];
    // The acquire load pairs with the release store in intercom_channel_open, so the context
    // stored before it is visible here.
    const IntercomRxCallback callback = channel->callback.load(std::memory_order_acquire);
    if(callback == nullptr) {
        TAVI_LOG_W(TAG_CHANNEL, "Receive callback is NOT set, but other side is sending data");
        return;
    }
    // Also a frame without payload (valid, though senders never make one): the channel's owner decides what an
    // empty message means.
    callback(frame->data, frame->data_size, channel->context.load(std::memory_order_relaxed));
}

int32_t intercom_rx_thread(void* context) {
    Intercom* intercom = static_cast<Intercom*>(context);
    // Registered from inside the thread, so the id handed to the interrupt is this thread's own.
    tavi_hal_serial_set_rx_callback(intercom->serial, rx_complete_isr, tavi_thread_get_current_id());
    while(true) {
        // Re-armed for each frame: the DMA fills rx_frame with one full frame before the next flag
        // arrives.
        tavi_hal_serial_dma_rx_start(intercom->serial, reinterpret_cast<uint8_t*>(&intercom->rx_frame), INTERCOM_FRAME_SIZE);
        const uint32_t flags = tavi_thread_flags_wait(
            IntercomRxThreadFlagFrameReceived | IntercomRxThreadFlagErrorOccurred, TaviFlagWaitAny, TaviWaitForever);
        // An error from the wait itself, rather than a flag, re-arms and waits again.
        if(flags & TaviFlagError) continue;
        if(flags & IntercomRxThreadFlagErrorOccurred) break;
        // A frame that fails validation is fatal: ErrorFraming makes the loop suspend, and this
        // thread stops receiving.
        if(intercom_frame_validate(&intercom->rx_frame) != IntercomFrameValid) {
            set_status(intercom, IntercomStatusErrorFraming);
            dump_frame(&intercom->rx_frame);
            break;
        }
        process_frame(intercom, &intercom->rx_frame);
    }
    // The thread parks itself rather than returning.
    tavi_thread_suspend(tavi_thread_get_current_id());
    return 0;
}

void intercom_start_rx_thread(Intercom* intercom) {
    intercom->rx_thread = tavi_thread_alloc_ex("IntercomRxSrv", 2048, intercom_rx_thread, intercom);
    tavi_thread_start(intercom->rx_thread);
    intercom->rx_thread_id = tavi_thread_get_id(intercom->rx_thread);
    // The status subscription needs the thread id, so it can only be made after the thread exists.
    tavi_state_subscribe(intercom->status, rx_status_changed, intercom->rx_thread_id);
}

// ---- heartbeat ----------------------------------------------------------------------------------------------

// Keeps a frame on the line at least every few seconds, so that a peer that stops reading trips the watchdog.
int32_t intercom_heartbeat_thread(void* context) {
    Intercom* intercom = static_cast<Intercom*>(context);
    while(true) {
        send_meta(intercom, IntercomMetaFrameTypeHeartbeat, 0, TaviWaitForever);
        tavi_delay_ms(kHeartbeatPeriodMs);
    }
    return 0;
}

// ---- the link's loop ------------------------------------------------------------------------------------------

void begin_operation(Intercom* intercom) {
    // The transmit callback and DMA are set up first and the slot is released last, so callers
    // blocked in send_meta or intercom_tx, such as ChannelReady from intercom_channel_open,
    // proceed only once the link can transmit.
    tavi_hal_serial_set_tx_callback(intercom->serial, tx_complete_isr, intercom);
    tavi_hal_serial_dma_init(intercom->serial);
    intercom_start_rx_thread(intercom);
    intercom->heartbeat_thread = tavi_thread_alloc_ex("IntercomHeartbeatSrv", 768, intercom_heartbeat_thread, intercom);
    tavi_thread_start(intercom->heartbeat_thread);
    tavi_semaphore_release(intercom->tx_slot);
}

// Never returns, so the error cases in on_status_changed need no break.
[[noreturn]] void suspend_for_good(const char* reason) {
    TAVI_LOG_E(TAG, "%s", reason);
    TAVI_LOG_E(TAG, "Unrecoverable error encountered. Suspending service...");
    tavi_thread_suspend(tavi_thread_get_current_id());
    tavi_crash("Intercom resumed after a fatal error");
}

// Each status set brings a new pass through link_status_changed: Unknown runs the reset and sync,
// then sets Ok or ErrorSync, and the next pass handles that value.
void on_status_changed(Intercom* intercom) {
    switch(get_status(intercom)) {
    case IntercomStatusUnknown:
        if(intercom->starting) return;
        intercom->starting = true;
        intercom_reset_other_side(intercom);
        set_status(intercom, intercom_sync(intercom) ? IntercomStatusOk : IntercomStatusErrorSync);
        break;
    case IntercomStatusOk:
        if(intercom->operating) return;
        intercom->operating = true;
        begin_operation(intercom);
        break;
    case IntercomStatusErrorSync:
        suspend_for_good("Failed to sync with the other side");
    case IntercomStatusErrorFraming:
        suspend_for_good("Corrupt frame received");
    case IntercomStatusErrorTimeout:
        suspend_for_good("Other side is not responding");
    }
}

// A transmit starts only after DataAvailable, which intercom_tx_internal sets while holding the
// slot, so at most one frame is in flight.
void on_custom_event(uint32_t events, void* context) {
    Intercom* intercom = static_cast<Intercom*>(context);
    if(events & IntercomCustomEventStatusChanged) on_status_changed(intercom);
    if(events & IntercomCustomEventFrameSent) {
        tavi_event_loop_timer_stop(intercom->tx_watchdog);
        tavi_semaphore_release(intercom->tx_slot);
    }
    if(events & IntercomCustomEventDataAvailable) {
        // Armed for every frame and stopped on FrameSent, so only a transmit that never completes
        // trips it.
        tavi_event_loop_timer_start(intercom->tx_watchdog, kTxWatchdogMs);
        tavi_hal_serial_dma_tx(intercom->serial, reinterpret_cast<const uint8_t*>(&intercom->tx_frame), INTERCOM_FRAME_SIZE);
    }
}

// The status is set to Unknown and subscribed last, after the serial line and channels are set up,
// so the first pass of the loop can start the sync.
Intercom* intercom_alloc(void) {
    Intercom* intercom = tavi::make<Intercom>();
    intercom->loop = tavi_event_loop_alloc();
    intercom->tx_slot = tavi_semaphore_alloc(1, 0);
    intercom->tx_watchdog =
        tavi_event_loop_timer_alloc(intercom->loop, tx_watchdog_expired, TaviEventLoopTimerTypeOnce, intercom);
    intercom->serial = tavi_hal_serial_control_acquire(TaviHalSerialIdUsart1);
    tavi_check(intercom->serial);
    intercom->status = tavi_state_alloc(sizeof(uint8_t));
    tavi_event_loop_set_custom_event_callback(intercom->loop, on_custom_event, intercom);
    tavi_hal_serial_init(intercom->serial, kBaudRate);
    tavi_hal_serial_set_hw_flow_control(intercom->serial, TaviHalSerialHwFlowControlRtsCts);
    for(uint8_t i = 0; i < IntercomChannelIdMax; i++) {
        IntercomChannel* channel = &intercom->channels[i];
        channel->owner = intercom;
        channel->flags = tavi_event_flag_alloc();
        channel->id = i;
    }
    // Subscribing reports the current value at once: the first pass of the loop starts the link.
    set_status(intercom, IntercomStatusUnknown);
    tavi_state_subscribe(intercom->status, link_status_changed, intercom);
    return intercom;
}

} // namespace

extern "C" {

const char* intercom_channel_name(uint8_t channel_id) {
    // Out-of-range ids, the meta channel among them, get an empty name.
    return channel_id < IntercomChannelIdMax ? kChannelNames[channel_id] : "";
}

// The context is stored before the callback, with release ordering, so the receive thread never
// sees the callback without its context; ChannelReady then waits forever for the slot, so this
// blocks until the link is operating.
IntercomChannel* intercom_channel_open(
    Intercom* intercom, IntercomChannelId channel_id, IntercomRxCallback callback, void* context) {
    tavi_check(intercom);
    tavi_check(static_cast<unsigned>(channel_id) < IntercomChannelIdMax);
    IntercomChannel* channel = &intercom->channels[channel_id];
    channel->context.store(context, std::memory_order_relaxed);
    channel->callback.store(callback, std::memory_order_release);
    send_meta(intercom, IntercomMetaFrameTypeChannelReady, static_cast<uint8_t>(channel_id), TaviWaitForever);
    TAVI_LOG_D(TAG_META, "THIS side ready: %s", kChannelNames[channel_id]);
    return channel;
}

// Waits first for the peer's ChannelReady, then sends the data in as many frames as needed; one
// start tick bounds the wait and all frames together. Returns the bytes sent so far: 0 if the peer
// never became ready, and a partial count if time runs out midway.
size_t intercom_tx(IntercomChannel* channel, const uint8_t* data, size_t data_size, uint32_t timeout_ms) {
    tavi_check(channel);
    tavi_check(data);
    tavi_check(data_size > 0);
    const uint32_t start = tavi_get_tick();
    const uint32_t timeout = timeout_ms == TaviWaitForever ? TaviWaitForever : tavi_ms_to_ticks(timeout_ms);
    // The ready bit stays set: it is waited for, never consumed.
    const uint32_t flags =
        tavi_event_flag_wait(channel->flags, IntercomChannelFlagReady, TaviFlagWaitAny | TaviFlagNoClear, timeout);
    if((flags & TaviFlagError) || !(flags & IntercomChannelFlagReady)) return 0;
    size_t sent = 0;
    while(sent < data_size) {
        const size_t taken =
            intercom_tx_internal(channel->owner, channel->id, data + sent, data_size - sent, time_left(start, timeout));
        if(taken == 0) break;
        sent += taken;
    }
    return sent;
}

TaviState* intercom_get_state(Intercom* intercom) {
    tavi_check(intercom);
    return intercom->status;
}

// Publishes the link as a record, then runs its event loop on this thread for good; all status
// handling and transmit starts happen here.
int32_t intercom_srv(void* context) {
    (void)context;
    Intercom* intercom = intercom_alloc();
    tavi_record_create(RECORD_INTERCOM, intercom);
    while(true) tavi_event_loop_run(intercom->loop);
    return 0;
}

} // extern "C"
