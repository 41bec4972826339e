// The per-thread event loop: subscriptions to primitives, loop timers, the
// tick, pending callbacks and custom events, multiplexed onto one wait on the
// owner thread's notification slot 2.
#include <tavi/core/event_loop.h>

#include <atomic>
#include <map>

#include <tavi/core/check.h>
#include <tavi/core/kernel.h>
#include <tavi/core/log.h>
#include <tavi/core/memmgr.h>
#include <tavi/core/thread.h>
#include <tavi/port/tavi_kernel_port.h>

#define TAG "TaviEventLoop"

namespace {

// Index of the owner task's notification slot that every wake-up of this loop goes through:
// raise_flags posts to it from other threads, take_flags waits on it, and alloc and free clear it
// so stale bits neither wake a new loop nor outlive an old one.
constexpr uint32_t kLoopNotifySlot = 2;

// Node of the FIFO of callbacks queued by tavi_event_loop_pend_callback; only the owner thread
// touches the list.
struct PendingEntry {
    TaviEventLoopPendingCallback callback;
    void* context;
    PendingEntry* next;
};

using ItemMap = std::map<void*, TaviEventLoopItem*, std::less<void*>,
    tavi::HeapAllocator<std::pair<void* const, TaviEventLoopItem*>>>;

} // namespace

// One subscription: held in the loop's tree by object and in the object's link slot for its
// direction, and chained into the waiting list while a notification for it is queued.
struct TaviEventLoopItem {
    TaviEventLoop* owner; // cleared when the item is released after its callback
    TaviEventLoopEvent event;
    void* object;
    const TaviEventLoopContract* contract;
    TaviEventLoopEventCallback callback;
    void* callback_context;
    TaviEventLoopItem* prev;
    TaviEventLoopItem* next;
    // True exactly while the item is in the waiting list, so any number of notifications before
    // the loop gets to it queue the item once.
    bool waiting;
};

// A timer sits on two separate lists: list_* is the schedule of active timers sorted by remaining
// time, queue_* is the FIFO of requests the owner applies on its next pass.
struct TaviEventLoopTimer {
    TaviEventLoop* owner;
    TaviEventLoopTimerCallback callback;
    void* context;
    uint32_t interval;
    uint32_t start_time;
    // Interval of a Start request still queued; interval keeps the one in force until the request
    // is applied.
    uint32_t next_interval;
    TaviEventLoopTimer* list_prev;
    TaviEventLoopTimer* list_next;
    TaviEventLoopTimer* queue_prev;
    TaviEventLoopTimer* queue_next;
    // At most one request per timer; a newer one replaces the queued one and moves the timer to
    // the queue's tail.
    TaviEventLoopTimerRequest request;
    bool active;
    bool periodic;
};

// Fields other than state, the waiting list and custom.events are used without locks, which holds
// only because every owner-side entry point calls check_owner.
struct TaviEventLoop {
    // The task that allocated the loop; check_owner and raise_flags compare the current task
    // against it.
    KportTask* thread_id;
    TaviThread* thread;
    // Set only when alloc installed its own signal callback, so free never removes a handler
    // someone else set.
    bool signal_callback_installed;

    std::atomic<TaviEventLoopState> state; // read from any thread
    // Item whose callback is running; unsubscribe defers destroying it until process_waiting_item
    // has finished with it.
    TaviEventLoopItem* current_item;
    // Keyed by object, so a loop holds at most one subscription per object whatever its direction.
    ItemMap tree;

    // Changed from any thread or interrupt: only inside critical sections.
    TaviEventLoopItem* waiting_head;
    TaviEventLoopItem* waiting_tail;

    // Owner thread only.
    uint32_t own_flags; // raised by the owner itself, taken on its next pass
    TaviEventLoopTimer* timer_head;
    TaviEventLoopTimer* timer_tail;
    TaviEventLoopTimer* queue_head;
    TaviEventLoopTimer* queue_tail;
    PendingEntry* pending_head;
    PendingEntry* pending_tail;
    size_t timer_count; // allocated and not yet released, started or not

    struct {
        uint32_t interval;
        uint32_t prev_time;
        TaviEventLoopTickCallback callback;
        void* callback_context;
    } tick;

