// The stack's start at boot and the per-thread socket set-up.
#include "network.h"

#include "lwip/sockets.h"
#include "lwip/tcpip.h"
#include "tavi/core/core.h"

#define TAG "Network"

namespace {

// The core thread starts within milliseconds; this bound only catches a stack that never comes up.
constexpr uint32_t kStartLimitMs = 10000;

struct Network {
    bool running;
};

Network g_network;

void core_ready(void* context) {
    tavi_semaphore_release(static_cast<TaviSemaphore*>(context));
}

} // namespace

extern "C" {

void network_on_system_start(void) {
    tavi_check(!tavi_record_exists(RECORD_NETWORK));
    TaviSemaphore* ready = tavi_semaphore_alloc(1, 0);
    tcpip_init(core_ready, ready);
    if(tavi_semaphore_acquire(ready, kStartLimitMs) != TaviStatusOk) tavi_crash("TCP/IP core thread did not start");
    tavi_semaphore_free(ready);
    g_network.running = true;
    tavi_record_create(RECORD_NETWORK, &g_network);
    TAVI_LOG_I(TAG, "TCP/IP stack running");
}

void network_init_current_thread(void) {
    lwip_socket_thread_init();
}

void network_deinit_current_thread(void) {
    lwip_socket_thread_cleanup();
}

} // extern "C"
