// TaviPubSub: synchronous event hubs, newest subscriber first.
#pragma once

#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*TaviPubSubCallback)(const void* message, void* context);
typedef struct TaviPubSub TaviPubSub;
typedef struct TaviPubSubSubscription TaviPubSubSubscription;

TaviPubSub* tavi_pubsub_alloc(void);
void tavi_pubsub_free(TaviPubSub* pubsub); // test support: the hub must have no subscribers
TaviPubSubSubscription* tavi_pubsub_subscribe(TaviPubSub* pubsub, TaviPubSubCallback callback, void* context);
void tavi_pubsub_unsubscribe(TaviPubSub* pubsub, TaviPubSubSubscription* subscription);
void tavi_pubsub_publish(TaviPubSub* pubsub, void* message);

#ifdef __cplusplus
}
#endif
