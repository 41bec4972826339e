// TaviState: a value cell with change subscribers, oldest first.
#pragma once

#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TaviState TaviState;
typedef struct TaviStateSub TaviStateSub;
typedef void (*TaviStateCallback)(const void* item, void* context);

TaviState* tavi_state_alloc(size_t item_size);
void tavi_state_free(TaviState* state); // test support: the cell must have no subscribers
void tavi_state_set(TaviState* state, const void* item);
void tavi_state_get(TaviState* state, void* item);
void* tavi_state_acquire(TaviState* state);
void tavi_state_release(TaviState* state);
TaviStateSub* tavi_state_subscribe(TaviState* state, TaviStateCallback callback, void* context);
TaviStateSub* tavi_state_get_subscribe(TaviState* state, void* item, TaviStateCallback callback, void* context);
void tavi_state_unsubscribe(TaviStateSub* sub);

#ifdef __cplusplus
}
#endif