    struct {
        uint32_t events; // any thread, in critical sections
        TaviEventLoopCustomEventCallback callback;
        void* context;
    } custom;
};

namespace {

// Crashes unless called on the loop's owner task, which is what keeps the owner-only fields
// consistent.
void check_owner(const TaviEventLoop* loop) {
    tavi_check(loop);
    tavi_check(kport_task_current() == loop->thread_id);
}

// The owner raising flags for itself needs no kernel call: it takes them on
// its next pass, together with what other threads raised meanwhile.
void raise_flags(TaviEventLoop* loop, uint32_t flags) {
    if(kport_task_current() == loop->thread_id) {
        loop->own_flags |= flags;
    } else {
        kport_notify(loop->thread_id, kLoopNotifySlot, flags, nullptr);
    }
}

// The flags raised since the last pass, waiting up to timeout for some.
uint32_t take_flags(TaviEventLoop* loop, uint32_t timeout) {
    // Flags the owner raised for itself are taken first; if there are any, the wait below becomes
    // a poll so they are not delayed by the timeout.
    uint32_t flags = loop->own_flags;
    loop->own_flags = 0;
    uint32_t raised = 0;
    if(kport_notify_wait(kLoopNotifySlot, 0, TaviEventLoopFlagAll, &raised, flags ? 0 : timeout)) {
        flags |= raised;
    }
    return flags;
}

// Turns the thread's Exit signal into a loop stop and reports it handled; any other signal is left
// to others by returning false.
bool loop_signal_callback(uint32_t signal, void* argument, void* context) {
    (void)argument;
    if(signal == TaviSignalExit) {
        tavi_event_loop_stop(static_cast<TaviEventLoop*>(context));
        return true;
    }
    return false;
}

// Waiting list; the caller holds a critical section.

void waiting_append(TaviEventLoop* loop, TaviEventLoopItem* item) {
    // Appending at the tail makes items run in the order they were first notified.
    item->prev = loop->waiting_tail;
    item->next = nullptr;
    if(loop->waiting_tail) {
        loop->waiting_tail->next = item;
    } else {
        loop->waiting_head = item;
    }
    loop->waiting_tail = item;
    item->waiting = true;
}

// Clearing the links and the waiting mark lets the item be appended again later.
void waiting_remove(TaviEventLoop* loop, TaviEventLoopItem* item) {
    if(item->prev) {
        item->prev->next = item->next;
    } else {
        loop->waiting_head = item->next;
    }
    if(item->next) {
        item->next->prev = item->prev;
    } else {
        loop->waiting_tail = item->prev;
    }
    item->prev = nullptr;
    item->next = nullptr;
    item->waiting = false;
}

// A loop with items waiting has its Event flag raised already, or raises it
// again at the end of the pass that takes the first one: only the first item
// needs to raise it.
void item_notify(TaviEventLoopItem* item) {
    TaviEventLoop* loop = item->owner;
    tavi_check(loop);
    if(item->waiting) {
        return;
    }
    // Example: A then B notified before a pass: A raises Event, B only appends; the pass takes A
    // and, seeing B at the head, raises Event again.
    const bool first = loop->waiting_head == nullptr;
    waiting_append(loop, item);
    if(first) {
        raise_flags(loop, TaviEventLoopFlagEvent);
    }
}

// In maps to item_in and everything else to item_out; callers have already limited the direction
// to In or Out.
TaviEventLoopItem** link_slot(TaviEventLoopLink* link, uint32_t direction) {
    return direction == TaviEventLoopEventIn ? &link->item_in : &link->item_out;
}

// Timers

uint32_t timer_remaining(const TaviEventLoopTimer* timer, uint32_t now) {
    // Unsigned subtraction survives tick wrap: start 0xFFFFFFF0, now 0x10 gives elapsed 32, so an
    // interval of 100 leaves 68; an overdue timer gives 0.
    uint32_t elapsed = now - timer->start_time;
    return elapsed < timer->interval ? timer->interval - elapsed : 0;
}

void timer_list_remove(TaviEventLoop* loop, TaviEventLoopTimer* timer) {
    if(timer->list_prev) {
        timer->list_prev->list_next = timer->list_next;
    } else {
        loop->timer_head = timer->list_next;
    }
    if(timer->list_next) {
        timer->list_next->list_prev = timer->list_prev;
    } else {
        loop->timer_tail = timer->list_prev;
    }
    timer->list_prev = nullptr;
    timer->list_next = nullptr;
}

// Keeps the list ordered by remaining time; equal times keep scheduling order.
void timer_schedule(TaviEventLoop* loop, TaviEventLoopTimer* timer, uint32_t now) {
    // Walks back from the tail while the neighbour is strictly later: with remaining times 10, 20,
    // 20, 50 a new 20 goes after the second 20.
    const uint32_t remaining = timer_remaining(timer, now);
    TaviEventLoopTimer* after = loop->timer_tail;
    while(after && timer_remaining(after, now) > remaining) {
        after = after->list_prev;
    }
    timer->list_prev = after;
    if(after) {
        timer->list_next = after->list_next;
        after->list_next = timer;
    } else {
        timer->list_next = loop->timer_head;
        loop->timer_head = timer;
    }
    if(timer->list_next) {
        timer->list_next->list_prev = timer;
    } else {
        loop->timer_tail = timer;
    }
}

void timer_queue_remove(TaviEventLoop* loop, TaviEventLoopTimer* timer) {
    if(timer->queue_prev) {
        timer->queue_prev->queue_next = timer->queue_next;
    } else {
        loop->queue_head = timer->queue_next;
    }
    if(timer->queue_next) {
        timer->queue_next->queue_prev = timer->queue_prev;
    } else {
        loop->queue_tail = timer->queue_prev;
    }
    timer->queue_prev = nullptr;
    timer->queue_next = nullptr;
}

void timer_queue_append(TaviEventLoop* loop, TaviEventLoopTimer* timer) {
    timer->queue_prev = loop->queue_tail;
    timer->queue_next = nullptr;
    if(loop->queue_tail) {
        loop->queue_tail->queue_next = timer;
    } else {
        loop->queue_head = timer;
    }
    loop->queue_tail = timer;
}

// Requests never change a timer at once: they wait in the queue until the owner's next pass, so
// interval and active report the old state until then.
void timer_enqueue_request(TaviEventLoopTimer* timer, TaviEventLoopTimerRequest request) {
    tavi_check(timer);
    TaviEventLoop* loop = timer->owner;
    check_owner(loop);
    if(timer->request != TaviEventLoopTimerRequestNone) {
        // A timer with a pending Free is gone for its user.
        tavi_check(timer->request != TaviEventLoopTimerRequestFree);
        timer_queue_remove(loop, timer);
    }
    timer->request = request;
    timer_queue_append(loop, timer);
    // On the owner thread this only sets own_flags, so the request is applied on the next pass
    // without a kernel call.
    raise_flags(loop, TaviEventLoopFlagTimer);
}

void timer_apply_requests(TaviEventLoop* loop) {
    // One clock read for the batch, so timers started by the same pass share a start time.
    const uint32_t now = tavi_get_tick();
    while(TaviEventLoopTimer* timer = loop->queue_head) {
        timer_queue_remove(loop, timer);
        if(timer->active) {
            // An active timer leaves the schedule first, so Start re-inserts it at its new place
            // and Stop or Free leave it out.
            timer_list_remove(loop, timer);
        }
        const TaviEventLoopTimerRequest request = timer->request;
        timer->request = TaviEventLoopTimerRequestNone;
        switch(request) {
        case TaviEventLoopTimerRequestStart:
            timer->active = true;
            timer->interval = timer->next_interval;
            timer->start_time = now;
            timer_schedule(loop, timer, now);
            break;
        case TaviEventLoopTimerRequestStop:
            timer->active = false;
            break;
        case TaviEventLoopTimerRequestFree:
            tavi::destroy(timer);
            // Balances the increment in tavi_event_loop_timer_alloc; free checks the count reaches
            // zero.
            loop->timer_count--;
            break;
        default:
            tavi_crash(TAVI_CRASH_FATAL);
        }
    }
}

// Fires only the head of the schedule, the timer due first, and at most one per call; returns
// false when nothing is due.
bool timer_fire_one(TaviEventLoop* loop) {
    TaviEventLoopTimer* timer = loop->timer_head;
    if(timer == nullptr) {
        return false;
    }
    const uint32_t now = tavi_get_tick();
    if(now - timer->start_time < timer->interval) {
        return false;
    }
    // A Stop or Free queued by a callback earlier in this pass, after the requests were applied,
    // must keep the timer from firing before it takes effect.
    if(timer->request == TaviEventLoopTimerRequestStop || timer->request == TaviEventLoopTimerRequestFree) {
        return false;
    }
    timer_list_remove(loop, timer);
    if(timer->periodic) {
        // Keep the phase: skip the periods that were missed instead of replaying them.
        timer->start_time += timer->interval * ((now - timer->start_time) / timer->interval);
        timer_schedule(loop, timer, now);
    } else {
        timer->active = false;
    }
    // The timer is rescheduled or marked inactive before its callback, so the callback may stop,
    // restart or free it through requests.
    timer->callback(timer->context);
    return true;
}

// No tick callback means no deadline; otherwise the same wrap-safe arithmetic as timer_remaining.
uint32_t tick_remaining(const TaviEventLoop* loop, uint32_t now) {
    if(loop->tick.callback == nullptr) {
        return KPORT_WAIT_FOREVER;
    }
    uint32_t elapsed = now - loop->tick.prev_time;
    return elapsed < loop->tick.interval ? loop->tick.interval - elapsed : 0;
}

void tick_run_if_due(TaviEventLoop* loop) {
    if(loop->tick.callback == nullptr || tick_remaining(loop, tavi_get_tick()) != 0) {
        return;
    }
    // Advance by exactly one interval so that a late tick catches up on the following passes.
    loop->tick.prev_time += loop->tick.interval;
    loop->tick.callback(loop->tick.callback_context);
}

// Pending callbacks

void pending_run(TaviEventLoop* loop) {
    // The head is re-read each round, so callbacks pended by a running callback also run in this
    // call; the entry is copied and freed before its callback runs.
    while(PendingEntry* entry = loop->pending_head) {
        loop->pending_head = entry->next;
        if(loop->pending_head == nullptr) {
            loop->pending_tail = nullptr;
        }
        TaviEventLoopPendingCallback callback = entry->callback;
        void* context = entry->context;
        tavi_free(entry);
        callback(context);
    }
}

// Discards queued callbacks without calling them.
void pending_drop(TaviEventLoop* loop) {
    while(PendingEntry* entry = loop->pending_head) {
        loop->pending_head = entry->next;
        tavi_free(entry);
    }
    loop->pending_tail = nullptr;
}

// Without a callback the bits stay accumulated; setting the callback later raises Custom again for
// them.
void custom_run(TaviEventLoop* loop) {
    if(loop->custom.callback == nullptr) {
        return;
    }
    uint32_t events;
    {
        // The bits are swapped out under the critical section so bits set during the callback are
        // kept for the next pass, which their own raise triggers.
        tavi::CriticalSection critical;
        events = loop->custom.events;
        loop->custom.events = 0;
    }
    loop->custom.callback(events, loop->custom.context);
}

// Subscriptions

void subscribe(TaviEventLoop* loop, void* object, const TaviEventLoopContract* contract, TaviEventLoopEvent event,
    TaviEventLoopEventCallback callback, void* context) {
    tavi_check(loop);
    tavi_check(object);
    tavi_check(callback);
    tavi_assert(contract);
    check_owner(loop);
    // A second subscription for the same object from this loop crashes, even in the other
    // direction.
    tavi_check(loop->tree.find(object) == loop->tree.end());

    const uint32_t direction = event & TaviEventLoopEventMask;
    if(direction != TaviEventLoopEventIn && direction != TaviEventLoopEventOut) {
        tavi_crash(TAVI_CRASH_FATAL);
    }

    TaviEventLoopItem* item = tavi::make<TaviEventLoopItem>();
    item->owner = loop;
    item->event = event;
    item->object = object;
    item->contract = contract;
    item->callback = callback;
    item->callback_context = context;
    // The map is touched only by the owner thread; the notify path goes through the link.
    loop->tree.emplace(object, item);

    // The slot exchange, the level check and item_notify happen in one critical section, as the
    // waiting list requires.
    tavi::CriticalSection critical;
    TaviEventLoopItem** slot = link_slot(contract->get_link(object), direction);
    // The slot lives in the object's link, so each direction of an object can have only one
    // subscriber across all loops.
    tavi_check(__atomic_exchange_n(slot, item, __ATOMIC_SEQ_CST) == nullptr);
    // A level subscription to an object that is already ready is queued at once; an edge
    // subscription waits for the next notification.
    if(!(event & TaviEventLoopEventFlagEdge) && contract->get_level(object, static_cast<TaviEventLoopEvent>(direction))) {
        item_notify(item);
    }
}

TaviEventLoopEvent item_direction(const TaviEventLoopItem* item) {
    return static_cast<TaviEventLoopEvent>(item->event & TaviEventLoopEventMask);
}

bool item_level(const TaviEventLoopItem* item) {
    return item->contract->get_level(item->object, item_direction(item));
}

// Handles one item per call; if more are waiting it raises Event again, so timers and pending
// callbacks get turns between item callbacks.
void process_waiting_item(TaviEventLoop* loop) {
    TaviEventLoopItem* item;
    {
        tavi::CriticalSection critical;
        item = loop->waiting_head;
        if(item == nullptr) {
            return;
        }
        waiting_remove(loop, item);
    }

    const bool edge = item->event & TaviEventLoopEventFlagEdge;
    TaviEventLoopProcessStatus status = TaviEventLoopProcessStatusComplete;

    // A level item whose condition is gone (another consumer was faster) is left
    // alone; in particular a FlagOnce subscription is kept for the next time.
    if(edge || item_level(item)) {
        // Set before a FlagOnce unsubscribe so that unsubscribe defers destroying the item whose
        // callback is about to run.
        loop->current_item = item;
        if(item->event & TaviEventLoopEventFlagOnce) {
            tavi_event_loop_unsubscribe(loop, item->object);
        }
        item->callback(item->object, item->callback_context);
        // An item released in its own callback must not touch its object again:
        // the callback may have freed it.
        if(!edge && item->owner && item_level(item)) {
            status = TaviEventLoopProcessStatusIncomplete;
        }
        loop->current_item = nullptr;
        // owner cleared means the callback or FlagOnce unsubscribed the item; it is destroyed
        // below, after its last use.
        if(item->owner == nullptr) {
            status = TaviEventLoopProcessStatusFreeLater;
        }
    }

    switch(status) {
    case TaviEventLoopProcessStatusComplete:
    case TaviEventLoopProcessStatusIncomplete:
        break;
    case TaviEventLoopProcessStatusFreeLater:
        tavi::destroy(item);
        break;
    default:
        tavi_crash(TAVI_CRASH_FATAL);
    }

    tavi::CriticalSection critical;
    // Only an Incomplete item is re-queued, so a destroyed item is never appended again.
    if(status == TaviEventLoopProcessStatusIncomplete) {
        item_notify(item);
    }
    if(loop->waiting_head) {
        raise_flags(loop, TaviEventLoopFlagEvent);
    }
}

} // namespace

