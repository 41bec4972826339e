// Thread statistics for "top".
#pragma once

#include "thread.h"

#ifdef __cplusplus
extern "C" {
#endif

// One item per kernel task from the last enumeration. The state field points at static strings.
typedef struct {
    TaviThread* thread;
    void* thread_id;
    const char* app_id;
    const char* name;
    TaviThreadPriority priority;
    uint32_t stack_address;
    size_t heap;
    uint32_t stack_size;
    uint32_t stack_min_free;
    const char* state;
    // Percent of the runtime between the last two enumerations. It is 0 for a task that is new in
    // the latest sample.
    float cpu;
    uint64_t counter_previous;
    uint64_t counter_current;
    uint32_t tick;
} TaviThreadListItem;

typedef struct TaviThreadList TaviThreadList;

TaviThreadList* tavi_thread_list_alloc(void);
void tavi_thread_list_free(TaviThreadList* list);
size_t tavi_thread_list_size(const TaviThreadList* list);
TaviThreadListItem* tavi_thread_list_get_at(TaviThreadList* list, size_t position);
float tavi_thread_list_get_isr_time(const TaviThreadList* list);
void tavi_thread_enumerate(TaviThreadList* list);

#ifdef __cplusplus
}
#endif
