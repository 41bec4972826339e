// Thread statistics: samples every kernel task and computes CPU shares.
#include "thread_list.h"
#include "check.h"
#include "memmgr.h"

#include "tavi/port/tavi_hal.h"
#include "tavi/port/tavi_kernel_port.h"

#include <cstring>

namespace {
// Caps both the item array and the static kernel status buffer. Tasks beyond 96 are not listed.
constexpr size_t kMaxItems = 96;

// Items point at these string literals, so nothing is freed. Any value outside the enum gives "?".
const char* state_name(KportTaskState state) {
    switch(state) {
    case KportTaskStateRunning:
        return "Running";
    case KportTaskStateReady:
        return "Ready";
    case KportTaskStateBlocked:
        return "Blocked";
    case KportTaskStateSuspended:
        return "Suspended";
    case KportTaskStateDeleted:
        return "Deleted";
    case KportTaskStateInvalid:
        return "Invalid";
    }
    return "?";
}
} // namespace

// Each previous/current pair holds two consecutive samples. Every enumeration computes its deltas
// from them.
struct TaviThreadList {
    TaviThreadListItem items[kMaxItems];
    size_t count;
    uint64_t runtime_previous;
    uint64_t runtime_current;
    uint32_t isr_previous;
    uint32_t isr_current;
};

extern "C" {

// tavi_thread_enumerate reads count and the stored totals, so they have to start at zero. The
// first sample's deltas are then measured from zero.
TaviThreadList* tavi_thread_list_alloc(void) {
    return static_cast<TaviThreadList*>(tavi_malloc(sizeof(TaviThreadList)));
}

void tavi_thread_list_free(TaviThreadList* list) {
    tavi_free(list);
}

size_t tavi_thread_list_size(const TaviThreadList* list) {
    return list->count;
}

// Out-of-range positions give null. Items move when the next enumeration compacts the array.
TaviThreadListItem* tavi_thread_list_get_at(TaviThreadList* list, size_t position) {
    return position < list->count ? &list->items[position] : nullptr;
}

// Gives a fraction, not a percent. Example: an ISR time delta of 500 over a runtime delta of 10000
// gives 0.05. It gives 0 when the two samples have the same runtime total.
float tavi_thread_list_get_isr_time(const TaviThreadList* list) {
    uint64_t runtime = list->runtime_current - list->runtime_previous;
    if(runtime == 0) return 0.0f;
    return (float)(list->isr_current - list->isr_previous) / (float)runtime;
}

void tavi_thread_enumerate(TaviThreadList* list) {
    // Static, so the status array does not sit on the caller's stack. Two concurrent enumerations
    // would share this buffer.
    static KportTaskStatus statuses[kMaxItems];
    // Items refreshed by this sample; two samples may fall into one tick, so
    // the tick alone cannot tell a released task's item from a live one.
    bool sampled[kMaxItems] = {};
    uint32_t tick = kport_get_tick();
    // The scheduler stays suspended until the loop ends, so the task list and the runtime totals
    // form one snapshot.
    kport_scheduler_suspend();
    size_t count = kport_task_enumerate(statuses, kMaxItems);
    list->runtime_previous = list->runtime_current;
    list->runtime_current = kport_get_runtime_total();
    list->isr_previous = list->isr_current;
    list->isr_current = tavi_hal_interrupt_get_time_in_isr_total();
    for(size_t i = 0; i < count; i++) {
        KportTaskStatus& status = statuses[i];
        TaviThreadListItem* item = nullptr;
        // Items persist across calls and are matched by kernel task handle.
        for(size_t j = 0; j < list->count; j++) {
            if(list->items[j].thread_id == status.task) item = &list->items[j];
        }
        if(!item) {
            // When every slot is taken, tasks that are new in this sample are skipped.
            if(list->count >= kMaxItems) continue;
            item = &list->items[list->count++];
            std::memset(item, 0, sizeof(*item));
            item->thread_id = status.task;
        }
        sampled[item - list->items] = true;
        TaviThread* thread = static_cast<TaviThread*>(kport_task_tls_get(status.task, 1));
        item->thread = thread;
        item->app_id = tavi_thread_get_appid(status.task);
        item->name = status.name;
        item->priority = (TaviThreadPriority)status.priority;
        item->stack_address = (uint32_t)status.stack_base;
        // SIZE_MAX stands for an unknown heap size. It leaves the previous value, which is 0 for a
        // new item.
        size_t heap = thread ? memmgr_heap_get_thread_memory(thread) : SIZE_MAX;
        if(heap != SIZE_MAX) item->heap = heap;
        // Counts the last 4-byte word as well. Example: base 0x1000 and top 0x1FFC give 4096.
        item->stack_size = (uint32_t)(status.stack_top - status.stack_base + 4);
        item->stack_min_free = status.stack_min_free;
        item->state = state_name(status.state);
        item->counter_previous = item->counter_current;
        item->counter_current = status.runtime_counter;
        item->tick = tick;
    }
    kport_scheduler_resume();

    uint64_t runtime = list->runtime_current - list->runtime_previous;
    size_t kept = 0;
    for(size_t i = 0; i < list->count; i++) {
        TaviThreadListItem& item = list->items[i];
        if(!sampled[i]) continue;
        float cpu = 0.0f;
        // A new item has previous 0, and an unchanged counter gives no change, so both show 0%.
        // Example: a counter delta of 2500 over a runtime delta of 10000 gives 25%.
        if(item.counter_previous && item.counter_current && item.counter_current != item.counter_previous && runtime) {
            cpu = (float)(item.counter_current - item.counter_previous) / (float)runtime * 100.0f;
            // Shares over 200% are treated as meaningless and shown as 0.
            if(cpu > 200.0f) cpu = 0.0f;
        }
        item.cpu = cpu;
        // Compacts in place, keeping order. Tasks missing from this sample are dropped.
        list->items[kept++] = item;
    }
    list->count = kept;
}

} // extern "C"