// Only In or Out is accepted; anything else crashes.
void tavi_event_loop_link_notify(TaviEventLoopLink* link, TaviEventLoopEvent event) {
    tavi_check(link);
    TaviEventLoopItem** slot;
    if(event == TaviEventLoopEventIn) {
        slot = &link->item_in;
    } else if(event == TaviEventLoopEventOut) {
        slot = &link->item_out;
    } else {
        tavi_crash(TAVI_CRASH_FATAL);
    }
    // Most operations have no subscription in their direction: those need no
    // critical section. Read-modify-write on both sides (subscribe() exchanges
    // the slot): either this sees the new subscription, or the subscription's
    // level check sees what the operation changed.
    if(__atomic_fetch_add(slot, 0, __ATOMIC_SEQ_CST) == nullptr) {
        return;
    }
    tavi::CriticalSection critical;
    // Re-read inside the critical section: unsubscribe clears the slot under one too, so an item
    // seen here has not yet been unsubscribed.
    TaviEventLoopItem* item = __atomic_load_n(slot, __ATOMIC_RELAXED);
    if(item) {
        item_notify(item);
    }
}

// Binds the loop to the calling task; every later owner-only call must come from that task.
TaviEventLoop* tavi_event_loop_alloc(void) {
    KportTask* task = kport_task_current();
    tavi_check(task);
    TaviEventLoop* loop = tavi::make<TaviEventLoop>();
    loop->thread_id = task;
    loop->state = TaviEventLoopStateStopped;
    kport_notify_clear(task, kLoopNotifySlot);

    loop->thread = tavi_thread_get_current();
    // A task that is not a TaviThread gets no signal handling, and an existing handler is kept
    // rather than replaced.
    if(loop->thread && tavi_thread_get_signal_callback(loop->thread) == nullptr) {
        tavi_thread_set_signal_callback(loop->thread, loop_signal_callback, loop);
        loop->signal_callback_installed = true;
    }
    return loop;
}

