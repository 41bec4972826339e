// The link every subscribable primitive carries to an event loop subscription.
#pragma once

#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    TaviEventLoopEventIn = 0x00000001U,
    TaviEventLoopEventOut = 0x00000002U,
    TaviEventLoopEventMask = 0x00000003U,
    TaviEventLoopEventFlagEdge = 0x00000004U,
    TaviEventLoopEventFlagOnce = 0x00000008U,
    TaviEventLoopEventFlagMask = 0xFFFFFFFCU,
    TaviEventLoopEventReserved = UINT32_MAX,
} TaviEventLoopEvent;

typedef struct TaviEventLoopItem TaviEventLoopItem;

typedef struct {
    TaviEventLoopItem* item_in;
    TaviEventLoopItem* item_out;
} TaviEventLoopLink;

typedef TaviEventLoopLink* TaviEventLoopLinkRef;

typedef TaviEventLoopLinkRef (*TaviEventLoopContractGetLink)(void* object);
typedef bool (*TaviEventLoopContractGetLevel)(void* object, TaviEventLoopEvent event);

typedef struct {
    TaviEventLoopContractGetLink get_link;
    TaviEventLoopContractGetLevel get_level;
} TaviEventLoopContract;

// Called by the primitives after a successful operation, with In or Out.
void tavi_event_loop_link_notify(TaviEventLoopLink* link, TaviEventLoopEvent event);

#ifdef __cplusplus
}
#endif
