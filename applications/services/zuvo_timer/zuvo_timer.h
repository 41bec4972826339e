// The session timer service: its operations, its event hub and its service entry.
#pragma once

#include "zuvo_timer_types.h"

#include <tavi/core/pubsub.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_ZUVO_TIMER "zuvo_timer"

typedef struct ZuvoTimer ZuvoTimer;

// Service entry: allocates the instance on its own thread, creates the record "zuvo_timer" and runs the
// event loop. Returns only when the thread is told to exit.
int32_t zuvo_timer_srv(void* context);

// Must run on the thread that will own the instance (it creates that thread's event loop).
ZuvoTimer* zuvo_timer_alloc(void);
void zuvo_timer_free(ZuvoTimer* timer);

// Operations for other threads. Those with an output record wait until the engine thread has handled
// them; the others return once the request is queued. Never call a waiting operation from an event
// callback: callbacks run on the engine thread.
void zuvo_timer_start(ZuvoTimer* timer, ZuvoTimerProfileId profile_id);
void zuvo_timer_stop(ZuvoTimer* timer);
void zuvo_timer_add_time(ZuvoTimer* timer, int32_t minutes);
void zuvo_timer_toggle(ZuvoTimer* timer);
void zuvo_timer_skip(ZuvoTimer* timer);
void zuvo_timer_finalize(ZuvoTimer* timer);
void zuvo_timer_get_run_info(ZuvoTimer* timer, ZuvoTimerRunInfo* run_info);
void zuvo_timer_get_snapshot(ZuvoTimer* timer, ZuvoTimerSnapshot* snapshot);
void zuvo_timer_set_snapshot(ZuvoTimer* timer, const ZuvoTimerSnapshot* snapshot);
void zuvo_timer_get_profile(ZuvoTimer* timer, ZuvoTimerProfileId profile_id, ZuvoTimerProfile* profile);
void zuvo_timer_set_profile(ZuvoTimer* timer, ZuvoTimerProfileId profile_id, const ZuvoTimerProfile* profile);
void zuvo_timer_get_preset(ZuvoTimer* timer, ZuvoTimerProfileId profile_id, ZuvoTimerPreset* preset);
void zuvo_timer_set_preset(ZuvoTimer* timer, ZuvoTimerProfileId profile_id, const ZuvoTimerPreset* preset);
void zuvo_timer_handle_matter(ZuvoTimer* timer, ZuvoTimerSwitchState switch_state);

// Hub of ZuvoTimerEvent, published synchronously on the engine thread.
TaviPubSub* zuvo_timer_get_pubsub(ZuvoTimer* timer);
// The three mode display names, indexed by ZuvoTimerMode.
const char* const* zuvo_timer_get_mode_names(ZuvoTimer* timer);

#ifdef __cplusplus
}
#endif