void tavi_event_loop_free(TaviEventLoop* loop) {
    check_owner(loop);
    tavi_check(loop->state == TaviEventLoopStateStopped);

    // Removes the handler only if it is still the one alloc installed.
    if(loop->signal_callback_installed && tavi_thread_get_signal_callback(loop->thread) == loop_signal_callback) {
        tavi_thread_set_signal_callback(loop->thread, nullptr, nullptr);
    }

    // Applying queued requests first lets pending Frees release their timers before the checks
    // below.
    timer_apply_requests(loop);
    // A timer that was never started is not in the list but would still point at
    // the loop: every timer must have been freed.
    tavi_check(loop->timer_head == nullptr);
    tavi_check(loop->timer_count == 0);
    // Every object must be unsubscribed: a link left behind would point at a
    // released item. That covers every waiting item as well.
    tavi_check(loop->tree.empty());
    {
        tavi::CriticalSection critical;
        tavi_check(loop->waiting_head == nullptr);
    }
    // Callbacks still queued are dropped without being called.
    pending_drop(loop);

    // A poll with timeout 0, only to report flags nobody handled.
    uint32_t bits = take_flags(loop, 0);
    if(bits & TaviEventLoopFlagAll) {
        TAVI_LOG_D(TAG, "Some events were not processed: 0x%lx", static_cast<unsigned long>(bits));
    }
    kport_notify_clear(loop->thread_id, kLoopNotifySlot);
    tavi::destroy(loop);
}

