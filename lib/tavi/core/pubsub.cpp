// TaviPubSub: synchronous hubs; callbacks run on the publisher's thread.
#include "pubsub.h"
#include "check.h"
#include "memmgr.h"

#include "tavi/port/tavi_kernel_port.h"

// Subscriptions form a singly linked list from hub->head. Subscribe pushes at the head, so publish
// calls the newest subscriber first.
struct TaviPubSubSubscription {
    TaviPubSubCallback callback;
    void* callback_context;
    TaviPubSubSubscription* next;
};

struct TaviPubSub {
    TaviPubSubSubscription* head;
    KportMutex* mutex;
};

namespace {
// Holds the hub's non-recursive mutex for one scope. A failed take or give stops at the check.
struct HubLock {
    explicit HubLock(TaviPubSub* hub)
        : hub_(hub) {
        tavi_check(kport_mutex_take(hub_->mutex, KPORT_WAIT_FOREVER));
    }
    ~HubLock() {
        tavi_check(kport_mutex_give(hub_->mutex));
    }
    TaviPubSub* hub_;
};
} // namespace

extern "C" {

TaviPubSub* tavi_pubsub_alloc(void) {
    auto* hub = static_cast<TaviPubSub*>(tavi_malloc(sizeof(TaviPubSub)));
    hub->mutex = kport_mutex_create(false);
    return hub;
}

void tavi_pubsub_free(TaviPubSub* hub) {
    tavi_check(hub && hub->head == nullptr);
    kport_mutex_delete(hub->mutex);
    tavi_free(hub);
}

TaviPubSubSubscription* tavi_pubsub_subscribe(TaviPubSub* hub, TaviPubSubCallback callback, void* context) {
    tavi_check(hub && callback);
    HubLock lock(hub);
    auto* subscription = static_cast<TaviPubSubSubscription*>(tavi_malloc(sizeof(TaviPubSubSubscription)));
    subscription->callback = callback;
    subscription->callback_context = context;
    subscription->next = hub->head;
    hub->head = subscription;
    return subscription;
}

void tavi_pubsub_unsubscribe(TaviPubSub* hub, TaviPubSubSubscription* subscription) {
    tavi_check(hub && subscription);
    HubLock lock(hub);
    // Walking a pointer to the link removes the head and inner nodes the same way. A subscription
    // not in this hub stops at the check.
    TaviPubSubSubscription** link = &hub->head;
    while(*link && *link != subscription) link = &(*link)->next;
    tavi_check(*link);
    *link = subscription->next;
    tavi_free(subscription);
}

void tavi_pubsub_publish(TaviPubSub* hub, void* message) {
    tavi_check(hub);
    HubLock lock(hub);
    // Callbacks run with the hub mutex held, so a callback must not subscribe, unsubscribe or
    // publish on the same hub, or its take would wait forever.
    for(TaviPubSubSubscription* s = hub->head; s; s = s->next) s->callback(message, s->callback_context);
}

} // extern "C"
