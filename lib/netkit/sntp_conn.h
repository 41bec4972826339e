// One SNTP exchange over a UDP connection of the manager: the request goes out at once, the first acceptable
// answer (or a kiss-o'-death, or the time-out on a manager timer) ends it and closes the connection.
#pragma once

#include "netkit.h"
#include "sntp.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t timeout_ms; // 0: MG_SNTP_DEFAULT_TIMEOUT_MS
    // The clock being set, in Unix milliseconds; null: the manager's clock (the offset then says how far the
    // server's time is from it).
    uint64_t (*unix_ms)(void* arg);
    // Exactly once, on the manager's thread: MgSntpOk with the result, a kiss-o'-death or a reply that ends the
    // exchange (result->kiss_code), MgSntpTimeout, or MgSntpClosed when the connection ended first (a send
    // failure, the manager freed, mg_sntp_cancel).
    void (*on_done)(MgSntpStatus status, const MgSntpResult* result, void* arg);
    void* arg;
} MgSntpRequestOptions;

// Sends the request to url ("udp://host:123" or "sntp://host"); null (and no on_done) when it cannot be sent.
struct mg_connection* mg_sntp_request(struct mg_mgr* mgr, const char* url, const MgSntpRequestOptions* options);
// Ends an exchange that is still waiting (on_done with MgSntpClosed).
void mg_sntp_cancel(struct mg_connection* c);

#ifdef __cplusplus
}
#endif