void tavi_event_loop_run(TaviEventLoop* loop) {
    check_owner(loop);
    // Restarting the tick clock avoids a burst of catch-up ticks for the time the loop was
    // stopped.
    if(loop->tick.callback) {
        loop->tick.prev_time = tavi_get_tick();
    }
    loop->state = TaviEventLoopStateRunning;

    // Work left over from an earlier run (stopped with items waiting, requests
    // or callbacks queued) would otherwise sleep until an unrelated wake-up.
    uint32_t leftover = 0;
    {
        tavi::CriticalSection critical;
        if(loop->waiting_head) {
            leftover |= TaviEventLoopFlagEvent;
        }
        if(loop->custom.events && loop->custom.callback) {
            leftover |= TaviEventLoopFlagCustom;
        }
    }
    if(loop->queue_head) {
        leftover |= TaviEventLoopFlagTimer;
    }
    if(loop->pending_head) {
        leftover |= TaviEventLoopFlagPending;
    }
    if(leftover) {
        raise_flags(loop, leftover);
    }

    while(true) {
        // A loop without timers or tick waits forever: it need not read the clock on every pass.
        uint32_t timeout = KPORT_WAIT_FOREVER;
        if(loop->timer_head || loop->tick.callback) {
            const uint32_t now = tavi_get_tick();
            // Waits only until the nearer deadline: a timer due in 30 and a tick due in 10 give a
            // timeout of 10.
            timeout = loop->timer_head ? timer_remaining(loop->timer_head, now) : KPORT_WAIT_FOREVER;
            const uint32_t tick_timeout = tick_remaining(loop, now);
            if(tick_timeout < timeout) {
                timeout = tick_timeout;
            }
        }

        const uint32_t flags = take_flags(loop, timeout);
        if(flags) {
            if(flags & TaviEventLoopFlagStop) {
                // Other flags taken with Stop are not handled, but the state they stand for
                // remains and the next run re-raises it through the leftover check.
                break;
            }
            if(flags & TaviEventLoopFlagEvent) {
                process_waiting_item(loop);
            }
            if(flags & TaviEventLoopFlagTimer) {
                timer_apply_requests(loop);
            }
            if(flags & TaviEventLoopFlagPending) {
                pending_run(loop);
            }
            if(flags & TaviEventLoopFlagCustom) {
                custom_run(loop);
            }
        }

        // At most one timer fires per pass; while more are due the head's remaining time is 0, so
        // the next passes do not wait. The tick runs only in passes where no timer fired.
        if(!timer_fire_one(loop)) {
            tick_run_if_due(loop);
        }
    }

    loop->state = TaviEventLoopStateStopped;
}

// Has no owner check, so it can be called from any thread; from the owner itself, for example
// inside a callback, the loop exits at the start of its next pass.
void tavi_event_loop_stop(TaviEventLoop* loop) {
    tavi_check(loop);
    raise_flags(loop, TaviEventLoopFlagStop);
}

TaviEventLoopState tavi_event_loop_get_state(TaviEventLoop* loop) {
    tavi_check(loop);
    return loop->state;
}

// A null callback disables the tick and skips the interval check; prev_time is reset so the first
// tick comes one full interval later.
void tavi_event_loop_tick_set(TaviEventLoop* loop, uint32_t interval, TaviEventLoopTickCallback callback, void* context) {
    check_owner(loop);
    if(callback) {
        tavi_check(interval > 0);
    }
    loop->tick.interval = interval;
    loop->tick.callback = callback;
    loop->tick.callback_context = context;
    loop->tick.prev_time = tavi_get_tick();
}

// Owner only; callbacks run in FIFO order on the next pass, not inside this call.
void tavi_event_loop_pend_callback(TaviEventLoop* loop, TaviEventLoopPendingCallback callback, void* context) {
    check_owner(loop);
    tavi_check(callback);
    PendingEntry* entry = tavi::make<PendingEntry>();
    entry->callback = callback;
    entry->context = context;
    if(loop->pending_tail) {
        loop->pending_tail->next = entry;
    } else {
        loop->pending_head = entry;
    }
    loop->pending_tail = entry;
    raise_flags(loop, TaviEventLoopFlagPending);
}

// Raises Custom at once if bits were set before any callback was installed.
void tavi_event_loop_set_custom_event_callback(
    TaviEventLoop* loop, TaviEventLoopCustomEventCallback callback, void* context) {
    check_owner(loop);
    tavi_check(callback);
    tavi::CriticalSection critical;
    loop->custom.callback = callback;
    loop->custom.context = context;
    if(loop->custom.events) {
        raise_flags(loop, TaviEventLoopFlagCustom);
    }
}

// Callable from any thread: bits from several calls are OR-ed together and delivered in one
// callback.
void tavi_event_loop_set_custom_event(TaviEventLoop* loop, uint32_t events) {
    tavi_check(loop);
    {
        tavi::CriticalSection critical;
        loop->custom.events |= events;
    }
    raise_flags(loop, TaviEventLoopFlagCustom);
}

// The wrappers below differ only in the contract, which supplies the object's link and its level
// for a direction.
void tavi_event_loop_subscribe_message_queue(TaviEventLoop* loop, TaviMessageQueue* queue, TaviEventLoopEvent event,
    TaviEventLoopEventCallback callback, void* context) {
    subscribe(loop, queue, &tavi_message_queue_event_loop_contract, event, callback, context);
}

void tavi_event_loop_subscribe_semaphore(TaviEventLoop* loop, TaviSemaphore* semaphore, TaviEventLoopEvent event,
    TaviEventLoopEventCallback callback, void* context) {
    subscribe(loop, semaphore, &tavi_semaphore_event_loop_contract, event, callback, context);
}

void tavi_event_loop_subscribe_stream_buffer(TaviEventLoop* loop, TaviStreamBuffer* stream, TaviEventLoopEvent event,
    TaviEventLoopEventCallback callback, void* context) {
    subscribe(loop, stream, &tavi_stream_buffer_event_loop_contract, event, callback, context);
}

void tavi_event_loop_subscribe_event_flag(TaviEventLoop* loop, TaviEventFlag* flag, TaviEventLoopEvent event,
    TaviEventLoopEventCallback callback, void* context) {
    subscribe(loop, flag, &tavi_event_flag_event_loop_contract, event, callback, context);
}

void tavi_event_loop_unsubscribe(TaviEventLoop* loop, void* object) {
    tavi_check(loop);
    tavi_check(object);
    check_owner(loop);

    auto found = loop->tree.find(object);
    tavi_check(found != loop->tree.end());
    TaviEventLoopItem* item = found->second;
    // An item whose owner was cleared has been unsubscribed already and is no longer in the tree.
    tavi_check(item->owner == loop);
    loop->tree.erase(found);

    bool release_now;
    {
        tavi::CriticalSection critical;
        TaviEventLoopItem** slot = link_slot(item->contract->get_link(object), item_direction(item));
        // The object's slot must still hold this item; clearing it stops further notifications
        // reaching the item.
        tavi_check(__atomic_load_n(slot, __ATOMIC_RELAXED) == item);
        __atomic_store_n(slot, nullptr, __ATOMIC_RELAXED);
        // A queued notification is dropped with the item so the loop never processes it after
        // destroy.
        if(item->waiting) {
            waiting_remove(loop, item);
        }
        release_now = item != loop->current_item;
        // The running callback still uses it: released once the callback returns.
        item->owner = nullptr;
    }
    if(release_now) {
        tavi::destroy(item);
    }
}

bool tavi_event_loop_is_subscribed(TaviEventLoop* loop, void* object) {
    tavi_check(loop);
    tavi_check(object);
    check_owner(loop);
    return loop->tree.find(object) != loop->tree.end();
}

// The timer starts inactive with no request and is scheduled only once a Start request is applied;
// the count covers it until its Free is applied.
TaviEventLoopTimer* tavi_event_loop_timer_alloc(
    TaviEventLoop* loop, TaviEventLoopTimerCallback callback, TaviEventLoopTimerType type, void* context) {
    check_owner(loop);
    tavi_check(callback);
    tavi_check(type == TaviEventLoopTimerTypeOnce || type == TaviEventLoopTimerTypePeriodic);
    TaviEventLoopTimer* timer = tavi::make<TaviEventLoopTimer>();
    timer->owner = loop;
    timer->callback = callback;
    timer->context = context;
    timer->periodic = type == TaviEventLoopTimerTypePeriodic;
    loop->timer_count++;
    return timer;
}

// The timer is released when the loop applies the request; until then any further request on it
// crashes through the Free check.
void tavi_event_loop_timer_free(TaviEventLoopTimer* timer) {
    timer_enqueue_request(timer, TaviEventLoopTimerRequestFree);
}

// A one-shot timer may use interval 0: it fires on the first pass after its Start is applied.
void tavi_event_loop_timer_start(TaviEventLoopTimer* timer, uint32_t interval) {
    tavi_check(timer);
    // A periodic timer of interval 0 would never let the loop wait.
    tavi_check(!timer->periodic || interval > 0);
    check_owner(timer->owner);
    tavi_check(timer->request != TaviEventLoopTimerRequestFree);
    timer->next_interval = interval;
    timer_enqueue_request(timer, TaviEventLoopTimerRequestStart);
}

// Takes the interval in force, not next_interval, so a start(t, 50) still queued is replaced by a
// start with the previous interval.
void tavi_event_loop_timer_restart(TaviEventLoopTimer* timer) {
    tavi_check(timer);
    tavi_check(!timer->periodic || timer->interval > 0);
    check_owner(timer->owner);
    tavi_check(timer->request != TaviEventLoopTimerRequestFree);
    timer->next_interval = timer->interval;
    timer_enqueue_request(timer, TaviEventLoopTimerRequestStart);
}

void tavi_event_loop_timer_stop(TaviEventLoopTimer* timer) {
    timer_enqueue_request(timer, TaviEventLoopTimerRequestStop);
}

// Computed from the last applied start even for a stopped timer; an overdue or expired timer gives
// 0.
uint32_t tavi_event_loop_timer_get_remaining_time(const TaviEventLoopTimer* timer) {
    tavi_check(timer);
    return timer_remaining(timer, tavi_get_tick());
}

uint32_t tavi_event_loop_timer_get_interval(const TaviEventLoopTimer* timer) {
    tavi_check(timer);
    return timer->interval;
}

// Reflects applied requests only: right after tavi_event_loop_timer_start this is still false
// until the loop's next pass.
bool tavi_event_loop_timer_is_running(const TaviEventLoopTimer* timer) {
    tavi_check(timer);
    return timer->active;
}
